#pragma once

// The process-wide logger. Every record has a level and a target (a module path such as
// `taluvo_core::keychain`, or a dotted name such as `approval_gate.stopgap.active`) and is
// written as one line
//
//   [2026-12-21][22:19:59][taluvo_core::keychain][INFO] message
//
// (UTC date, UTC time, target, level, then the message) to standard output and to one file in
// the log folder, which is rotated at 5 MiB keeping the 5 newest rotated files, named with the
// UTC time of their rotation ("Taluvo OS_2026-12-21_22-19-59.log"; "_1", "_2", ... follow the
// stamp for further rotations within the same second).
//
// Never pass a secret (token, key, password, credential JSON) to these functions, not even in
// an error text: log the name of the item instead.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taluvo::base::log {

// Ordered from most to least severe; a filter level lets through its own level and the more
// severe ones.
enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3 };

// "ERROR", "WARN", "INFO", "DEBUG": the level as it appears in a line.
std::string_view level_name(Level level) noexcept;

inline constexpr std::string_view kProductName = "Taluvo OS";
// The log file: the product name with ".log".
inline constexpr std::string_view kFileName = "Taluvo OS.log";
inline constexpr std::uint64_t kMaxFileBytes = 5ull * 1024 * 1024;
inline constexpr std::size_t kKeepRotated = 5;

// Targets of the HTTP, TLS and MCP plumbing. Their chatter is limited to warnings by the
// default filters; library code logging connection-level events uses these targets (or a
// target below them, e.g. "http::server::conn").
namespace targets {
inline constexpr std::string_view http_server = "http::server";
inline constexpr std::string_view http_client = "http::client";
inline constexpr std::string_view https_client = "http::remote";  // libcurl requests
inline constexpr std::string_view http2 = "http2";
inline constexpr std::string_view tls = "tls";
inline constexpr std::string_view mcp = "mcp";
}  // namespace targets

// Records whose target is `prefix` or lies below it (the prefix followed by "::" or ".") pass
// only at `max` or more severe. The longest matching prefix wins.
struct TargetFilter {
  std::string prefix;
  Level max = Level::warn;
};

// The six library targets above, each limited to warnings.
std::vector<TargetFilter> library_warning_filters();

// The folder when none is given: `$TALUVO_WORKSPACE_DIR/.taluvo/logs` when that variable is set
// and not empty, else the application log directory `$XDG_STATE_HOME/taluvo-os/logs` (with
// `~/.local/state` when XDG_STATE_HOME is unset, empty or relative).
std::filesystem::path default_folder();

struct Options {
  // No folder: standard output only.
  std::optional<std::filesystem::path> folder;
  Level level = Level::debug;
  bool to_stdout = true;
  std::vector<TargetFilter> filters = library_warning_filters();
  std::string file_name = std::string(kFileName);
  std::uint64_t max_file_bytes = kMaxFileBytes;
  std::size_t keep_rotated = kKeepRotated;
};

// Failure to create the log folder or open the log file.
struct LogError {
  std::filesystem::path path;
  int error_number = 0;
  std::string operation;  // "create log folder", "open log file"
  // "<operation> <path>: <strerror> (os error N)"
  std::string to_string() const;
};

// Replaces the process-wide logger. Before the first init (and after a failed one) records go
// to standard output only, at every level, with the library filters. Thread-safe; records
// being written concurrently finish on the logger they started on.
std::expected<void, LogError> init(const Options& options);
// Standard output and `folder`, at `level`, with the library filters.
std::expected<void, LogError> init(const std::filesystem::path& folder, Level level = Level::debug);

// The log file being written, when there is one.
std::optional<std::filesystem::path> current_file();

// Whether a record of this level and target would be written.
bool enabled(Level level, std::string_view target) noexcept;

// Writes a preformatted record (filters applied). Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

void flush() noexcept;

namespace detail {
template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) noexcept {
  if (!enabled(level, target)) return;
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    write(level, target, "<log message could not be formatted>");
  }
}
}  // namespace detail

// Format strings are checked at compile time; use fmt::runtime(...) for a computed one.
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::emit(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::emit(Level::debug, target, format, std::forward<Args>(args)...);
}

// Test seams.
namespace testing {

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string line;  // the formatted line as written to the file (without the newline)
};

// Collects, while alive, every record that passes the filters of the current logger (and of
// loggers installed later by init). Several captures may be alive at once.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the records with this target, in order.
  std::vector<std::string> messages(std::string_view target) const;

 private:
  std::uint64_t id_;
};

// The lines of a log file (split on '\n'; a record with line breaks spans several lines).
std::vector<std::string> read_lines(const std::filesystem::path& file);

}  // namespace testing

}  // namespace taluvo::base::log
