#pragma once

// Replies of the binding bridge as the binding's Chat app, through the Chat REST API: create,
// edit and delete a message. Only a confirmed rate-limit rejection (HTTP 429) is retried, with
// the server's Retry-After seconds or a full-jitter delay, within an overall ceiling.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::net {
class RemoteClient;
}

namespace taluvo::channel_google_chat {

struct ChatTokenError {
  enum class Kind { Build, Mint };
  Kind kind = Kind::Mint;
  std::string message;
  std::string to_string() const;
  friend bool operator==(const ChatTokenError&, const ChatTokenError&) = default;
};

// Source of the bearer token of every REST attempt.
class ChatTokenProvider {
 public:
  virtual ~ChatTokenProvider() = default;
  virtual base::Awaitable<std::expected<std::string, ChatTokenError>> get_token() = 0;
};

struct OutboundError {
  enum class Kind { Token, Transport, Rejected, Client };
  Kind kind = Kind::Transport;
  std::string target;        // the space for send, the message name for update and delete
  std::string text;          // Transport, Client
  std::uint16_t status = 0;  // Rejected
  std::optional<ChatTokenError> token;  // Token
  std::string to_string() const;
  friend bool operator==(const OutboundError&, const OutboundError&) = default;
};

// How the bridge posts into a space; shared by the concurrent operations of one binding run.
class OutboundSender {
 public:
  virtual ~OutboundSender() = default;
  // The created message's resource name.
  virtual base::Awaitable<std::expected<std::string, OutboundError>> send(
      std::string space, std::string text, std::optional<std::string> thread) = 0;
  virtual base::Awaitable<std::expected<void, OutboundError>> update(std::string message_name,
                                                                     std::string text) = 0;
  virtual base::Awaitable<std::expected<void, OutboundError>> delete_message(
      std::string message_name) = 0;
};

// The delay-seconds form of a Retry-After value; dates and anything malformed give none.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);
// The upper bound of the full-jitter delay before retry `n` (from 0): 500 ms × 2^n, at most 8 s.
std::chrono::milliseconds full_jitter_ceiling(std::uint64_t n);
// A whole number of milliseconds drawn from [0, ceiling]; `draw(max)` returns a uniform value
// in [0, max].
using UniformDraw = std::function<std::uint64_t(std::uint64_t max)>;
std::chrono::milliseconds full_jitter_delay(std::uint64_t n, const UniformDraw& draw);
UniformDraw random_draw();

struct ChatRestSenderOptions {
  // The Chat REST API root and version.
  std::string base_url = "https://chat.googleapis.com/v1";
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds retry_ceiling{std::chrono::seconds(60)};
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  UniformDraw draw = random_draw();
};

class ChatRestSender final : public OutboundSender,
                             public std::enable_shared_from_this<ChatRestSender> {
 public:
  static std::expected<std::shared_ptr<ChatRestSender>, OutboundError> create(
      std::shared_ptr<ChatTokenProvider> tokens, ChatRestSenderOptions options = {});

  base::Awaitable<std::expected<std::string, OutboundError>> send(
      std::string space, std::string text, std::optional<std::string> thread) override;
  base::Awaitable<std::expected<void, OutboundError>> update(std::string message_name,
                                                             std::string text) override;
  base::Awaitable<std::expected<void, OutboundError>> delete_message(
      std::string message_name) override;

  ChatRestSender(std::shared_ptr<ChatTokenProvider> tokens, ChatRestSenderOptions options,
                 std::shared_ptr<net::RemoteClient> client);

  struct Attempt;

 private:
  base::Awaitable<std::expected<std::string, OutboundError>> with_retries(
      std::shared_ptr<const Attempt> attempt);
  // Static and holding its sender: an attempt abandoned at its deadline finishes on its own.
  static base::Awaitable<std::expected<std::string, OutboundError>> attempt_once(
      std::shared_ptr<ChatRestSender> self, std::shared_ptr<const Attempt> attempt,
      std::shared_ptr<std::optional<std::uint64_t>> retry_after);

  std::shared_ptr<ChatTokenProvider> tokens_;
  ChatRestSenderOptions options_;
  std::shared_ptr<net::RemoteClient> client_;
};

// Builds the Chat sender of one binding run; the error text is shown as "could not build a
// Chat sender: {}".
class ChatSenderFactory {
 public:
  virtual ~ChatSenderFactory() = default;
  virtual base::Awaitable<std::expected<std::shared_ptr<OutboundSender>, std::string>> create() = 0;
};

}  // namespace taluvo::channel_google_chat
