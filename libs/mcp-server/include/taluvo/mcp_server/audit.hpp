#pragma once

// The audit row of one tool call, and what a tool acted on (the own-folder audit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/json.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::observability {
class ObservabilitySink;
}

namespace taluvo::mcp_server {

// What a tool acted on.
struct SessionTarget {
  enum class Kind { silo, terminal_program, terminal_agent, terminal };
  Kind kind = Kind::silo;
  std::string text;
  static SessionTarget silo(std::string name) { return {Kind::silo, std::move(name)}; }
  static SessionTarget terminal_program(std::string p) {
    return {Kind::terminal_program, std::move(p)};
  }
  static SessionTarget terminal_agent(std::string a) {
    return {Kind::terminal_agent, std::move(a)};
  }
  static SessionTarget terminal(std::string id) { return {Kind::terminal, std::move(id)}; }
  // "silo:{name}", "terminal_program:{p}", "terminal_agent:{a}", "terminal:{id}".
  std::string audit_label() const;
  friend bool operator==(const SessionTarget&, const SessionTarget&) = default;
};

// Shared between the dispatch and the tool body of one call; copies share one slot.
class OwnFolderAuditSlot {
 public:
  OwnFolderAuditSlot() : state_(std::make_shared<State>()) {}
  void store(SessionTarget target) const;
  // The stored target; the slot is empty afterwards.
  std::optional<SessionTarget> take() const;

 private:
  struct State {
    std::mutex mutex;
    std::optional<SessionTarget> target;
  };
  std::shared_ptr<State> state_;
};

// Stores the target in the request's own-folder slot, when it has one.
void record_own_folder_target(const net::Request& context, SessionTarget target);

// Cut at the last character boundary at or below `limit` bytes and append "…[truncated]"
// when longer; unchanged otherwise.
std::string truncate_with_marker(std::string_view text, std::size_t limit);

// True when a call of this tool passes the approval gate (unknown names included).
bool classify_mcp_tool(std::string_view name);
bool is_terminal_delegation_tool(std::string_view name);

// For a terminal delegation tool {"error": code}, else the text.
std::string audit_error(bool terminal_tool, std::string_view code, std::string_view text);

std::string terminal_audit_args(std::string_view tool, const base::json::Value* arguments,
                                const std::optional<std::string>& caller_terminal_id);
std::string terminal_audit_result(std::string_view redacted_result);
std::string merge_own_folder_audit_args(const std::optional<std::string>& args,
                                        const std::optional<SessionTarget>& target,
                                        std::size_t limit);

// The pending audit row of one call.
struct ToolAudit {
  std::string actor;
  std::string tool_name;
  std::optional<std::string> session;
  std::string args;
  std::chrono::steady_clock::time_point started;

  // Hands one tool-execution event to the sink (dropped when there is none or it is full).
  void record(const observability::ObservabilitySink* sink, std::optional<std::int64_t> exit_code,
              std::optional<std::string> summary) const;
};

}  // namespace taluvo::mcp_server
