/*
 * Builds command lines that run through the user's login shell, and uses one to learn the PATH
 * that the shell's start files set up. The probe prints PATH between two marker lines, so whatever
 * the start files print can be told apart from it. Probing blocks; the coroutine form hands it to
 * base::blocking, and the cached form runs it once per process. Shells without a known exec script
 * are bypassed in favour of /bin/sh.
 */
#include "taluvo/kc_client/launch_shell.hpp"

#include <fmt/format.h>

#include <mutex>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/kc_client/error.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/params.hpp"

namespace taluvo::kc_client {

namespace {
constexpr std::string_view kTarget = "kc_client::launch_shell";

std::string file_name_of(std::string_view shell) {
  auto slash = shell.rfind('/');
  return std::string(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
}

// Splits into owned strings, dropping one carriage return before each newline. Blank lines inside
// the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.emplace_back(line);
      break;
    }
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string duration_text(std::chrono::milliseconds d) {
  // Only whole seconds are shortened: 5000 ms gives "5s", 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}
}  // namespace

// Only the last path component decides, so "/usr/bin/zsh" and "zsh" are treated alike. No result
// tells callers to leave the login shell out.
std::optional<std::string_view> exec_script_for(std::string_view shell) {
  std::string name = file_name_of(shell);
  if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh") {
    return kPosixExecScript;
  }
  if (name == "fish") return kFishExecScript;
  return std::nullopt;
}

// The result is a nest of shells, each taking the rest of the list as its arguments. The "sh"
// before the caller's argv fills $0 of the inner script, so argv {"ls", "-l"} arrives there as $1
// and $2. Dropping that word would shift every argument by one.
std::vector<std::string> wrap_in_login_shell(std::string_view shell, std::string_view inner_script,
                                             const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  if (auto exec = exec_script_for(shell)) {
    out = {"/bin/sh",
           "-ec",
           std::string(kLaunchCwdScript),
           "sh",
           std::string(shell),
           "-lic",
           std::string(*exec),
           std::string(shell),
           "/bin/sh",
           "-c",
           std::string(inner_script),
           "sh"};
  } else {
    out = {"/bin/sh", "-c", std::string(inner_script), "sh"};
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> probe_argv(std::string_view shell, std::string_view probe_script) {
  auto exec = exec_script_for(shell);
  if (exec == kPosixExecScript) {
    // "+m" turns off the job control that interactive shells switch on. Child processes then stay
    // in the shell's process group, where the group kill on timeout reaches them.
    return {std::string(shell),
            "+m",
            "-lic",
            std::string(kPosixExecScript),
            std::string(shell),
            "/bin/sh",
            "-c",
            std::string(probe_script),
            "sh"};
  }
  if (exec == kFishExecScript) {
    return {std::string(shell), "-lic", std::string(kFishExecScript), std::string(shell),
            "/bin/sh",          "-c",   std::string(probe_script),    "sh"};
  }
  return {"/bin/sh", "-c", std::string(probe_script), "sh"};
}

std::optional<std::string> extract_marked_path(std::string_view bytes) {
  auto lines = split_lines(base::text::decode_utf8_lossy(bytes));
  // A marked block takes three lines, and the unsigned subtraction below would wrap around on
  // fewer than two.
  if (lines.size() < 3) return std::nullopt;
  // Searches backwards, so the last complete block wins over lookalikes printed earlier by start
  // files. The decrement happens in the test: with 5 lines, i starts at 3 and the body sees 2, 1
  // and 0. An empty PATH between the markers does not count.
  for (std::size_t i = lines.size() - 2; i-- > 0;) {
    if (lines[i] == kPathStartMarker && !lines[i + 1].empty() && lines[i + 2] == kPathEndMarker) {
      return lines[i + 1];
    }
  }
  return std::nullopt;
}

// Does nothing unless armed. The negative number addresses a whole process group, so group 1234
// becomes "-1234", and "--" keeps kill from reading that as an option. A kill that cannot be run
// is only logged, as a destructor has no caller to tell.
ProcessGroupGuard::~ProcessGroupGuard() {
  if (!armed_) return;
  base::process::SpawnOptions kill;
  kill.program = "/bin/kill";
  kill.args = {"-KILL", "--", fmt::format("-{}", group_)};
  auto out = base::process::run(kill, {});
  if (!out) {
    base::log::warn(kTarget, "cannot kill login shell probe group {}: {}", group_,
                    out.error().to_string());
  }
}

// Each failure is logged and ends in no value, so callers need only handle a missing PATH. A shell
// passed in replaces the user's login shell.
std::optional<std::string> probe_login_shell_path_blocking(std::optional<std::string> shell_in,
                                                           std::chrono::milliseconds limit) {
  std::string shell = shell_in ? *shell_in : login_shell();
  auto prelude = scrub_env_prelude(std::nullopt);
  if (!prelude) {
    base::log::warn(kTarget, "cannot build login shell probe script: {}",
                    prelude.error().to_string());
    return std::nullopt;
  }
  // The leading newline puts the start marker on a line of its own even when a start file left its
  // last line unfinished. An unset PATH prints as empty, which extract_marked_path rejects.
  std::string script = *prelude +
                       "printf '\\n__TALUVO_PATH_START__\\n%s\\n__TALUVO_PATH_END__\\n' "
                       "\"${PATH:-}\"\n";
  auto argv = probe_argv(shell, script);
  base::process::SpawnOptions spawn;
  spawn.program = argv.front();
  spawn.args.assign(argv.begin() + 1, argv.end());
  spawn.env = inherited_environment();
  spawn.stdin_mode = base::process::Stdio::Null;
  spawn.stdout_mode = base::process::Stdio::Pipe;
  spawn.stderr_mode = base::process::Stdio::Null;
  spawn.new_session = true;
  spawn.kill_on_drop = true;
  base::process::RunOptions run;
  run.timeout = limit;
  run.on_timeout = base::process::KillMode::Kill;
  // A probe that outlives its limit is killed with everything its start files began.
  run.kill_group = true;
  auto out = base::process::run(spawn, run);
  if (!out) {
    base::log::warn(kTarget, "cannot run login shell {} to read PATH: {}", shell,
                    out.error().to_string());
    return std::nullopt;
  }
  if (out->timed_out) {
    base::log::warn(kTarget, "login shell {} did not report PATH within {}", shell,
                    duration_text(limit));
    return std::nullopt;
  }
  // Output is ignored when the shell failed, even if it holds a marked PATH.
  if (!out->status.success()) {
    base::log::warn(kTarget, "login shell {} PATH probe exited with {}", shell,
                    exit_status_text(out->status));
    return std::nullopt;
  }
  auto path = extract_marked_path(out->stdout_data);
  if (!path) base::log::warn(kTarget, "login shell {} PATH probe printed no marked PATH", shell);
  return path;
}

boost::asio::awaitable<std::optional<std::string>> probe_login_shell_path(
    std::optional<std::string> shell, std::chrono::milliseconds limit) {
  // A named lambda: GCC 12 destroys lambda temporaries in a co_await expression twice.
  auto probe = [shell = std::move(shell), limit] {
    return probe_login_shell_path_blocking(shell, limit);
  };
  co_return co_await base::blocking(std::move(probe));
}

// The PATH handed to the daemon and used for program detection is the marked probe's, run as
// an interactive login shell the way terminals run: start-file output cannot leak into it, and
// entries that only interactive start files add are there.
std::optional<std::string> resolve_login_shell_path() {
  return probe_login_shell_path_blocking(std::nullopt, std::chrono::seconds(5));
}

// The first call runs the probe and may block for its five-second limit; callers arriving
// meanwhile wait for it. A failed probe is remembered too, so later calls return nothing at once
// and changes to start files are not seen until the process restarts.
std::optional<std::string> cached_login_shell_path() {
  static std::once_flag once;
  static std::optional<std::string> value;
  std::call_once(once, [] { value = resolve_login_shell_path(); });
  return value;
}

}  // namespace taluvo::kc_client
