#pragma once

// The record of which daemon process this application started (kept beside the daemon's
// socket), process liveness, the classification of a running daemon against the record, and
// the user's login shell with its PATH.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/kc_client/error.hpp"

namespace taluvo::kc_client {

struct CoreOwnership {
  std::string session;
  std::uint32_t core_pid = 0;
  std::uint32_t app_pid = 0;
  friend bool operator==(const CoreOwnership&, const CoreOwnership&) = default;
};

// Pretty-printed with two-space indentation, keys in record order, no trailing newline.
std::string ownership_text(const CoreOwnership& record);

// No file gives none.
KcResult<std::optional<CoreOwnership>> read_ownership_file(const std::filesystem::path& path);
// Atomic replace through a temporary file of its own (concurrent writers never share one),
// mode 0600, flushed before the rename.
KcResult<void> write_ownership_file(const std::filesystem::path& path, const CoreOwnership& record);
// Crash tests stop the process at a stage of an ownership-file write with this: a documented
// process-wide seam, called at every stage of every write; unset (nothing is called) outside
// tests.
using OwnershipWriteHook = void (*)(base::files::WriteStage stage);
void set_ownership_write_hook(OwnershipWriteHook hook) noexcept;
// No file is success.
KcResult<void> remove_ownership_file(const std::filesystem::path& path);

// Whether a process with this pid exists and may be signalled by us; pid 0 never is. Cheap,
// but callers in coroutines still run it on the blocking pool with the rest of the exit wait.
bool process_alive(std::uint32_t pid);

struct CoreClassification {
  struct Adopted {
    CoreOwnership record;
  };
  struct ForeignRunning {
    std::uint32_t core_pid = 0;
  };
  struct NotRunning {};
  std::variant<Adopted, ForeignRunning, NotRunning> value;
};

KcResult<CoreClassification> classify_live_core(const std::filesystem::path& ownership,
                                                std::optional<std::uint32_t> live_core_pid,
                                                std::uint32_t app_pid);

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(base::process::ExitStatus status);
// The status text, with ": " and the trimmed standard error when there is any.
std::string failure_reason(base::process::ExitStatus status, std::string_view stderr_bytes);

// The "pid" member of a JSON object when it is an integer from 1 to 2^32-1.
std::optional<std::uint32_t> parse_pid(std::string_view bytes);

// The environment of this process as name/value pairs (children inherit it explicitly).
std::vector<std::pair<std::string, std::string>> inherited_environment();

// SHELL when it is an absolute path to an executable file; else /bin/zsh if executable; else
// /bin/sh.
std::string login_shell();
bool is_executable_file(const std::filesystem::path& path);
// PATH as the login shell sets it up; blocking, at most 5 seconds.
std::optional<std::string> resolve_login_shell_path();
// resolve_login_shell_path computed once per process (a documented process-wide cache).
std::optional<std::string> cached_login_shell_path();

}  // namespace taluvo::kc_client
