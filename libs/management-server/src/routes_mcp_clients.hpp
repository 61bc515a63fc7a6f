#pragma once

// The planning and writing of outside MCP client configuration files, and the keys of outside
// sessions, shared by the client and outside-session routes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/settings/mcp_clients.hpp"
#include "taluvo/management_server/errors.hpp"
#include "taluvo/management_server/state.hpp"

namespace taluvo::management_server::routes {

enum class ClientAction { Connect, Disconnect };

ManagementError map_client_error(const core::mcp_clients::ClientError& e,
                                 core::mcp_clients::McpClient client);

base::Awaitable<std::expected<core::mcp_clients::ConfigChange, ManagementError>> plan_change(
    std::string client_id, ClientAction action, bool create_if_missing,
    std::optional<std::string> agent_name, ManagementState state);
base::Awaitable<std::expected<void, ManagementError>> apply_change(
    core::mcp_clients::ConfigChange change);

// The one lock around every change of outside-session keys.
core::StoreLock& outside_key_mutations();

// Mints the session's key and writes its key file; the file's path, or why not (the key then
// accepted by nobody).
std::expected<std::filesystem::path, std::string> issue_and_persist(
    OutsideSessionKeys* keys, const std::filesystem::path& data_dir, std::string_view name);
std::expected<void, std::string> revoke_and_remove(OutsideSessionKeys* keys,
                                                   const std::filesystem::path& data_dir,
                                                   std::string_view name);

}  // namespace taluvo::management_server::routes
