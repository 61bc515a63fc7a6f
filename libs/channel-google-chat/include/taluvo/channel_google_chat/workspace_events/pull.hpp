#pragma once

// Synchronous pulls of the ingress's Pub/Sub subscription over the REST API: a metadata
// preflight, pull and acknowledge, with the classification the ingress loop uses to tell a
// refused credential from a passing outage.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::net {
class RemoteClient;
}

namespace taluvo::channel_google_chat::workspace_events {

struct PubsubPullError {
  enum class Kind { Credentials, PermanentAuth, PreflightFailed, PreflightUnavailable, Transport };
  Kind kind = Kind::Transport;
  std::string subscription;  // PermanentAuth, PreflightFailed, PreflightUnavailable
  std::uint16_t status = 0;  // PermanentAuth, PreflightUnavailable
  std::string text;          // Credentials, PreflightFailed, Transport; the body otherwise

  static PubsubPullError credentials(std::string text) {
    return {Kind::Credentials, {}, 0, std::move(text)};
  }
  static PubsubPullError transport(std::string text) {
    return {Kind::Transport, {}, 0, std::move(text)};
  }
  std::string to_string() const;
  friend bool operator==(const PubsubPullError&, const PubsubPullError&) = default;
};

// Access tokens for the Pub/Sub scope, asked for at every request.
class GcpTokenProvider {
 public:
  virtual ~GcpTokenProvider() = default;
  virtual base::Awaitable<std::expected<std::string, PubsubPullError>> token() = 0;
  virtual std::string debug() const = 0;
};

struct ReceivedMessage {
  std::string ack_id;
  std::string message_id;
  std::string data;  // decoded bytes
  std::map<std::string, std::string> attributes;
  std::optional<std::string> publish_time;
  friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

class PubsubClient {
 public:
  virtual ~PubsubClient() = default;
  // `subscription` is the full name, "projects/<project>/subscriptions/<name>".
  virtual base::Awaitable<std::expected<void, PubsubPullError>> acknowledge(
      std::string subscription, std::vector<std::string> ack_ids) = 0;
  virtual base::Awaitable<std::expected<void, PubsubPullError>> get_subscription(
      std::string subscription) = 0;
  virtual base::Awaitable<std::expected<std::vector<ReceivedMessage>, PubsubPullError>> pull(
      std::string subscription, std::uint32_t max_messages) = 0;
};

// Decodes a pull response body; the whole batch fails when one message's data is not
// canonical padded base64.
std::expected<std::vector<ReceivedMessage>, PubsubPullError> decode_pull_response(
    std::string_view body);

class HttpPubsubClient final : public PubsubClient {
 public:
  // Trailing "/" of the base URL are dropped. Without a client, one with default settings.
  HttpPubsubClient(std::string base_url, std::shared_ptr<GcpTokenProvider> tokens,
                   std::shared_ptr<net::RemoteClient> http = nullptr);

  base::Awaitable<std::expected<void, PubsubPullError>> acknowledge(
      std::string subscription, std::vector<std::string> ack_ids) override;
  base::Awaitable<std::expected<void, PubsubPullError>> get_subscription(
      std::string subscription) override;
  base::Awaitable<std::expected<std::vector<ReceivedMessage>, PubsubPullError>> pull(
      std::string subscription, std::uint32_t max_messages) override;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  base::Awaitable<std::expected<Answer, PubsubPullError>> send(std::string method, std::string url,
                                                               std::optional<std::string> body);

  std::string base_url_;
  std::shared_ptr<GcpTokenProvider> tokens_;
  std::shared_ptr<net::RemoteClient> http_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
