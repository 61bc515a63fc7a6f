/*
 * Supplies the wording for session history errors, where only Failed carries its own message, and
 * writes a tagged text block as a JSON object with "type" ahead of "text".
 */
#include "taluvo/core/records/session_history.hpp"

namespace taluvo::core {

std::string SessionHistoryError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return "Session history is unavailable";
    case Kind::SiloStopped:
      return "Silo is stopped";
    case Kind::UnknownSilo:
      return "Unknown silo";
    case Kind::UnknownSession:
      return "Unknown session";
    case Kind::Failed:
      return message;
  }
  return {};
}

void serialize_text(base::json::Writer& w, std::string_view tag, std::string_view text) {
  w.begin_object();
  w.key("type");
  w.string(tag);
  w.key("text");
  w.string(text);
  w.end_object();
}

}  // namespace taluvo::core
