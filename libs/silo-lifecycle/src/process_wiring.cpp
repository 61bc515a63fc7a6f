// The lifecycle operations' default view of the process manager: its scaffolding of new silos
// and the orchestrator's reading of a silo's process record.

#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/silo_lifecycle/create.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

namespace {

// Adapts the process manager to the SiloScaffolding interface. Creation is prepared through the
// held ProcessScaffold, whereas silos with grants go through a free function that takes no state
// from this object.
class ProcessSiloScaffolding final : public SiloScaffolding {
 public:
  std::expected<void, std::string> prepare_creation(
      const fs::path& workspace_stage, const fs::path& final_workspace,
      const fs::path& metadata_stage, const core::silo_creation::CreationIntent& intent,
      const std::optional<std::string>& model) override {
    return process_.prepare_creation(workspace_stage, final_workspace, metadata_stage, intent,
                                     model);
  }
  std::expected<void, std::string> create_silo_with_grants(const fs::path& workspace,
                                                           const fs::path& data_dir,
                                                           const DirectRequest& r) override {
    // The interface carries errors as plain text, so the process manager's typed error is
    // flattened here and callers can no longer tell its kinds apart.
    auto made = process_manager::create_silo_with_grants(workspace, data_dir, r);
    if (!made) return std::unexpected(made.error().to_string());
    return {};
  }

 private:
  process_manager::ProcessScaffold process_;
};

}  // namespace

// Built on the first call and then shared by all callers; initialisation of a function-local
// static is thread-safe. The one ProcessScaffold inside is therefore shared as well.
std::shared_ptr<SiloScaffolding> process_scaffolding() {
  static const auto shared = std::make_shared<ProcessSiloScaffolding>();
  return shared;
}

// Translates the orchestrator's variant into this library's own struct. Evidence is copied for
// Ready alone; a state that is neither Ready nor NotRunning leaves the result as
// default-constructed.
SandboxProcessState recorded_sandbox_process(const fs::path& data_dir, const fs::path& silo_folder,
                                             std::string_view silo) {
  using O = orchestrator::SandboxProcessState;
  auto state = orchestrator::sandbox_process(data_dir, silo_folder, silo);
  SandboxProcessState out;
  if (const auto* ready = std::get_if<O::Ready>(&state.value)) {
    out.kind = SandboxProcessState::Kind::Ready;
    out.evidence = ready->evidence;
  } else if (state.is<O::NotRunning>()) {
    out.kind = SandboxProcessState::Kind::NotRunning;
  }
  return out;
}

}  // namespace taluvo::silo_lifecycle
