/*
 * Stores an on/off gateway choice per silo and one for the tenant as small JSON files under the
 * data directory, and works out which choice applies. Each choice has three states: on, off and
 * unset, where unset is simply the absence of the file. Reads and writes both check the folders
 * above the file first, then the file itself, and refuse links and other odd file types with an
 * error instead of treating them as unset. The public functions build a path and hand it to
 * read_setting or write_setting, and the resolved answer comes from resolve_gateway_setting.
 */
#include "taluvo/core/settings/gateway_setting.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include "detail.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/token_manager.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::core::gateway_setting {

namespace fs = std::filesystem;
using namespace settings_detail;

GatewaySettingError GatewaySettingError::invalid_silo(std::string text) {
  return {Kind::InvalidSilo, "invalid silo: " + text};
}
GatewaySettingError GatewaySettingError::symlink(const fs::path& p) {
  return {Kind::Symlink, "symlink: " + p.string()};
}
GatewaySettingError GatewaySettingError::too_large(const fs::path& p, std::uint64_t size) {
  return {Kind::TooLarge,
          "setting too large: " + p.string() + " (" + std::to_string(size) + " bytes)"};
}
GatewaySettingError GatewaySettingError::corrupt(const fs::path& p, std::string detail) {
  return {Kind::Corrupt, "corrupt setting: " + p.string() + ": " + detail};
}
GatewaySettingError GatewaySettingError::io(std::string os) {
  return {Kind::Io, std::move(os)};
}

// An "on" at any level beats an "off" at every level; the order folder, workspace, tenant, agent
// only picks which source is reported. Folder off with tenant on gives {true, Tenant}; both off
// gives {false, Folder}; nothing set gives {false, Default}.
std::pair<bool, GatewaySettingSource> resolve_gateway_setting(std::optional<bool> folder,
                                                              std::optional<bool> workspace,
                                                              std::optional<bool> tenant,
                                                              std::optional<bool> agent) {
  const std::pair<std::optional<bool>, GatewaySettingSource> c[] = {
      {folder, GatewaySettingSource::Folder},
      {workspace, GatewaySettingSource::Workspace},
      {tenant, GatewaySettingSource::Tenant},
      {agent, GatewaySettingSource::Agent}};
  for (const auto& [v, s] : c)
    if (v && *v) return {true, s};
  // Reached only when no level says on, so the first level with a value must be an explicit off.
  for (const auto& [v, s] : c)
    if (v) return {false, s};
  return {false, GatewaySettingSource::Default};
}

