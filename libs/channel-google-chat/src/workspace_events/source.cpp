/*
 * Turns Chat messages into channel_core messages and runs agent prompts for them. fetch loads a
 * message, works out whether it addresses the account and keeps the typed original in the record,
 * from which on_unaddressed and prompt_silo take it back. Unaddressed messages wait in a shared
 * buffer under their session key until prompt_silo puts them in front of a later prompt of the
 * same session. The account's own user id is looked up on first need and cached, while the
 * commander list and the buffer pointer each have their own mutex.
 */
#include "taluvo/channel_google_chat/workspace_events/source.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "taluvo/base/json.hpp"
#include "taluvo/channel_core/active_turns.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/net/remote_client.hpp"

namespace json = taluvo::base::json;

namespace {
struct UserinfoResponse {
  std::optional<std::string> id;
};
}  // namespace

template <>
struct json::Record<UserinfoResponse> {
  static constexpr std::string_view expecting = "struct UserinfoResponse";
  static constexpr auto fields = std::tuple{field("id", &UserinfoResponse::id)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

namespace {
using Payload = std::shared_ptr<const FetchedMessage>;

// any_cast matches the exact type only, so the record must hold a shared_ptr to const
// FetchedMessage, as fetch stores it; anything else gives null. The pointer is borrowed and lives
// as long as some owner, such as m.record, does.
const FetchedMessage* payload_of(const channel_core::FetchedMessage& m) {
  const auto* p = std::any_cast<Payload>(&m.record);
  return p && *p ? p->get() : nullptr;
}

std::string status_with_reason(unsigned status) {
  const auto reason = net::reason_phrase(static_cast<int>(status));
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The kind is Transient whatever the cause, so a missing token is reported the same way as a
// network failure.
channel_core::FetchError identity_failure(const std::string& e) {
  return {channel_core::FetchError::Kind::Transient, "Failed to resolve self user identity: " + e};
}
}  // namespace

UserinfoSelfIdentity::UserinfoSelfIdentity(std::shared_ptr<core::CloudTokenProvider> tokens,
                                           std::optional<std::string> base_url,
                                           std::shared_ptr<net::RemoteClient> http)
    : tokens_(std::move(tokens)),
      base_url_(base_url.value_or(std::string(kDefaultGoogleApisBaseUrl))),
      http_(std::move(http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (!http_) http_ = std::make_shared<net::RemoteClient>();
}

// Returns the account's name as "users/" plus its id and asks the server only until one lookup
// succeeds. Failures are not cached, so the next caller tries again.
base::Awaitable<std::expected<std::string, std::string>> UserinfoSelfIdentity::resolve() {
  {
    // The block ends the lock before the first co_await. A std::mutex held across a suspension
    // could block other coroutines or be unlocked on another thread.
    std::lock_guard g(mutex_);
    if (resolved_) co_return *resolved_;
  }
  // Lets one lookup run at a time. Callers that arrive together wait here, and after a success
  // they find the cached value instead of sending their own request.
  auto flight = co_await flight_.write();
  {
    // Whoever held the flight before may have resolved it meanwhile.
    std::lock_guard g(mutex_);
    if (resolved_) co_return *resolved_;
  }
  auto token_op = tokens_->get_token();
  auto token = co_await std::move(token_op);
  if (!token) co_return std::unexpected(token.error().to_string());
  if (!*token) co_return std::unexpected(std::string("no Workspace access token available"));
  net::RemoteRequest req("GET", base_url_ + "/oauth2/v2/userinfo");
  req.headers.emplace_back("Authorization", "Bearer " + **token);
  auto r_op = http_->request(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error().to_string());
  if (r->status < 200 || r->status > 299)
    co_return std::unexpected(
        fmt::format("userinfo returned status {}: {}", status_with_reason(r->status), r->body));
  auto info = json::read<UserinfoResponse>(r->body);
  if (!info) co_return std::unexpected(info.error().to_string());
  // An empty id would be cached as the bare "users/" and match no sender, so it is refused before
  // it can be stored.
  if (!info->id || info->id->empty())
    co_return std::unexpected(std::string("userinfo response carried no user id"));
  std::string self = "users/" + *info->id;
  std::lock_guard g(mutex_);
  // Nothing here resets the value, so a change of account behind the token provider is not noticed
  // by this object.
  resolved_ = self;
  co_return self;
}

// Accepts the id with or without its prefix. For self_id "users/123" a mention matches by
// user_name "users/123", by user_id "users/123" or by user_id "123".
bool mentions_self(const std::vector<Mention>& mentions, std::string_view self_id) {
  return std::any_of(mentions.begin(), mentions.end(), [&](const Mention& m) {
    return m.user_name == self_id || m.user_id == self_id || "users/" + m.user_id == self_id;
  });
}

// Cuts at the first "/messages/": "spaces/A/messages/B" gives "spaces/A". A name without that
// part, or one that does not start with "spaces/", gives nullopt.
std::optional<std::string> space_name_of(std::string_view message_name) {
  const auto at = message_name.find("/messages/");
  if (at == std::string_view::npos) return std::nullopt;
  const auto prefix = message_name.substr(0, at);
  if (prefix.size() < 7 || !prefix.starts_with("spaces/")) return std::nullopt;
  return std::string(prefix);
}

// Only Transport becomes Transient. Permission and decode failures are Permanent, as is any value
// the switch does not list.
channel_core::FetchError map_fetch_error(const FetchError& e) {
  using K = channel_core::FetchError::Kind;
  switch (e.kind) {
    case FetchError::Kind::NotFound:
      return {K::NotFound, e.to_string()};
    case FetchError::Kind::Transport:
      return {K::Transient, e.to_string()};
    case FetchError::Kind::PermissionDenied:
    case FetchError::Kind::Decode:
      return {K::Permanent, e.to_string()};
  }
  return {K::Permanent, e.to_string()};
}

// The result is read back by GoogleOutboundOwned::post, so the two key names must stay the same on
// both sides. Without a thread the text is {"space":"spaces/A","thread":null}.
std::string reply_address(const std::string& space, const std::optional<std::string>& thread) {
  json::Writer w;
  w.begin_object();
  w.key("space");
  w.string(space);
  w.key("thread");
  if (thread) {
    w.string(*thread);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

GoogleSource::GoogleSource(std::shared_ptr<WorkspaceMessageFetcher> fetcher,
                           std::shared_ptr<UserinfoSelfIdentity> identity,
                           std::shared_ptr<PendingContextBuffer> pending)
    : fetcher_(std::move(fetcher)), identity_(std::move(identity)), pending_(std::move(pending)) {}

void GoogleSource::set_commanders(std::vector<std::string> commanders) {
  std::lock_guard g(commanders_mutex_);
  commanders_ = std::move(commanders);
}

std::shared_ptr<PendingContextBuffer> GoogleSource::pending_context() const {
  // The lock covers only the copy of the pointer. The caller's copy keeps the buffer alive even if
  // pending_ is replaced afterwards.
  std::lock_guard g(pending_mutex_);
  return pending_;
}

base::Awaitable<std::expected<channel_core::FetchedMessage, channel_core::FetchError>>
GoogleSource::fetch(std::string message_resource_name) {
  auto fetched_op = fetcher_->fetch(std::move(message_resource_name));
  auto fetched = co_await std::move(fetched_op);
  if (!fetched) co_return std::unexpected(map_fetch_error(fetched.error()));
  auto message = std::make_shared<const FetchedMessage>(std::move(*fetched));
  channel_core::FetchedMessage out;
  out.sender_is_bot = message->sender_kind == SenderKind::Bot;
  // Bot messages are never addressed, which also saves the identity lookup for them.
  if (out.sender_is_bot) {
    out.addressed = false;
  } else {
    auto self_op = identity_->resolve();
    auto self = co_await std::move(self_op);
    // This also fails direct messages, since the identity is resolved before the space type is
    // looked at.
    if (!self) co_return std::unexpected(identity_failure(self.error()));
    out.addressed =
        message->space_type == SpaceType::DirectMessage || mentions_self(message->mentions, *self);
  }
  const std::string session = resolve_session_thread_key(*message);
  out.text = message->text;
  out.sender = message->sender_name;
  // The sender is part of the conversation, so two people in one thread have the same session key
  // but different conversations.
  out.conversation = {message->sender_name, session};
  // Posts are paced per space, the unit Chat limits writes by.
  out.budget_key = message->space_name;
  out.reply_target = {message->space_name,
                      reply_address(message->space_name, message->thread_name)};
  out.record = Payload(message);
  co_return out;
}

base::Awaitable<std::expected<bool, channel_core::FetchError>> GoogleSource::is_echo(
    const channel_core::FetchedMessage& m) {
  // Copied before the wait, so the comparison does not read m after the coroutine has been
  // suspended.
  const std::string sender = m.sender;
  auto self_op = identity_->resolve();
  auto self = co_await std::move(self_op);
  if (!self) co_return std::unexpected(identity_failure(self.error()));
  co_return sender == *self;
}

// Names are compared exactly, so the list must hold the same form as the sender. An empty list
// lets nobody command.
bool GoogleSource::may_command(const std::string& sender) {
  std::lock_guard g(commanders_mutex_);
  return std::find(commanders_.begin(), commanders_.end(), sender) != commanders_.end();
}

base::Awaitable<void> GoogleSource::on_unaddressed(const channel_core::FetchedMessage& m) {
  const FetchedMessage* message = payload_of(m);
  // A message without a Chat payload is dropped silently, as there is no error to return here.
  if (!message) co_return;
  pending_context()->push(resolve_session_thread_key(*message), message->sender_name,
                          message->text);
}

// Builds a target from the resource name alone, so it works without a fetched message. The thread
// is unknown then, and the reply is addressed to the space.
std::optional<channel_core::ReplyTarget> GoogleSource::fallback_target(
    const std::string& message_resource_name) {
  auto space = space_name_of(message_resource_name);
  if (!space) return std::nullopt;
  return channel_core::ReplyTarget{*space, reply_address(*space, std::nullopt)};
}

base::Awaitable<std::expected<std::string, channel_core::PromptError>> GoogleSource::prompt_silo(
    std::shared_ptr<channel_core::AgentPrompt> prompt, std::string silo,
    channel_core::PromptInput input) {
  // input is a by-value parameter kept in the coroutine frame, so this pointer stays valid across
  // the wait below.
  const FetchedMessage* message = payload_of(input.message);
  if (!message)
    co_return std::unexpected(
        channel_core::PromptError{channel_core::PromptError::Kind::Execution,
                                  "fetched payload is not a Google Chat message"});
  // One copy serves the whole turn, so the peek and the later clear act on the same buffer.
  auto buffer = pending_context();
  const std::string key = resolve_session_thread_key(*message);
  // peek leaves the messages in place. They are cleared only after the prompt succeeds, so a
  // failed turn keeps its context for another try.
  auto [pending, newest] = buffer->peek(key);
  std::string text = format_turn_prompt(pending, input.message.text);
  auto r_op = prompt->prompt(std::move(silo), input.message.conversation.first,
                             input.message.conversation.second, std::move(text));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(channel_core::to_prompt_error(r.error()));
  // Messages pushed while the turn ran are newer than `newest` and stay for the next turn.
  if (newest != 0) buffer->clear_through(key, newest);
  co_return std::move(*r);
}

}  // namespace taluvo::channel_google_chat::workspace_events
