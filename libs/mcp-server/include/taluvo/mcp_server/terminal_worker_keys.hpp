#pragma once

// MCP keys of the worker terminals the delegation coordinator starts: each worker gets its own
// key and key file, in the folder of its keyed parent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/kc_client/params.hpp"

namespace taluvo::mcp_server {

// The short name used in a worker's agent name: "claude", "codex", "agy", "goose", "copilot".
std::string_view worker_program_name(kc_client::AgentCliProgram program) noexcept;

// True when the worker received its own key and key file. Blocking.
bool issue_worker_terminal_key(const std::filesystem::path& data_dir, std::string_view worker_id,
                               kc_client::AgentCliProgram program,
                               const std::optional<std::string>& parent_id);
// Blocking.
void remove_worker_terminal_key(const std::filesystem::path& data_dir, std::string_view worker_id);

}  // namespace taluvo::mcp_server
