#pragma once

// Parameters of terminal.run and friends, and the launch scripts that run inside the user's
// login shell. Everything a caller passes ends up either as a JSON value or single-quoted for
// the shell, so no name, path or argument can change the command.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/kc_client/json.hpp"
#include "taluvo/kc_client/records.hpp"

namespace taluvo::kc_client {

enum class AgentCliProgram : std::uint8_t {
  ClaudeCode = 0,
  Codex = 1,
  Antigravity = 2,
  Goose = 3,
  Copilot = 4
};

inline constexpr AgentCliProgram kAllAgentCliPrograms[] = {
    AgentCliProgram::ClaudeCode, AgentCliProgram::Codex, AgentCliProgram::Antigravity,
    AgentCliProgram::Goose, AgentCliProgram::Copilot};

// "claude_code", "codex", "antigravity", "goose", "copilot".
std::string_view json_name(AgentCliProgram program) noexcept;
std::optional<AgentCliProgram> agent_cli_program_from_json(std::string_view name) noexcept;
// "claude", "codex", "agy", "goose", "copilot": first argv entry and "program" label.
std::string_view command_word(AgentCliProgram program) noexcept;

struct RunRequest {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> name;
  std::optional<std::string> parent;
  std::optional<std::string> caller;
  std::map<std::string, std::string> labels;
  std::optional<InitialSize> size;
  bool outlive_parent = false;
  bool no_notify = false;
  AgentCliProgram program = AgentCliProgram::ClaudeCode;
};

struct RunOptions {
  std::vector<std::string> args;
  std::optional<std::string> colorfgbg;
  std::optional<TerminalDisplay> display;
  bool scrub_env = false;
};

// The 37 environment names the launch script keeps, in order.
extern const std::vector<std::string_view> kScrubAllowList;

KcResult<base::json::Value> run_params(const RunRequest& request);
KcResult<base::json::Value> run_params_with_options(
    const RunRequest& request, const RunOptions& options,
    const std::optional<std::vector<std::string>>& fallback);

namespace shell {
// An interactive login shell in `folder`.
KcResult<base::json::Value> shell_params_for(std::string_view shell_program,
                                             const std::filesystem::path& folder,
                                             std::optional<InitialSize> size);
}  // namespace shell

KcResult<std::optional<base::json::Value>> display_param(
    const std::optional<TerminalDisplay>& display);

KcResult<std::string> scrub_env_prelude(const std::optional<std::string>& colorfgbg);
KcResult<std::string> scrub_env_script(const std::optional<std::string>& colorfgbg);
KcResult<std::string> scrub_env_script_with_fallback(const std::optional<std::string>& colorfgbg,
                                                     const std::vector<std::string>& fallback);

void insert_some(base::json::Value& params, std::string_view key,
                 const std::optional<std::string>& value);
void insert_some(base::json::Value& params, std::string_view key,
                 std::optional<std::uint32_t> value);
// A value that is not finite is written as null.
void insert_some(base::json::Value& params, std::string_view key, std::optional<double> value);
void insert_some(base::json::Value& params, std::string_view key,
                 const std::optional<base::json::Value>& value);

base::json::Value initial_size_json(const InitialSize& size);

}  // namespace taluvo::kc_client
