#pragma once

// The tools an agent really offers for a session it keeps.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taluvo/acp/mcp.hpp"
#include "taluvo/acp/transport_http.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::acp {

enum class ToolPermissionLevel { always_allow, ask_before, never_allow };

struct ToolListItem {
  std::string name;
  std::string description;
  std::vector<std::string> parameters;
  std::optional<ToolPermissionLevel> permission;
  base::json::Value input_schema;
  std::optional<base::json::Value> output_schema;
};

struct GetToolsResponse {
  std::vector<ToolListItem> tools;
};

// Reads the result of the tool-list request; the error is the parse error's text. `text` is the
// result's JSON text (a member given twice makes it invalid).
std::expected<GetToolsResponse, std::string> parse_tools_response(std::string_view text);

struct ListToolsError {
  enum class Kind { Unavailable, SessionLoad, Transport, Protocol };
  Kind kind = Kind::Transport;
  std::string text;
  std::string to_string() const;
};

inline constexpr std::string_view kRunningSettingsUnconfirmed =
    "Running settings are unconfirmed; restart before querying tools";
inline constexpr std::string_view kActiveModelMissing = "Active model is missing";

namespace transport::tools {
base::Awaitable<std::expected<std::vector<ToolListItem>, ListToolsError>> list_tools_task(
    const HttpTransport& transport, std::filesystem::path working_directory, std::string session_id,
    std::vector<HttpMcpServer> mcp_servers);
}  // namespace transport::tools

}  // namespace taluvo::acp
