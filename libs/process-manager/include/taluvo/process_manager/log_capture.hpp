#pragma once

// Drains a supervised child's stdout and stderr into size-rotated files in the silo's log
// folder: `stdout.log`, `stderr.log` and copies .1 (newest) to .5. The pipes are always drained
// so an agent never stalls on a full pipe.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "taluvo/base/files.hpp"

namespace taluvo::process_manager {

inline constexpr std::uint64_t kLogRotateBytes = 10 * 1024 * 1024;
inline constexpr int kLogKeptFiles = 5;

// Starts, for stdout and then stderr, one writer thread and one reader task on `executor`;
// returns at once. Capture ends by itself at end of stream. Invalid descriptors are skipped.
void start_log_capture(boost::asio::any_io_executor executor, std::string silo_id,
                       base::UniqueFd stdout_pipe, base::UniqueFd stderr_pipe,
                       std::filesystem::path log_dir);

// Waits for every capture's writer thread to finish (their streams end when the children's
// pipes close). Called at shutdown, after the supervised processes are gone.
void join_log_writers();

// The size-rotating appender behind the capture; exposed for tests.
class RotatingFile {
 public:
  // Opens `path` for appending (created when missing); its current size counts toward the
  // limit.
  static std::expected<RotatingFile, std::string> open(std::filesystem::path path,
                                                       std::uint64_t limit = kLogRotateBytes,
                                                       int keep = kLogKeptFiles);
  RotatingFile(RotatingFile&&) noexcept = default;
  RotatingFile& operator=(RotatingFile&&) noexcept = default;
  ~RotatingFile();

  // Writes the chunk whole, rotating first when the file has reached the limit.
  std::expected<void, std::string> write(std::string_view chunk);
  std::expected<void, std::string> flush();

 private:
  RotatingFile() = default;
  std::expected<void, std::string> flush_buffer();
  void rotate();
  std::expected<void, std::string> reopen();

  std::filesystem::path path_;
  std::uint64_t limit_ = kLogRotateBytes;
  int keep_ = kLogKeptFiles;
  std::uint64_t size_ = 0;
  base::UniqueFd fd_;
  std::string buffer_;
};

}  // namespace taluvo::process_manager
