/*
 * Fetches a Chat message by resource name and flattens its JSON into a FetchedMessage.
 * WorkspaceMessageFetcher obtains an access token and delegates to ChatMessageFetcher, which
 * checks the name, sends the GET, and sorts failures into FetchError kinds. When the reply lacks
 * the space type or a known threading state, a second GET on the space fills the gap, with results
 * kept in a mutex-guarded cache. Failure of that second lookup is logged and leaves values
 * Unknown; it does not fail the fetch.
 */
#include "taluvo/channel_google_chat/workspace_events/fetch.hpp"

#include <fmt/format.h>

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/net/remote_client.hpp"
#include "workspace_events/resource_name.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
namespace json = taluvo::base::json;

template <>
struct json::Record<ws::WireSpace> {
  static constexpr std::string_view expecting = "struct WireSpace";
  // Both spaceType and type are kept because either may carry the kind of space; the conversions
  // below prefer spaceType.
  static constexpr auto fields = std::tuple{
      field("name", &ws::WireSpace::name), field("spaceType", &ws::WireSpace::space_type),
      field("spaceThreadingState", &ws::WireSpace::space_threading_state),
      field("type", &ws::WireSpace::type)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::WireSender> {
  static constexpr std::string_view expecting = "struct WireSender";
  static constexpr auto fields =
      std::tuple{field("name", &ws::WireSender::name), field("type", &ws::WireSender::type)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::WireThread> {
  static constexpr std::string_view expecting = "struct WireThread";
  static constexpr auto fields = std::tuple{field("name", &ws::WireThread::name)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::WireMentionedUser> {
  static constexpr std::string_view expecting = "struct WireMentionedUser";
  static constexpr auto fields =
      std::tuple{field("name", &ws::WireMentionedUser::name),
                 field("displayName", &ws::WireMentionedUser::display_name)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::WireUserMention> {
  static constexpr std::string_view expecting = "struct WireUserMention";
  static constexpr auto fields = std::tuple{field("user", &ws::WireUserMention::user)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::WireAnnotation> {
  static constexpr std::string_view expecting = "struct WireAnnotation";
  static constexpr auto fields =
      std::tuple{field("type", &ws::WireAnnotation::type),
                 field("userMention", &ws::WireAnnotation::user_mention)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<ws::WireMessage> {
  static constexpr std::string_view expecting = "struct WireMessage";
  // Annotations that are absent or null become an empty list, which lets FetchedMessage::from loop
  // over them without a check.
  static constexpr auto fields =
      std::tuple{field("name", &ws::WireMessage::name),
                 field("space", &ws::WireMessage::space),
                 field("sender", &ws::WireMessage::sender),
                 field("text", &ws::WireMessage::text),
                 field("formattedText", &ws::WireMessage::formatted_text),
                 field("thread", &ws::WireMessage::thread),
                 field("annotations", &ws::WireMessage::annotations, default_init, null_as_default),
                 field("createTime", &ws::WireMessage::create_time)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

namespace {
constexpr std::string_view kLog = "channel_google_chat::workspace_events::fetch";

std::string trimmed(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Gives "404 Not Found" for 404, and the bare number for a status without a known phrase.
std::string status_with_reason(unsigned status) {
  const auto reason = net::reason_phrase(static_cast<int>(status));
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}
}  // namespace

// Accepts two spellings for each known type. An absent value and an unrecognised one such as SPACE
// both give Unknown, and matching is case-sensitive.
SpaceType space_type_from_wire(const std::optional<std::string>& v) {
  if (!v) return SpaceType::Unknown;
  if (*v == "DM" || *v == "DIRECT_MESSAGE") return SpaceType::DirectMessage;
  if (*v == "GROUP_DM" || *v == "GROUP_CHAT") return SpaceType::GroupConversation;
  return SpaceType::Unknown;
}

// Unknown covers both an absent and an unrecognised state. ChatMessageFetcher::fetch relies on
// that when it decides whether to look up the space.
SpaceThreadingState threading_state_from_wire(const std::optional<std::string>& v) {
  if (!v) return SpaceThreadingState::Unknown;
  if (*v == "THREADED_MESSAGES") return SpaceThreadingState::Threaded;
  if (*v == "GROUPED_MESSAGES") return SpaceThreadingState::Grouped;
  if (*v == "UNTHREADED_MESSAGES") return SpaceThreadingState::Unthreaded;
  return SpaceThreadingState::Unknown;
}

// Has no failure path: parts missing from the wire message become empty strings or keep the
// defaults of FetchedMessage.
FetchedMessage FetchedMessage::from(const WireMessage& wire) {
  FetchedMessage m;
  m.message_name = wire.name;
  // Text wins whenever it is present, even if empty; the formatted text is used only when text is
  // absent.
  m.text = wire.text ? *wire.text : wire.formatted_text.value_or("");
  if (wire.sender) {
    m.sender_name = wire.sender->name.value_or("");
    // Types other than HUMAN and BOT leave sender_kind at its default.
    if (wire.sender->type == "HUMAN") m.sender_kind = SenderKind::Human;
    if (wire.sender->type == "BOT") m.sender_kind = SenderKind::Bot;
  }
  if (wire.space) {
    m.space_name = wire.space->name.value_or("");
    // Presence decides, not recognition: spaceType SPACE together with type DM gives Unknown,
    // because type is not consulted.
    m.space_type =
        space_type_from_wire(wire.space->space_type ? wire.space->space_type : wire.space->type);
    m.threading_state = threading_state_from_wire(wire.space->space_threading_state);
  }
  for (const auto& a : wire.annotations) {
    // Each link in the chain is tested before it is dereferenced, so the order of these conditions
    // matters. Mentions without a user name are skipped.
    if (a.type != "USER_MENTION" || !a.user_mention || !a.user_mention->user ||
        !a.user_mention->user->name)
      continue;
    const std::string& name = *a.user_mention->user->name;
    // The 6 is the length of "users/", so users/123 gives the id 123. A name without the prefix is
    // used whole.
    std::string id = name.starts_with("users/") ? name.substr(6) : name;
    m.mentions.push_back({name, std::move(id), a.user_mention->user->display_name});
  }
  if (wire.thread) m.thread_name = wire.thread->name;
  m.create_time = wire.create_time;
  return m;
}

// Only Decode prints message_name, and ChatMessageFetcher::fetch fills that field only for Decode;
// its other errors put the name in the text.
std::string FetchError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return "Message not found or deleted: " + text;
    case Kind::PermissionDenied:
      return "Permission denied or unreadable message: " + text;
    case Kind::Transport:
      return "Transport or API failure: " + text;
    case Kind::Decode:
      return fmt::format("Failed to decode message response for '{}': {}", message_name, text);
  }
  return text;
}

// Later code appends /v1/ to the base URL, hence the trimming. A null client is replaced so that
// http_ can be used without checks.
ChatMessageFetcher::ChatMessageFetcher(ChatFetchConfig config,
                                       std::shared_ptr<net::RemoteClient> http)
    : base_url_(trimmed(std::move(config.base_url))), http_(std::move(http)) {
  if (!http_) http_ = std::make_shared<net::RemoteClient>();
}

base::Awaitable<std::expected<FetchedMessage, FetchError>> ChatMessageFetcher::fetch(
    std::string access_token, std::string message_name) {
  // The name becomes part of the URL path, so it is checked before the request is built. A
  // rejected name is reported as PermissionDenied without any network traffic.
  if (!is_plain_resource_name(message_name))
    co_return std::unexpected(
        FetchError{FetchError::Kind::PermissionDenied,
                   fmt::format("'{}' is not a Chat resource name", message_name),
                   {}});
  net::RemoteRequest req("GET", base_url_ + "/v1/" + message_name);
  req.headers.emplace_back("Authorization", "Bearer " + access_token);
  auto r_op = http_->request(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r)
    co_return std::unexpected(
        FetchError{FetchError::Kind::Transport,
                   fmt::format("request for '{}' failed: {}", message_name, r.error().to_string()),
                   {}});
  if (r->status < 200 || r->status > 299) {
    std::string text = fmt::format("message '{}' (status {}): {}", message_name,
                                   status_with_reason(r->status), r->body);
    // Only 404 and 403 get their own kinds. Others outside 2xx, such as 401, 429 or 500, count as
    // Transport.
    const auto kind = r->status == 404   ? FetchError::Kind::NotFound
                      : r->status == 403 ? FetchError::Kind::PermissionDenied
                                         : FetchError::Kind::Transport;
    co_return std::unexpected(FetchError{kind, std::move(text), {}});
  }
  auto wire = json::read<WireMessage>(r->body);
  if (!wire)
    co_return std::unexpected(
        FetchError{FetchError::Kind::Decode, wire.error().to_string(), message_name});
  FetchedMessage m = FetchedMessage::from(*wire);
  // Tests whether the fields are absent, not whether the value was recognised: a spaceType of
  // SPACE converts to Unknown yet does not by itself cause a lookup.
  const bool type_missing = !wire->space || (!wire->space->space_type && !wire->space->type);
  // Here the converted value is tested, so an unrecognised threading state does cause a lookup.
  const bool threading_missing = !wire->space || m.threading_state == SpaceThreadingState::Unknown;
  // The space name also ends up in a URL, so it must pass the same check as the message name.
  // Otherwise the gaps remain.
  if ((type_missing || threading_missing) && is_plain_resource_name(m.space_name)) {
    auto info = co_await space_info(std::move(access_token), m.space_name);
    // Only the missing halves are overwritten; what the message itself supplied takes precedence
    // over the space lookup.
    if (type_missing) m.space_type = info.first;
    if (threading_missing) m.threading_state = info.second;
  }
  co_return m;
}

// Answers from the cache or asks the API. Failures return Unknown for both halves and are not
// cached, so the next call for that space tries again.
base::Awaitable<ChatMessageFetcher::SpaceInfo> ChatMessageFetcher::space_info(
    std::string access_token, std::string space) {
  const SpaceInfo unknown{SpaceType::Unknown, SpaceThreadingState::Unknown};
  {
    // The block releases the lock before the co_await below, since a suspended coroutine must not
    // hold a mutex. Two concurrent misses for one space can therefore both send a request, and the
    // later result overwrites the earlier.
    std::lock_guard g(cache_->mutex);
    if (auto it = cache_->spaces.find(space); it != cache_->spaces.end()) co_return it->second;
  }
  net::RemoteRequest req("GET", base_url_ + "/v1/" + space);
  req.headers.emplace_back("Authorization", "Bearer " + access_token);
  auto r_op = http_->request(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r) {
    base::log::warn(kLog, "space type for {}: spaces.get failed: {}", space, r.error().to_string());
    co_return unknown;
  }
  if (r->status < 200 || r->status > 299) {
    base::log::warn(kLog, "space type for {}: spaces.get returned {}", space,
                    status_with_reason(r->status));
    co_return unknown;
  }
  auto wire = json::read<WireSpace>(r->body);
  if (!wire) {
    base::log::warn(kLog, "space type for {}: decode failed: {}", space, wire.error().to_string());
    co_return unknown;
  }
  // Without either type field the reply is not cached, and its threading state is discarded too.
  if (!wire->space_type && !wire->type) co_return unknown;
  // A type that is present but unrecognised is still cached: SPACE with THREADED_MESSAGES stores
  // Unknown and Threaded.
  SpaceInfo info{space_type_from_wire(wire->space_type ? wire->space_type : wire->type),
                 threading_state_from_wire(wire->space_threading_state)};
  std::lock_guard g(cache_->mutex);
  cache_->spaces[space] = info;
  co_return info;
}

// A missing config means a default-constructed ChatFetchConfig. A null http is passed on, and
// ChatMessageFetcher replaces it.
WorkspaceMessageFetcher::WorkspaceMessageFetcher(std::shared_ptr<core::CloudTokenProvider> tokens,
                                                 std::optional<ChatFetchConfig> config,
                                                 std::shared_ptr<net::RemoteClient> http)
    : tokens_(std::move(tokens)),
      fetcher_(std::make_shared<ChatMessageFetcher>(config.value_or(ChatFetchConfig{}),
                                                    std::move(http))) {}

// Asks the provider for a token on every call and stores none here, leaving any reuse to the
// provider.
base::Awaitable<std::expected<FetchedMessage, FetchError>> WorkspaceMessageFetcher::fetch(
    std::string message_name) {
  auto token_op = tokens_->get_token();
  auto token = co_await std::move(token_op);
  if (!token)
    co_return std::unexpected(
        FetchError{FetchError::Kind::Transport, token.error().to_string(), {}});
  // The token result has two layers: the check above handles a provider error, this one a provider
  // that succeeded but had no token. Both are reported as Transport before any Chat request.
  if (!*token)
    co_return std::unexpected(
        FetchError{FetchError::Kind::Transport, "no Workspace access token available", {}});
  auto fetched_op = fetcher_->fetch(std::move(**token), std::move(message_name));
  co_return co_await std::move(fetched_op);
}

}  // namespace taluvo::channel_google_chat::workspace_events