namespace storage {
namespace {

// A file of exactly 4096 bytes is still accepted; the tests below use "greater than".
constexpr std::size_t kLimit = 4096;

fs::path settings_root(const fs::path& data_dir) {
  return data_dir / "gateway-settings";
}

// Every existing folder from `dir` up to (not including) the data directory must be real.
GatewayResult<void> check_ancestors(const fs::path& data_dir, const fs::path& dir) {
  const fs::path root = data_dir.lexically_normal();
  fs::path p = dir.lexically_normal();
  // Walks upward by text alone. For data directory /d and folder /d/gateway-settings/folders it
  // looks at folders, then gateway-settings, and stops at /d without checking it. Absent folders
  // pass, because a first write creates them later.
  while (!p.empty() && p != root) {
    auto rel = p.lexically_relative(root);
    // Stops as soon as the walk is outside the data directory, which happens when dir was never
    // below it.
    if (rel.empty() || *rel.begin() == "..") break;
    auto st = lstat_path(p);
    if (st.exists()) {
      if (S_ISLNK(st.st.st_mode)) return std::unexpected(GatewaySettingError::symlink(p));
      if (!S_ISDIR(st.st.st_mode))
        return std::unexpected(GatewaySettingError::corrupt(p, "not a directory"));
    } else if (!st.absent()) {
      return std::unexpected(GatewaySettingError::io(base::files::os_error_text(st.err)));
    }
    // The filesystem root is its own parent, so without this test the walk would not end there.
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return {};
}

// An empty optional means the setting is unset, and only absence leads to it; an unreadable,
// oversized or unparsable file is an error. The path is examined before the open to give a precise
// error kind, and the opened file is examined again because the path may have changed in between.
GatewayResult<std::optional<bool>> read_setting(const fs::path& data_dir, const fs::path& path) {
  if (auto r = check_ancestors(data_dir, path.parent_path()); !r) return std::unexpected(r.error());
  auto st = lstat_path(path);
  if (st.absent()) return std::optional<bool>{};
  if (!st.exists())
    return std::unexpected(GatewaySettingError::io(base::files::os_error_text(st.err)));
  if (S_ISLNK(st.st.st_mode)) return std::unexpected(GatewaySettingError::symlink(path));
  if (!S_ISREG(st.st.st_mode))
    return std::unexpected(GatewaySettingError::corrupt(path, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st.st_size) > kLimit)
    return std::unexpected(GatewaySettingError::too_large(path, st.st.st_size));
  auto fd = open_read_nofollow(path);
  // The file was there at the lstat and has gone since, which counts as unset just like a file
  // that was never there.
  if (!fd && fd.error() == ENOENT) return std::optional<bool>{};
  if (!fd) return std::unexpected(GatewaySettingError::io(base::files::os_error_text(fd.error())));
  auto fst = fstat_fd(fd->get());
  if (!fst)
    return std::unexpected(GatewaySettingError::io(base::files::os_error_text(fst.error())));
  if (!S_ISREG(fst->st_mode))
    return std::unexpected(GatewaySettingError::corrupt(path, "not a regular file"));
  // One byte beyond the limit is enough to notice a file that grew after its size was taken.
  auto bytes = read_at_most(fd->get(), kLimit + 1);
  if (!bytes)
    return std::unexpected(GatewaySettingError::io(base::files::os_error_text(bytes.error())));
  if (bytes->size() > kLimit)
    return std::unexpected(GatewaySettingError::too_large(path, bytes->size()));
  auto s = base::json::read<StoredSetting>(*bytes);
  if (!s) return std::unexpected(GatewaySettingError::corrupt(path, s.error().to_string()));
  return std::optional<bool>(s->enabled);
}

// Leaves dir as a real folder with mode 0700, whether it was just made or already existed. The
// chmod runs in both cases, since create_directories applies the umask and an older folder may
// have wider permissions.
GatewayResult<void> ensure_private_dir(const fs::path& dir) {
  auto st = lstat_path(dir);
  if (st.exists()) {
    if (S_ISLNK(st.st.st_mode)) return std::unexpected(GatewaySettingError::symlink(dir));
    if (!S_ISDIR(st.st.st_mode))
      return std::unexpected(GatewaySettingError::corrupt(dir, "not a directory"));
  } else if (st.absent()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(GatewaySettingError::io(base::files::os_error_text(ec.value())));
  } else {
    return std::unexpected(GatewaySettingError::io(base::files::os_error_text(st.err)));
  }
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(GatewaySettingError::io(base::files::os_error_text(errno)));
  return {};
}

// A value of nullopt deletes the file, which is how a setting returns to unset. That branch
// returns before any folder is created, and a file that is already missing counts as success.
GatewayResult<void> write_setting(const fs::path& data_dir, const fs::path& path,
                                  std::optional<bool> value) {
  if (auto r = check_ancestors(data_dir, path.parent_path()); !r) return std::unexpected(r.error());
  auto st = lstat_path(path);
  if (st.exists() && S_ISLNK(st.st.st_mode))
    return std::unexpected(GatewaySettingError::symlink(path));
  if (st.exists() && !S_ISREG(st.st.st_mode))
    return std::unexpected(GatewaySettingError::corrupt(path, "not a regular file"));
  if (!value) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(GatewaySettingError::io(base::files::os_error_text(errno)));
    return {};
  }
  // The root comes first so that it gets its own chmod. If "folders" were made first,
  // create_directories would add the root as a missing parent with default permissions.
  if (auto r = ensure_private_dir(settings_root(data_dir)); !r) return r;
  // The tenant file lies directly in the root, so this second step applies only to files in
  // "folders".
  if (path.parent_path() != settings_root(data_dir))
    if (auto r = ensure_private_dir(path.parent_path()); !r) return r;
  auto w = atomic_write_file(path, base::json::write(StoredSetting{*value}));
  if (!w) return std::unexpected(GatewaySettingError::io(w.error().message()));
  return {};
}

}  // namespace

GatewayResult<fs::path> folder_gateway_setting_path(const fs::path& data_dir,
                                                    std::string_view silo) {
  // The name becomes part of a file name, so it is validated before it is joined; silo "work"
  // gives gateway-settings/folders/work.json.
  if (auto v = validate_silo_name(silo); !v)
    return std::unexpected(GatewaySettingError::invalid_silo(v.error().to_string()));
  return settings_root(data_dir) / "folders" / (std::string(silo) + ".json");
}

fs::path tenant_gateway_setting_path(const fs::path& data_dir) {
  return settings_root(data_dir) / "tenant.json";
}

GatewayResult<std::optional<bool>> read_folder_gateway_setting(const fs::path& data_dir,
                                                               std::string_view silo) {
  auto p = folder_gateway_setting_path(data_dir, silo);
  if (!p) return std::unexpected(p.error());
  return read_setting(data_dir, *p);
}

GatewayResult<std::optional<bool>> read_tenant_gateway_setting(const fs::path& data_dir) {
  return read_setting(data_dir, tenant_gateway_setting_path(data_dir));
}

GatewayResult<void> write_folder_gateway_setting(const fs::path& data_dir, std::string_view silo,
                                                 std::optional<bool> value) {
  auto p = folder_gateway_setting_path(data_dir, silo);
  if (!p) return std::unexpected(p.error());
  return write_setting(data_dir, *p, value);
}

GatewayResult<void> write_tenant_gateway_setting(const fs::path& data_dir,
                                                 std::optional<bool> value) {
  return write_setting(data_dir, tenant_gateway_setting_path(data_dir), value);
}

// Deleting is writing nullopt, so it shares the name, folder and link checks of a normal write,
// and deleting twice succeeds.
GatewayResult<void> delete_folder_gateway_setting(const fs::path& data_dir, std::string_view silo) {
  return write_folder_gateway_setting(data_dir, silo, std::nullopt);
}

// Only the folder and tenant levels have files here, so the source is Folder, Tenant or Default. A
// failed read of either is passed on, because treating it as unset could change the answer.
GatewayResult<std::pair<bool, GatewaySettingSource>> resolve_folder_gateway_setting(
    const fs::path& data_dir, std::string_view silo) {
  auto folder = read_folder_gateway_setting(data_dir, silo);
  if (!folder) return std::unexpected(folder.error());
  auto tenant = read_tenant_gateway_setting(data_dir);
  if (!tenant) return std::unexpected(tenant.error());
  return resolve_gateway_setting(*folder, std::nullopt, *tenant, std::nullopt);
}

// Reads every valid folder setting even once an "on" has been found, so a corrupt file is reported
// regardless of the tenant value or the order of the listing.
GatewayResult<bool> any_gateway_enabled(const fs::path& data_dir) {
  auto tenant = read_tenant_gateway_setting(data_dir);
  if (!tenant) return std::unexpected(tenant.error());
  bool any = tenant->value_or(false);
  const fs::path folders = settings_root(data_dir) / "folders";
  if (auto r = check_ancestors(data_dir, folders); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::directory_iterator it(folders, ec);
  if (ec) {
    // No "folders" directory means no silo has a setting of its own, which leaves the tenant's
    // choice.
    if (ec == std::errc::no_such_file_or_directory) return any;
    return std::unexpected(GatewaySettingError::io(base::files::os_error_text(ec.value())));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and stops the loop, so this test
  // keeps a partial listing from passing as a complete one.
  if (ec) return std::unexpected(GatewaySettingError::io(base::files::os_error_text(ec.value())));
  for (const auto& name : names) {
    // Names that could not have come from folder_gateway_setting_path are skipped, not reported;
    // "work.json" yields the stem "work" and "notes.txt" is ignored.
    if (!base::text::is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (!is_valid_silo_name(stem)) continue;
    auto v = read_folder_gateway_setting(data_dir, stem);
    if (!v) return std::unexpected(v.error());
    any = any || v->value_or(false);
  }
  return any;
}

}  // namespace storage
}  // namespace taluvo::core::gateway_setting
