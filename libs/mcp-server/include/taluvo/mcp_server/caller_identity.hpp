#pragma once

// Who made an MCP request: the caller stamp the agent gateway adds, the terminal a call is
// attributed to, and the caller and audit names the tools and audit rows use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::mcp_server {

// The host terminal agent on whose behalf an operator or terminal-agent call is made; carried
// in the request, never a credential.
struct TerminalAttribution {
  std::string terminal_id;
  // Trimmed; 1 to 64 bytes of ASCII letters, digits, '.', '_', '/' and '-'; else none.
  static std::optional<TerminalAttribution> parse(std::string_view text);
  friend bool operator==(const TerminalAttribution&, const TerminalAttribution&) = default;
};

// The value of `x-taluvo-caller`: "host|host|operator" is the operator; otherwise
// "<agent>|<folder>|<origin>" with agent and folder percent-encoded. None when invalid.
std::optional<core::McpCaller> parse_stamped_caller(std::string_view stamp);

// The caller the endpoint put into the request; the operator when there is none.
core::McpCaller caller_from_parts(const net::Request* parts);

// The attribution of the request when it is honoured for this caller (operator, or an agent
// caller of origin terminal).
std::optional<TerminalAttribution> honoured_attribution(const core::McpCaller& caller,
                                                        const net::Request* parts);

// ("terminal:{id}", id) with an honoured attribution, else (audit name, none).
std::pair<std::string, std::optional<std::string>> audit_actor_for_context(
    const core::McpCaller& caller, const net::Request* parts);

// Operator: "terminal:{id}" with an honoured attribution; silo caller: none; agent caller:
// "{agent} · {folder}".
std::optional<std::string> audit_session_for_context(const core::McpCaller& caller,
                                                     const net::Request* parts);

// The operator-only test of host tools: the operator, or an agent caller of origin system.
bool is_operator_caller(const core::McpCaller& caller);

// The text form of an origin: "silo", "terminal", "outside", "system".
std::string_view origin_text(core::CallerOrigin origin) noexcept;

}  // namespace taluvo::mcp_server
