/*
 * Writes each formatted log record straight to a file descriptor and turns the file over by size.
 * After open has prepared the folder, descriptor and starting size, records enter through
 * sink_it_, which calls rotate when one would not fit; rotate ends in prune once a fresh file is
 * in place. They share fd_ and size_ without further locking, since base_sink calls sink_it_ with
 * its mutex held. Old files are recognised by name alone, so rotate and prune must agree on the
 * format that is_stamp accepts.
 */
#include "log/file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "log/internal.hpp"

namespace taluvo::base::log::detail {
namespace {

int open_append(const std::filesystem::path& path) {
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the last path component is a symbolic link.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "YYYY-MM-DD_HH-MM-SS" in UTC.
std::string rotation_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// True for "YYYY-MM-DD_HH-MM-SS" optionally followed by "_<n>" (second rotation in one second).
bool is_stamp(std::string_view s) {
  // A 'd' stands for any digit and other characters must match exactly; ranges are not checked, so
  // month 99 passes.
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  if (s.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  std::string_view rest = s.substr(shape.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '_') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<std::shared_ptr<DatedRotatingFileSink>, LogError> DatedRotatingFileSink::open(
    const std::filesystem::path& folder, const std::string& file_name, std::uint64_t max_bytes,
    std::size_t keep) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(LogError{folder, ec.value(), "create log folder"});
  std::filesystem::path path = folder / file_name;
  int fd = open_append(path);
  if (fd < 0) return std::unexpected(LogError{path, errno, "open log file"});
  struct stat st {};
  // An existing file is continued, so its present length counts towards the limit.
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::filesystem::path name(file_name);
  std::string stem = name.stem().string();
  std::string ext = name.extension().string();
  return std::make_shared<DatedRotatingFileSink>(Key{}, folder, std::move(path), std::move(stem),
                                                 std::move(ext), max_bytes, keep, fd, size);
}

// Takes ownership of fd, which the destructor closes. The constructor is public because
// make_shared has to reach it; the private Key type steers callers to open.
DatedRotatingFileSink::DatedRotatingFileSink(Key, std::filesystem::path folder,
                                             std::filesystem::path path, std::string stem,
                                             std::string ext, std::uint64_t max_bytes,
                                             std::size_t keep, int fd, std::uint64_t size)
    : folder_(std::move(folder)),
      path_(std::move(path)),
      stem_(std::move(stem)),
      ext_(std::move(ext)),
      max_bytes_(max_bytes),
      keep_(keep),
      fd_(fd),
      size_(size) {}

DatedRotatingFileSink::~DatedRotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void DatedRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // With a limit of 100 and 90 bytes written, a 10-byte record still fits and an 11-byte one
  // rotates first. An empty file is not rotated, so a record larger than the limit gets written
  // whole.
  if (size_ > 0 && size_ + buf.size() > max_bytes_) rotate();
  if (fd_ < 0) return;
  write_all(fd_, buf.data(), buf.size());
  size_ += buf.size();
}

void DatedRotatingFileSink::rotate() {
  // Several rotations within one second get "_1", "_2", ... after the stamp, always above the
  // highest one present, so that name order stays age order even after pruning.
  std::string stamp = rotation_stamp();
  std::string base = stem_ + "_" + stamp;
  long highest = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(base) || !name.ends_with(ext_)) continue;
    std::string_view rest(name);
    // What is left between base and extension: "_3" for "app_2024-01-02_03-04-05_3.log", nothing
    // for the first rotation of that second.
    rest = rest.substr(base.size(), rest.size() - base.size() - ext_.size());
    if (rest.empty()) {
      // The plain name counts as number 0, so the next file gets "_1"; with only "_1" and "_2"
      // left, the next is "_3".
      highest = std::max(highest, 0L);
    } else if (rest.size() > 1 && rest[0] == '_' && is_stamp(stamp + std::string(rest))) {
      highest = std::max(highest, std::strtol(rest.data() + 1, nullptr, 10));
    }
  }
  std::filesystem::path target =
      folder_ / (base + (highest < 0 ? "" : "_" + std::to_string(highest + 1)) + ext_);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    // Keep appending to the current file rather than lose records.
    if (!rotation_failure_reported_) {
      rotation_failure_reported_ = true;
      std::fprintf(stderr, "log rotation of %s failed: %s\n", path_.c_str(), std::strerror(errno));
    }
    return;
  }
  // The new file is opened before the old descriptor is closed, so fd_ stays usable if this fails;
  // the rename did not detach it from its file.
  int fd = open_append(path_);
  if (fd < 0) {
    // Could not start a new file: go on writing into the renamed one.
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  prune();
}

void DatedRotatingFileSink::prune() noexcept {
  std::error_code ec;
  std::vector<std::filesystem::path> rotated;
  std::string prefix = stem_ + "_";
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    // The length test keeps the subtraction below from wrapping around. The active file, such as
    // "app.log", lacks the "app_" prefix and is not counted.
    if (name.size() <= prefix.size() + ext_.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext_))
      continue;
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - ext_.size());
    if (is_stamp(middle)) rotated.push_back(entry.path());
  }
  if (rotated.size() <= keep_) return;
  // Oldest first: by stamp, then by the "_<n>" of a second rotation within the same second.
  auto key = [&](const std::filesystem::path& p) {
    std::string name = p.filename().string();
    std::string stamp = name.substr(prefix.size(), 19);
    std::string rest =
        name.substr(prefix.size() + 19, name.size() - prefix.size() - 19 - ext_.size());
    // Compared as a number, "_2" sorts before "_10"; as text it would come after and the wrong
    // file would be removed.
    unsigned long n = rest.empty() ? 0 : std::strtoul(rest.c_str() + 1, nullptr, 10);
    return std::pair{stamp, n};
  };
  std::sort(rotated.begin(), rotated.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // With 5 rotated files and keep_ at 3, indexes 0 and 1 are removed.
  for (std::size_t i = 0; i + keep_ < rotated.size(); ++i) std::filesystem::remove(rotated[i], ec);
}

}  // namespace taluvo::base::log::detail
