// Terminal MCP keys: minted after a launch, written for the agent's MCP client, withdrawn when
// the terminal or its agent goes.

#include "taluvo/management_server/harness_keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/management_server/harness_agent_folder.hpp"
#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server::harness_keys {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "management_server::management_server::harness_agents::keys";

// Only issue() refuses without a registry. try_revoke() treats the same case as success, since
// there is then no registry to withdraw a key from.
std::expected<void, std::string> no_registry() {
  return std::unexpected(std::string("MCP caller keys are not available in this Taluvo session"));
}

// Deletes a regular file (never through a link); a missing file is fine.
std::expected<void, std::string> remove_key_file(const fs::path& path) {
  // lstat reports on the entry itself, and unlink removes that entry, so a link at this path goes
  // away while the file it points to stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::files::os_error_text(errno));
  }
  // The file may vanish between the lstat and this call, so ENOENT counts as success here too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(base::files::os_error_text(errno));
  return {};
}

}  // namespace

// Steps that can fail without leaving anything behind come first: the registry check, the path and
// the gateway mode. Once issue_terminal_key has succeeded, each later failure returns through
// rollback, so the caller gets either a key with its file and mode record, or an error.
std::expected<void, std::string> issue(TerminalKeyRegistry* keys, const fs::path& base,
                                       std::string_view terminal_id, std::string_view agent,
                                       std::string_view folder) {
  if (!keys) return no_registry();
  auto path = core::terminal_key_path(base, terminal_id);
  if (!path) return std::unexpected(path.error());
  auto gateway = keys->resolve_terminal_gateway_mode(base, folder);
  if (!gateway) return std::unexpected(gateway.error());
  auto key = keys->issue_terminal_key(terminal_id, agent, folder);
  if (!key) return std::unexpected(key.error());

  // Takes back the key, its file and the recorded mode, then returns the error text so that a call
  // site can return the result directly. The file is unlinked only if it is a regular file, and a
  // failed unlink does not replace the original error.
  auto rollback = [&](std::string text) -> std::expected<void, std::string> {
    keys->revoke_terminal_key(terminal_id);
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path->c_str());
    keys->remove_terminal_mode_file(base, terminal_id);
    return std::unexpected(std::move(text));
  };
  // The mode is recorded before the key file is written, so a key file that this function puts in
  // place already has its mode on record.
  if (auto r = keys->record_terminal_gateway_mode(base, terminal_id, agent, folder, *gateway); !r)
    return rollback(r.error());
  auto write_failed = [&](const std::string& why) {
    return rollback("could not write the key for terminal " + std::string(terminal_id) + ": " +
                    why);
  };
  const fs::path dir = path->parent_path();
  if (auto made = base::files::create_dir_all(dir); !made)
    return write_failed(made.error().message());
  // The folder holds every terminal's key: owner-only, whatever the umask let through.
  if (::chmod(dir.c_str(), 0700) != 0) return write_failed(base::files::os_error_text(errno));
  if (auto w = base::files::write_file_atomic(*path, *key, base::files::secret_file_options()); !w)
    return write_failed(w.error().message());
  return {};
}

// The result speaks for the registry alone. A key file that cannot be deleted is only logged,
// because withdrawing the key itself matters more and must still be tried.
std::expected<void, std::string> try_revoke(TerminalKeyRegistry* keys, const fs::path& base,
                                            std::string_view terminal_id) {
  if (auto path = core::terminal_key_path(base, terminal_id)) {
    if (auto r = remove_key_file(*path); !r)
      base::log::warn(kTarget, "could not remove the key file for terminal {}: {}", terminal_id,
                      r.error());
  }
  if (!keys) return {};
  keys->remove_terminal_mode_file(base, terminal_id);
  if (auto r = keys->try_revoke_terminal_key(terminal_id); !r)
    return std::unexpected("terminal " + std::string(terminal_id) +
                           "'s MCP key is still accepted: " + r.error());
  return {};
}

// Withdraws the keys of the listed terminals labelled with this agent, apart from those whose
// address is in keep. With terminals A, B and C and keep holding B, a failure on A still lets C be
// revoked, and A's error is returned.
std::expected<void, std::string> revoke_agent(TerminalKeyRegistry* keys, const fs::path& base,
                                              std::string_view agent,
                                              const std::vector<kc_client::TerminalRecord>& listed,
                                              const std::vector<kc_client::TerminalRecord>& keep) {
  std::expected<void, std::string> first;
  for (const auto& t : listed) {
    auto it = t.labels.find("agent");
    if (it == t.labels.end() || it->second != agent) continue;
    bool kept = std::any_of(keep.begin(), keep.end(),
                            [&](const auto& k) { return k.address == t.address; });
    if (kept) continue;
    auto r = try_revoke(keys, base, t.address);
    // first starts out as success, so this test holds only until an error is stored; later errors
    // do not overwrite it.
    if (!r && first) first = std::move(r);
  }
  return first;
}

// Runs issue() off the coroutine and kills the terminal if that fails, so an agent is not meant to
// run on without its key. The caller gets the issue error whether or not the kill worked, and need
// not kill the terminal again.
base::Awaitable<std::expected<void, std::string>> issue_key_or_stop(
    std::shared_ptr<TerminalRelayBackend> backend, std::shared_ptr<TerminalKeyRegistry> keys,
    fs::path base, core::HarnessAgentRecord record, std::string terminal_id, fs::path silos_dir) {
  auto target = folder_target(record, silos_dir);
  // The job owns copies of its inputs, and its shared pointer keeps the registry alive while it
  // runs.
  auto job = [keys, base, terminal_id, name = record.name, folder = target.label] {
    return issue(keys.get(), base, terminal_id, name, folder);
  };
  auto issued = co_await base::blocking(std::move(job));
  if (issued) co_return issued;
  base::log::error(kTarget, "harness agent {} has no MCP key of its own, stopping it: {}",
                   record.name, issued.error());
  auto kill = backend->kill_terminal(terminal_id);
  auto killed = co_await std::move(kill);
  if (!killed)
    base::log::warn(kTarget, "could not stop keyless terminal {}: {}", terminal_id,
                    killed.error().to_string());
  co_return issued;
}

base::Awaitable<std::expected<void, std::string>> try_revoke_async(
    std::shared_ptr<TerminalKeyRegistry> keys, fs::path base, std::string terminal_id) {
  auto job = [keys, base, terminal_id] { return try_revoke(keys.get(), base, terminal_id); };
  co_return co_await base::blocking(std::move(job));
}

}  // namespace taluvo::management_server::harness_keys
