/*
 * Talks to the Pub/Sub REST interface to check a subscription, pull messages and acknowledge them.
 * The three operations share send(), which fetches a token, adds it to the request and hands back
 * whatever status the server gave; each operation then sorts that status into success or a kind of
 * PubsubPullError by its own rules. A pulled body goes through decode_pull_response(), which reads
 * it into the wire structs and from there into ReceivedMessage values. The ack_id carried in those
 * is what acknowledge() needs later.
 */
#include "taluvo/channel_google_chat/workspace_events/pull.hpp"

#include <fmt/format.h>

#include "taluvo/base/encoding.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/net/remote_client.hpp"

namespace json = taluvo::base::json;

namespace {
// Follows the JSON layout of a message, with data still in base64; decode_pull_response() does the
// decoding.
struct WireMessage {
  std::string data;
  std::map<std::string, std::string> attributes;
  std::string message_id;
  std::optional<std::string> publish_time;
};
struct WireReceived {
  std::string ack_id;
  WireMessage message;
};
struct WirePull {
  std::vector<WireReceived> received;
};
}  // namespace

// These specialisations have to stand before json::read is used on the types, and outside the
// unnamed namespace, because they belong to the json namespace.
template <>
struct json::Record<WireMessage> {
  static constexpr std::string_view expecting = "struct WirePubsubMessage";
  // Pub/Sub permits a message with attributes and no data, or the reverse, hence the defaults on
  // these two.
  static constexpr auto fields =
      std::tuple{field("data", &WireMessage::data, default_init),
                 field("attributes", &WireMessage::attributes, default_init),
                 field("messageId", &WireMessage::message_id),
                 field("publishTime", &WireMessage::publish_time)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<WireReceived> {
  static constexpr std::string_view expecting = "struct WireReceivedMessage";
  static constexpr auto fields =
      std::tuple{field("ackId", &WireReceived::ack_id), field("message", &WireReceived::message)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<WirePull> {
  static constexpr std::string_view expecting = "struct WirePullResponse";
  // Pub/Sub can answer an empty pull without this member, so it defaults to an empty list.
  static constexpr auto fields =
      std::tuple{field("receivedMessages", &WirePull::received, default_init)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

namespace {
constexpr std::string_view kLog = "channel_google_chat::workspace_events::pull";

// The last field stays empty because to_string() prints the subscription and status for this kind
// and no text.
PubsubPullError permanent(const std::string& subscription, unsigned status) {
  return {
      PubsubPullError::Kind::PermanentAuth, subscription, static_cast<std::uint16_t>(status), {}};
}
}  // namespace

std::string PubsubPullError::to_string() const {
  switch (kind) {
    case Kind::Credentials:
      return "failed to resolve GCP credentials: " + text;
    case Kind::PermanentAuth:
      return fmt::format("permanent auth or permission error for subscription {}: {}", subscription,
                         status);
    // For this kind get_subscription() has already put the status inside text; the next kind
    // carries it as a field of its own.
    case Kind::PreflightFailed:
      return fmt::format("preflight subscription check failed for {}: {}", subscription, text);
    case Kind::PreflightUnavailable:
      return fmt::format("preflight subscription check unavailable for {}: HTTP {}: {}",
                         subscription, status, text);
    case Kind::Transport:
      return "pubsub transport I/O error: " + text;
  }
  return text;
}

std::expected<std::vector<ReceivedMessage>, PubsubPullError> decode_pull_response(
    std::string_view body) {
  auto wire = json::read<WirePull>(body);
  if (!wire)
    return std::unexpected(
        PubsubPullError::transport("could not decode pull response: " + wire.error().to_string()));
  std::vector<ReceivedMessage> out;
  out.reserve(wire->received.size());
  for (auto& r : wire->received) {
    // One bad payload fails the whole batch, and the messages decoded before it are dropped with
    // it. A good one such as "aGk=" becomes "hi". The id is read for the error text before it is
    // moved out below.
    auto data = base::encoding::base64_decode(r.message.data);
    if (!data)
      return std::unexpected(
          PubsubPullError::transport(fmt::format("message {} carries undecodable base64 data: {}",
                                                 r.message.message_id, data.error().to_string())));
    out.push_back({std::move(r.ack_id), std::move(r.message.message_id), std::move(*data),
                   std::move(r.message.attributes), std::move(r.message.publish_time)});
  }
  return out;
}

// Request paths are appended with a leading slash, so trailing ones are removed here: "host//"
// becomes "host". A null http is replaced by a new client; tokens has no such default and must not
// be null, since send() dereferences it.
HttpPubsubClient::HttpPubsubClient(std::string base_url, std::shared_ptr<GcpTokenProvider> tokens,
                                   std::shared_ptr<net::RemoteClient> http)
    : base_url_(std::move(base_url)), tokens_(std::move(tokens)), http_(std::move(http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (!http_) http_ = std::make_shared<net::RemoteClient>();
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions;
// references to a caller's temporaries could dangle before they are used.
base::Awaitable<std::expected<HttpPubsubClient::Answer, PubsubPullError>> HttpPubsubClient::send(
    std::string method, std::string url, std::optional<std::string> body) {
  auto token_op = tokens_->token();
  auto token = co_await std::move(token_op);
  // Without a token nothing is sent, and the credentials error passes through unchanged. A
  // transport error from this method means that the HTTP call itself failed, not that the server
  // answered with a bad status.
  if (!token) co_return std::unexpected(token.error());
  net::RemoteRequest req(std::move(method), std::move(url));
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  auto r_op = http_->request(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(PubsubPullError::transport(r.error().to_string()));
  co_return Answer{r->status, std::move(r->body)};
}

base::Awaitable<std::expected<void, PubsubPullError>> HttpPubsubClient::acknowledge(
    std::string subscription, std::vector<std::string> ack_ids) {
  // Nothing to acknowledge counts as success, without a token being fetched or a request sent.
  if (ack_ids.empty()) co_return std::expected<void, PubsubPullError>();
  json::Writer w;
  w.begin_object();
  w.key("ackIds");
  w.begin_array();
  for (const auto& id : ack_ids) {
    w.element();
    w.string(id);
  }
  w.end_array();
  w.end_object();
  auto r_op = send("POST", base_url_ + "/v1/" + subscription + ":acknowledge", w.take());
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  // A 401 or 403 is reported as permanent. Other statuses outside 2xx, 429 and 503 included,
  // become transport errors that keep the body for diagnosis.
  if (r->status >= 200 && r->status <= 299) co_return std::expected<void, PubsubPullError>();
  if (r->status == 401 || r->status == 403)
    co_return std::unexpected(permanent(subscription, r->status));
  co_return std::unexpected(PubsubPullError::transport(
      fmt::format("acknowledge returned HTTP {}: {}", r->status, r->body)));
}

base::Awaitable<std::expected<void, PubsubPullError>> HttpPubsubClient::get_subscription(
    std::string subscription) {
  auto r_op = send("GET", base_url_ + "/v1/" + subscription, std::nullopt);
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  const unsigned s = r->status;
  if (s >= 200 && s <= 299) co_return std::expected<void, PubsubPullError>();
  // This result does not prove that pulling is allowed. If that is refused as well, pull() reports
  // its own 403 as permanent.
  if (s == 403) {
    base::log::warn(kLog,
                    "pubsub preflight: metadata GET for {} denied (403); proceeding — a "
                    "subscriber-only grant cannot read metadata but can still pull",
                    subscription);
    co_return std::expected<void, PubsubPullError>();
  }
  if (s == 401) co_return std::unexpected(permanent(subscription, 401));
  // Overload, timeouts and server errors say nothing about the subscription itself, so they get a
  // kind of their own. What is left, such as 404, becomes PreflightFailed with a status of 0 and
  // the number in the text.
  if (s == 408 || s == 429 || s >= 500)
    co_return std::unexpected(PubsubPullError{PubsubPullError::Kind::PreflightUnavailable,
                                              subscription, static_cast<std::uint16_t>(s),
                                              std::move(r->body)});
  co_return std::unexpected(PubsubPullError{PubsubPullError::Kind::PreflightFailed, subscription, 0,
                                            fmt::format("HTTP {}: {}", s, r->body)});
}

base::Awaitable<std::expected<std::vector<ReceivedMessage>, PubsubPullError>>
HttpPubsubClient::pull(std::string subscription, std::uint32_t max_messages) {
  // The subscription must be a full resource name such as projects/p/subscriptions/s, as it
  // follows /v1/ directly. Doubled braces are how fmt writes a literal one, so 10 gives
  // {"maxMessages":10}.
  auto r_op = send("POST", base_url_ + "/v1/" + subscription + ":pull",
                   fmt::format("{{\"maxMessages\":{}}}", max_messages));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  if (r->status == 401 || r->status == 403)
    co_return std::unexpected(permanent(subscription, r->status));
  if (r->status < 200 || r->status > 299)
    co_return std::unexpected(
        PubsubPullError::transport(fmt::format("pull returned HTTP {}: {}", r->status, r->body)));
  co_return decode_pull_response(r->body);
}

}  // namespace taluvo::channel_google_chat::workspace_events
