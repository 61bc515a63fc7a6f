#pragma once

// Renaming a silo on disk: workspace folder, metadata folder and creation journal move as one
// transaction with rollback; provider keys are copied, then the old ones cleared, the old
// runtime files removed and the logs moved. Blocking; nothing is ever replaced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "taluvo/core/credentials/provider_keys.hpp"

namespace taluvo::core::silo_rename {

struct SiloRenameOutcome {
  std::string from;
  std::string to;
  std::uint64_t provider_keys_moved = 0;
  bool metadata_moved = false;
  bool journal_moved = false;
  bool logs_moved = false;
  friend bool operator==(const SiloRenameOutcome&, const SiloRenameOutcome&) = default;
};

struct SiloRenameError {
  enum class Kind {
    InvalidName,
    NotFound,
    AlreadyExists,
    CreationInProgress,
    FailedBeforeMove,
    StepFailed,
    Unavailable
  };
  Kind kind = Kind::Unavailable;
  std::string name;    // InvalidName, NotFound, AlreadyExists, CreationInProgress, FailedBeforeMove
  std::string reason;  // InvalidName, Unavailable
  std::string step;    // FailedBeforeMove, StepFailed
  std::string error;   // FailedBeforeMove, StepFailed
  std::string from;    // StepFailed
  std::string to;      // StepFailed
  bool workspace_restored = false;
  bool metadata_restored = false;
  bool journal_restored = false;
  bool keys_restored = false;

  static SiloRenameError invalid_name(std::string name, std::string reason);
  static SiloRenameError not_found(std::string name);
  static SiloRenameError already_exists(std::string name);
  static SiloRenameError creation_in_progress(std::string name);
  static SiloRenameError failed_before_move(std::string name, std::string step, std::string error);
  static SiloRenameError unavailable(std::string reason);

  bool rolled_back() const noexcept {
    return workspace_restored && metadata_restored && journal_restored && keys_restored;
  }
  std::string to_string() const;
};

// Without a store no key is read or written.
std::expected<SiloRenameOutcome, SiloRenameError> rename_silo_files(
    const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
    std::string_view old_name, std::string_view new_name, ProviderKeyStore* store);

}  // namespace taluvo::core::silo_rename
