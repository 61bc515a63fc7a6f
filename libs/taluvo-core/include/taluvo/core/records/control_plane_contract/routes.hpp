/*
 * Gives the numbers and path patterns of the management API as compile-time constants. They are
 * inline, so each has one definition however many sources include the header. The path patterns
 * come in two forms: most are complete, but the MCP client and chat turn routes at the end lack
 * the "/api" prefix and only work when joined to API_PREFIX.
 */
#pragma once

// The management API's contract constants: ports, bind address, ticket lifetime and route texts.
// The server, its router, the MCP listeners and the exported web UI contract all read them from
// here, so the two sides agree by construction. Braces in routes are path parameters.

#include <array>
#include <cstdint>
#include <string_view>

namespace taluvo::core::contract {

inline constexpr std::uint16_t MANAGEMENT_PORT = 3333;
// The order matters to a listener that takes the first free candidate: 8080 comes first, and 8081
// only counts if that is taken.
inline constexpr std::array<std::uint16_t, 3> MCP_PORTS = {8080, 8081, 8082};
// The IPv4 loopback address, so a listener bound to it is reachable from the same machine only.
inline constexpr std::string_view MCP_BIND_ADDR = "127.0.0.1";
// In seconds, as the name's ending says; convert before mixing it with other units.
inline constexpr std::uint64_t TERMINAL_TICKET_TTL_SECS = 30;
// The inactivity time-out a prompt gets when its request names none.
inline constexpr std::uint32_t DEFAULT_INACTIVITY_TIMEOUT_SECS = 300;

inline constexpr std::string_view API_PREFIX = "/api";

inline constexpr std::string_view STATUS_ROUTE = "/api/status";
inline constexpr std::string_view SILO_CREATE_ROUTE = "/api/silo/create";
inline constexpr std::string_view SILO_START_ROUTE = "/api/silo/start";
inline constexpr std::string_view SILO_CONFIG_ROUTE = "/api/silo/config";
inline constexpr std::string_view SILO_STOP_ROUTE = "/api/silo/stop";
inline constexpr std::string_view SILO_DELETE_ROUTE = "/api/silo/delete";
inline constexpr std::string_view SILO_CONFIGURE_PROVIDER_ROUTE = "/api/silo/configure-provider";
inline constexpr std::string_view SILO_PREFLIGHT_ROUTE = "/api/silo/preflight";
inline constexpr std::string_view AUTH_CLOUD_SESSION_ROUTE = "/api/auth/cloud-session";
inline constexpr std::string_view AUTH_CLOUD_SESSION_VALIDATE_ROUTE =
    "/api/auth/cloud-session/validate";
inline constexpr std::string_view SILO_PROMPT_ROUTE = "/api/silos/{name}/prompt";
inline constexpr std::string_view SILO_SESSIONS_ROUTE = "/api/silos/{name}/sessions";
inline constexpr std::string_view SILO_SESSION_ROUTE = "/api/silos/{name}/sessions/{id}";
// Here {thread} selects the session, whereas SILO_SESSION_ROUTE takes the session's {id} directly.
inline constexpr std::string_view SILO_THREAD_SESSION_ROUTE =
    "/api/silos/{name}/chat/threads/{thread}/session";
inline constexpr std::string_view COMPLIANCE_ROUTE = "/api/compliance";
inline constexpr std::string_view TERMINALS_ROUTE = "/api/terminals";
inline constexpr std::string_view TERMINAL_KILL_ROUTE = "/api/terminals/{id}/kill";
inline constexpr std::string_view TERMINAL_TICKET_ROUTE = "/api/terminals/{id}/tickets";
inline constexpr std::string_view TERMINAL_ENDING_ROUTE = "/api/terminals/{id}/ending";
inline constexpr std::string_view TERMINAL_STATE_WATCH_ROUTE = "/api/terminals/{id}/state";
inline constexpr std::string_view TERMINAL_SEND_ROUTE = "/api/terminals/{id}/send";
// Cannot be confused with the {id} routes above, which all have one more segment after the id.
inline constexpr std::string_view TERMINAL_SHELL_ROUTE = "/api/terminals/shell";
// Lies outside API_PREFIX, so anything applied to "/api" as a whole does not cover it.
inline constexpr std::string_view TERMINAL_WS_ROUTE = "/ws/terminals/{id}";
inline constexpr std::string_view HARNESS_AGENTS_ROUTE = "/api/harness-agents";
inline constexpr std::string_view HARNESS_DETECTION_ROUTE = "/api/harness-detection";
inline constexpr std::string_view HARNESS_INSTALL_ROUTE = "/api/harness-install/{harness}";
inline constexpr std::string_view HARNESS_AGENT_ROUTE = "/api/harness-agents/{name}";
inline constexpr std::string_view HARNESS_AGENT_OPEN_ROUTE = "/api/harness-agents/{name}/open";
// This path also fits HARNESS_AGENT_ROUTE with the name "events", so routing depends on the
// literal segment winning over the parameter.
inline constexpr std::string_view HARNESS_AGENTS_EVENTS_ROUTE = "/api/harness-agents/events";
inline constexpr std::string_view LAYOUT_DOC_ROUTE = "/api/layout-doc";
inline constexpr std::string_view AGENT_MEMORY_ROUTE = "/api/agent-memory";

// Relative to API_PREFIX: the router nests them under it.
inline constexpr std::string_view MCP_CLIENTS_ROUTE = "/mcp/clients";
// Joined to the prefix, this becomes "/api/mcp/clients/{client}/preview".
inline constexpr std::string_view MCP_CLIENT_PREVIEW_ROUTE = "/mcp/clients/{client}/preview";
inline constexpr std::string_view MCP_CLIENT_APPLY_ROUTE = "/mcp/clients/{client}/apply";
inline constexpr std::string_view CHAT_TURNS_ROUTE = "/silos/{name}/chat/turns";
inline constexpr std::string_view CHAT_CANCEL_ROUTE = "/silos/{name}/chat/turns/{turn_id}/cancel";
inline constexpr std::string_view CHAT_WATCH_ROUTE = "/silos/{name}/chat/watch";

}  // namespace taluvo::core::contract
