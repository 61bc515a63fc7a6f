/*
 * Reads facts about processes out of /proc and tells whether a pid still names the same process.
 * read_stat hands the text of a process's stat file to parse_stat, and the parent, state and
 * start-time lookups build on the result. A pid can be reused, so an identity pairs it with a
 * start time, worked out from the ticks in stat and the boot time in /proc/stat. Failures travel
 * up as FileError values, while the noexcept checks turn them and exceptions into false or 0.
 * Nothing is cached, so an answer describes the moment of its read.
 */
#include "taluvo/base/proc.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

namespace taluvo::base::proc {

namespace fs = std::filesystem;
using files::FileError;
using files::FileErrorKind;

namespace {

// /proc files report a size of 0, so the limit only bounds what we are willing to hold.
constexpr std::size_t kStatLimit = 64 * 1024;
// Also the limit for /proc/stat, which grows with the number of processors and interrupts.
constexpr std::size_t kCmdlineLimit = 4 * 1024 * 1024;

fs::path proc_path(pid_t pid, const char* leaf) {
  return fs::path("/proc") / std::to_string(pid) / leaf;
}

// The error number is 0 because no system call failed; the text was read but does not have the
// expected form.
FileError invalid(std::string_view what, fs::path path = "/proc") {
  return FileError{FileErrorKind::InvalidData, 0, std::move(path), "parse " + std::string(what)};
}

// The whole of `s` must be the number: an empty string, "12a", a leading space and a value too
// large for T all give false.
template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

FileResult<std::string> read_proc_file(const fs::path& path, std::size_t limit) {
  return files::read_small_file(path, limit);
}

}  // namespace

FileResult<ProcStat> parse_stat(std::string_view text) {
  // "<pid> (<comm>) <state> <ppid> ..." -- comm may hold spaces and parentheses, so the fields
  // after it start at the last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  // An '(' at position 0 would leave no pid in front of the name.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      open == 0) {
    return std::unexpected(invalid("stat"));
  }
  ProcStat st;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!parse_number(pid_text, st.pid)) return std::unexpected(invalid("stat"));
  // For "7 (a) b) S", open is 2 and close is 7, so the name is the four characters "a) b".
  st.comm = std::string(text.substr(open + 1, close - open - 1));

  std::string_view rest = text.substr(close + 1);
  // Field numbers as in proc(5): the state is field 3.
  int field = 3;
  // `field` counts tokens, skipped ones included, and the loop stops after 24, so later fields
  // that newer kernels add are ignored.
  while (!rest.empty() && field <= 24) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find_first_of(" \n");
    std::string_view tok = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    bool ok = true;
    switch (field) {
      case 3:
        ok = tok.size() == 1;
        st.state = tok.empty() ? '?' : tok.front();
        break;
      case 4:
        ok = parse_number(tok, st.ppid);
        break;
      case 5:
        ok = parse_number(tok, st.pgrp);
        break;
      case 6:
        ok = parse_number(tok, st.session);
        break;
      case 22:
        ok = parse_number(tok, st.start_time_ticks);
        break;
      case 24: {
        // Read as signed, so that a negative count becomes 0 instead of a huge unsigned number.
        long long rss = 0;
        ok = parse_number(tok, rss);
        st.rss_pages = rss < 0 ? 0 : static_cast<std::uint64_t>(rss);
        break;
      }
      default:
        break;
    }
    if (!ok) return std::unexpected(invalid("stat field " + std::to_string(field)));
    ++field;
  }
  // Text that ends early leaves `field` at the first missing number: with fields 3 to 10 present
  // it is 11, and the result is refused rather than returned half filled.
  if (field <= 24) return std::unexpected(invalid("stat (too few fields)"));
  return st;
}

FileResult<ProcStat> read_stat(pid_t pid) {
  const fs::path path = proc_path(pid, "stat");
  auto text = read_proc_file(path, kStatLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  auto st = parse_stat(*text);
  // parse_stat sees only text and names "/proc" in its errors; the file actually read is put in
  // here.
  if (!st) st.error().path = path;
  return st;
}

FileResult<std::uint64_t> read_boot_time() {
  auto text = read_proc_file("/proc/stat", kCmdlineLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with("btime ")) {
      std::uint64_t v = 0;
      line.remove_prefix(6);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      // An unreadable number ends the search and gives the same error as a missing line.
      if (!parse_number(line, v)) break;
      return v;
    }
  }
  return std::unexpected(invalid("btime", "/proc/stat"));
}

