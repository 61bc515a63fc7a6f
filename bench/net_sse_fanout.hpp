/*
 * Measures how fast a server can push one stream of events to many loopback subscribers, and what
 * that costs in CPU. A run connects its sockets and hands them to a reader thread, which gives
 * each socket its own incremental parser and adds what it finds to one atomic counter. The calling
 * thread publishes at a fixed pace, waits for that counter to catch up, and gathers times and
 * counts into a result that can be printed as a row. Client and server share the process, so the
 * reader samples its own CPU on request and that part can be subtracted. The reader must be
 * running before a measurement starts, because ending one waits for its reply.
 */
#pragma once

// The SSE fan-out measurement shared by the fan-out benchmarks: one client thread reading N
// subscriber sockets over epoll (dechunking SSE streams, or reading WebSocket frames) and
// counting the events that arrive, a publisher paced at M events/s, the CPU spent, and net's
// bare SSE fan-out (`sse_frames_response` fed from a broadcast channel, each event formatted
// once) as a peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/sse.hpp"

namespace sse_fanout {

namespace net = taluvo::net;
namespace base = taluvo::base;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Small POSIX helpers.

class Fd {
 public:
  Fd() = default;
  // Takes ownership of the descriptor, which the destructor closes. Any negative value counts as
  // empty, so a failed socket() result can be wrapped first and checked afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so the descriptor is closed once, by its new owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to o, which closes it when o itself is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// perror() prints the current errno, so call this straight after the failing call, before anything
// else can change it.
[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// RUSAGE_SELF covers the whole process and RUSAGE_THREAD just the calling thread. User and system
// time are added: 1 s 250000 us of user time plus 0.5 s of system time gives 1.75.
inline double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// The socket is still blocking when returned, so the request can be written with write_all(). The
// reader thread makes it non-blocking later.
inline Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    // write() may accept only part of the data, so the view is shortened by what was taken and the
    // loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------------------------
// The subscriber side: one thread, epoll over all sockets. An SSE connection skips the response
// head, undoes chunk framing when the head asks for it and counts "\n\n"-terminated records that
// are not comments. A WebSocket connection (handshake done) counts the text frames that carry
// `marker`.

class SubscriberParser {
 public:
  SubscriberParser() = default;
  explicit SubscriberParser(std::string websocket_marker)
      : state_(State::ws_head), marker_(std::move(websocket_marker)) {}

  // Returns the number of complete events in `in`.
  std::uint64_t feed(std::string_view in) {
    // All progress is kept in members, so input may be cut at any byte. Each case consumes part of
    // the input and moves to another state, or returns once it needs more.
    std::uint64_t events = 0;
    while (!in.empty()) {
      switch (state_) {
        case State::head: {
          // The head is collected in full and searched from its start, so a blank line split
          // across two reads is still found.
          head_ += in;
          auto end = head_.find("\r\n\r\n");
          if (end == std::string::npos) return events;
          // What follows the head is copied out before the lowercasing below, which would
          // otherwise alter event bytes too. The nested feed() handles it in the new state, so the
          // recursion goes one level deep.
          std::string rest = head_.substr(end + 4);
          for (auto& c : head_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          chunked_ = head_.substr(0, end).find("transfer-encoding: chunked") != std::string::npos;
          head_.clear();
          state_ = chunked_ ? State::size : State::body;
          events += feed(rest);
          return events;
        }
        case State::size: {
          auto nl = in.find('\n');
          // With no newline yet, nl is npos and substr() takes everything, so a size split over
          // two reads is joined. strtoull stops at the trailing carriage return: "1a\r" gives 26.
          size_line_ += in.substr(0, nl);
          if (nl == std::string_view::npos) return events;
          in.remove_prefix(nl + 1);
          remaining_ = std::strtoull(size_line_.c_str(), nullptr, 16);
          size_line_.clear();
          // A chunk of size 0 ends the stream, and whatever follows is ignored in the done state.
          state_ = remaining_ == 0 ? State::done : State::chunk;
          break;
        }
        case State::chunk: {
          auto take = std::min<std::size_t>(remaining_, in.size());
          // Only payload bytes reach count_records(), so a record spread over several chunks is
          // counted once, and size lines never look like event text.
          events += count_records(in.substr(0, take));
          in.remove_prefix(take);
          remaining_ -= take;
          if (remaining_ == 0) state_ = State::chunk_end;
          break;
        }
        case State::chunk_end: {
          // Skips the line break that follows the chunk data. It is not part of the payload and
          // must not be taken for an empty size line.
          auto nl = in.find('\n');
          if (nl == std::string_view::npos) return events;
          in.remove_prefix(nl + 1);
          state_ = State::size;
          break;
        }
        case State::body:
          events += count_records(in);
          return events;
        case State::done:
          return events;
        case State::ws_head: {
          auto take = std::min(ws_head_need() - head_.size(), in.size());
          head_.append(in.substr(0, take));
          in.remove_prefix(take);
          // Leaves the switch rather than the function: once two bytes are in, the needed length
          // may have grown, and the loop goes on with any input that is left.
          if (head_.size() < ws_head_need()) break;
          auto b = [this](std::size_t i) { return static_cast<unsigned char>(head_[i]); };
          std::uint64_t len = b(1) & 0x7f;
          if (len == 126) len = (std::uint64_t{b(2)} << 8) | b(3);
          if (len == 127) {
            len = 0;
            for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
          }
          opcode_ = b(0) & 0x0f;
          head_.clear();
          payload_.clear();
          remaining_ = len;
          state_ = State::ws_payload;
          // An empty payload has to be finished here, because the payload state runs only when
          // more input arrives.
          if (remaining_ == 0) events += end_frame();
          break;
        }
        case State::ws_payload: {
          auto take = std::min<std::size_t>(remaining_, in.size());
          payload_.append(in.substr(0, take));
          in.remove_prefix(take);
          remaining_ -= take;
          if (remaining_ == 0) events += end_frame();
          break;
        }
      }
    }
    return events;
  }

 private:
  std::uint64_t count_records(std::string_view body) {
    // For "data: x\n\n" the first byte opens a record, the first newline returns to a line start
    // and the second closes the record, giving 1. For ": ping\n\n" the leading colon marks a
    // comment, giving 0. The flags are members, so a record may span calls.
    std::uint64_t n = 0;
    for (char c : body) {
      if (at_line_start_ && c == '\n') {
        // Empty line: the record ends (an empty line with no record before it is no event).
        if (in_record_ && !comment_) ++n;
        in_record_ = comment_ = false;
        // at_line_start_ stays true here, so a further newline is also seen as an empty line.
        continue;
      }
      if (at_line_start_ && !in_record_) {
        in_record_ = true;
        // Decided by the first byte of the record alone. A colon line after a data line does not
        // turn the record into a comment.
        comment_ = c == ':';
      }
      at_line_start_ = c == '\n';
    }
    return n;
  }

  // Bytes of the frame head: 2, then the extended length once the second byte is known (server
  // frames are unmasked).
  std::size_t ws_head_need() const {
    // The result can grow between calls: it is 2 until both bytes are in, then 4 if the low seven
    // bits of the second are 126, 10 if they are 127, and otherwise still 2.
    if (head_.size() < 2) return 2;
    auto len7 = static_cast<unsigned char>(head_[1]) & 0x7f;
    return len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  }
  std::uint64_t end_frame() {
    // Goes back to reading a frame head whatever the frame was. Only opcode 1, a text frame, can
    // count, so pings and other control frames add nothing.
    state_ = State::ws_head;
    return opcode_ == 1 && payload_.find(marker_) != std::string::npos ? 1 : 0;
  }

  enum class State { head, size, chunk, chunk_end, body, done, ws_head, ws_payload };
  State state_ = State::head;
  std::string marker_;
  std::string payload_;
  unsigned opcode_ = 0;
  std::string head_;
  std::string size_line_;
  // Bytes still to come of the current chunk or WebSocket payload. A parser handles one kind of
  // stream, so the two uses do not meet.
  std::size_t remaining_ = 0;
  bool chunked_ = false;
  bool at_line_start_ = true;
  bool in_record_ = false;
  bool comment_ = false;
};

// Owns the sockets and the thread that reads them. While it runs, that thread alone uses the
// parsers, and other threads talk to it through the atomics. Call start() once, and stop() before
// destruction, since destroying a joinable std::thread ends the program.
class Subscribers {
 public:
  explicit Subscribers(std::vector<Fd> fds) : fds_(std::move(fds)), parsers_(fds_.size()) {}
  Subscribers(std::vector<Fd> fds, const std::string& websocket_marker)
      : fds_(std::move(fds)), parsers_(fds_.size(), SubscriberParser(websocket_marker)) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    // The reader tests the flag once per pass, and an idle pass waits at most 5 ms, so join()
    // returns soon after.
    stop_ = true;
    thread_.join();
  }
  std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
  // The reader thread's own CPU between mark_begin() and mark_end().
  void mark_begin() { mark_ = 1; }
  // Asks the reader for its CPU time and waits until it answers with 3. cpu_end_ is written before
  // that store, so cpu() is valid once this returns. Without a running reader the wait would not
  // end.
  void mark_end() {
    mark_ = 2;
    while (mark_ != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double cpu() const { return cpu_end_ - cpu_begin_; }

 private:
  void run() {
    Fd ep(epoll_create1(0));
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      // The inner loop may read a socket again after it has been emptied. On a blocking socket
      // that read would hold up all the other subscribers.
      fcntl(fds_[i].get(), F_SETFL, fcntl(fds_[i].get(), F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index identifies both the socket and its parser when the event comes back.
      ev.data.u64 = i;
      if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, fds_[i].get(), &ev) != 0) die("epoll_ctl");
    }
    std::vector<epoll_event> ready(fds_.size());
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      if (mark_ == 1) {
        // Sampled on this thread because RUSAGE_THREAD reports only the caller. Going back to 0
        // keeps the sample from being taken again on the next pass.
        cpu_begin_ = cpu_seconds(RUSAGE_THREAD);
        mark_ = 0;
      } else if (mark_ == 2) {
        cpu_end_ = cpu_seconds(RUSAGE_THREAD);
        mark_ = 3;
      }
      // The 5 ms timeout lets the loop notice stop_ and mark_ even when no data arrives.
      int n = epoll_wait(ep.get(), ready.data(), static_cast<int>(ready.size()), 5);
      for (int k = 0; k < n; ++k) {
        auto i = ready[k].data.u64;
        for (;;) {
          auto got = ::read(fds_[i].get(), buf.data(), buf.size());
          if (got <= 0) {
            // Epoll is level-triggered here, so a closed socket would be reported again on every
            // pass if it stayed registered. A negative result, such as EAGAIN, only ends this
            // round of reads.
            if (got == 0) epoll_ctl(ep.get(), EPOLL_CTL_DEL, fds_[i].get(), nullptr);
            break;
          }
          auto events =
              parsers_[i].feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
          delivered_.fetch_add(events, std::memory_order_relaxed);
          // A short read suggests the socket is empty, so the extra call is skipped. If more has
          // arrived, the next epoll_wait() reports it.
          if (static_cast<std::size_t>(got) < buf.size()) break;
        }
      }
    }
  }

  // Must stay declared before parsers_: members are initialised in declaration order, and parsers_
  // takes its size from fds_ after the move.
  std::vector<Fd> fds_;
  std::vector<SubscriberParser> parsers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> mark_{0};
  std::atomic<std::uint64_t> delivered_{0};
  double cpu_begin_ = 0, cpu_end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Publishing: events paced on a 1 ms tick so that M/s holds on average without a sleep per
// event.

inline net::SseEvent make_event(std::uint64_t seq) {
  net::SseEvent e;
  e.event = "tick";
  // Sequence 7 gives {"seq":7,"kind":"status","state":"running"} with id 7, so payloads differ in
  // length only by the digits of the number.
  e.data = R"({"seq":)" + std::to_string(seq) + R"(,"kind":"status","state":"running"})";
  e.id = std::to_string(seq);
  return e;
}

// Calls send with 0, 1, 2 and so on, and returns how many calls were made. The total is cut to a
// whole number, so 1000 events/s over 0.5 s is 500.
template <class Send>
std::uint64_t publish(int rate, double seconds, Send&& send) {
  auto total = static_cast<std::uint64_t>(rate * seconds);
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  std::uint64_t sent = 0;
  // A publisher that blocks (the raw peer's writes) stops at the deadline with fewer events
  // sent rather than stretching the cell.
  while (sent < total && Clock::now() < deadline) {
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The extra 1 makes the first event due at time zero. At 1000 events/s, 2.5 ms in, 2 + 1 = 3
    // events are due, and those not yet sent go out as one burst.
    auto due = std::min(total, static_cast<std::uint64_t>(elapsed * rate) + 1);
    for (; sent < due; ++sent) send(sent);
    // The wake-up time is counted from start, so oversleeping does not add up. At 10000 events/s
    // with 20 sent it is 2 ms + 1 ms = 3 ms, when 31 are due and 11 go out together.
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(static_cast<std::int64_t>(
                                      1e6 * static_cast<double>(sent) / rate)) +
                                  std::chrono::milliseconds(1));
  }
  return sent;
}

// Waits until every event arrived or nothing arrived for a while.
inline void drain(const Subscribers& subs, std::uint64_t expected) {
  // Each change in the count restarts the 300 ms quiet period. Events dropped for lagging
  // subscribers never arrive, so in that case the quiet period ends the wait.
  auto last = subs.delivered();
  auto quiet_since = Clock::now();
  while (subs.delivered() < expected &&
         Clock::now() - quiet_since < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (auto now = subs.delivered(); now != last) {
      last = now;
      quiet_since = Clock::now();
    }
  }
}

// Figures of one run. With cpu 2 s, client_cpu 0.5 s and 1000000 events delivered, us_per_event()
// is 2 and server_us_per_event() is 1.5. Sent counts each event once, delivered once per
// subscriber.
struct Cell {
  int subscribers = 0;
  int rate = 0;
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lagged = 0;  // events the broadcast channel dropped for slow subscribers
  double publish_wall = 0;   // the publisher's own time, without the drain
  double wall = 0;
  double cpu = 0;         // process user+sys over the window
  double client_cpu = 0;  // of that, the reader thread
  double events_per_s() const { return static_cast<double>(delivered) / wall; }
  double us_per_event() const { return 1e6 * cpu / static_cast<double>(delivered); }
  double server_us_per_event() const {
    return 1e6 * (cpu - client_cpu) / static_cast<double>(delivered);
  }
};

// Expects subs to be started and fresh, because delivered is its total since creation and not a
// difference.
template <class Send>
Cell measure(int n, int rate, double seconds, Subscribers& subs, Send&& send) {
  Cell c{.subscribers = n, .rate = rate};
  subs.mark_begin();
  auto cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  c.sent = publish(rate, seconds, send);
  c.publish_wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Each event should reach every subscriber, so 1000 events sent to 50 subscribers means waiting
  // for 50000.
  drain(subs, c.sent * static_cast<std::uint64_t>(n));
  c.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  // Comes after the process CPU is read, so waiting for the reader's answer is not charged to the
  // run.
  subs.mark_end();
  c.client_cpu = subs.cpu();
  c.delivered = subs.delivered();
  return c;
}

inline std::string request_bytes() {
  return "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// Ours.

struct Shared {
  // Atomic because subscriber coroutines may add to it from several runtime threads.
  std::atomic<std::uint64_t> lagged{0};
};

// Each event is formatted once by the publisher and its bytes shared by every subscriber, as
// the raw peer formats once and writes the same bytes to every socket.
inline net::Awaitable<net::SseFrame> next_frame(
    std::shared_ptr<base::BroadcastReceiver<net::SseFrame>> rx, std::shared_ptr<Shared> shared) {
  // A lag error is not the end: the missed count is added and the receiver is asked again. Any
  // other error returns a null frame. Both pointers are held by value, so receiver and counter
  // survive the suspension.
  for (;;) {
    auto r = co_await rx->receive();
    if (r) co_return std::move(*r);
    if (r.error().kind != base::BroadcastError::Kind::lagged) co_return nullptr;
    shared->lagged += r.error().missed;
  }
}
inline net::Response events_response(const base::BroadcastSender<net::SseFrame>& tx,
                                     const std::shared_ptr<Shared>& shared) {
  // Subscribing happens while the request is being handled, which is what lets run_ours() watch
  // receiver_count() to see that a client is in place. The producer's capture keeps the receiver
  // alive.
  auto rx = std::make_shared<base::BroadcastReceiver<net::SseFrame>>(tx.subscribe());
  return net::sse_frames_response(
      net::SseFrameProducer([rx, shared] { return next_frame(rx, shared); }));
}
inline net::Awaitable<net::Response> events_handler(net::Request&,
                                                    base::BroadcastSender<net::SseFrame> tx,
                                                    std::shared_ptr<Shared> shared) {
  co_return events_response(tx, shared);
}
inline net::Awaitable<void> run_server(net::Listener listener, net::Router router,
                                       base::CancellationToken stop, std::promise<void>* done) {
  auto r = co_await net::serve(std::move(listener), router, stop);
  if (!r) std::fprintf(stderr, "serve: %s\n", r.error().to_string().c_str());
  // Set after a serving error as well, so the thread waiting on the future is released either way.
  done->set_value();
}

// Runs server, publisher and reader in one process for a single cell. The broadcast capacity
// follows the rate: 10000 events/s gives 1000 frames, while 100 events/s would give 10 and is
// raised to 64.
inline Cell run_ours(int n, int rate, double seconds, int threads) {
  base::Runtime rt(static_cast<std::size_t>(threads));
  rt.start();
  // Room for a tenth of a second of events before a subscriber counts as lagging.
  base::BroadcastSender<net::SseFrame> tx(static_cast<std::size_t>(std::max(64, rate / 10)));
  auto shared = std::make_shared<Shared>();
  net::Router router;
  router.route("/events", net::MethodRouter().get([tx, shared](net::Request& req) {
    return events_handler(req, tx, shared);
  }));
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().to_string().c_str());
    std::exit(1);
  }
  auto port = listener->port();
  base::CancellationToken stop;
  std::promise<void> done;
  auto served = done.get_future();
  boost::asio::co_spawn(rt.context(),
                        run_server(std::move(*listener), std::move(router), stop, &done),
                        boost::asio::detached);

  std::vector<Fd> fds;
  // Each request is written while the socket is still blocking and before the reader thread takes
  // the sockets over.
  for (int i = 0; i < n; ++i) {
    fds.push_back(connect_loopback(port));
    write_all(fds.back().get(), request_bytes());
  }
  Subscribers subs(std::move(fds));
  subs.start();
  // Publishing waits until all n subscriptions exist. Otherwise a late client would miss early
  // events, and the expected total of sent times n could not be reached.
  while (tx.receiver_count() < static_cast<std::size_t>(n))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto cell = measure(n, rate, seconds, subs,
                      [&tx](std::uint64_t seq) { tx.send(net::sse_frame(make_event(seq))); });
  cell.lagged = shared->lagged;

  // The sender is closed and the reader joined before the server is told to stop. The wait on
  // served comes last and is needed because run_server() sets a promise on this stack frame.
  tx.close();
  subs.stop();
  stop.cancel();
  served.wait();
  return cell;
}

// The rate column is the pace achieved, sent over publish_wall, next to the requested one. The
// missing count is clamped with min() because the subtraction is unsigned: 50000 expected and
// 49990 delivered prints 10, while a surplus prints 0 instead of wrapping.
inline void print_row(const char* who, const Cell& c) {
  auto expected = c.sent * static_cast<std::uint64_t>(c.subscribers);
  std::printf("%-5s %5d %7d %8.0f %11.0f %10.3f %10.3f %10llu %8llu\n", who, c.subscribers, c.rate,
              static_cast<double>(c.sent) / c.publish_wall, c.events_per_s(), c.us_per_event(),
              c.server_us_per_event(),
              static_cast<unsigned long long>(expected - std::min(expected, c.delivered)),
              static_cast<unsigned long long>(c.lagged));
}

}  // namespace sse_fanout
