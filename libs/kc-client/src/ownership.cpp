/*
 * Keeps the on-disk record of which application owns a running core, and decides from it whether a
 * live core is ours. classify_live_core reads the record, compares it with the live pid, and then
 * rewrites or removes it; the read, write and remove functions below it can also be used alone. A
 * missing record is a normal state, not an error, while an unreadable one is reported. The rest
 * are helpers for launching a core: exit status text, pid parsing, a copy of the environment and
 * the choice of login shell.
 */
#include "taluvo/kc_client/ownership.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/kc_client/json.hpp"

extern char** environ;

// Names the keys used when a record is parsed. They must stay equal to the keys ownership_text
// writes, or records written here could no longer be read back.
template <>
struct taluvo::base::json::Record<taluvo::kc_client::CoreOwnership> {
  using T = taluvo::kc_client::CoreOwnership;
  static constexpr std::string_view expecting = "struct CoreOwnership";
  static constexpr auto fields =
      std::tuple{field("session", &T::session), field("core_pid", &T::core_pid),
                 field("app_pid", &T::app_pid)};
  static constexpr bool positional = false;
};

namespace taluvo::kc_client {

namespace fs = std::filesystem;
namespace files = base::files;

namespace {
constexpr std::string_view kTarget = "kc_client::ownership";

// Atomic so that the hook can be changed while another thread is writing a record. Null means no
// hook, and each write loads the pointer once.
std::atomic<OwnershipWriteHook> write_hook{nullptr};

}  // namespace

void set_ownership_write_hook(OwnershipWriteHook hook) noexcept {
  write_hook.store(hook);
}

// The replace handler substitutes invalid UTF-8 in the session name. The default handler of
// nlohmann::json would throw instead.
std::string ownership_text(const CoreOwnership& record) {
  base::json::Value o = base::json::Value::object();
  o["session"] = record.session;
  o["core_pid"] = record.core_pid;
  o["app_pid"] = record.app_pid;
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Has three outcomes: an empty optional if the file does not exist, an error if it cannot be read
// or parsed, and otherwise the record. Callers must check both layers before using the value.
KcResult<std::optional<CoreOwnership>> read_ownership_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().is_not_found()) return std::optional<CoreOwnership>{};
    return std::unexpected(KcError::io(IoError::from_file(text.error())));
  }
  auto record = base::json::read<CoreOwnership>(*text);
  if (!record) return std::unexpected(KcError::json(record.error().to_string()));
  return std::optional<CoreOwnership>{std::move(*record)};
}

// The path needs a directory part: a bare name such as core.json is refused before anything is
// written.
KcResult<void> write_ownership_file(const fs::path& path, const CoreOwnership& record) {
  fs::path parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(KcError::protocol(
        fmt::format("ownership file {} has no parent directory", path_text(path))));
  }
  if (auto made = files::create_dir_all(parent); !made)
    return std::unexpected(KcError::io(IoError::from_file(made.error())));
  files::AtomicWriteOptions options;
  // The record is readable and writable by its owner only. Its contents are synced, but the
  // directory entry is not.
  options.mode = 0600;
  options.sync_file = true;
  options.sync_dir = false;
  if (auto hook = write_hook.load()) options.stage_hook = hook;
  // No fixed temp name: each writer gets its own, so two writers in one process cannot
  // interleave into one temporary file and leave broken JSON behind.
  if (auto written = files::write_file_atomic(path, ownership_text(record), options); !written) {
    return std::unexpected(KcError::io(IoError::from_file(written.error())));
  }
  return {};
}

// A file that is already gone counts as removed, so calling this twice is harmless.
KcResult<void> remove_ownership_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(KcError::io(IoError::from_errno(errno)));
  }
  return {};
}

