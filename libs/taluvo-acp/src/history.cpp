/*
 * Fetches an agent's sessions for one working directory, newest first. list_sessions runs a
 * short-lived connection whose task initializes, checks that listing is supported, and follows
 * page cursors, turning each entry into a ListedSession. The task leaves its result in a shared
 * slot, which list_sessions reads once the connection has ended.
 */
#include "taluvo/acp/history.hpp"

#include <algorithm>
#include <set>

#include "taluvo/acp/connection.hpp"

namespace taluvo::acp {

using base::json::Value;

ListedSession listed_session(const Value& info) {
  ListedSession s;
  // A missing member or one that is not a string reads as empty, so a malformed entry is still
  // listed.
  auto str = [&](const char* name) {
    if (!info.is_object()) return std::string();
    auto it = info.find(name);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.id = str("sessionId");
  s.title = str("title");
  s.updated_at = str("updatedAt");
  if (info.is_object())
    if (auto meta = info.find("_meta"); meta != info.end() && meta->is_object()) {
      if (auto count = meta->find("messageCount");
          count != meta->end() && count->is_number_unsigned())
        s.message_count = count->get<std::uint64_t>();
      if (auto named = meta->find("userSetName"); named != meta->end() && named->is_boolean()) {
        // A title other than the "New Chat" placeholder also counts as a name. With userSetName
        // false, "Fix build" is named, while "New Chat" or an empty title is not. Without a
        // boolean userSetName the field keeps its default.
        s.named = named->get<bool>() || !(s.title.empty() || s.title == "New Chat");
      }
    }
  return s;
}

namespace transport::history {

void sort_newest_first(std::vector<ListedSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const ListedSession& a, const ListedSession& b) {
                     // Sessions without a time go last. The rest compare as text, which matches
                     // time order only if the stamps share one format; ties keep the agent's
                     // order.
                     if (a.updated_at.empty() != b.updated_at.empty()) return b.updated_at.empty();
                     return a.updated_at > b.updated_at;
                   });
}

base::Awaitable<SessionListing> list_sessions(const HttpTransport& transport,
                                              std::filesystem::path working_directory) {
  auto error = [&](std::string text) -> SessionListing {
    return SessionListError{transport::http::without_credential(text, transport.token)};
  };
  auto connector = transport.connector();
  if (!connector) co_return error(connector.error().message);
  auto slot = std::make_shared<std::optional<SessionListing>>();
  std::string cwd = working_directory.string();
  // The reference captures rely on this frame staying suspended until run_connection returns.
  // Listing failures go into the slot and the task still returns success, so a failed run below
  // means the connection itself failed.
  ClientTask task =
      [&, slot](
          std::shared_ptr<Connection> conn) -> base::Awaitable<std::expected<void, ProtocolError>> {
    auto init = co_await initialize(*conn);
    if (!init) {
      *slot = SessionListError{init.error().to_string()};
      co_return std::expected<void, ProtocolError>{};
    }
    if (!init->can_list) {
      *slot = SessionsUnsupported{};
      co_return std::expected<void, ProtocolError>{};
    }
    std::vector<ListedSession> sessions;
    // Remembers every cursor seen, so an agent that repeats one cannot keep the loop going
    // forever. Cursors a, b, a stop with an error at the second a, and the pages gathered so far
    // are dropped.
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    for (;;) {
      Value params{{"cwd", cwd}};
      if (cursor) params["cursor"] = *cursor;
      std::string method = "session/list";
      auto page = co_await conn->request(std::move(method), std::move(params));
      if (!page) {
        *slot = SessionListError{page.error().to_string()};
        co_return std::expected<void, ProtocolError>{};
      }
      if (page->is_object())
        if (auto list = page->find("sessions"); list != page->end() && list->is_array())
          for (const auto& info : *list) sessions.push_back(listed_session(info));
      auto next = page->is_object() ? page->find("nextCursor") : page->end();
      // A page without a string cursor is the last one.
      if (!page->is_object() || next == page->end() || !next->is_string()) break;
      if (!cursors.insert(next->get<std::string>()).second) {
        *slot = SessionListError{"session/list repeated a cursor"};
        co_return std::expected<void, ProtocolError>{};
      }
      cursor = next->get<std::string>();
    }
    sort_newest_first(sessions);
    *slot = std::move(sessions);
    co_return std::expected<void, ProtocolError>{};
  };
  auto run = co_await run_connection(*connector, Handlers{}, std::move(task));
  if (!run) co_return error(run.error().to_string());
  if (!*slot) co_return error("listing ended without a result");
  // Errors stored by the task still hold raw text; passing them through error strips the token.
  if (auto* e = std::get_if<SessionListError>(&**slot)) co_return error(e->text);
  co_return std::move(**slot);
}

}  // namespace transport::history
}  // namespace taluvo::acp
