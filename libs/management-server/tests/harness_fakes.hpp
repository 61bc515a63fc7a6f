/*
 * Keeps terminal keys in memory in place of a real registry, while gateway mode files are really
 * written to and removed from the base directory a test passes in. Tests set the public switches
 * and hooks to make a step fail or to act in the middle of a call, then read the public maps to
 * see what happened. One mutex covers the key maps and the list of revoke attempts; the switches
 * and the mode file methods do not take it.
 */
#pragma once

// Test doubles for the harness agent services: a caller-key registry with failure switches.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "taluvo/base/files.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/management_server/harness_keys.hpp"

namespace taluvo::management_server::testing {

class FakeTerminalKeys final : public TerminalKeyRegistry {
 public:
  // A refusal returns before the counter moves, so counter equals the number of keys minted. The
  // first key for t1 is "key-1-t1"; issuing again for the same id replaces the old key.
  std::expected<std::string, std::string> issue_terminal_key(std::string_view id,
                                                             std::string_view agent,
                                                             std::string_view folder) override {
    std::lock_guard g(mutex);
    // Runs with the mutex held, so the hook must not call a method that locks it, such as
    // has_terminal_key, or it deadlocks. It comes before the refusal check, so it can still set
    // refuse_issue for this very call.
    if (on_issue) on_issue();
    if (refuse_issue) return std::unexpected(*refuse_issue);
    std::string key = "key-" + std::to_string(++counter) + "-" + std::string(id);
    keys[std::string(id)] = key;
    folders[std::string(id)] = std::string(agent) + "@" + std::string(folder);
    return key;
  }
  // Cannot fail and leaves no entry in tried, unlike try_revoke_terminal_key.
  void revoke_terminal_key(std::string_view id) override {
    std::lock_guard g(mutex);
    keys.erase(std::string(id));
  }
  std::expected<void, std::string> try_revoke_terminal_key(std::string_view id) override {
    // Runs before the lock is taken, so unlike on_issue this hook may query or change the
    // registry.
    if (on_revoke) on_revoke();
    std::lock_guard g(mutex);
    // Recorded before the failure check, so failed attempts are listed too. On failure the key
    // stays in the map; an id without a key succeeds.
    tried.push_back(std::string(id));
    if (fail_revoke.contains(std::string(id)))
      return std::unexpected("gateway key reload failed: down");
    keys.erase(std::string(id));
    return {};
  }
  bool has_terminal_key(std::string_view id) const override {
    std::lock_guard g(mutex);
    return keys.contains(std::string(id));
  }
  std::expected<bool, std::string> resolve_terminal_gateway_mode(const std::filesystem::path&,
                                                                 std::string_view folder) override {
    if (unreadable_gateway)
      return std::unexpected("the gateway setting of Folder " + std::string(folder) +
                             " is unreadable: broken");
    return false;
  }
  std::expected<void, std::string> record_terminal_gateway_mode(const std::filesystem::path& base,
                                                                std::string_view id,
                                                                std::string_view, std::string_view,
                                                                bool gateway) override {
    if (refuse_mode) return std::unexpected(*refuse_mode);
    auto path = core::terminal_key_mode_path(base, id);
    if (!path) return std::unexpected(path.error());
    (void)base::files::create_dir_all(path->parent_path());
    // A failure to create the parent directory is not reported by itself; it surfaces here as a
    // failed write.
    auto w = base::files::write_file_atomic(*path, gateway ? "gateway" : "direct");
    if (!w) return std::unexpected(w.error().to_string());
    return {};
  }
  void remove_terminal_mode_file(const std::filesystem::path& base, std::string_view id) override {
    // An id that gives no valid path is skipped, and removing a file that does not exist is no
    // error.
    if (auto path = core::terminal_key_mode_path(base, id)) std::filesystem::remove(*path);
  }

  std::optional<std::string> key_of(const std::string& id) const {
    std::lock_guard g(mutex);
    auto it = keys.find(id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }

  // Mutable so that the const lookups can lock it.
  mutable std::mutex mutex;
  std::map<std::string, std::string> keys;
  // Holds "agent@folder" per terminal id. Revoking does not erase the entry, so it tells who a key
  // was issued for even afterwards.
  std::map<std::string, std::string> folders;
  std::vector<std::string> tried;
  std::set<std::string> fail_revoke;
  std::optional<std::string> refuse_issue;
  std::optional<std::string> refuse_mode;
  std::function<void()> on_issue;
  std::function<void()> on_revoke;
  bool unreadable_gateway = false;
  int counter = 0;
};

}  // namespace taluvo::management_server::testing
