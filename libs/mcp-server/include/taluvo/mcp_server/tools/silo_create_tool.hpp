#pragma once

// Creating a silo: who may ask for what, the name and option checks, the outside prerequisites
// (a stored `gog` credential, a model route), and the journalled creation behind a bounded wait.

#include <optional>
#include <string>
#include <vector>

#include "taluvo/core/creation/records.hpp"
#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

struct SiloCreateParams {
  core::silo_creation::NonNull<core::AgentIdentity> agent;
  core::silo_creation::NonNull<core::silo_creation::CreationId> creation_id;
  std::optional<std::vector<std::string>> grants;
  std::string silo_name;
  std::optional<std::string> engine;
  std::optional<std::string> runtime;
  std::optional<bool> host_tools;
  std::optional<bool> google_workspace;
  std::optional<std::string> google_workspace_account;
};

inline constexpr auto kCreationWait = std::chrono::seconds(600);

base::Awaitable<ToolAnswer> silo_create(const ToolServices& services, const CallContext& context,
                                        const SiloCreateParams& params);

// Nothing when `name` may be taken by a new silo, else the refusal text.
std::expected<void, std::string> validate_new_silo_name(const ToolServices& services,
                                                        const std::string& name);

// Whether the local model server serves the `taluvo` model; the failure text otherwise.
base::Awaitable<std::expected<void, std::string>> probe_omlx(const ToolServices& services);

HostTool silo_create_tool();

}  // namespace taluvo::mcp_server::tools

namespace taluvo::base::json {
template <>
struct Record<mcp_server::tools::SiloCreateParams> {
  using T = mcp_server::tools::SiloCreateParams;
  static constexpr std::string_view expecting = "struct SiloCreateParams";
  static constexpr auto fields =
      std::tuple{field("agent", &T::agent, default_init),
                 field("creation_id", &T::creation_id, default_init),
                 field("grants", &T::grants),
                 field("silo_name", &T::silo_name),
                 field("engine", &T::engine),
                 field("runtime", &T::runtime),
                 field("host_tools", &T::host_tools),
                 field("google_workspace", &T::google_workspace),
                 field("google_workspace_account", &T::google_workspace_account)};
  static constexpr auto unknown = Unknown::refuse;
};
}  // namespace taluvo::base::json
