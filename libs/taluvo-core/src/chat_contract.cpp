/*
 * Maps chat events to and from JSON and appends encoded events and errors to a caller's buffer. An
 * event is one flat object: the version, the turn id and the members of its kind sit side by side,
 * with "type" telling the kinds apart.
 */
#include "taluvo/core/records/chat_contract.hpp"

namespace taluvo::base::json {

void Codec<core::ChatEvent>::write(Writer& w, const core::ChatEvent& e) {
  w.begin_object();
  w.key("version");
  w.unsigned_integer(e.version);
  w.key("turn_id");
  w.string(e.turn_id);
  const auto& names = detail::variant_names<core::ChatEventKind>();
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        w.key("type");
        // The name is looked up by the alternative's position, so the name table must keep the
        // order of the variant's alternatives.
        w.string(names[e.kind.index()]);
        Codec<Alt>::write_members(w, alt);
      },
      static_cast<const core::ChatEventKind::variant&>(e.kind));
  w.end_object();
}

namespace {
// The event's own keys beside the kind's: read the object as a free-form value once, then
// the two parts out of it.
struct EventHead {
  std::uint8_t version = 1;
  std::string turn_id;
};
}  // namespace

template <>
struct Record<EventHead> {
  static constexpr std::string_view expecting = "struct ChatEvent";
  static constexpr auto fields =
      std::tuple{field("version", &EventHead::version), field("turn_id", &EventHead::turn_id)};
};

bool Codec<core::ChatEvent>::read(Reader& r, core::ChatEvent& e) {
  const std::size_t start = r.offset();
  Value v;
  if (!r.read_value(v)) return false;
  // Both parts parse the same whole object, so each has to tolerate the other's keys. The event is
  // assigned after both succeed and stays untouched on failure.
  auto head = read_value<EventHead>(v);
  auto kind = read_value<core::ChatEventKind>(v);
  if (!head || !kind) {
    // Back to the start of the object, so the failure is raised there and not after it; if both
    // parts fail, the head's message wins.
    r.seek(start);
    return r.fail_data(head ? kind.error().message : head.error().message);
  }
  e.version = head->version;
  e.turn_id = std::move(head->turn_id);
  e.kind = std::move(*kind);
  return true;
}

}  // namespace taluvo::base::json

namespace taluvo::core {

void append_chat_event(std::string& buffer, const ChatEvent& event) {
  buffer += base::json::write(event);
}

void append_chat_error(std::string& buffer, const ChatError& error) {
  buffer += base::json::write(error);
}

std::expected<ChatRequest, base::json::Error> read_chat_request(std::string_view body) {
  return base::json::read<ChatRequest>(body);
}

}  // namespace taluvo::core
