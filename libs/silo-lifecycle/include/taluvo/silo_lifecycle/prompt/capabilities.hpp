#pragma once

// What a silo's agent can use: facts from its marker files plus the tools the running agent
// really exposes, asked over a dedicated agent session without sending a prompt.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/acp/session_tools.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/core/records/capability_report.hpp"
#include "taluvo/silo_lifecycle/prompt/client.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

inline constexpr std::string_view PROBE_CALLER = "capability-probe";
inline constexpr std::string_view CAPABILITIES_TARGET = "silo_lifecycle::silo_prompt::capabilities";

// A tool list, or why there is none and whether the agent answered at all.
struct ProbeFailure {
  bool running = false;
  std::string text;
};
using ProbeOutcome = std::expected<std::vector<acp::ToolListItem>, ProbeFailure>;

std::map<std::string, std::vector<std::string>> group_by_extension(
    const std::vector<acp::ToolListItem>& tools);
ProbeFailure failure(const acp::ListToolsError& error);
// Blocking.
std::optional<std::string> read_marker_text(const std::filesystem::path& folder,
                                            std::string_view name);
// The file's bytes, nothing when it is missing, or `label` when it cannot be read safely.
std::optional<std::string> read_probe_input(const std::filesystem::path& folder,
                                            std::string_view name, std::string_view label);
// The probe session's thread: one per distinct configuration of the silo's runtime.
std::expected<std::string, std::string> probe_thread(const PromptDeps& deps,
                                                     const std::string& silo);
std::shared_ptr<base::AsyncRwLock> probe_lock(const std::string& silo);

base::Awaitable<core::silo_controller::Result<core::SiloCapabilityReport>> silo_capabilities(
    SiloPromptClient& client, PromptDeps deps, std::string silo);

}  // namespace taluvo::silo_lifecycle::silo_prompt
