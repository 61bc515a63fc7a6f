#pragma once

// Agent session files and launch hooks. Claude Code and Antigravity are launched with a hook
// that appends the program's own hook input (which carries its session id) to a per-agent
// session file; reopening reads the last id back and resumes that conversation.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/core/records/control_plane_contract/terminal_program.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::management_server::harness_agent_sessions {

// <data>/harness-agent-sessions/<name>.jsonl
std::filesystem::path session_file(const std::filesystem::path& data_dir, std::string_view name);
// <data>/harness-agent-hooks/<name>
std::filesystem::path hooks_dir(const std::filesystem::path& data_dir, std::string_view name);

// The path as text when it can stand between single quotes in a shell command: UTF-8, no quote,
// no NUL. Otherwise nothing, after one warning per process.
std::optional<std::string> hook_safe_path(const std::filesystem::path& path);
// "/bin/cat >> '<session file>'"
std::string append_command(std::string_view session_file);
std::optional<std::vector<std::string>> session_start_hook_args(
    const std::filesystem::path& session_file);
std::optional<std::vector<std::string>> add_dir_args(const std::filesystem::path& hooks_dir,
                                                     const std::filesystem::path& session_file);
// Replaces the hooks directory with one holding only .agents/hooks.json. False when a path is
// not hook-safe.
std::expected<bool, core::IoError> write_pre_invocation_hooks(
    const std::filesystem::path& hooks_dir, const std::filesystem::path& session_file);

// The following never fail their caller; problems are logged. Names are agent names: anything
// else is refused before a path is built. Blocking.
std::vector<std::string> prepare_launch_hooks(const std::filesystem::path& data_dir,
                                              core::TerminalProgram program, std::string_view name);
std::optional<std::string> read_recorded_session_id(const std::filesystem::path& data_dir,
                                                    core::TerminalProgram program,
                                                    std::string_view name);
// Without an id the file is removed; with one it is replaced atomically by that one event.
void compact_session_file(const std::filesystem::path& data_dir, core::TerminalProgram program,
                          std::string_view name, const std::optional<std::string>& session_id);
// Removes the session file and the hooks directory (links are removed, never followed).
void remove_agent_session_files(const std::filesystem::path& data_dir, std::string_view name);

// The session id that recorded hook events carry: the last valid one in `text`.
std::optional<std::string> last_session_id(std::string_view text, core::TerminalProgram program);

// The moves of one rename, in the order they were made.
struct SessionMoves {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  // Renames back, last move first; the error of the last failing rename in that order.
  std::optional<core::IoError> rollback() const;
};
// Moves the session file (refused when the new one exists) and the hooks directory (replacing
// the new one). A failed directory move puts the session file back.
std::expected<SessionMoves, core::IoError> rename_agent_session_files(
    const std::filesystem::path& data_dir, std::string_view old_name, std::string_view new_name);

}  // namespace taluvo::management_server::harness_agent_sessions
