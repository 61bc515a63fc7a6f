#pragma once

// Sends the turn worker's reply chunks and shared files into the owner's own-number chat
// through wacli. Every text starts with the reply marker and every identifier wacli reports is
// recorded, so the channel recognises its own messages when they come back.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/channel_whatsapp/wacli.hpp"

namespace taluvo::channel_whatsapp {

inline constexpr base::time::Duration kTextSendDeadline = std::chrono::seconds(90);
// Posts to one WhatsApp chat are spaced half a second apart.
inline constexpr std::chrono::milliseconds kSendInterval{500};

// The reply target of the owner's own-number chat: {"chat": owner}.
channel_core::ReplyTarget self_chat_target(std::string_view owner_jid);

std::vector<std::string> send_command_args(std::string_view chat, std::string_view text);

// The sent message's identifier, or a failure: with a reason when wacli said plainly that
// nothing was sent, without one when the send may have happened.
std::expected<std::string, std::optional<std::string>> classify_send(bool exited, std::uint8_t code,
                                                                     std::string_view stdout_text,
                                                                     std::string_view stderr_text);

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

class WhatsAppOutbound final : public channel_core::OutboundPort {
 public:
  WhatsAppOutbound(WacliRunner runner, std::string reply_marker,
                   std::optional<base::time::Duration> send_timeout, WhatsAppStore store);

  bool idempotent_posts() const override { return false; }
  std::optional<SendBudget> send_budget() const override { return SendBudget{}; }
  std::string client_id(const std::string& message_resource_name, std::uint64_t chunk) override;
  std::string notice_client_id(const std::string& key) override;
  base::Awaitable<std::expected<channel_core::DeliveryReceipt, channel_core::ReplyError>> post(
      channel_core::ReplyTarget target, std::string client_id, std::string text) override;
  base::Awaitable<std::expected<void, channel_core::ReplyError>> send_file(
      channel_core::ReplyTarget target, std::filesystem::path path,
      std::string display_name) override;
  std::vector<std::string> split_reply(const std::string& answer) override;

  // The file send as the worker sees it, with the receipt kept.
  base::Awaitable<std::expected<channel_core::DeliveryReceipt, channel_core::ReplyError>>
  send_file_receipt(channel_core::ReplyTarget target, std::filesystem::path path,
                    std::string display_name);

  base::Awaitable<std::expected<channel_core::DeliveryReceipt, channel_core::ReplyError>> send_text(
      std::vector<std::string> args, base::time::Duration deadline);

 private:
  WacliRunner runner_;
  std::string reply_marker_;
  std::optional<base::time::Duration> send_timeout_;
  WhatsAppStore store_;
};

}  // namespace taluvo::channel_whatsapp
