/*
 * Parses wacli payloads into messages, writes them back, and decides which ones are prompts.
 */
#include "taluvo/channel_whatsapp/message.hpp"

#include "taluvo/base/text.hpp"

namespace taluvo::channel_whatsapp {

std::expected<std::variant<NotAMessage, WacliMessage>, std::string> parse_payload(
    std::string_view body) {
  using R = std::variant<NotAMessage, WacliMessage>;
  auto value = base::json::parse(body);
  if (!value) return std::unexpected(value.error().to_string());
  // Tested before the message is read, so that another event is not reported as a malformed
  // message.
  if (value->is_object() && value->contains("EventType")) return R(NotAMessage{});
  auto m = base::json::read<WacliMessage>(body);
  if (!m) return std::unexpected(m.error().to_string());
  return R(std::move(*m));
}

std::string write_payload(const WacliMessage& m) {
  return base::json::write(m);
}

std::string row_key(const WacliMessage& m) {
  return m.chat + "/" + m.id;
}

bool prefilter(const WacliMessage& m, std::string_view owner_jid) {
  // Only messages from the owner's account in the owner's own chat count; media passes without
  // text.
  if (!m.from_me || m.chat != owner_jid) return false;
  return !base::text::trim_unicode(m.text).empty() || m.media.has_value();
}

}  // namespace taluvo::channel_whatsapp
