/*
 * Gives two lifecycle operations bodies that change nothing and report themselves unavailable. The
 * error arrives in the awaited result, so callers handle it like other failures, without an
 * exception.
 */
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"

namespace taluvo::core::silo_controller {

base::Awaitable<std::expected<silo_rename::SiloRenameOutcome, silo_rename::SiloRenameError>>
SiloLifecycleOps::rename_silo(std::string_view, std::string_view) {
  co_return std::unexpected(
      silo_rename::SiloRenameError::unavailable("silo lifecycle rename unavailable"));
}

base::Awaitable<Result<SiloCapabilityReport>> SiloLifecycleOps::get_silo_capabilities(
    const SiloId&) {
  co_return std::unexpected(std::string("get_silo_capabilities unavailable"));
}

}  // namespace taluvo::core::silo_controller