bool process_alive(std::uint32_t pid) {
  // These pids must not reach kill, which gives them other meanings. Pid 0 addresses the caller's
  // own process group, and a value above the pid_t maximum would turn negative: 4294967295 becomes
  // -1, which addresses all processes the caller may signal.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Same answer as `kill -0`: a process of another user counts as not alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Besides returning the class, this brings the file into line with it: Adopted leaves a record
// naming the live core and this application, while NotRunning and ForeignRunning leave no record.
// An error from reading, writing or removing takes the place of the classification.
KcResult<CoreClassification> classify_live_core(const fs::path& ownership,
                                                std::optional<std::uint32_t> live_core_pid,
                                                std::uint32_t app_pid) {
  if (!live_core_pid) {
    if (auto r = remove_ownership_file(ownership); !r) return std::unexpected(r.error());
    return CoreClassification{CoreClassification::NotRunning{}};
  }
  std::uint32_t live = *live_core_pid;
  auto record = read_ownership_file(ownership);
  if (!record) return std::unexpected(record.error());
  if (!*record) return CoreClassification{CoreClassification::ForeignRunning{live}};
  // Core pid 0 is the record a start leaves before its daemon reports a pid. When the
  // application that started is gone (killed before it could name the daemon), the daemon
  // listening now is the one it started: without this it would run unowned and outlive every
  // later Quit.
  const bool cut_short_start = (*record)->core_pid == 0 && ((*record)->app_pid == app_pid ||
                                                            !process_alive((*record)->app_pid));
  // With live pid 900 and app_pid 70, a record of core 0 and app 50 is adopted as core 900 and app
  // 70 if process 50 is gone. If 50 still runs, its start may be under way, and the core is
  // treated as foreign.
  if ((*record)->core_pid == live || cut_short_start) {
    CoreOwnership adopted{(*record)->session, live, app_pid};
    if (auto w = write_ownership_file(ownership, adopted); !w) return std::unexpected(w.error());
    return CoreClassification{CoreClassification::Adopted{std::move(adopted)}};
  }
  base::log::info(kTarget, "removing stale ownership of core pid {} (live {})", (*record)->core_pid,
                  live);
  // Pids are reused, so a stale record left here could later match an unrelated core.
  if (auto r = remove_ownership_file(ownership); !r) return std::unexpected(r.error());
  return CoreClassification{CoreClassification::ForeignRunning{live}};
}

// An exit code is tried first, then a signal, then the raw status. A process ended by signal 9
// gives "signal: 9 (SIGKILL)"; a signal without a known abbreviation is shown by number alone.
std::string exit_status_text(base::process::ExitStatus status) {
  if (auto code = status.code()) return fmt::format("exit status: {}", *code);
  if (auto sig = status.signal()) {
    const char* abbrev = ::sigabbrev_np(*sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", *sig, abbrev)
                                         : fmt::format("signal: {}", *sig);
    if (WCOREDUMP(status.raw())) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", status.raw());
}

// Appends the trimmed error output if there is some. Exit code 1 with "bad flag\n" gives "exit
// status: 1: bad flag". The bytes may be invalid UTF-8, hence the lossy decoding.
std::string failure_reason(base::process::ExitStatus status, std::string_view stderr_bytes) {
  std::string err(base::text::trim_ascii(base::text::decode_utf8_lossy(stderr_bytes)));
  if (err.empty()) return exit_status_text(status);
  return exit_status_text(status) + ": " + err;
}

// Output that is not JSON gives an empty result, the same as JSON without a usable pid, so callers
// cannot tell the two apart.
std::optional<std::uint32_t> parse_pid(std::string_view bytes) {
  auto parsed = base::json::parse(bytes);
  if (!parsed) return std::nullopt;
  return positive_u32_member(*parsed, "pid");
}

// Splits at the first '=' only, so "A=b=c" becomes the name A with the value "b=c". Entries
// without '=' are dropped, and a null environ gives an empty list.
std::vector<std::pair<std::string, std::string>> inherited_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Follows symlinks and accepts an execute bit for owner, group or others. It does not tell whether
// the current user may run the file.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// SHELL is used only if it is an absolute path to an executable file, so a bare "zsh" is passed
// over. The last choice, /bin/sh, is returned without a check.
std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell == '/' && is_executable_file(shell)) return shell;
  if (is_executable_file("/bin/zsh")) return "/bin/zsh";
  return "/bin/sh";
}

}  // namespace taluvo::kc_client
