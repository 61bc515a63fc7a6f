#pragma once

// The one goose binary the machine's goose silos share: whether it is there and matches the
// pin, fetching and installing it from the release feed under a machine-wide lock, and the
// repair operation.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

inline constexpr std::string_view GOOSE_VERSION = "1.61.1";

struct ProvisionNeed {
  enum class Kind { NotGoose, Satisfied, Needed };
  Kind kind = Kind::NotGoose;
  std::string reason;  // Needed
};

struct ProvisionOutcome {
  std::string sha256;
  bool refetched = false;
};

fs::path goose_binary_path(const fs::path& data_dir);
fs::path host_gateway_token_path(const fs::path& data_dir, std::string_view silo);

ProvisionNeed goose_provision_need(const fs::path& data_dir,
                                   std::optional<std::string_view> runtime,
                                   std::string_view expected);
// The open lock file; closing it releases the lock. Blocking when `wait`.
LifecycleResult<base::UniqueFd> acquire_goose_provision_lock_with_wait(const fs::path& data_dir,
                                                                       bool wait);
LifecycleResult<std::optional<std::string>> current_hash_if_satisfied(const fs::path& path,
                                                                      std::string_view expected);
base::Awaitable<LifecycleResult<ProvisionOutcome>> install_goose_from_release(LifecycleContext ctx,
                                                                              std::string expected);
// Without `wait` a provisioning that runs elsewhere makes this fail at once.
base::Awaitable<LifecycleResult<ProvisionOutcome>> provision_goose(LifecycleContext ctx,
                                                                   std::string expected,
                                                                   bool wait = false);
base::Awaitable<LifecycleResult<void>> provision_goose_before_create(
    LifecycleContext ctx, std::optional<std::string> runtime, bool wait = false);
base::Awaitable<LifecycleResult<core::silo_controller::GooseRepairOutcome>> repair_goose_runtime(
    LifecycleContext ctx);

// The terminal daemon binary: none when it is installed, matches its pin and passes its code
// signature check, else why not. Blocking.
std::optional<std::string> korvo_core_provision_need(const fs::path& data_dir);

// Silos with a Local goose agent, in byte order. Blocking.
std::expected<std::vector<std::string>, std::string> list_goose_silos(const fs::path& data_dir);

}  // namespace taluvo::silo_lifecycle
