/*
 * Issues and withdraws the MCP key of a worker terminal that another terminal started. Issuing
 * takes the folder from the parent's key, registers a key for the worker, records its gateway mode
 * and writes the key file last; a failure after registration undoes what was done. Removal clears
 * the same three things: key file, mode file and registry entry.
 */
#include "taluvo/mcp_server/terminal_worker_keys.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"

namespace taluvo::mcp_server {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "mcp_server::terminal_worker_keys";
}  // namespace

std::string_view worker_program_name(kc_client::AgentCliProgram program) noexcept {
  return kc_client::command_word(program);
}

bool issue_worker_terminal_key(const fs::path& data_dir, std::string_view worker_id,
                               kc_client::AgentCliProgram program,
                               const std::optional<std::string>& parent_id) {
  auto& registry = key_registry();
  // A missing parent id and a parent without a key both leave `folder` empty. That is logged as a
  // warning, while later failures are logged as errors.
  auto folder = parent_id ? registry.terminal_key_folder(*parent_id) : std::nullopt;
  if (!folder) {
    base::log::warn(kTarget, "worker terminal {} has no keyed parent, so no MCP key", worker_id);
    return false;
  }
  auto fail = [&](const std::string& why) {
    base::log::error(kTarget, "worker terminal {} has no MCP key of its own: {}", worker_id, why);
    return false;
  };
  // The name is derived from the worker id, so the same worker and program give the same name: the
  // command word, "-worker-" and the first 8 hex digits of the hash.
  const std::string agent = std::string(worker_program_name(program)) + "-worker-" +
                            base::crypto::sha256_hex(worker_id).substr(0, 8);
  // Path and mode are settled before a key exists, so failures up to the issue call have nothing
  // to undo.
  auto path = core::terminal_key_path(data_dir, worker_id);
  if (!path) return fail(path.error());
  auto mode = resolve_terminal_gateway_mode(data_dir, *folder);
  if (!mode) return fail(mode.error());
  auto key = registry.issue_terminal_key(worker_id, agent, *folder);
  if (!key) return fail(key.error().to_string());

  // Once the key is registered, failures must go through here and not through `fail`, or the
  // registry would keep a key that no terminal can use.
  auto clean_up = [&](const std::string& why) {
    (void)registry.revoke_terminal_key(worker_id);
    std::error_code ec;
    // symlink_status does not follow links, so only a regular file at the path itself is deleted;
    // a link or directory there stays.
    if (fs::is_regular_file(fs::symlink_status(*path, ec))) fs::remove(*path, ec);
    remove_terminal_mode_file(data_dir, worker_id);
    return fail(why);
  };
  if (auto recorded = record_terminal_gateway_mode(data_dir, worker_id, agent, *folder, *mode);
      !recorded)
    return clean_up(recorded.error());
  const auto dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return clean_up("could not write the key: " +
                    base::files::os_error(ec.value(), dir, "").message());
  // create_directories leaves an existing directory's permissions alone and new ones depend on the
  // umask, so owner-only access is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0)
    return clean_up("could not write the key: " + base::files::os_error(errno, dir, "").message());
  if (auto written =
          base::files::write_file_atomic(*path, *key, base::files::secret_file_options());
      !written)
    return clean_up("could not write the key: " + written.error().message());
  return true;
}

// The steps do not depend on each other's success: a key file that cannot be deleted is logged,
// and the key is still revoked. A file that is already gone is not worth a warning.
void remove_worker_terminal_key(const fs::path& data_dir, std::string_view worker_id) {
  if (auto path = core::terminal_key_path(data_dir, worker_id)) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      base::log::warn(kTarget, "could not remove the key file for worker terminal {}: {}",
                      worker_id, base::files::os_error(ec.value(), *path, "").message());
  }
  remove_terminal_mode_file(data_dir, worker_id);
  (void)key_registry().revoke_terminal_key(worker_id);
}

}  // namespace taluvo::mcp_server
