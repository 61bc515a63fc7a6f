#pragma once

// The signed local webhook wacli posts new messages to: POST /wacli with an HMAC-SHA256 of the
// body under a shared secret. The owner's prompts become queued rows of the channel ledger.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/net/router.hpp"

namespace taluvo::channel_whatsapp {

inline constexpr std::size_t kWebhookBodyLimit = 1'048'576;
inline constexpr std::string_view kSignatureHeader = "x-wacli-signature";

struct IngressState {
  std::string owner_jid;
  std::string account;
  channel_core::ChannelLedger ledger;
  std::shared_ptr<const std::string> secret;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

// The secret bytes of a private regular file, surrounding ASCII whitespace removed.
std::expected<std::string, std::string> read_secret(const std::filesystem::path& path);

// "sha256=" and 64 hex digits of the body's HMAC under the secret, compared in constant time.
bool verify_signature(std::string_view secret, std::string_view body,
                      std::optional<std::string_view> header);

net::Awaitable<net::Response> handle_webhook(std::shared_ptr<const IngressState> state,
                                             net::Request& req);

net::Router router(std::shared_ptr<const IngressState> state);

}  // namespace taluvo::channel_whatsapp
