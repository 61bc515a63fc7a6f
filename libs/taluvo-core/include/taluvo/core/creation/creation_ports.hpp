#pragma once

// What silo creation needs of the process manager: writing a new silo's scaffold (marker files,
// runtime configuration, first agent settings) into the two stage directories. The process
// manager implements it; tests fake it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "taluvo/core/creation/records.hpp"

namespace taluvo::core {

class CreationScaffold {
 public:
  virtual ~CreationScaffold() = default;
  // Content that names the workspace must name `final_workspace`, not the stage. Blocking.
  virtual std::expected<void, std::string> prepare_creation(
      const std::filesystem::path& workspace_stage, const std::filesystem::path& final_workspace,
      const std::filesystem::path& metadata_stage, const silo_creation::CreationIntent& intent,
      const std::optional<std::string>& model) = 0;
};

}  // namespace taluvo::core
