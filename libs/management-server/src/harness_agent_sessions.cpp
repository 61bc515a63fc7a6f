// Session hooks and session files of harness agents.

#include "taluvo/management_server/harness_agent_sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server::harness_agent_sessions {

namespace {

namespace fs = std::filesystem;
using core::TerminalProgram;
constexpr std::string_view kHooksTarget =
    "management_server::management_server::harness_agent_sessions::hooks";
constexpr std::string_view kTarget = "management_server::management_server::harness_agent_sessions";
constexpr std::string_view kCompactTarget =
    "management_server::management_server::harness_agent_sessions::compact";
// Upper bound on how much of a session file is read. A file of 70000 bytes is read from offset
// 4464 on, a smaller one from its start.
constexpr std::size_t kReadTail = 65536;

// Shared by the whole process, so a refused path is logged once and later refusals in
// hook_safe_path stay silent.
std::atomic<bool> g_unsafe_warned{false};

core::IoError io_from_errno(int err, const fs::path& path) {
  return core::IoError::from_errno(err, path.string());
}
// A FileError without an errno holds zero, which is no error number, so EIO stands in for it.
core::IoError io_from(const base::files::FileError& e) {
  return core::IoError::from_errno(e.error_number ? e.error_number : EIO, e.path.string());
}

// Present (own metadata), absent, or the probe's error.
std::expected<std::optional<mode_t>, core::IoError> probe(const fs::path& p) {
  // lstat looks at the entry itself, so a symlink counts as present even when its target is
  // missing, and its mode is that of a link.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return st.st_mode;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(io_from_errno(errno, p));
}

// A file that is already gone counts as success, so callers need no check beforehand. unlink takes
// away a symlink itself and leaves its target alone.
std::expected<void, core::IoError> remove_file_if_present(const fs::path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(io_from_errno(errno, p));
}

// rename replaces an existing target file without asking, so a caller that must not overwrite has
// to probe the target first. The error names only the source path.
std::expected<void, core::IoError> rename_path(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(io_from_errno(errno, from));
}

// Creates `path` exclusively, writes `text`, flushes it and closes it.
std::expected<void, core::IoError> write_new_file(const fs::path& path, std::string_view text) {
  // O_EXCL makes the open fail when anything is at the path, even a symlink, so callers clear the
  // place first. The mode 0666 is still narrowed by the umask.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_from_errno(errno, path));
  if (auto w = base::files::write_all(fd.get(), text, path); !w)
    return std::unexpected(io_from(w.error()));
  // The flush comes before the caller's rename in compact_session_file, so the final name does not
  // come to stand for data that has not been written out.
  if (::fsync(fd.get()) != 0) return std::unexpected(io_from_errno(errno, path));
  // release() gives up ownership before the close, otherwise UniqueFd would close the same number
  // again. Closing by hand also lets a late write error reach the caller.
  if (::close(fd.release()) != 0) return std::unexpected(io_from_errno(errno, path));
  return {};
}

bool has_session_events(TerminalProgram p) {
  return p == TerminalProgram::ClaudeCode || p == TerminalProgram::Antigravity;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end (one past) of the object that starts at `start`, or nothing when the text ends first.
std::optional<std::size_t> object_end(std::string_view t, std::size_t start) {
  // Braces and brackets share one counter and need not match in kind: "{]" ends after two
  // characters, and it is left to the parser to reject it. Those inside strings do not count, so
  // {"a":"}"} ends at its last brace.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not close the string.
      // A backslash at the very end moves past the text and the result is nothing.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// True when `rest` is the start of a value cut off by the end of the text, false when it goes
// wrong before that.
bool ends_incomplete(std::string_view rest) {
  try {
    auto parsed = base::json::Value::parse(rest);
    (void)parsed;
    return false;
  } catch (const std::exception& e) {
    // The wording of the parser's message is the only sign used here. If that wording changed, a
    // cut-off last event would be taken for broken text and searched for inner objects.
    return std::string_view(e.what()).find("end of input") != std::string_view::npos;
  }
}

}  // namespace

// The name goes into the path as it stands, so it must have passed is_valid_agent_name. The
// callers in this file check that first, and the same holds for hooks_dir.
fs::path session_file(const fs::path& data_dir, std::string_view name) {
  return data_dir / "harness-agent-sessions" / (std::string(name) + ".jsonl");
}
fs::path hooks_dir(const fs::path& data_dir, std::string_view name) {
  return data_dir / "harness-agent-hooks" / std::string(name);
}

// The path ends up between single quotes in a shell command and inside JSON. A quote in it would
// end the quoting early, and bytes that are not UTF-8 have no place in JSON text.
std::optional<std::string> hook_safe_path(const fs::path& path) {
  const std::string& text = path.native();
  bool safe = base::text::is_valid_utf8(text) && text.find('\'') == std::string::npos &&
              text.find('\0') == std::string::npos;
  if (safe) return text;
  // exchange returns the previous value, so of several threads arriving together exactly one sees
  // false and logs.
  if (!g_unsafe_warned.exchange(true))
    base::log::warn(kHooksTarget,
                    "agent session hooks skipped: path is not UTF-8 or contains a quote: {}",
                    base::text::decode_utf8_lossy(text));
  return std::nullopt;
}

// The path must come from hook_safe_path, because nothing is escaped here. The command appends its
// standard input, so events pile up in order and the newest stands last, which last_session_id
// relies on.
std::string append_command(std::string_view session_file) {
  return "/bin/cat >> '" + std::string(session_file) + "'";
}

// Passes the settings inline as
// {"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":...}]}]}}, so no file is written
// for this program. An unusable session path gives nothing.
std::optional<std::vector<std::string>> session_start_hook_args(const fs::path& session) {
  auto safe = hook_safe_path(session);
  if (!safe) return std::nullopt;
  base::json::Value hook = base::json::Value::object();
  hook["type"] = "command";
  hook["command"] = append_command(*safe);
  base::json::Value inner = base::json::Value::object();
  inner["hooks"] = base::json::Value::array({hook});
  base::json::Value events = base::json::Value::object();
  events["SessionStart"] = base::json::Value::array({inner});
  base::json::Value doc = base::json::Value::object();
  doc["hooks"] = events;
  return std::vector<std::string>{"--settings", base::json::write_value(doc)};
}

// The session path is checked although it is not part of the arguments: without it
// write_pre_invocation_hooks writes no hooks, and the added directory would serve no purpose.
std::optional<std::vector<std::string>> add_dir_args(const fs::path& hooks,
                                                     const fs::path& session) {
  auto a = hook_safe_path(hooks);
  auto b = hook_safe_path(session);
  if (!a || !b) return std::nullopt;
  return std::vector<std::string>{"--add-dir", *a};
}

// Returns false when a path cannot be used, before anything on disk is touched. An error means a
// disk step failed, and by then the old hooks directory may already be gone.
std::expected<bool, core::IoError> write_pre_invocation_hooks(const fs::path& hooks,
                                                              const fs::path& session) {
  auto a = hook_safe_path(hooks);
  auto b = hook_safe_path(session);
  if (!a || !b) return false;
  base::json::Value hook = base::json::Value::object();
  hook["type"] = "command";
  hook["command"] = append_command(*b);
  hook["timeout"] = 10;
  base::json::Value events = base::json::Value::object();
  events["PreInvocation"] = base::json::Value::array({hook});
  base::json::Value doc = base::json::Value::object();
  doc["taluvo"] = events;
  const std::string text = base::json::write_value(doc);
  const fs::path file = hooks / ".agents" / "hooks.json";
  if (!file.has_parent_path()) return false;
  auto present = probe(hooks);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    // The directory is the application's alone: whatever is there goes, links as links.
    if (auto r = base::files::remove_all_no_follow(hooks); !r)
      return std::unexpected(io_from(r.error()));
  }
  // The tree is built again from nothing, so the exclusive open in write_new_file does not meet a
  // hooks.json from an earlier launch.
  if (auto made = base::files::create_dir_all(file.parent_path()); !made)
    return std::unexpected(io_from(made.error()));
  if (auto w = write_new_file(file, text); !w) return std::unexpected(w.error());
  return true;
}

// Gives the extra launch arguments. An invalid name, another program, an unusable path and a disk
// failure all give an empty list, so the caller cannot tell these cases apart.
std::vector<std::string> prepare_launch_hooks(const fs::path& data_dir, TerminalProgram program,
                                              std::string_view name) {
  if (!core::is_valid_agent_name(name)) return {};
  const fs::path session = session_file(data_dir, name);
  auto sessions_dir = [&]() -> bool {
    if (auto made = base::files::create_dir_all(session.parent_path()); !made) {
      base::log::warn(kTarget, "agent session hooks for {} not prepared: {}", name,
                      made.error().message());
      return false;
    }
    return true;
  };
  if (program == TerminalProgram::ClaudeCode) {
    auto args = session_start_hook_args(session);
    // The arguments are tested first, so an unusable path creates no directory. The directory has
    // to exist before launch because the shell's ">>" creates a file but not its parent.
    if (!args || !sessions_dir()) return {};
    return std::move(*args);
  }
  if (program == TerminalProgram::Antigravity) {
    const fs::path hooks = hooks_dir(data_dir, name);
    auto args = add_dir_args(hooks, session);
    if (!args || !sessions_dir()) return {};
    // The arguments built above are returned only once the hooks file is written, so the program
    // is not pointed at a directory that lacks it.
    auto written = write_pre_invocation_hooks(hooks, session);
    if (!written) {
      base::log::warn(kTarget, "agent session hooks for {} not prepared: {}", name,
                      written.error().to_string());
      return {};
    }
    if (!*written) return {};
    return std::move(*args);
  }
  return {};
}

// Walks the text object by object rather than line by line, and each matching event replaces the
// id found before. Broken stretches are skipped, so one bad write does not hide later events.
std::optional<std::string> last_session_id(std::string_view t, TerminalProgram program) {
  const bool agy = program == TerminalProgram::Antigravity;
  // Antigravity events use camel case members, the others snake case. compact_session_file writes
  // the same names and values, so both places must change together.
  const std::string_view event_member = agy ? "hookEventName" : "hook_event_name";
  const std::string_view event_value = agy ? "PreInvocation" : "SessionStart";
  const std::string_view id_member = agy ? "conversationId" : "session_id";
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos < t.size()) {
    while (pos < t.size() && is_ws(t[pos])) ++pos;
    if (pos >= t.size()) break;
    // The text can begin in the middle of an object because only the tail of a file is read. In
    // ab"} {"x":1} the scan jumps from position 0 to the brace at 5.
    if (t[pos] != '{') {
      pos = t.find('{', pos + 1);
      if (pos == std::string_view::npos) break;
      continue;
    }
    auto end = object_end(t, pos);
    if (!end) {
      if (ends_incomplete(t.substr(pos))) break;  // a torn last line
      // The search resumes one character further on. Starting at pos again would find the same
      // brace forever.
      pos = t.find('{', pos + 1);
      if (pos == std::string_view::npos) break;
      continue;
    }
    auto parsed = base::json::parse(t.substr(pos, *end - pos));
    if (!parsed) {
      pos = t.find('{', pos + 1);
      if (pos == std::string_view::npos) break;
      continue;
    }
    std::size_t before = pos;
    while (before > 0 && is_ws(t[before - 1])) --before;
    std::size_t after = *end;
    while (after < t.size() && is_ws(t[after])) ++after;
    // After a broken outer object the scan can land on one nested in it, which its neighbours give
    // away. In {bad:{"x":1}} the outer object fails to parse, and the inner one follows a colon,
    // so it is not taken for an event.
    bool alone =
        (before == 0 || (t[before - 1] != ',' && t[before - 1] != ':' && t[before - 1] != '[')) &&
        (after >= t.size() || (t[after] != ',' && t[after] != ']' && t[after] != '}'));
    const auto& v = *parsed;
    if (alone && v.is_object()) {
      auto ev = v.find(std::string(event_member));
      auto id = v.find(std::string(id_member));
      auto agent = v.find("agent_id");
      // An event counts when agent_id is missing, null or an empty string. With any other value
      // the event is passed over and the id found earlier stays.
      bool top_level = agent == v.end() || agent->is_null() ||
                       (agent->is_string() && agent->get_ref<const std::string&>().empty());
      if (ev != v.end() && ev->is_string() && *ev == event_value && top_level && id != v.end() &&
          id->is_string())
        found = id->get<std::string>();
    }
    // Jumps past the whole object, so objects nested in a well-formed event are not looked at on
    // their own.
    pos = *end;
  }
  // Only the last id is validated. If it is malformed the result is nothing, not the valid id
  // before it.
  if (found && resume::valid_session_id(*found)) return found;
  return std::nullopt;
}

