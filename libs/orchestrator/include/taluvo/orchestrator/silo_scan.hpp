#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace taluvo::orchestrator {

// The names of the silos that exist and whose creation has finished, sorted by bytes. Brings
// their markers up to date on the way. A silo that is not ready is logged once per distinct
// reason (across all scans of the process). Blocking; never fails.
std::vector<std::string> scan_silo_directories_with_migrate(
    const std::filesystem::path& workspace_dir, const std::filesystem::path& data_dir,
    bool migrate);

}  // namespace taluvo::orchestrator
