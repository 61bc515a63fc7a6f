#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "taluvo/base/log.hpp"

namespace taluvo::base::log::detail {

// Appends records to `<folder>/<stem><ext>` with one write(2) per record, so nothing sits in a
// user-space buffer when the process dies. Before a record would take the file past the size
// limit, the file is renamed to `<stem>_<YYYY-MM-DD_HH-MM-SS><ext>` (UTC) and a new one started;
// only the `keep` newest rotated files are kept.
class DatedRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<DatedRotatingFileSink>, LogError> open(
      const std::filesystem::path& folder, const std::string& file_name, std::uint64_t max_bytes,
      std::size_t keep);
  ~DatedRotatingFileSink() override;

  const std::filesystem::path& path() const noexcept { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  struct Key {};

 public:
  DatedRotatingFileSink(Key, std::filesystem::path folder, std::filesystem::path path,
                        std::string stem, std::string ext, std::uint64_t max_bytes,
                        std::size_t keep, int fd, std::uint64_t size);

 private:
  void rotate();
  void prune() noexcept;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::string stem_;
  std::string ext_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  int fd_;
  std::uint64_t size_;
  bool rotation_failure_reported_ = false;
};

}  // namespace taluvo::base::log::detail