std::optional<std::string> read_recorded_session_id(const fs::path& data_dir,
                                                    TerminalProgram program,
                                                    std::string_view name) {
  if (!has_session_events(program) || !core::is_valid_agent_name(name)) return std::nullopt;
  const fs::path file = session_file(data_dir, name);
  // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO without a writer. The fstat below then checks the very file that was opened.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t from = size > kReadTail ? size - kReadTail : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  // pread may return less than asked for, so the loop goes on until the buffer is full. Zero means
  // the file shrank after fstat, and the resize drops the unfilled rest.
  while (got < text.size()) {
    ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return last_session_id(text, program);
}

// Shrinks the file to one event that last_session_id will find again, or removes it when there is
// no id. Failures are only logged, so the caller does not learn of them.
void compact_session_file(const fs::path& data_dir, TerminalProgram program, std::string_view name,
                          const std::optional<std::string>& session_id) {
  if (!core::is_valid_agent_name(name)) return;
  const fs::path file = session_file(data_dir, name);
  auto warn = [&](const std::string& why) {
    base::log::warn(kCompactTarget, "could not compact {}: {}", file.string(), why);
  };
  if (!session_id) {
    if (auto r = remove_file_if_present(file); !r) warn(r.error().to_string());
    return;
  }
  auto present = probe(file);
  // Something other than a regular file is unlinked first. For a directory unlink fails, and the
  // function stops with a warning before writing anything.
  if (present && *present && !S_ISREG(**present)) {
    if (auto r = remove_file_if_present(file); !r) {
      warn(r.error().to_string());
      return;
    }
  }
  base::json::Value line = base::json::Value::object();
  if (program == TerminalProgram::Antigravity) {
    line["hookEventName"] = "PreInvocation";
    line["conversationId"] = *session_id;
  } else {
    line["hook_event_name"] = "SessionStart";
    line["session_id"] = *session_id;
  }
  const std::string text = base::json::write_value(line) + "\n";
  fs::path tmp = file;
  // For bob.jsonl and process 42 this gives bob.jsonl.42.tmp. It lies in the same directory, so
  // the rename stays within one file system, and the process id keeps two processes apart.
  tmp.replace_extension("jsonl." + std::to_string(::getpid()) + ".tmp");
  // A file left behind under the same process id would make the exclusive create below fail.
  if (auto r = remove_file_if_present(tmp); !r) {
    warn(r.error().to_string());
    return;
  }
  auto written = write_new_file(tmp, text);
  // The rename comes only after a complete write, so a reader finds either the old file or the
  // whole new one. Its result replaces the first, so one check covers both steps.
  if (written) written = rename_path(tmp, file);
  if (!written) {
    (void)::unlink(tmp.c_str());
    warn(written.error().to_string());
  }
}

// The two removals are independent: a failure on the session file is logged and the hooks
// directory is still tried.
void remove_agent_session_files(const fs::path& data_dir, std::string_view name) {
  if (!core::is_valid_agent_name(name)) return;
  const fs::path file = session_file(data_dir, name);
  if (auto r = remove_file_if_present(file); !r)
    base::log::warn(kTarget, "could not remove {}: {}", file.string(), r.error().to_string());
  const fs::path hooks = hooks_dir(data_dir, name);
  if (auto r = base::files::remove_all_no_follow(hooks); !r)
    base::log::warn(kTarget, "could not remove {}: {}", hooks.string(), r.error().message());
}

// Undoes the moves from last to first and carries on after a failure, so as much as possible goes
// back. It returns the last error, or nothing when every move was undone.
std::optional<core::IoError> SessionMoves::rollback() const {
  std::optional<core::IoError> last;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (auto r = rename_path(it->second, it->first); !r) last = r.error();
  }
  return last;
}

