#pragma once

// Publication of a goose silo's Local agent from a directory holding a staged scaffold: the
// agent record in harness-agents.json, its state directory with the agent's marker files, and
// the rest of the scaffold linked into the silo's metadata directory. Blocking.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/core/creation/creation_ports.hpp"
#include "taluvo/core/creation/journal.hpp"
#include "taluvo/core/records/agent_records.hpp"

namespace taluvo::core::silo_creation::local_state {

// Holds agent_records' STORE_LOCK; only lock_agent_store makes one.
class StoreLockGuard {
 public:
  StoreLockGuard(StoreLockGuard&&) noexcept = default;
  StoreLockGuard& operator=(StoreLockGuard&&) noexcept = default;

 private:
  friend std::expected<StoreLockGuard, std::string> lock_agent_store();
  explicit StoreLockGuard(StoreLock::Guard g) : guard_(std::move(g)) {}
  StoreLock::Guard guard_;
};

// Polls the lock without waiting on it: 200 tries, 10 ms apart; then
// "creation_conflict: agent store is busy".
std::expected<StoreLockGuard, std::string> lock_agent_store();

struct Published {
  HarnessAgentRecord record;
  std::filesystem::path state_dir;
};

std::expected<Published, std::string> publish_local_state_locked(
    const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
    std::string_view silo, const std::filesystem::path& stage,
    const std::optional<std::string>& agent_name, const StoreLockGuard& proof);

// Attaching a Local agent to an existing Folder, without changing anything inside it: the
// scaffold is staged in hidden directories under silo_metadata, validated and published from
// the metadata stage; the stages are always removed.
std::expected<Published, std::string> join_local(
    const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
    std::string_view silo, const std::optional<std::string>& agent_name, CreationIntent intent,
    std::optional<std::string> model, CreationScaffold& scaffold);
using PublishStep =
    std::function<std::expected<Published, std::string>(const std::filesystem::path& stage)>;
std::expected<Published, std::string> with_join_stage(const std::filesystem::path& workspace_root,
                                                      const std::filesystem::path& metadata_root,
                                                      const CreationIntent& intent,
                                                      const std::optional<std::string>& model,
                                                      CreationScaffold& scaffold,
                                                      const PublishStep& publish);
std::expected<void, std::string> check_join(const Paths& paths,
                                            const std::filesystem::path& metadata_root,
                                            std::string_view silo);
std::expected<Paths, std::string> attachment_paths(const std::filesystem::path& workspace_root,
                                                   const std::filesystem::path& metadata_root,
                                                   std::string_view silo);
std::string reservation_error(std::string text);

}  // namespace taluvo::core::silo_creation::local_state
