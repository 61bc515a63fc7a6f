/*
 * Finds agent command line programs and asks them for their version. The search path comes from
 * the cached login shell PATH, or this process's own PATH if there is none, with the home folder's
 * .local/bin added at the end. A lookup walks that path in order, and the program found is run
 * with the same path. A program counts as detected even when its version cannot be read.
 */
#include "taluvo/kc_client/detect.hpp"

#include <cstdlib>

#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

namespace {
constexpr std::string_view kTarget = "kc_client::detect";

}  // namespace

std::string append_known_installer_dirs(std::string_view path_value,
                                        const std::optional<std::filesystem::path>& home) {
  // With no home folder there is nothing to add, and the path is returned as it came.
  if (!home) return std::string(path_value);
  std::string dir = path_text(*home / ".local" / "bin");
  std::size_t start = 0;
  // The bound is inclusive so that an empty path, or the empty entry after a trailing colon, still
  // gets its pass through the loop.
  while (start <= path_value.size()) {
    auto colon = path_value.find(':', start);
    auto entry = path_value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Entries are compared as plain text, so one spelled with a trailing slash does not count as
    // present and the folder is appended again.
    if (entry == dir) return std::string(path_value);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Joining onto an empty path would give a leading colon, which is an empty entry, and shells
  // read that as the current folder.
  if (path_value.empty()) return dir;
  return std::string(path_value) + ":" + dir;
}

std::string detection_path() {
  std::string base;
  if (auto cached = cached_login_shell_path()) {
    base = *cached;
  } else if (const char* p = std::getenv("PATH")) {
    base = p;
  }
  return append_known_installer_dirs(base, process_home());
}

std::optional<std::filesystem::path> find_on_path(std::string_view command,
                                                  std::string_view path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto colon = path_value.find(':', start);
    auto entry = path_value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Empty entries are skipped, so the current folder is not searched the way a shell would
    // search it.
    if (!entry.empty()) {
      auto candidate = std::filesystem::path(entry) / command;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<DetectedProgram> detect_program(AgentCliProgram program,
                                              std::string_view path_value) {
  auto found = find_on_path(command_word(program), path_value);
  if (!found) return std::nullopt;
  return DetectedProgram{*found, program_version(*found, path_value, std::chrono::seconds(5))};
}

std::optional<std::string> program_version(const std::filesystem::path& program,
                                           std::string_view path_value,
                                           std::chrono::milliseconds limit) {
  base::process::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = {"--version"};
  spawn.env = inherited_environment();
  // The program gets the path it was found on, so a script that looks up its interpreter through
  // PATH searches the same folders.
  spawn.env.emplace_back("PATH", std::string(path_value));
  spawn.stdin_mode = base::process::Stdio::Null;
  spawn.stdout_mode = base::process::Stdio::Pipe;
  spawn.stderr_mode = base::process::Stdio::Null;
  spawn.kill_on_drop = true;
  base::process::RunOptions run;
  run.timeout = limit;
  // A program that hangs on --version is killed at the limit, and its version is reported as
  // unknown.
  run.on_timeout = base::process::KillMode::Kill;
  auto out = base::process::run(spawn, run);
  if (!out) {
    base::log::debug(kTarget, "cannot run {}: {}", path_text(program), out.error().to_string());
    return std::nullopt;
  }
  if (out->timed_out) {
    base::log::debug(kTarget, "{} --version did not finish in time", path_text(program));
    return std::nullopt;
  }
  if (!out->status.success()) return std::nullopt;
  std::string text = base::text::decode_utf8_lossy(out->stdout_data);
  // Takes the first line that is not blank after trimming: "\n  1.2.3 \nmore" gives "1.2.3".
  // Output with only blank lines gives no version.
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line(base::text::trim_ascii(std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start)));
    if (!line.empty()) return line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace taluvo::kc_client
