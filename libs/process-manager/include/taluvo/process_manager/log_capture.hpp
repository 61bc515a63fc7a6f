#pragma once

// Drains a supervised child's stdout and stderr into size-rotated files in the silo's log
// folder: `stdout.log`, `stderr.log` and copies .1 (newest) to .5. The pipes are always drained
// so an agent never stalls on a full pipe.

#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

// How much of one stream may wait for its writer thread; what a stalled writer would make the
// reader hold beyond it is dropped, counted and noted in the log.
inline constexpr std::size_t kLogQueueBytes = 4 * 1024 * 1024;

// The queue between a stream's reader task and its writer thread; exposed for tests. The reader
// never waits: a chunk that does not fit is dropped and counted, and the writer is handed a
// note of the drop in the place where the bytes went missing.
class LogChunkQueue {
 public:
  explicit LogChunkQueue(std::size_t limit = kLogQueueBytes) : limit_(limit) {}
  struct Item {
    std::string data;           // bytes to write, or
    std::uint64_t dropped = 0;  // the bytes dropped at this point
  };
  // False once the writer has gone.
  bool push(std::string chunk);
  void close_reader();
  void close_writer();
  // Blocks for the next item; none when the reader has ended and everything was taken.
  std::optional<Item> pop();
  std::uint64_t dropped_total() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  std::size_t limit_;
  std::size_t queued_ = 0;
  std::uint64_t dropped_total_ = 0;
  bool reader_done_ = false;
  bool writer_gone_ = false;
};

// The text a capture writes into the log where it dropped bytes.
std::string dropped_bytes_note(std::uint64_t bytes);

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
