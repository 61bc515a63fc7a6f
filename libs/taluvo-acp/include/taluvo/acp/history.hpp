#pragma once

// The conversations an agent server keeps, newest first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taluvo/acp/transport_http.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::acp {

struct ListedSession {
  std::string id;
  std::string title;
  std::string updated_at;
  std::optional<std::uint64_t> message_count;
  std::optional<bool> named;
};

// One session info of a "session/list" reply.
ListedSession listed_session(const base::json::Value& info);

struct SessionsUnsupported {};
struct SessionListError {
  std::string text;
  const std::string& to_string() const { return text; }
};
using SessionListing =
    std::variant<std::vector<ListedSession>, SessionsUnsupported, SessionListError>;

namespace transport::history {
base::Awaitable<SessionListing> list_sessions(const HttpTransport& transport,
                                              std::filesystem::path working_directory);
// Stable, greatest updated_at first, empty updated_at last.
void sort_newest_first(std::vector<ListedSession>& sessions);
}  // namespace transport::history

}  // namespace taluvo::acp
