/*
 * Sends subscription requests to a REST API under /v1/ and turns the JSON replies into
 * SubscriptionResource values. The get, list, patch and create operations build a Call and pass it
 * to send, which adds the bearer token and separates 2xx replies from failures. The reply body
 * then goes through parse_as for JSON and to_resource for the checks that JSON decoding does not
 * make. Failures at these stages come back as a WorkspaceEventsApiError tagged with the operation,
 * with the explanation in its body.
 */
#include "taluvo/channel_google_chat/workspace_events/events_api.hpp"

#include <fmt/format.h>

#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/net/remote_client.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
namespace json = taluvo::base::json;

template <>
struct json::Record<ws::NotificationEndpoint> {
  static constexpr std::string_view expecting = "struct NotificationEndpoint";
  static constexpr auto fields =
      std::tuple{field("pubsubTopic", &ws::NotificationEndpoint::pubsub_topic)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::PayloadOptions> {
  static constexpr std::string_view expecting = "struct PayloadOptions";
  // An absent includeResource is read as false, so a payloadOptions object without that key still
  // decodes.
  static constexpr auto fields = std::tuple{
      field("includeResource", &ws::PayloadOptions::include_resource, default_value(false))};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::Subscription> {
  static constexpr std::string_view expecting = "struct Subscription";
  // An absent eventTypes becomes an empty list. Optional fields such as expireTime and state may
  // be missing at this stage; to_resource decides which gaps are acceptable.
  static constexpr auto fields =
      std::tuple{field("name", &ws::Subscription::name),
                 field("targetResource", &ws::Subscription::target_resource),
                 field("eventTypes", &ws::Subscription::event_types, default_init),
                 field("notificationEndpoint", &ws::Subscription::notification_endpoint),
                 field("payloadOptions", &ws::Subscription::payload_options),
                 field("expireTime", &ws::Subscription::expire_time),
                 field("state", &ws::Subscription::state),
                 field("etag", &ws::Subscription::etag)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace {
struct WireList {
  std::vector<ws::Subscription> subscriptions;
  std::optional<std::string> next_page_token;
};
}  // namespace

template <>
struct json::Record<WireList> {
  static constexpr std::string_view expecting = "struct ListSubscriptionsWireResponse";
  // A reply of {} therefore decodes as an empty page without a token, not as an error.
  static constexpr auto fields =
      std::tuple{field("subscriptions", &WireList::subscriptions, default_init),
                 field("nextPageToken", &WireList::next_page_token)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

// Stricter than the JSON mapping: the expiry must be present and parse as RFC 3339, otherwise the
// result is an error text that callers place in the API error's body. A missing state becomes an
// empty string.
std::expected<SubscriptionResource, std::string> to_resource(const Subscription& s) {
  if (!s.expire_time)
    return std::unexpected(fmt::format("subscription {} response has no expireTime", s.name));
  auto at = base::time::read_rfc3339(*s.expire_time);
  if (!at)
    return std::unexpected(
        fmt::format("subscription {} response has unparsable expireTime \"{}\": {}", s.name,
                    *s.expire_time, at.error()));
  SubscriptionResource r;
  r.name = s.name;
  r.target_resource = s.target_resource;
  r.event_types = s.event_types;
  r.state = s.state.value_or("");
  if (s.notification_endpoint) r.pubsub_topic = s.notification_endpoint->pubsub_topic;
  r.etag = s.etag;
  r.expire_time = *at;
  // The presence check must come first because it guards the dereference. Absent options and an
  // explicit false both give false.
  r.include_resource = s.payload_options && s.payload_options->include_resource;
  return r;
}

// Builds the POST body in a fixed key order. includeResource is written even when false, while ttl
// is left out altogether when unset.
std::string create_body(const CreateSubscriptionRequest& r) {
  json::Writer w;
  w.begin_object();
  w.key("targetResource");
  w.string(r.target_resource);
  w.key("eventTypes");
  w.begin_array();
  for (const auto& t : r.event_types) {
    // Array values have no key, so element() is called ahead of each one where key() would stand
    // in an object.
    w.element();
    w.string(t);
  }
  w.end_array();
  w.key("notificationEndpoint");
  w.begin_object();
  w.key("pubsubTopic");
  w.string(r.pubsub_topic);
  w.end_object();
  w.key("payloadOptions");
  w.begin_object();
  w.key("includeResource");
  w.boolean(r.include_resource);
  w.end_object();
  if (r.ttl) {
    w.key("ttl");
    w.string(*r.ttl);
  }
  w.end_object();
  return w.take();
}

// Writes ttl alone, matching the updateMask=ttl that patch_subscription puts in the URL. Making
// another field patchable means changing both places.
std::string patch_body(const PatchSubscriptionRequest& r) {
  if (!r.ttl) return "{}";
  json::Writer w;
  w.begin_object();
  w.key("ttl");
  w.string(*r.ttl);
  w.end_object();
  return w.take();
}

// Gives "Some(404)" for status 404 and "None" when send got no HTTP response at all.
std::string WorkspaceEventsApiError::status_text() const {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

// The name appears for Get and Patch only, since create and list leave it empty. A Get of
// subscriptions/a with status 404 and body "gone" reads: failed to get subscription
// 'subscriptions/a': Some(404) - gone.
std::string WorkspaceEventsApiError::to_string() const {
  switch (kind) {
    case Kind::Create:
      return fmt::format("failed to create subscription: {} - {}", status_text(), body);
    case Kind::Get:
      return fmt::format("failed to get subscription '{}': {} - {}", name, status_text(), body);
    case Kind::Patch:
      return fmt::format("failed to patch subscription '{}': {} - {}", name, status_text(), body);
    case Kind::List:
      return fmt::format("failed to list subscriptions: {} - {}", status_text(), body);
  }
  return body;
}

// Holds the input for one send. The kind and name do not shape the request; they are copied into
// any error. An unset body means no Content-Type header.
struct WorkspaceEventsApiClient::Call {
  WorkspaceEventsApiError::Kind kind;
  std::string name;
  std::string method;
  std::string url;
  std::optional<std::string> body;
};

// A null http is replaced with a new RemoteClient, while a supplied one is shared with the caller.
// No path in this body returns the error side.
std::expected<std::shared_ptr<WorkspaceEventsApiClient>, WorkspaceEventsApiError>
WorkspaceEventsApiClient::with_base_url(std::string base_url, std::string access_token,
                                        std::shared_ptr<net::RemoteClient> http) {
  if (!http) http = std::make_shared<net::RemoteClient>();
  return std::make_shared<WorkspaceEventsApiClient>(std::move(base_url), std::move(access_token),
                                                    std::move(http));
}

base::Awaitable<std::expected<std::pair<std::uint16_t, std::string>, WorkspaceEventsApiError>>
WorkspaceEventsApiClient::send(Call call) {
  // Prepared before the request so that a transport failure, which has no status, leaves the
  // status unset and only fills in the body.
  WorkspaceEventsApiError error{call.kind, call.name, std::nullopt, {}};
  net::RemoteRequest req(call.method, call.url);
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*call.body);
  }
  auto r_op = http_->request(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r) {
    error.body = r.error().to_string();
    co_return std::unexpected(error);
  }
  // Status and body are stored before the range check so both exits use the same object: a 404
  // returns it whole as the error, a 200 unpacks it into the pair.
  error.status = static_cast<std::uint16_t>(r->status);
  error.body = std::move(r->body);
  if (r->status < 200 || r->status > 299) co_return std::unexpected(error);
  co_return std::pair{*error.status, std::move(error.body)};
}

namespace {
// Flattens the decoder's error to text so that callers can put it straight into an API error's
// body.
template <class T>
std::expected<T, std::string> parse_as(const std::string& body) {
  auto v = json::read<T>(body);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}
}  // namespace

// The name directly follows /v1/, so it must include its collection, as in subscriptions/abc.
base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>>
WorkspaceEventsApiClient::get_subscription(std::string name) {
  Call call{WorkspaceEventsApiError::Kind::Get, name, "GET", base_url_ + "/v1/" + name, {}};
  auto r_op = send(std::move(call));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  // Carries the successful status, so an error showing Some(200) means the server answered but the
  // reply could not be used.
  WorkspaceEventsApiError fail{WorkspaceEventsApiError::Kind::Get, name, r->first, {}};
  auto s = parse_as<Subscription>(r->second);
  // The comma expression stores the message in fail.body first and then yields fail itself as the
  // error value.
  if (!s) co_return std::unexpected((fail.body = s.error(), fail));
  auto res = to_resource(*s);
  if (!res) co_return std::unexpected((fail.body = res.error(), fail));
  co_return std::move(*res);
}

// Fetches a single page. To read further, the caller passes the returned next_page_token back in
// as page_token.
base::Awaitable<std::expected<SubscriptionPage, WorkspaceEventsApiError>>
WorkspaceEventsApiClient::list_subscriptions(std::string target_resource,
                                             std::optional<std::string> page_token) {
  // The whole filter expression is encoded, quotes and equals sign included: target spaces/A
  // becomes target_resource%3D%22spaces%2FA%22.
  std::string url = base_url_ + "/v1/subscriptions?filter=" +
                    base::text::form_urlencode("target_resource=\"" + target_resource + "\"");
  if (page_token) url += "&pageToken=" + base::text::form_urlencode(*page_token);
  Call call{WorkspaceEventsApiError::Kind::List, {}, "GET", std::move(url), {}};
  auto r_op = send(std::move(call));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  WorkspaceEventsApiError fail{WorkspaceEventsApiError::Kind::List, {}, r->first, {}};
  auto wire = parse_as<WireList>(r->second);
  if (!wire) co_return std::unexpected((fail.body = wire.error(), fail));
  SubscriptionPage page;
  for (const auto& s : wire->subscriptions) {
    auto res = to_resource(s);
    // One subscription with a missing or unreadable expiry fails the whole page, and those already
    // converted are discarded.
    if (!res) co_return std::unexpected((fail.body = res.error(), fail));
    page.subscriptions.push_back(std::move(*res));
  }
  page.next_page_token = std::move(wire->next_page_token);
  co_return page;
}

// The reply is read as a Subscription just as in get_subscription, so a 2xx reply without a usable
// expireTime is reported as a Patch error.
base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>>
WorkspaceEventsApiClient::patch_subscription(std::string name, PatchSubscriptionRequest request) {
  Call call{WorkspaceEventsApiError::Kind::Patch, name, "PATCH",
            base_url_ + "/v1/" + name + "?updateMask=ttl", patch_body(request)};
  auto r_op = send(std::move(call));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  WorkspaceEventsApiError fail{WorkspaceEventsApiError::Kind::Patch, name, r->first, {}};
  auto s = parse_as<Subscription>(r->second);
  if (!s) co_return std::unexpected((fail.body = s.error(), fail));
  auto res = to_resource(*s);
  if (!res) co_return std::unexpected((fail.body = res.error(), fail));
  co_return std::move(*res);
}

base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>>
WorkspaceEventsApiClient::create_subscription(CreateSubscriptionRequest request) {
  Call call{WorkspaceEventsApiError::Kind::Create,
            {},
            "POST",
            base_url_ + "/v1/subscriptions",
            create_body(request)};
  auto r_op = send(std::move(call));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  // An error built from here on carries a 2xx status: the server accepted the POST, so the failure
  // does not show that nothing was created.
  WorkspaceEventsApiError fail{WorkspaceEventsApiError::Kind::Create, {}, r->first, {}};
  auto s = parse_as<Subscription>(r->second);
  if (!s) co_return std::unexpected((fail.body = s.error(), fail));
  auto res = to_resource(*s);
  if (!res) co_return std::unexpected((fail.body = res.error(), fail));
  co_return std::move(*res);
}

}  // namespace taluvo::channel_google_chat::workspace_events
