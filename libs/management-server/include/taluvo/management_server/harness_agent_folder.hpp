#pragma once

// Where a harness agent's Folder is, whether it is still there, and the checks a new agent's
// Folder passes before anything is created.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/io_error.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::management_server {

struct FolderTarget {
  std::filesystem::path path;
  std::string label;  // the silo name, else the Folder's last component
};

// The silo folder inside `silos_dir` when the record's Folder is one, else the Folder rebuilt
// from its components.
FolderTarget folder_target(const core::HarnessAgentRecord& record,
                           const std::optional<std::filesystem::path>& silos_dir);

// The result of reading a path's own metadata (links not followed): errno 0 for success.
struct OwnMetadata {
  int error = 0;
  mode_t mode = 0;
};
OwnMetadata own_metadata(const std::filesystem::path& path);
// Gone when not a directory (a link counts as gone), missing, or under a non-directory; other
// errors are returned.
std::expected<bool, core::IoError> folder_gone(const OwnMetadata& metadata);
// Both on the blocking pool.
base::Awaitable<std::expected<bool, core::IoError>> folder_target_gone(FolderTarget target);

// 400 "folder_required" without a Folder name.
std::expected<std::string, net::Response> require_silo(const std::optional<std::string>& silo,
                                                       std::string_view agent);
// 503 "silo_inventory_unavailable" after the warning naming the silo.
net::Response inventory_unavailable(std::string_view name, const core::IoError& error);
// 409 "silo_exists" when the new Folder's metadata directory or creation journal survived.
std::expected<void, net::Response> refuse_leftover_metadata(
    const std::filesystem::path& silo_metadata, std::string_view name);
// Validates, resolves (or with `create_folder` creates) the Folder; its path.
base::Awaitable<std::expected<std::filesystem::path, net::Response>> resolve_agent_folder(
    std::filesystem::path workspace, std::filesystem::path data_dir, std::string name,
    bool create_folder);

}  // namespace taluvo::management_server