// 0 means that the boot time is unknown; is_same_process refuses a stored 0 first, so two unknown
// values never count as a match.
std::uint64_t boot_time_secs() noexcept {
  try {
    auto b = read_boot_time();
    return b ? *b : 0;
  } catch (...) {
    return 0;
  }
}

// The kernel counts the start in clock ticks since boot. With 100 ticks a second, 12345 ticks and
// a boot time of 1700000000 give 1700000123; the fraction is dropped.
std::uint64_t start_time_secs(const ProcStat& stat, std::uint64_t boot_time) noexcept {
  static_assert(sizeof(long) >= 4);
  long ticks = ::sysconf(_SC_CLK_TCK);
  // The fallback also keeps the division below from dividing by zero.
  if (ticks <= 0) ticks = 100;
  return boot_time + stat.start_time_ticks / static_cast<std::uint64_t>(ticks);
}

FileResult<std::uint64_t> start_time_secs(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::unexpected(std::move(st.error()));
  auto boot = read_boot_time();
  if (!boot) return std::unexpected(std::move(boot.error()));
  return start_time_secs(*st, *boot);
}

FileResult<std::string> comm(pid_t pid) {
  auto text = read_proc_file(proc_path(pid, "comm"), kStatLimit);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// Arguments end in a NUL, so "a", NUL, NUL, "b", NUL gives "a", an empty string and "b". Empty
// text, as for a kernel thread, gives an empty list and no error.
FileResult<std::vector<std::string>> cmdline(pid_t pid) {
  auto text = read_proc_file(proc_path(pid, "cmdline"), kCmdlineLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string> args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  return args;
}

FileResult<fs::path> cwd(pid_t pid) {
  const fs::path link = proc_path(pid, "cwd");
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(files::os_error(errno, link, "readlink"));
    // readlink cuts a long path without saying so and adds no NUL. A result that fills the buffer
    // may be cut, so it is read again with twice the room.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

FileResult<pid_t> ppid(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->ppid;
}

FileResult<char> state(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->state;
}

FileResult<std::vector<pid_t>> list_pids() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return std::unexpected(files::os_error(errno, "/proc", "open directory"));
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    pid_t p = 0;
    // Entries such as "self" or "meminfo" fail the number test and drop out. A listed process may
    // end before the caller looks at it.
    if (parse_number(std::string_view(e->d_name), p) && p > 0) pids.push_back(p);
  }
  ::closedir(d);
  return pids;
}

// False also covers a process that could not be read, so it does not prove that the process has
// ended.
bool verify_process(pid_t pid, std::uint64_t birth_time) noexcept {
  if (pid <= 0) return false;
  try {
    auto t = start_time_secs(pid);
    return t && *t == birth_time;
  } catch (...) {
    return false;
  }
}

bool process_is_live(pid_t pid) noexcept {
  if (pid <= 0) return false;
  try {
    auto s = state(pid);
    // A zombie keeps its pid and its /proc entry until it is reaped, so a readable state alone
    // does not mean that it still runs.
    return s && *s != 'Z' && *s != 'X' && *s != 'x';
  } catch (...) {
    return false;
  }
}

FileResult<ProcessIdentity> ProcessIdentity::of(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::unexpected(std::move(st.error()));
  auto boot = read_boot_time();
  if (!boot) return std::unexpected(std::move(boot.error()));
  return ProcessIdentity{static_cast<std::uint32_t>(pid), start_time_secs(*st, *boot), *boot};
}

FileResult<ProcessIdentity> ProcessIdentity::self() {
  return of(::getpid());
}

bool ProcessIdentity::is_same_process() const noexcept {
  // These tests come before the cast below, where a pid above INT_MAX would turn negative. A zero
  // time marks an identity that was never filled in.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || boot_time == 0 || start_time == 0) {
    return false;
  }
  // After a reboot the same pid may be in use again, so a different boot time settles the matter
  // before the process is looked up.
  if (boot_time != boot_time_secs()) return false;
  return verify_process(static_cast<pid_t>(pid), start_time);
}

}  // namespace taluvo::base::proc
