// Harness agent Folders: where they are, whether they are gone, and the checks of a new one.

#include "taluvo/management_server/harness_agent_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/silo_name_http.hpp"

namespace taluvo::management_server {

namespace {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "management_server::management_server::harness_agent_folder";
}  // namespace

// Finds the path to probe and the name to show for an agent's folder. A folder that maps to a silo
// uses the silo name for both; otherwise the stored path is tidied, so "/x/./proj/" gives the path
// "/x/proj" and the label "proj".
FolderTarget folder_target(const core::HarnessAgentRecord& record,
                           const std::optional<fs::path>& silos_dir) {
  if (silos_dir) {
    if (auto silo = core::silo_from_folder(*silos_dir, record.folder))
      return {*silos_dir / *silo, *silo};
  }
  fs::path rebuilt;
  for (const auto& part : fs::path(record.folder)) {
    if (part.empty() || part == ".") continue;
    rebuilt /= part;
  }
  std::string label = record.folder;
  // The label stays the full stored text when there is no last part, as with "/", or when that
  // part is not valid UTF-8 and could not be shown in a message.
  if (!rebuilt.empty() && !rebuilt.filename().empty()) {
    auto last = rebuilt.filename().native();
    if (base::text::is_valid_utf8(last)) label = last;
  }
  return {rebuilt, std::move(label)};
}

// Uses lstat, so a link is described as a link and not as what it points to. The error is 0 on
// success; otherwise it holds errno and the mode means nothing.
OwnMetadata own_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, 0};
  return {0, st.st_mode};
}

// Anything but a real directory counts as gone, including a file or a link to a directory. Only
// ENOENT and ENOTDIR prove absence; with EACCES, for example, the answer is unknown and comes back
// as an error.
std::expected<bool, core::IoError> folder_gone(const OwnMetadata& m) {
  if (m.error == 0) return !S_ISDIR(m.mode);
  if (m.error == ENOENT || m.error == ENOTDIR) return true;
  return std::unexpected(core::IoError::from_errno(m.error));
}

base::Awaitable<std::expected<bool, core::IoError>> folder_target_gone(FolderTarget target) {
  auto job = [path = target.path] { return folder_gone(own_metadata(path)); };
  co_return co_await base::blocking(std::move(job));
}

std::expected<std::string, net::Response> require_silo(const std::optional<std::string>& silo,
                                                       std::string_view agent) {
  if (!silo)
    return std::unexpected(
        error_response(400, "folder_required", "Choose a folder for " + std::string(agent) + "."));
  return *silo;
}

net::Response inventory_unavailable(std::string_view name, const core::IoError& error) {
  base::log::warn(kTarget, "silo inventory unavailable for silo '{}': {}", name, error.to_string());
  return error_response(503, "silo_inventory_unavailable", error.to_string());
}

// Looks for traces of an earlier silo of this name, so that a new one does not take over its
// metadata. For "a" these are "a" and ".creations/a.json". Only ENOENT counts as absent; other
// errors answer 503 instead of guessing.
std::expected<void, net::Response> refuse_leftover_metadata(const fs::path& silo_metadata,
                                                            std::string_view name) {
  const fs::path candidates[] = {silo_metadata / std::string(name),
                                 silo_metadata / ".creations" / (std::string(name) + ".json")};
  for (const auto& c : candidates) {
    auto m = own_metadata(c);
    if (m.error == 0)
      return std::unexpected(error_response(
          409, "silo_exists",
          "silo '" + std::string(name) + "' still has metadata in Taluvo; choose another name"));
    if (m.error == ENOENT) continue;
    return std::unexpected(inventory_unavailable(name, core::IoError::from_errno(m.error)));
  }
  return {};
}

base::Awaitable<std::expected<fs::path, net::Response>> resolve_agent_folder(fs::path workspace,
                                                                             fs::path data_dir,
                                                                             std::string name,
                                                                             bool create_folder) {
  if (auto v = core::validate_silo_name(name); !v)
    co_return std::unexpected(error_response(400, "invalid_request", v.error().to_string()));
  // Reserved names are refused only when a folder may be created; a lookup with such a name goes
  // on to the inventory.
  if (create_folder && core::is_reserved_silo_name(name))
    co_return std::unexpected(
        error_response(400, "invalid_request", "Silo name '" + name + "' is reserved"));
  auto job = [workspace, meta = data_dir / "silo_metadata", name,
              create_folder]() -> std::expected<std::string, net::Response> {
    try {
      auto inventory = core::try_silo_names(workspace);
      if (!inventory) return std::unexpected(inventory_unavailable(name, inventory.error()));
      // The leftover check applies only to a name that passes as new against the inventory.
      // Otherwise the name goes straight to the resolve step, since an existing silo may rightly
      // have metadata.
      if (create_folder && core::validate_new_silo_name_in(*inventory, name)) {
        if (auto left = refuse_leftover_metadata(meta, name); !left)
          return std::unexpected(std::move(left.error()));
      }
      return resolve_or_create_harness_agent_silo(workspace, *inventory, name, create_folder);
    } catch (const std::exception& e) {
      return std::unexpected(inventory_unavailable(name, core::IoError::other(e.what())));
    }
  };
  auto stored = co_await base::blocking(std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Built from the name the resolve step returned, not from the one that was asked for.
  co_return core::silo_folder(workspace, *stored);
}

}  // namespace taluvo::management_server
