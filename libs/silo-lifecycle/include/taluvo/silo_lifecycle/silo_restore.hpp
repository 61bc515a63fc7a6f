#pragma once

// Restoring a silo from the trash under its old name or a new one, and emptying the trash.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

using TrashError = core::silo_trash::SiloTrashError;

// (changed, restored name or error). Blocking.
std::pair<bool, std::expected<std::string, TrashError>> restore_blocking(
    const fs::path& workspace, const fs::path& data_dir, const std::string& entry,
    const std::optional<std::string>& target, core::ProviderKeyStore* keys);

base::Awaitable<std::expected<std::string, TrashError>> restore_silo(
    LifecycleContext ctx, std::string entry, std::optional<std::string> target,
    std::shared_ptr<core::ProviderKeyStore> keys);

base::Awaitable<std::expected<std::uint64_t, TrashError>> purge_trash(
    fs::path workspace, fs::path data_dir, std::shared_ptr<core::ProviderKeyStore> keys);

}  // namespace taluvo::silo_lifecycle
