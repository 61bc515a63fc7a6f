#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

// The error of the agent state directories and the folder runtime resolver.
struct AgentStateError {
  enum class Kind { InvalidSilo, InvalidName, Symlink, AlreadyExists, TooLarge, Corrupt, Io };
  Kind kind;
  std::string text;            // InvalidSilo, InvalidName: the name rule's text; Corrupt: reason
  std::filesystem::path path;  // Symlink, AlreadyExists, TooLarge, Corrupt
  std::uint64_t len = 0;       // TooLarge
  std::optional<IoError> io;   // Io

  static AgentStateError invalid_silo(std::string t) { return {Kind::InvalidSilo, std::move(t)}; }
  static AgentStateError invalid_name(std::string t) { return {Kind::InvalidName, std::move(t)}; }
  static AgentStateError symlink(std::filesystem::path p) {
    return {Kind::Symlink, {}, std::move(p)};
  }
  static AgentStateError already_exists(std::filesystem::path p) {
    return {Kind::AlreadyExists, {}, std::move(p)};
  }
  static AgentStateError too_large(std::filesystem::path p, std::uint64_t len) {
    return {Kind::TooLarge, {}, std::move(p), len};
  }
  static AgentStateError corrupt(std::filesystem::path p, std::string reason) {
    return {Kind::Corrupt, std::move(reason), std::move(p)};
  }
  static AgentStateError from_io(IoError e) { return {Kind::Io, {}, {}, 0, std::move(e)}; }

  std::string to_string() const;
  // "TooLarge { path: \"...\", len: 257 }" and so on.
  std::string debug_string() const;
};

inline constexpr std::size_t MARKER_LIMIT = 256;
inline constexpr std::size_t THREAD_IDENTITY_LIMIT = 64;
inline constexpr std::size_t AGENT_RUNTIME_MARKER_LIMIT = 128;

// The outcome of rename_agent_state_dir. Dropping it keeps the rename; rollback undoes it.
class AgentStateMove {
 public:
  AgentStateMove() = default;  // nothing was renamed
  AgentStateMove(std::filesystem::path old_path, std::filesystem::path new_path, mode_t old_mode)
      : moved_(Moved{std::move(old_path), std::move(new_path), old_mode}) {}

  bool empty() const noexcept { return !moved_.has_value(); }
  const std::filesystem::path* old_path() const { return moved_ ? &moved_->old_path : nullptr; }
  const std::filesystem::path* new_path() const { return moved_ ? &moved_->new_path : nullptr; }

  // Renames back and restores the old permission bits; the first failure is returned.
  std::expected<void, IoError> rollback() &&;

 private:
  struct Moved {
    std::filesystem::path old_path;
    std::filesystem::path new_path;
    mode_t old_mode;
  };
  std::optional<Moved> moved_;
};

// W/silos/<silo>; not validated.
std::filesystem::path silo_folder(const std::filesystem::path& workspace, std::string_view silo);
// The silo of a folder directly inside `silos_dir` whose last component is UTF-8.
std::optional<std::string> silo_from_folder(const std::filesystem::path& silos_dir,
                                            const std::filesystem::path& folder);
// W/silo_metadata/<silo>, after the name and symbolic-link checks; nothing is created.
std::expected<std::filesystem::path, AgentStateError> folder_metadata_dir(
    const std::filesystem::path& workspace, std::string_view silo);

// W/silo_metadata/<silo>/agents/<agent> for a record whose folder is directly inside
// `silos_dir`; nothing otherwise.
std::expected<std::optional<std::filesystem::path>, AgentStateError> agent_state_dir(
    const std::filesystem::path& workspace, const std::filesystem::path& silos_dir,
    const HarnessAgentRecord& record);
// As agent_state_dir, creating the chain (the agent folders end owner-only, 0700).
std::expected<std::optional<std::filesystem::path>, AgentStateError> ensure_agent_state_dir(
    const std::filesystem::path& workspace, const std::filesystem::path& silos_dir,
    const HarnessAgentRecord& record);
// True when the agent's `view` marker reads "chat".
std::expected<bool, AgentStateError> read_agent_view(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& silos_dir,
                                                     const HarnessAgentRecord& record);
// True for a Local agent: a goose record whose view is chat.
std::expected<bool, AgentStateError> agent_kind(const std::filesystem::path& workspace,
                                                const std::filesystem::path& silos_dir,
                                                const HarnessAgentRecord& record);
// Moves the agent's state directory to the new agent name; never replaces anything there.
std::expected<AgentStateMove, AgentStateError> rename_agent_state_dir(
    const std::filesystem::path& workspace, const std::filesystem::path& silos_dir,
    const HarnessAgentRecord& record, std::string_view new_name);
// The agent's thread identity, created once; concurrent creators end with one value.
std::expected<std::optional<std::string>, AgentStateError> read_or_create_taluvo_thread(
    const std::filesystem::path& workspace, const std::filesystem::path& silos_dir,
    const HarnessAgentRecord& record);

}  // namespace taluvo::core
