/*
 * Moves a silo's stdout and stderr from pipes into size-limited log files, so that a slow disk
 * does not hold up the reading. For each pipe a coroutine pushes chunks into a bounded queue, and
 * a thread pops them and appends them to a rotating file. A chunk that does not fit is dropped and
 * counted, and the count is written into the log where the gap is. When the reader closes its end,
 * the writer drains the queue and stops; when the writer gives up, further pushes fail and the
 * reader stops.
 */
#include "taluvo/process_manager/log_capture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::process_manager {

namespace {

constexpr std::string_view kTarget = "process_manager::process_manager::log_capture";
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kWriteBuffer = 8192;

std::string errno_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Runs on its own thread for one stream, since its file calls block. It ends when pop() returns
// nothing, which happens only after the reader has closed and the queue is empty.
void writer_thread(std::shared_ptr<LogChunkQueue> q, std::string silo, std::filesystem::path dir,
                   std::string base_name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    base::log::warn(kTarget, "failed to create log dir for silo '{}': {}", silo, ec.message());
    // Without this the reader would keep filling a queue that nobody empties; now its next push()
    // returns false.
    q->close_writer();
    return;
  }
  auto file = RotatingFile::open(dir / base_name);
  if (!file) {
    base::log::warn(kTarget, "failed to open log file for silo '{}': {}", silo, file.error());
    q->close_writer();
    return;
  }
  while (auto item = q->pop()) {
    if (item->dropped != 0) {
      base::log::warn(kTarget,
                      "log capture of silo '{}' dropped {} bytes of {}: its writer fell behind",
                      silo, item->dropped, base_name);
      // A drop marker carries no data, so the note takes its place and stands between the chunks
      // that came before and after the gap.
      item->data = dropped_bytes_note(item->dropped);
    }
    if (auto r = file->write(item->data); !r)
      base::log::warn(kTarget, "log write error for '{}': {}", silo, r.error());
  }
  (void)file->flush();
}

// The writer threads of every capture. Each ends with its stream; finished ones are joined when
// the next starts, and the rest at join_log_writers() (shutdown), so none is ever detached.
class WriterThreads {
 public:
  void start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // Joins threads that have already ended, so the list does not grow with each stream started
    // over the life of the process.
    reap_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(std::thread([body = std::move(body), done] {
                            body();
                            // Set as the thread's last step, so a join in reap_finished() has next
                            // to nothing to wait for while the mutex is held.
                            done->store(true);
                          }),
                          done);
  }
  // Blocks until the writers' streams have ended, so the readers must still be able to run or be
  // finished already. The list is swapped out first, which keeps the mutex free during the joins.
  void join_all() {
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(threads_);
    }
    for (auto& [t, done] : all)
      if (t.joinable()) t.join();
  }
  // At process exit a stream may still be open (its reader is gone with the runtime); waiting
  // for it would hang the exit, and a joinable thread must not be destroyed.
  ~WriterThreads() {
    for (auto& entry : threads_)
      if (entry.first.joinable()) entry.first.detach();
  }

 private:
  void reap_finished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second->load()) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

WriterThreads& writers() {
  static WriterThreads registry;
  return registry;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal bad sequence start.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte such as 0x82 matches no case and gets 0.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, which must take one byte, so
    // they are refused as overlong.
    bool ok = len > 0 && i + len <= s.size() && !(len == 2 && c < 0xc2);
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a second byte below 0xA0 is overlong, and after 0xED one from 0xA0 up would
      // encode a surrogate.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xF0 a second byte below 0x90 is overlong; 0xF4 followed by 0x90 or more, or a
      // higher lead byte, passes U+10FFFF.
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90) && c <= 0xf4;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a bad byte is kept. The cut
      // sequence E2 82 gives two replacement characters.
      ++i;
    }
  }
  return out;
}

base::Awaitable<void> reader_task(std::shared_ptr<LogChunkQueue> q, std::string silo,
                                  std::string stream, base::UniqueFd fd, bool echo) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The descriptor now belongs to the stream object, which closes it when the coroutine ends.
  boost::asio::posix::stream_descriptor pipe(ex, fd.release());
  std::string buf(kReadChunk, '\0');
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await pipe.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) break;
    if (ec) {
      base::log::debug(kTarget, "{} read error for '{}': {}", stream, silo, ec.message());
      break;
    }
    std::string chunk(buf.data(), n);
    // Only the console copy is converted to valid UTF-8; the queue gets the raw bytes.
    if (echo) {
      auto line = fmt::format("{}| {}", stream, utf8_lossy(chunk));
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (!q->push(std::move(chunk))) break;
  }
  q->close_reader();
}

void start_stream(const boost::asio::any_io_executor& ex, const std::string& silo,
                  std::string stream, base::UniqueFd fd, const std::filesystem::path& dir) {
  if (!fd) return;
  // The variable's presence alone turns the echo on, even with an empty value.
  const bool echo = std::getenv("TALUVO_UNSAFE_DUMP_SILO_IO") != nullptr;
  auto q = std::make_shared<LogChunkQueue>();
  writers().start([q, silo, dir, name = stream + ".log"] { writer_thread(q, silo, dir, name); });
  auto task = reader_task(q, silo, std::move(stream), std::move(fd), echo);
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

}  // namespace

