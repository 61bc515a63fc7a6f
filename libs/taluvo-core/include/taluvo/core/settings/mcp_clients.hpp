#pragma once

// The entry "taluvo" in the MCP server lists of agent programs installed outside the
// application (JSON, YAML and TOML files under the user's home folder): plans that never touch
// the disk, and an apply step. Planning is deterministic, so a re-plan before apply can be
// compared byte for byte with the preview. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::core::mcp_clients {

enum class McpClient : std::uint8_t { ClaudeCode, Codex, Antigravity, Goose, Cursor };

std::string_view client_id(McpClient c) noexcept;            // "claude-code", ...
std::string_view client_display_name(McpClient c) noexcept;  // "Claude Code", ...
std::optional<McpClient> client_from_id(std::string_view id) noexcept;
std::filesystem::path config_path(McpClient c, const std::filesystem::path& home);

struct ConfigChange {
  std::filesystem::path path;
  std::optional<std::string> before;
  std::string after;
  McpClient client = McpClient::ClaudeCode;
  bool is_noop() const { return before && *before == after; }
};

class ClientError {
 public:
  enum class Kind { InvalidAgentName, NotFound, ReadFailed, InvalidConfig, WriteFailed };
  ClientError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

struct ConnectInputs {
  std::filesystem::path home;
  std::filesystem::path bridge_script;
  std::filesystem::path data_dir;
  std::uint16_t port = 0;
};

ClientResult<ConfigChange> plan_connect(McpClient c, const std::filesystem::path& home,
                                        const std::filesystem::path& bridge_script,
                                        const std::filesystem::path& data_dir, std::uint16_t port);
ClientResult<ConfigChange> plan_disconnect(McpClient c, const std::filesystem::path& home);
// Writes through a 0600 temporary, flushed and renamed; a symbolic link at the path is kept and
// the file it points to is replaced.
ClientResult<void> apply(const ConfigChange& change);

namespace create {
ClientResult<ConfigChange> plan_connect_creating(McpClient c, const std::filesystem::path& home,
                                                 const std::filesystem::path& bridge_script,
                                                 const std::filesystem::path& data_dir,
                                                 std::uint16_t port);
}

namespace outside {
ClientResult<ConfigChange> plan_connect_named(McpClient c, const std::filesystem::path& home,
                                              const std::filesystem::path& bridge_script,
                                              const std::filesystem::path& data_dir,
                                              std::uint16_t port,
                                              const std::optional<std::string>& agent_name);
ClientResult<ConfigChange> plan_connect_creating_named(
    McpClient c, const std::filesystem::path& home, const std::filesystem::path& bridge_script,
    const std::filesystem::path& data_dir, std::uint16_t port,
    const std::optional<std::string>& agent_name);
}  // namespace outside

namespace connected {
bool is_connected(McpClient c, const std::filesystem::path& home,
                  const std::filesystem::path& agent_folder) noexcept;
}

}  // namespace taluvo::core::mcp_clients
