#pragma once

// One WhatsApp message as wacli reports it: the payload of every WhatsApp inbox row, whether the
// webhook or the reconciler wrote it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/base/json.hpp"

namespace taluvo::channel_whatsapp {

struct WacliMedia {
  std::string type;
  std::string caption;
  std::string filename;
  std::string mime_type;
  std::uint64_t file_length = 0;
  friend bool operator==(const WacliMedia&, const WacliMedia&) = default;
};

struct WacliMessage {
  std::string chat;
  std::string id;
  std::string sender_jid;
  std::string timestamp;
  bool from_me = false;
  std::string text;
  std::optional<WacliMedia> media;
  std::string chat_name;
  friend bool operator==(const WacliMessage&, const WacliMessage&) = default;
};

// A body that is an event of another kind, not a message.
struct NotAMessage {};

// Parses a webhook body or a stored payload: an event object (one with an `EventType` key), a
// message, or the JSON reader's error text.
std::expected<std::variant<NotAMessage, WacliMessage>, std::string> parse_payload(
    std::string_view body);

// The compact payload form: every key in table order, `Media` as null when there is none.
std::string write_payload(const WacliMessage& m);

// The inbox row key shared by the webhook and the reconciler: chat, "/", message id.
std::string row_key(const WacliMessage& m);

// An owner's prompt: sent by the account, in the owner's own chat, with text or media.
bool prefilter(const WacliMessage& m, std::string_view owner_jid);

}  // namespace taluvo::channel_whatsapp

template <>
struct taluvo::base::json::Record<taluvo::channel_whatsapp::WacliMedia> {
  using M = taluvo::channel_whatsapp::WacliMedia;
  static constexpr std::string_view expecting = "struct WacliMedia";
  static constexpr auto fields =
      std::tuple{field("Type", &M::type), field("Caption", &M::caption),
                 field("Filename", &M::filename), field("MimeType", &M::mime_type),
                 field("FileLength", &M::file_length, default_value<std::uint64_t>(0))};
};

template <>
struct taluvo::base::json::Record<taluvo::channel_whatsapp::WacliMessage> {
  using M = taluvo::channel_whatsapp::WacliMessage;
  static constexpr std::string_view expecting = "struct WacliMessage";
  static constexpr auto fields = std::tuple{field("Chat", &M::chat),
                                            field("ID", &M::id),
                                            field("SenderJID", &M::sender_jid),
                                            field("Timestamp", &M::timestamp),
                                            field("FromMe", &M::from_me),
                                            field("Text", &M::text, default_init, null_as_default),
                                            field("Media", &M::media, write_null),
                                            field("ChatName", &M::chat_name, default_init)};
};