void join_log_writers() {
  writers().join_all();
}

void start_log_capture(boost::asio::any_io_executor executor, std::string silo_id,
                       base::UniqueFd stdout_pipe, base::UniqueFd stderr_pipe,
                       std::filesystem::path log_dir) {
  start_stream(executor, silo_id, "stdout", std::move(stdout_pipe), log_dir);
  start_stream(executor, silo_id, "stderr", std::move(stderr_pipe), log_dir);
}

std::expected<RotatingFile, std::string> RotatingFile::open(std::filesystem::path path,
                                                            std::uint64_t limit, int keep) {
  RotatingFile f;
  f.path_ = std::move(path);
  f.limit_ = limit;
  f.keep_ = keep;
  if (auto r = f.reopen(); !r) return std::unexpected(r.error());
  struct stat st {};
  if (::fstat(f.fd_.get(), &st) == 0) f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

RotatingFile::~RotatingFile() {
  if (fd_) (void)flush_buffer();
}

std::expected<void, std::string> RotatingFile::reopen() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  (void)::fchmod(fd, 0600);  // agent output may quote what it was given; older files too
  fd_ = base::UniqueFd(fd);
  return {};
}

// A write may take only part of the buffer: if 5000 of 8192 bytes go out, the next round sends the
// other 3192. On a real error the buffer is emptied, so the failed bytes are given up and do not
// pile up.
std::expected<void, std::string> RotatingFile::flush_buffer() {
  std::size_t off = 0;
  while (off < buffer_.size()) {
    ssize_t n = ::write(fd_.get(), buffer_.data() + off, buffer_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      buffer_.clear();
      return std::unexpected(errno_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

std::expected<void, std::string> RotatingFile::flush() {
  return flush_buffer();
}

void RotatingFile::rotate() {
  (void)flush_buffer();
  // An open descriptor follows its file through a rename, so write() must reopen the path or new
  // output would land in the rotated file.
  fd_ = base::UniqueFd();
  auto numbered = [&](int i) {
    auto p = path_;
    p += "." + std::to_string(i);
    return p;
  };
  std::error_code ec;
  std::filesystem::remove(numbered(keep_), ec);
  // Goes from the oldest down so that each target name is free: with keep_ at 3, .3 is removed, .2
  // becomes .3, .1 becomes .2 and the base file becomes .1.
  for (int i = keep_ - 1; i >= 0; --i) {
    auto from = i == 0 ? path_ : numbered(i);
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, numbered(i + 1), ec);
    if (ec) {
      auto line =
          fmt::format("WARNING: Failed to rotate logfile {}: {}\n", from.string(), ec.message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  size_ = 0;
}

std::expected<void, std::string> RotatingFile::write(std::string_view chunk) {
  // Checked before the chunk is added, so a chunk is never split and a file may pass the limit by
  // the last chunk it took.
  if (size_ >= limit_) {
    rotate();
    if (auto r = reopen(); !r) return r;
    struct stat st {};
    // When the base file could not be renamed away, its size still counts.
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  // An earlier reopen after a rotation may have failed; each later write tries again.
  if (!fd_) {
    if (auto r = reopen(); !r) return r;
  }
  buffer_.append(chunk);
  size_ += chunk.size();
  if (buffer_.size() >= kWriteBuffer) return flush_buffer();
  return {};
}

bool LogChunkQueue::push(std::string chunk) {
  std::lock_guard lock(mutex_);
  if (writer_gone_) return false;
  // A chunk is queued whole or dropped whole. With a limit of 100 and 90 bytes queued, 10 more fit
  // but 20 are dropped, and push() still returns true because the stream goes on.
  if (queued_ + chunk.size() > limit_) {
    dropped_total_ += chunk.size();
    // Drops in a row share one marker, so a stalled writer does not make the list grow.
    if (!items_.empty() && items_.back().dropped != 0)
      items_.back().dropped += chunk.size();
    else
      items_.push_back(Item{{}, chunk.size()});
  } else {
    queued_ += chunk.size();
    items_.push_back(Item{std::move(chunk), 0});
  }
  ready_.notify_one();
  return true;
}

void LogChunkQueue::close_reader() {
  std::lock_guard lock(mutex_);
  reader_done_ = true;
  ready_.notify_one();
}

void LogChunkQueue::close_writer() {
  std::lock_guard lock(mutex_);
  writer_gone_ = true;
  items_.clear();
  queued_ = 0;
}

std::optional<LogChunkQueue::Item> LogChunkQueue::pop() {
  std::unique_lock lock(mutex_);
  // Remaining items are handed out even after the reader is done, so the end of the output is not
  // lost.
  ready_.wait(lock, [&] { return !items_.empty() || reader_done_; });
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  queued_ -= item.data.size();
  return item;
}

std::uint64_t LogChunkQueue::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

std::string dropped_bytes_note(std::uint64_t bytes) {
  return fmt::format("\n[taluvo] {} bytes of output dropped here: the log writer fell behind\n",
                     bytes);
}

}  // namespace taluvo::process_manager