// Success returns the moves made, so the caller can call rollback() if a later step of its own
// fails. An agent with neither file nor directory gives an empty list.
std::expected<SessionMoves, core::IoError> rename_agent_session_files(const fs::path& data_dir,
                                                                      std::string_view old_name,
                                                                      std::string_view new_name) {
  if (!core::is_valid_agent_name(old_name) || !core::is_valid_agent_name(new_name))
    return std::unexpected(
        core::IoError(core::IoErrorKind::InvalidInput, std::string(core::AGENT_NAME_ERROR)));
  SessionMoves done;
  const fs::path old_file = session_file(data_dir, old_name);
  const fs::path new_file = session_file(data_dir, new_name);
  auto old_present = probe(old_file);
  if (!old_present) return std::unexpected(old_present.error());
  if (*old_present) {
    // The target is probed because rename would silently replace another agent's session file.
    auto new_present = probe(new_file);
    if (!new_present) return std::unexpected(new_present.error());
    if (*new_present)
      return std::unexpected(
          core::IoError(core::IoErrorKind::AlreadyExists, "target session file exists"));
    if (auto r = rename_path(old_file, new_file); !r) return std::unexpected(r.error());
    done.moves.emplace_back(old_file, new_file);
  }
  // Puts the session file back before reporting the error. If that fails too, its error is
  // returned instead, since the file is then still under the new name.
  auto undo = [&](core::IoError e) -> std::expected<SessionMoves, core::IoError> {
    if (!done.moves.empty()) {
      if (auto back = rename_path(new_file, old_file); !back) return std::unexpected(back.error());
    }
    return std::unexpected(std::move(e));
  };
  const fs::path old_dir = hooks_dir(data_dir, old_name);
  const fs::path new_dir = hooks_dir(data_dir, new_name);
  auto dir_present = probe(old_dir);
  if (!dir_present) return undo(dir_present.error());
  if (!*dir_present) return done;
  // Unlike the session file, a hooks directory under the new name is cleared away and does not
  // stop the rename.
  if (auto r = base::files::remove_all_no_follow(new_dir); !r) return undo(io_from(r.error()));
  if (auto r = rename_path(old_dir, new_dir); !r) return undo(r.error());
  done.moves.emplace_back(old_dir, new_dir);
  return done;
}

}  // namespace taluvo::management_server::harness_agent_sessions
