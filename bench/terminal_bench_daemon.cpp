// The terminal benchmark's daemon that costs little: the two bench terminals of the fake daemon
// ("bench" streams chunks until it closes, "bench-paced" sends small stamped chunks at a pace),
// served with blocking threads, beside the same bytes on plain Unix sockets for the raw copy.
// Framing a chunk and taking its credit back then cost about what writing it plainly does, so
// the relay's figures against the raw copy hold the relay and not the fake daemon's Python.
// Speaks the hello line, then frames (9-byte little-endian header: channel u32, kind u8, payload
// length u32) with JSON-RPC on channel 0: "terminal.attach" only; credits count bytes.
//   terminal_bench_daemon --socket P --window N --stream-chunks N --chunk-size N
//       --plain-socket P --plain-bytes N --paced-socket P --paced-chunks N --paced-size N
//       --pace-ms N

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "taluvo/base/json.hpp"

namespace {

using taluvo::base::json::Value;

// Listens on three Unix sockets and gives each accepted connection a detached thread. On the
// framed socket that thread reads requests, credits and closes, while every attached terminal gets
// a further thread that sends output as long as its credit is above zero. The two sides meet in
// the stream table, guarded by one mutex and signalled by one condition variable; a second mutex
// keeps frames whole on the socket. The plain and paced sockets skip all framing and end their
// stream by closing. The options are filled in before the first thread starts and only read
// afterwards.
constexpr std::uint8_t kData = 0, kCredit = 1, kClose = 2;
constexpr std::size_t kHeader = 9;

// The default window of 262144 bytes holds four chunks of 65536, and 1024 such chunks make a
// stream of 64 MiB.
struct Options {
  std::string socket, plain_socket, paced_socket;
  std::int64_t window = 262144;
  std::size_t stream_chunks = 1024, chunk_size = 65536, plain_bytes = 0;
  std::size_t paced_chunks = 1000, paced_size = 256;
  int pace_ms = 2;
} opt;

// Removes a socket file left at the path first, since bind fails on an existing one. Failure to
// bind or listen ends the process.
int listen_unix(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(fd, 16) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return fd;
}

// Writes all parts in order, going on after short writes, and returns false on an error. It works
// on a local copy because it moves the pointers forward, so count may be at most 3.
bool write_all(int fd, const iovec* parts, int count) {
  iovec iov[3];
  std::memcpy(iov, parts, sizeof(iovec) * count);
  int at = 0;
  while (at < count) {
    ssize_t n = ::writev(fd, iov + at, count - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Skips the parts that went out whole, then trims the one cut short. With parts of 9 and 65536
    // bytes and n = 10009, left falls to 10000, and the second part goes on from there with 55536
    // bytes to write.
    auto left = static_cast<std::size_t>(n);
    while (at < count && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (at < count) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

// False means the peer closed or the read failed, even if some of the n bytes had already arrived.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The stamp is always 20 digits, so a size below 20 still gives 20 bytes. The padding is a letter,
// which lets a reader tell where the digits end.
std::string stamped_chunk(std::size_t size) {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%020lld",
                static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
  std::string out(stamp);
  if (out.size() < size) out.append(size - out.size(), 'p');
  return out;
}

// One framed connection: replies and output frames share the socket under one lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // Output threads hold a shared pointer to the connection, so the descriptor closes only after
  // the last of them is done and cannot be reused under a running write.
  ~Connection() { ::close(fd_); }

  void run() {
    if (!hello()) return;
    std::string payload;
    for (;;) {
      char head[kHeader];
      if (!read_exact(fd_, head, kHeader)) break;
      std::uint32_t channel = 0, length = 0;
      std::memcpy(&channel, head, 4);
      std::memcpy(&length, head + 5, 4);
      payload.resize(length);
      if (length > 0 && !read_exact(fd_, payload.data(), length)) break;
      if (channel == 0)
        on_rpc(payload);
      else
        on_channel(channel, static_cast<std::uint8_t>(head[4]), payload);
    }
    // Reading has ended, so no more credit can come. Without this wake-up, an output thread
    // waiting for credit would sleep forever and keep the connection and its descriptor alive.
    std::lock_guard g(mutex_);
    gone_ = true;
    for (auto& [ch, st] : streams_) st->closed = true;
    changed_.notify_all();
  }

 private:
  // Guarded by the connection's mutex_. The output thread and the table share ownership, so
  // erasing the table entry does not free a stream still in use.
  struct Stream {
    std::int64_t credits = 0;
    bool closed = false;
  };

  bool hello() {
    // Reads one byte at a time so that nothing after the newline is swallowed; those bytes already
    // belong to the first frame.
    std::string line;
    char c = 0;
    while (read_exact(fd_, &c, 1) && c != '\n') line += c;
    auto request = taluvo::base::json::parse(line);
    if (!request || !request->is_object()) return false;
    Value reply = {{"jsonrpc", "2.0"},
                   {"id", (*request)["id"]},
                   {"result",
                    {{"generation", 1},
                     {"version", "bench-1.0"},
                     {"framed", true},
                     {"methods", {"terminal.attach"}},
                     {"features", Value::array()}}}};
    std::string text = reply.dump() + "\n";
    iovec iov{text.data(), text.size()};
    std::lock_guard g(write_mutex_);
    return write_all(fd_, &iov, 1);
  }

  // Lays out channel at bytes 0 to 3, kind at 4 and length at 5 to 8, in the machine's own byte
  // order. Channel 1 with 65536 data bytes gives 01 00 00 00, 00, 00 00 01 00. The lock spans the
  // whole write, as a short write could otherwise let another thread's frame in between.
  bool send_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
    char head[kHeader];
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(head, &channel, 4);
    head[4] = static_cast<char>(kind);
    std::memcpy(head + 5, &length, 4);
    iovec iov[2] = {{head, kHeader}, {const_cast<char*>(payload.data()), payload.size()}};
    std::lock_guard g(write_mutex_);
    return write_all(fd_, iov, payload.empty() ? 1 : 2);
  }

  void reply(const Value& id, Value body, bool error) {
    Value msg = {{"jsonrpc", "2.0"}, {"id", id}};
    msg[error ? "error" : "result"] = std::move(body);
    send_frame(0, kData, msg.dump());
  }

  void on_rpc(const std::string& payload) {
    auto msg = taluvo::base::json::parse(payload);
    if (!msg || !msg->is_object()) return;
    // A request without an id is still answered, with a null id.
    const Value id = msg->value("id", Value());
    const std::string method = msg->value("method", std::string());
    const Value params = msg->value("params", Value::object());
    const std::string terminal = params.value("terminal", std::string());
    if (method != "terminal.attach") {
      reply(id, {{"code", -32601}, {"message", "method not found: " + method}}, true);
      return;
    }
    if (terminal != "bench" && terminal != "bench-paced") {
      reply(id,
            {{"code", -32000},
             {"message", "no terminal " + terminal},
             {"data", {{"kind", "not_found"}}}},
            true);
      return;
    }
    std::uint32_t channel = 0;
    auto stream = std::make_shared<Stream>();
    stream->credits = opt.window;
    {
      std::lock_guard g(mutex_);
      // Numbering starts at 1 because channel 0 carries the JSON-RPC messages.
      channel = next_channel_++;
      streams_[channel] = stream;
    }
    Value record = {{"address", terminal}, {"argv", {"bench"}},           {"cwd", "/"},
                    {"state", "live"},     {"labels", {{"taluvo", "1"}}}, {"cols", 80},
                    {"rows", 24}};
    // The stream is in the table before this reply goes out, so credit sent right after it finds
    // its channel. The output thread starts only afterwards, so the client learns the channel
    // number before its first data frame.
    reply(id,
          {{"channel", channel},
           {"terminal", record},
           {"resize_notifications", params.value("resize_notifications", false)},
           {"automatic_input", false}},
          false);
    std::thread([self = shared_from_this(), channel, stream, paced = terminal == "bench-paced"] {
      self->stream_output(channel, *stream, paced);
    }).detach();
  }

  void on_channel(std::uint32_t channel, std::uint8_t kind, const std::string& payload) {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard g(mutex_);
      auto it = streams_.find(channel);
      // A stream that ran to its end has left the table, so late credits or closes for it are
      // dropped here.
      if (it == streams_.end()) return;
      stream = it->second;
      if (kind == kCredit && payload.size() == 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, payload.data(), 4);
        stream->credits += n;
      } else if (kind == kClose) {
        stream->closed = true;
        streams_.erase(it);
      }
    }
    changed_.notify_all();
    // Sent after mutex_ is released, so a slow socket does not hold up threads that need the
    // stream table.
    if (kind == kClose) send_frame(channel, kClose, {});
  }

  // Output is sent while there is credit, as the fake daemon does: a chunk may take the window
  // below zero.
  bool wait_for_credit(Stream& s) {
    std::unique_lock g(mutex_);
    // With credit 1 a chunk of 65536 still goes out and leaves -65535; the next one waits until
    // more than 65535 bytes have been credited.
    changed_.wait(g, [&] { return s.closed || gone_ || s.credits > 0; });
    return !s.closed && !gone_;
  }

  void stream_output(std::uint32_t channel, Stream& s, bool paced) {
    const std::string chunk(opt.chunk_size, 'b');
    const std::size_t count = paced ? opt.paced_chunks : opt.stream_chunks;
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < count; ++i) {
      if (!wait_for_credit(s)) return;
      const std::string stamped = paced ? stamped_chunk(opt.paced_size) : std::string();
      const std::string_view data = paced ? std::string_view(stamped) : std::string_view(chunk);
      {
        std::lock_guard g(mutex_);
        // Only this thread takes credit away, so the balance cannot have dropped since the wait,
        // although the lock was released in between.
        s.credits -= static_cast<std::int64_t>(data.size());
      }
      if (!send_frame(channel, kData, data)) return;
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(opt.pace_ms));
    }
    {
      std::lock_guard g(mutex_);
      // If the client closed first, on_channel has answered already. Checking and setting closed
      // under one lock keeps the channel to a single close frame.
      if (s.closed) return;
      s.closed = true;
      streams_.erase(channel);
    }
    send_frame(channel, kClose, R"({"code":0})");
  }

  int fd_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t next_channel_ = 1;
  bool gone_ = false;
};

