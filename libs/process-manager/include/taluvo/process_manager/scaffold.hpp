#pragma once

// Filling a new silo with its files (markers, gateway and orchestrator documents, the goose
// configuration package) inside the creation journal's stage directories; creating a silo
// through that journal; the system silo's migration from its legacy place and its provisioning.
// Everything here is blocking file and socket work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/core/creation/creation_ports.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/records/runtime_types.hpp"

namespace taluvo::process_manager {

class SandboxError {
 public:
  enum class Kind { InvalidRequest, Io, Config, SystemAgent };
  static SandboxError invalid_request(std::string m) {
    return {Kind::InvalidRequest, std::move(m)};
  }
  static SandboxError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static SandboxError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static SandboxError system_agent(std::string m) { return {Kind::SystemAgent, std::move(m)}; }

  Kind kind() const noexcept { return kind_; }
  // The message alone.
  const std::string& to_string() const noexcept { return message_; }

 private:
  SandboxError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using SandboxResult = std::expected<T, SandboxError>;

SandboxResult<void> validate_silo_name(std::string_view name);
// Binds 127.0.0.1:0 and returns the port the kernel chose; the listener is closed again, so the
// port is reserved by convention only.
SandboxResult<std::uint16_t> allocate_ephemeral_port();
// Same-directory temporary file, flushed, renamed over `dir/name`; never left behind.
SandboxResult<void> atomic_json_write(const std::filesystem::path& dir, std::string_view name,
                                      std::string_view bytes);

// Writes a silo's loopback gateway configuration (`.home/.openclaw/openclaw.json`) on a newly
// allocated port, with no routing mode: the document a creation writes. The system silo, which
// no creation makes, gets it this way.
SandboxResult<void> write_loopback_gateway_config(const std::filesystem::path& silo);

// The `routing-mode` marker text of a route ("unknown" for none).
std::string_view routing_mode_marker_text(std::optional<core::SiloRoutingMode> mode) noexcept;

// Populates the two creation stages; an error text (a SandboxError's display text or a settings
// text) on the first failure.
std::expected<void, std::string> prepare_creation(const std::filesystem::path& stage_workspace,
                                                  const std::filesystem::path& final_workspace,
                                                  const std::filesystem::path& stage_metadata,
                                                  const core::silo_creation::CreationIntent& intent,
                                                  const std::optional<std::string>& model);

// The creation journal's scaffold port.
class ProcessScaffold final : public core::CreationScaffold {
 public:
  std::expected<void, std::string> prepare_creation(
      const std::filesystem::path& workspace_stage, const std::filesystem::path& final_workspace,
      const std::filesystem::path& metadata_stage,
      const core::silo_creation::CreationIntent& intent,
      const std::optional<std::string>& model) override {
    return process_manager::prepare_creation(workspace_stage, final_workspace, metadata_stage,
                                             intent, model);
  }
};

struct CreateSiloArgs {
  std::string name;
  std::optional<std::string> engine;
  std::optional<std::string> runtime;
  std::optional<core::SiloRoutingMode> routing_mode;
  std::optional<std::string> model;
  std::optional<bool> host_tools;
  std::optional<core::GoogleWorkspaceOptIn> google_workspace;
  std::vector<std::string> grants;
};

SandboxResult<void> create_silo_with_grants(const std::filesystem::path& workspace_root,
                                            const std::filesystem::path& data_dir,
                                            const CreateSiloArgs& args);

// ---- the system silo -----------------------------------------------------------------------

// The skill client's endpoint when TALUVO_MCP_URL is unset.
inline constexpr std::string_view kDefaultSkillMcpUrl = "http://127.0.0.1:8080/mcp";

// Moves `<data>/system` to `<workspace>/silos/system`, refusing whenever a live owner may be
// the agent; across file systems it copies, verifies, then deletes the legacy folder.
SandboxResult<void> migrate_system_agent(const std::filesystem::path& workspace,
                                         const std::filesystem::path& data_dir);
// Skill template, orchestrator document, `engine-type` marker; drops a lan-bound gateway file.
SandboxResult<void> provision_system_agent(const std::filesystem::path& workspace,
                                           const std::filesystem::path& data_dir);

// Seam for tests: how the legacy folder is renamed (the default is rename(2)).
using RenameFn = int (*)(const char* from, const char* to);
SandboxResult<void> migrate_system_agent(const std::filesystem::path& workspace,
                                         const std::filesystem::path& data_dir, RenameFn rename);

std::expected<void, std::string> copy_dir_tree(const std::filesystem::path& source,
                                               const std::filesystem::path& destination);

// The two template files (relative path, content).
struct TemplateFile {
  std::string_view path;
  std::string_view content;
};
const std::vector<TemplateFile>& system_skill_template();

}  // namespace taluvo::process_manager
