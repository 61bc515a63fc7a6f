#pragma once

// Listing, inspecting, starting, stopping, deleting and configuring silos, and repairing the
// machine's shared Goose binary. The tools check the caller and the name and hand the work to
// the silo lifecycle; long operations run in tasks of their own behind a bounded wait.

#include <optional>
#include <string>
#include <vector>

#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

struct SiloNameParams {
  std::string silo_name;
};

struct SiloConfigParams {
  std::string name;
  std::optional<std::string> profile;
  std::optional<std::string> routing_mode;
  std::optional<std::string> inference_model;
  std::optional<bool> developer_shell;
};

inline constexpr auto kLifecycleWait = std::chrono::seconds(30);
inline constexpr auto kRepairWait = std::chrono::seconds(600);

base::Awaitable<ToolAnswer> list_silos(const ToolServices& services, const CallContext& context);
base::Awaitable<ToolAnswer> get_silo_capabilities(const ToolServices& services,
                                                  const CallContext& context,
                                                  const SiloNameParams& params);
base::Awaitable<ToolAnswer> silo_start(const ToolServices& services, const CallContext& context,
                                       const SiloNameParams& params);
base::Awaitable<ToolAnswer> silo_stop(const ToolServices& services, const CallContext& context,
                                      const SiloNameParams& params);
base::Awaitable<ToolAnswer> silo_delete(const ToolServices& services, const CallContext& context,
                                        const SiloNameParams& params);
base::Awaitable<ToolAnswer> set_silo_config(const ToolServices& services,
                                            const CallContext& context,
                                            const SiloConfigParams& params);
base::Awaitable<ToolAnswer> repair_machine_goose_runtime(const ToolServices& services,
                                                         const CallContext& context);

// The operator test of the repair tool, with its refusal.
std::expected<void, RpcError> authorise_repair_machine_goose_runtime(const CallContext& context);
std::string describe_goose_repair(const core::silo_controller::GooseRepairOutcome& report);

// list_silos, get_silo_capabilities, silo_start, silo_stop, repair_machine_goose_runtime,
// set_silo_config, silo_delete.
std::vector<HostTool> silo_tools();

}  // namespace taluvo::mcp_server::tools

namespace taluvo::base::json {
template <>
struct Record<mcp_server::tools::SiloNameParams> {
  using T = mcp_server::tools::SiloNameParams;
  static constexpr std::string_view expecting = "struct SiloNameParams";
  static constexpr auto fields = std::tuple{field("silo_name", &T::silo_name)};
};
template <>
struct Record<mcp_server::tools::SiloConfigParams> {
  using T = mcp_server::tools::SiloConfigParams;
  static constexpr std::string_view expecting = "struct SiloConfigParams";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("profile", &T::profile),
                                            field("routing_mode", &T::routing_mode),
                                            field("inference_model", &T::inference_model),
                                            field("developer_shell", &T::developer_shell)};
  static constexpr auto unknown = Unknown::ignore;
};
}  // namespace taluvo::base::json
