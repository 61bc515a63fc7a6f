#pragma once

// The one WhatsApp binding: which wacli account talks to which silo, read from
// `whatsapp-bindings.toml` in the channel data directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace taluvo::channel_whatsapp {

inline constexpr std::string_view kBindingsFile = "whatsapp-bindings.toml";
// What every personal-user address ends with, as wacli reports the chats of people.
inline constexpr std::string_view kPersonalUserSuffix = "@s.whatsapp.net";

struct WhatsAppBinding {
  std::string account;
  std::string owner_jid;
  std::string silo;
  std::string reply_marker;
  std::filesystem::path webhook_secret_path;
  std::optional<std::filesystem::path> wacli_path;
  std::uint16_t webhook_port = 0;
  friend bool operator==(const WhatsAppBinding&, const WhatsAppBinding&) = default;
};

// No file: an empty optional (the channel is not configured). A bad file: its one-line text.
std::expected<std::optional<WhatsAppBinding>, std::string> load_binding(
    const std::filesystem::path& data_dir);

// True for a personal-user address: 6 to 15 ASCII digits and the personal-user suffix.
bool is_personal_jid(std::string_view jid);

}  // namespace taluvo::channel_whatsapp
