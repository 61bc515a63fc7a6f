#pragma once

// Pieces shared by the logger and the crash handler. Everything here that the fatal-signal
// handler calls is async-signal-safe: no allocation, no locks, only write(2)-style calls.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace taluvo::base::log::detail {

// "[YYYY-MM-DD][HH:MM:SS]" in UTC for the given time; writes exactly kUtcPrefixSize bytes.
inline constexpr std::size_t kUtcPrefixSize = 22;
void format_utc_prefix(std::time_t seconds, char* out) noexcept;

// Where the current logger writes, readable from a signal handler: the log file path (empty
// when there is no file) and whether standard output is a target.
struct RawDestinations {
  const char* file_path;
  bool to_stdout;
};
RawDestinations raw_destinations() noexcept;
void set_raw_destinations(const std::string& file_path, bool to_stdout) noexcept;

// write(2) until done or a real error.
void write_all(int fd, const char* data, std::size_t size) noexcept;

}  // namespace taluvo::base::log::detail
