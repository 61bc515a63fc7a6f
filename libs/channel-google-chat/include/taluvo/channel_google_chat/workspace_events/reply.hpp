#pragma once

// Answers on the Workspace Events path are posted into the space as the signed-in user, in
// chunks of at most 4000 characters, each under a client-assigned id derived from the inbound
// message and the chunk number: posting a chunk again is refused by Chat as already existing,
// so a retry after an unknown outcome never doubles a message.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_google_chat/workspace_events/fetch.hpp"

namespace taluvo::channel_google_chat::workspace_events {

inline constexpr std::size_t kReplyChunkChars = 4000;

// "client-" and 56 lower-case hex digits of SHA-256 over the name and the chunk (big-endian).
std::string client_message_id_for(std::string_view message_name, std::uint64_t chunk);
std::string dead_letter_notice_id_for(std::string_view message_name);
// Chunks of at most `max_chars` scalar values, cut only between grapheme clusters (a single
// longer cluster stands alone). An empty text is one empty chunk.
std::vector<std::string> split_reply(std::string_view text, std::size_t max_chars);
bool conflict_proves_already_exists(std::string_view body, std::string_view client_id);

struct ReplyClientConfig {
  std::string base_url = std::string(kDefaultChatBaseUrl);
  std::string account_id;
  static ReplyClientConfig make(std::string account_id) {
    return {std::string(kDefaultChatBaseUrl), std::move(account_id)};
  }
};

struct ReplyError {
  enum class Kind { RateLimited, Token, PreRecord, Http, Status, Json };
  Kind kind = Kind::Http;
  std::string space;                       // RateLimited, Http, Status
  std::optional<std::string> retry_after;  // RateLimited
  std::string body;                        // RateLimited, Status
  std::uint16_t status = 0;                // Status
  std::string account;                     // Token
  std::string name;                        // PreRecord
  std::string error;                       // Token, PreRecord, Http, Json
  std::string to_string() const;
};

struct PostedMessage {
  std::string name;
  std::optional<std::string> thread;
};

// Records the name a post is about to create, before it is sent.
class SentMessagePreRecorder {
 public:
  virtual ~SentMessagePreRecorder() = default;
  virtual std::expected<void, std::string> pre_record(const std::string& name) = 0;
  virtual std::string debug() const = 0;
};

// The channel ledger already holds the send intent under the same name: nothing to add.
class LedgerPreRecorded final : public SentMessagePreRecorder {
 public:
  std::expected<void, std::string> pre_record(const std::string&) override { return {}; }
  std::string debug() const override { return "LedgerPreRecorded"; }
};

class UserReplyPoster {
 public:
  UserReplyPoster(std::string account_id, std::optional<std::string> base_url,
                  std::shared_ptr<core::CloudTokenProvider> tokens,
                  std::shared_ptr<net::RemoteClient> http);

  base::Awaitable<std::expected<PostedMessage, ReplyError>> post(std::string space,
                                                                 std::optional<std::string> thread,
                                                                 std::string client_id,
                                                                 std::string text);

 private:
  ReplyClientConfig config_;
  std::shared_ptr<core::CloudTokenProvider> tokens_;
  std::shared_ptr<SentMessagePreRecorder> pre_recorder_ = std::make_shared<LedgerPreRecorded>();
  std::shared_ptr<net::RemoteClient> http_;
};

class GoogleOutboundOwned final : public channel_core::OutboundPort {
 public:
  explicit GoogleOutboundOwned(
      std::shared_ptr<UserReplyPoster> poster,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock())
      : poster_(std::move(poster)), clock_(std::move(clock)) {}

  bool idempotent_posts() const override { return true; }
  std::optional<SendBudget> send_budget() const override { return std::nullopt; }
  std::string client_id(const std::string& message_resource_name, std::uint64_t chunk) override;
  std::string notice_client_id(const std::string& key) override {
    return dead_letter_notice_id_for(key);
  }
  base::Awaitable<std::expected<channel_core::DeliveryReceipt, channel_core::ReplyError>> post(
      channel_core::ReplyTarget target, std::string client_id, std::string text) override;
  std::vector<std::string> split_reply(const std::string& answer) override {
    return workspace_events::split_reply(answer, kReplyChunkChars);
  }

 private:
  std::shared_ptr<UserReplyPoster> poster_;
  std::shared_ptr<base::time::Clock> clock_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
