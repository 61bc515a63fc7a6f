/*
 * Adds a server message to a buffer as JSON, with no separator of its own, and parses client
 * frames, returning any parse error.
 */
#include "taluvo/core/records/control_plane_contract/events.hpp"

namespace taluvo::core {

void append_page_event(std::string& buffer, const PageEventsServerMessage& message) {
  buffer += base::json::write(message);
}

std::expected<PageEventsClientMessage, base::json::Error> read_page_events_client_message(
    std::string_view frame) {
  return base::json::read<PageEventsClientMessage>(frame);
}

}  // namespace taluvo::core
