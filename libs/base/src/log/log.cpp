/*
 * Filters log records by level and target, formats them into one line and hands that line to a
 * spdlog logger. The settings and the logger live together in one State behind an atomic pointer:
 * init builds a new State and swaps it in, while write, enabled, flush and current_file each load
 * the one in force. Logging also works before init, through a default State that writes to
 * standard output. Beside this, the destinations are kept in plain static buffers for the signal
 * handler, and live captures receive copies of the records that pass the filters.
 */
#include "taluvo/base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "log/file_sink.hpp"
#include "log/internal.hpp"
#include "taluvo/base/files.hpp"

namespace taluvo::base::log {
namespace {

// Not changed once published. A caller that loaded it holds a reference, so its logger outlives a
// swap that happens in the middle of a write.
struct State {
  std::shared_ptr<spdlog::logger> logger;
  // Applies only to targets that no filter matches.
  Level level = Level::debug;
  std::vector<TargetFilter> filters;  // longest prefix first
  std::optional<std::filesystem::path> file;
};

std::shared_ptr<const State> make_state(std::vector<spdlog::sink_ptr> sinks, Level level,
                                        std::vector<TargetFilter> filters,
                                        std::optional<std::filesystem::path> file) {
  auto state = std::make_shared<State>();
  state->logger = std::make_shared<spdlog::logger>("taluvo", sinks.begin(), sinks.end());
  // Lines are formatted by write(); the sinks only add the line break.
  state->logger->set_pattern("%v");
  // passes has already decided by the time a record gets here, so the logger itself must let every
  // level through.
  state->logger->set_level(spdlog::level::trace);
  state->logger->flush_on(spdlog::level::off);
  // passes stops at the first match, so this order makes the most specific prefix win. The sort is
  // stable: of two equal prefixes, the one given first counts.
  std::stable_sort(filters.begin(), filters.end(),
                   [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
  state->level = level;
  state->filters = std::move(filters);
  state->file = std::move(file);
  return state;
}

// The process-wide logger; replaced as a whole by init so writers never see a half-built one.
// Never destroyed: a detached thread that is still draining its queue while the process exits
// may log after the static destructors ran.
std::atomic<std::shared_ptr<const State>>& current() {
  static auto* state = new std::atomic<std::shared_ptr<const State>>{
      make_state({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, Level::debug,
                 library_warning_filters(), std::nullopt)};
  return *state;
}

// Live test captures (process-wide registry, used by tests only).
struct Captures {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::vector<testing::Record>>> live;
  // Lets write skip the mutex while no capture is live.
  std::atomic<std::size_t> count{0};
};
Captures& captures() {
  static Captures c;
  return c;
}

// Matches whole name segments: "net" covers "net", "net.tcp" and "net::tcp", but not "network" or
// "net:x". An empty prefix is therefore no catch-all; State::level has that role.
bool target_matches(std::string_view target, std::string_view prefix) noexcept {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  char next = target[prefix.size()];
  return next == '.' ||
         (next == ':' && target.size() > prefix.size() + 1 && target[prefix.size() + 1] == ':');
}

// The first matching filter decides alone, so it can be stricter or looser than the general level.
bool passes(const State& state, Level level, std::string_view target) noexcept {
  for (const auto& f : state.filters) {
    if (target_matches(target, f.prefix)) return level <= f.max;
  }
  return level <= state.level;
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// Writes exactly two digits and no terminator; v must not be negative. 7 becomes "07".
void put2(char* out, int v) noexcept {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// Two buffers so that init can publish a new path while a signal handler may read the old one.
struct RawPaths {
  std::array<std::array<char, 4096>, 2> paths{};
  // Index of the buffer that readers use; set_raw_destinations fills the other one.
  std::atomic<int> active{0};
  std::atomic<bool> to_stdout{true};
};
RawPaths& raw_paths() {
  static RawPaths r;
  return r;
}

}  // namespace

namespace detail {

void format_utc_prefix(std::time_t seconds, char* out) noexcept {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), without gmtime so that the
  // signal handler can use it.
  long long t = seconds;
  long long days = t / 86400;
  long long rem = t % 86400;
  // Division truncates towards zero, so times before 1970 need a correction: -1 gives day 0 and
  // remainder -1, which becomes day -1 at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts the origin to 0000-03-01. With years starting in March, the leap day comes last and
  // month lengths follow a regular pattern. Day 0 becomes 719468, which gives era 4 and day 135080
  // within it.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  // Takes out the leap days before dividing by 365; day 135080 gives year 369 of the era, hence y
  // = 1969 and day 306 of that year.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days. Day 306 gives mp 10, which is January, and d = 1.
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year, so 1969 becomes 1970 in the example.
  if (m <= 2) ++y;
  int year = static_cast<int>(y);
  char* p = out;
  *p++ = '[';
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p += 4;
  *p++ = '-';
  put2(p, m);
  p += 2;
  *p++ = '-';
  put2(p, d);
  p += 2;
  *p++ = ']';
  *p++ = '[';
  put2(p, static_cast<int>(rem / 3600));
  p += 2;
  *p++ = ':';
  put2(p, static_cast<int>(rem / 60 % 60));
  p += 2;
  *p++ = ':';
  put2(p, static_cast<int>(rem % 60));
  p += 2;
  *p++ = ']';
}

// Only loads atomics and returns a pointer into static storage. The text it points to stays
// unchanged through the next set_raw_destinations call; the one after that reuses the buffer.
RawDestinations raw_destinations() noexcept {
  auto& r = raw_paths();
  return {r.paths[static_cast<std::size_t>(r.active.load())].data(), r.to_stdout.load()};
}

void set_raw_destinations(const std::string& file_path, bool to_stdout) noexcept {
  auto& r = raw_paths();
  int next = 1 - r.active.load();
  auto& buf = r.paths[static_cast<std::size_t>(next)];
  // Leaves room for the terminator: a path longer than 4095 bytes is cut.
  std::size_t n = std::min(file_path.size(), buf.size() - 1);
  std::memcpy(buf.data(), file_path.data(), n);
  buf[n] = '\0';
  r.to_stdout.store(to_stdout);
  // Must come after the text is complete, or a signal handler could read a half-written path.
  r.active.store(next);
}

// A short write continues where it stopped: if 600 of 1000 bytes went out, the next call sends the
// remaining 400. On an error other than EINTR the rest is dropped without notice to the caller.
void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "INFO";
}

// In force until init, which installs options.filters in their place.
std::vector<TargetFilter> library_warning_filters() {
  std::vector<TargetFilter> out;
  for (std::string_view t : {targets::http_server, targets::http_client, targets::https_client,
                             targets::http2, targets::tls, targets::mcp})
    out.push_back({std::string(t), Level::warn});
  return out;
}

// Variables that are set but empty count as unset, and a relative XDG_STATE_HOME is passed over in
// favour of HOME. The folder is only named here; opening the file sink creates it.
std::filesystem::path default_folder() {
  if (const char* ws = std::getenv("TALUVO_WORKSPACE_DIR"); ws && *ws)
    return std::filesystem::path(ws) / ".taluvo" / "logs";
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    state = std::filesystem::temp_directory_path();
  }
  return state / "taluvo-os" / "logs";
}

std::string LogError::to_string() const {
  return operation + " " + path.string() + ": " + files::os_error_text(error_number);
}

// The file is opened before the current State is touched, so when that fails the previous logger
// stays in use. With neither standard output nor a folder, records reach only captures.
std::expected<void, LogError> init(const Options& options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::optional<std::filesystem::path> file;
  if (options.folder) {
    auto sink = detail::DatedRotatingFileSink::open(*options.folder, options.file_name,
                                                    options.max_file_bytes, options.keep_rotated);
    if (!sink) return std::unexpected(sink.error());
    file = (*sink)->path();
    sinks.push_back(std::move(*sink));
  }
  try {
    auto state = make_state(std::move(sinks), options.level, options.filters, file);
    detail::set_raw_destinations(file ? file->string() : std::string(), options.to_stdout);
    auto old = current().exchange(std::move(state));
    // Writers that loaded the old State may still be using it; it is freed with the last
    // reference.
    if (old) old->logger->flush();
  } catch (const std::exception& e) {
    // An exception carries no errno here, so EINVAL fills that field and the exception's text
    // serves as the operation.
    return std::unexpected(LogError{options.folder.value_or(""), EINVAL, e.what()});
  }
  return {};
}

std::expected<void, LogError> init(const std::filesystem::path& folder, Level level) {
  Options o;
  o.folder = folder;
  o.level = level;
  return init(o);
}

std::optional<std::filesystem::path> current_file() {
  return current().load()->file;
}

// Applies the same test as write, so a caller can avoid building a message that would be dropped.
bool enabled(Level level, std::string_view target) noexcept {
  return passes(*current().load(), level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    auto state = current().load();
    if (!passes(*state, level, target)) return;
    std::string line;
    // The brackets, the space and the longest level name take 10 bytes, so 12 spares a
    // reallocation.
    line.reserve(detail::kUtcPrefixSize + target.size() + message.size() + 12);
    line.resize(detail::kUtcPrefixSize);
    detail::format_utc_prefix(std::time(nullptr), line.data());
    line += '[';
    line += target;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    // Passed as a string view, not as a format string, so braces in a message come out unchanged.
    state->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    auto& c = captures();
    if (c.count.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(c.mutex);
      for (auto& [id, records] : c.live)
        records.push_back({level, std::string(target), std::string(message), line});
    }
  } catch (...) {
    // A logger must not take its caller down.
  }
}

// Has no effect on the file sink, whose flush_ is empty because records are written directly.
void flush() noexcept {
  try {
    current().load()->logger->flush();
  } catch (...) {
  }
}

namespace testing {

Capture::Capture() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  id_ = c.next_id++;
  c.live.emplace_back(id_, std::vector<Record>{});
  c.count.fetch_add(1);
}

Capture::~Capture() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  // Removal goes by id, so overlapping captures may end in any order.
  std::erase_if(c.live, [&](const auto& e) { return e.first == id_; });
  c.count.fetch_sub(1);
}

// Returns a copy made under the lock, so other threads can go on logging while the caller reads
// it.
std::vector<Record> Capture::records() const {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  for (const auto& [id, records] : c.live)
    if (id == id_) return records;
  return {};
}

// Compares the whole target, unlike the prefix match of the filters.
std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing

}  // namespace taluvo::base::log