void plain_stream(int fd) {
  const std::string chunk(opt.chunk_size, 'b');
  // Sends whole chunks, so the total rounds up: 100000 plain bytes with chunks of 65536 send
  // 131072. Zero closes the connection at once.
  for (std::size_t sent = 0; sent < opt.plain_bytes; sent += chunk.size()) {
    iovec iov{const_cast<char*>(chunk.data()), chunk.size()};
    if (!write_all(fd, &iov, 1)) break;
  }
  ::close(fd);
}

void paced_stream(int fd) {
  // The same delay and pace as the framed paced stream, so the two differ in framing and credit
  // only.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::size_t i = 0; i < opt.paced_chunks; ++i) {
    std::string chunk = stamped_chunk(opt.paced_size);
    iovec iov{chunk.data(), chunk.size()};
    if (!write_all(fd, &iov, 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.pace_ms));
  }
  ::close(fd);
}

template <class Serve>
std::thread acceptor(const std::string& path, Serve serve) {
  // Binding happens on the calling thread, so clients can connect as soon as this function
  // returns.
  int listener = listen_unix(path);
  return std::thread([listener, serve] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread([serve, fd] { serve(fd); }).detach();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A reader gone (the bench's readiness probe connects and leaves) ends that stream only.
  std::signal(SIGPIPE, SIG_IGN);
  // Options come in pairs of name and value; a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--socket")
      opt.socket = v;
    else if (k == "--plain-socket")
      opt.plain_socket = v;
    else if (k == "--paced-socket")
      opt.paced_socket = v;
    else if (k == "--window")
      opt.window = std::stoll(v);
    else if (k == "--stream-chunks")
      opt.stream_chunks = std::stoul(v);
    else if (k == "--chunk-size")
      opt.chunk_size = std::stoul(v);
    else if (k == "--plain-bytes")
      opt.plain_bytes = std::stoul(v);
    else if (k == "--paced-chunks")
      opt.paced_chunks = std::stoul(v);
    else if (k == "--paced-size")
      opt.paced_size = std::stoul(v);
    else if (k == "--pace-ms")
      opt.pace_ms = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (opt.socket.empty() || opt.plain_socket.empty() || opt.paced_socket.empty()) {
    std::fprintf(stderr, "--socket, --plain-socket and --paced-socket are needed\n");
    return 2;
  }
  // The connection must be owned by a shared pointer, because attaching a terminal calls
  // shared_from_this.
  auto framed = acceptor(opt.socket, [](int fd) { std::make_shared<Connection>(fd)->run(); });
  auto plain = acceptor(opt.plain_socket, plain_stream);
  auto paced = acceptor(opt.paced_socket, paced_stream);
  // Holds the process open for as long as the framed socket accepts connections.
  framed.join();
  return 0;
}
