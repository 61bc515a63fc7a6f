#pragma once

// The MCP servers a turn's agent is handed at session start: the host tool server, the silo's
// added servers (through the gateway or attached directly), the finance tools, a channel
// conversation's file tools and the silos server; and the Google Workspace command.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/acp/mcp.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

struct TurnServerRequest;
struct TurnServers;

// A channel conversation's file grants, as the channel-file runtime offers them.
class ChannelFileGrants {
 public:
  virtual ~ChannelFileGrants() = default;
  // The bearer token of the open grant of (silo, thread key), if any.
  virtual std::optional<std::string> token_for(const std::string& silo,
                                               const std::string& thread_key) = 0;
  // The channel-files MCP endpoint.
  virtual std::string url() = 0;
};

struct FinanceEndpoint {
  std::string name;
  std::string url;
  std::string token;
};

// What building the list needs from services outside the prompt client. The caller key
// defaults to the process-wide key registry; finance services are started by whoever owns the
// finance registry (none wired: a granted silo's turn fails rather than run without its tools).
struct TurnServerSources {
  std::function<std::optional<std::string>(const std::string& silo)> caller_key;
  // (silo, fingerprint, grant still valid, data directory) -> endpoints, or none when no service
  // could be started.
  std::function<base::Awaitable<std::optional<std::vector<FinanceEndpoint>>>(
      std::string silo, std::string fingerprint, std::function<bool()> still_granted,
      std::filesystem::path data_dir)>
      start_finance;
  std::function<base::Awaitable<void>(std::string silo)> stop_finance;
  std::filesystem::path gog_candidate = "/opt/homebrew/opt/gogcli/bin/gog";
};

TurnServerSources default_turn_server_sources();

// Blocking.
bool resolve_turn_host_tools(const std::filesystem::path& data_dir,
                             const std::filesystem::path& silo_folder,
                             std::optional<bool> requested);
std::expected<bool, PromptError> resolve_silo_gateway_mode(const std::filesystem::path& data_dir,
                                                           const std::string& silo);
std::expected<std::vector<acp::HttpMcpServer>, PromptError> host_tool_servers_for_mode(
    const TurnServerSources& sources, const std::filesystem::path& data_dir,
    const std::string& silo, bool gateway);
std::expected<std::vector<acp::HttpMcpServer>, PromptError> gateway_added_mcp_servers(
    const TurnServerSources& sources, const std::filesystem::path& data_dir,
    const std::string& silo);
std::pair<std::vector<acp::McpCommand>, std::vector<acp::HttpMcpServer>> direct_added_mcp_servers(
    const std::filesystem::path& data_dir, const std::string& silo);
std::optional<std::pair<std::uint32_t, std::uint64_t>> finance_process_identity(
    const std::filesystem::path& data_dir, const std::string& silo);
std::expected<std::vector<acp::McpCommand>, PromptError> google_workspace_mcp_servers(
    const TurnServerSources& sources, const std::string& silo, std::optional<std::string> account);

base::Awaitable<std::expected<TurnServers, PromptError>> turn_mcp_servers(
    const TurnServerSources& sources, TurnServerRequest request);

}  // namespace taluvo::silo_lifecycle::silo_prompt
