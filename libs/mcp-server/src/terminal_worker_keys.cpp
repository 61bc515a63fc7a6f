#include "taluvo/mcp_server/terminal_worker_keys.hpp"

namespace taluvo::mcp_server {

std::string_view worker_program_name(kc_client::AgentCliProgram program) noexcept {
  switch (program) {
    case kc_client::AgentCliProgram::ClaudeCode:
      return "claude";
    case kc_client::AgentCliProgram::Codex:
      return "codex";
    case kc_client::AgentCliProgram::Antigravity:
      return "agy";
    case kc_client::AgentCliProgram::Goose:
      return "goose";
    case kc_client::AgentCliProgram::Copilot:
      return "copilot";
  }
  return "claude";
}

bool issue_worker_terminal_key(const std::filesystem::path&, std::string_view,
                               kc_client::AgentCliProgram, const std::optional<std::string>&) {
  return false;
}

void remove_worker_terminal_key(const std::filesystem::path&, std::string_view) {}

}  // namespace taluvo::mcp_server
