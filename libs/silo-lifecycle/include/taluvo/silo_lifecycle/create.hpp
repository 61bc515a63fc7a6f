#pragma once

// Creating silos: the direct path (check, provision, scaffold, plug-in, register) and the
// journalled intent path that a repeated request resumes instead of creating twice.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/core/creation/creation_ports.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

// What creation needs of the process manager's scaffolding (`process_scaffolding()` by default):
// the staged scaffold of the journalled path, and the direct creation of a silo in place.
// Blocking.
class SiloScaffolding : public core::CreationScaffold {
 public:
  using DirectRequest = process_manager::CreateSiloArgs;
  // The error is the display text of the scaffolding's sandbox error.
  virtual std::expected<void, std::string> create_silo_with_grants(
      const fs::path& workspace, const fs::path& data_dir, const DirectRequest& request) = 0;
};

base::Awaitable<LifecycleResult<void>> create_silo_with_grants(
    LifecycleContext ctx, std::shared_ptr<SiloScaffolding> scaffolding,
    SiloScaffolding::DirectRequest request);
base::Awaitable<std::expected<core::silo_creation::CreationReceipt, std::string>>
create_silo_intent(LifecycleContext ctx, std::shared_ptr<SiloScaffolding> scaffolding,
                   core::silo_creation::CreationIntent intent);

// Installs the OpenClaw telemetry plug-in into a new OpenClaw silo, confined to the silo's
// sandbox. Never fails.
base::Awaitable<void> install_diagnostics_otel_plugin(fs::path data_dir, fs::path workspace,
                                                      std::string name);

}  // namespace taluvo::silo_lifecycle
