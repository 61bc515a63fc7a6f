#pragma once

// Running a prompt turn in a silo: the operator's direct prompt, and delegation from any
// caller to another silo, waited for or run in the background and collected later.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

struct SiloPromptParams {
  std::string silo_name;
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::uint32_t> inactivity_timeout_seconds;
};

// Deliberately without a caller field: who delegates is the authenticated caller.
struct SiloDelegateParams {
  bool async = false;
  std::string target_silo;
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::uint32_t> inactivity_timeout_seconds;
};

struct SiloDelegateLoadParams {
  std::optional<std::string> task_id;
  std::optional<bool> peek;
};

base::Awaitable<ToolAnswer> silo_prompt(const ToolServices& services, const CallContext& context,
                                        const SiloPromptParams& params);
base::Awaitable<ToolAnswer> silo_delegate(const ToolServices& services, const CallContext& context,
                                          const SiloDelegateParams& params);
base::Awaitable<ToolAnswer> silo_delegate_load(const ToolServices& services,
                                               const CallContext& context,
                                               const SiloDelegateLoadParams& params);

// Only Goose silos can be prompted; the refusal names the tool and the silo.
std::optional<std::string> delegate_runtime_check(const ToolServices& services,
                                                  std::string_view tool, const std::string& silo);

HostTool silo_prompt_tool();
// silo_delegate and silo_delegate_load: what a delegation-only server keeps.
std::vector<HostTool> delegation_tools();

}  // namespace taluvo::mcp_server::tools

namespace taluvo::base::json {
template <>
struct Record<mcp_server::tools::SiloPromptParams> {
  using T = mcp_server::tools::SiloPromptParams;
  static constexpr std::string_view expecting = "struct SiloPromptParams";
  static constexpr auto fields =
      std::tuple{field("silo_name", &T::silo_name), field("prompt", &T::prompt),
                 field("thread_id", &T::thread_id),
                 field("inactivity_timeout_seconds", &T::inactivity_timeout_seconds)};
};
template <>
struct Record<mcp_server::tools::SiloDelegateParams> {
  using T = mcp_server::tools::SiloDelegateParams;
  static constexpr std::string_view expecting = "struct SiloDelegateParams";
  static constexpr auto fields =
      std::tuple{field("async", &T::async, default_value(false), null_as_default),
                 field("target_silo", &T::target_silo), field("prompt", &T::prompt),
                 field("thread_id", &T::thread_id),
                 field("inactivity_timeout_seconds", &T::inactivity_timeout_seconds)};
};
template <>
struct Record<mcp_server::tools::SiloDelegateLoadParams> {
  using T = mcp_server::tools::SiloDelegateLoadParams;
  static constexpr std::string_view expecting = "struct SiloDelegateLoadParams";
  static constexpr auto fields = std::tuple{field("task_id", &T::task_id), field("peek", &T::peek)};
};
}  // namespace taluvo::base::json
