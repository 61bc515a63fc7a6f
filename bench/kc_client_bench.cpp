// Terminal-core client throughput against the fake daemon:
//  - attach stream: MB/s of output frames from the daemon through the client to a consumer that
//    returns one credit per chunk, against the same bytes read from a plain Unix socket served by
//    the same process (ratio printed at the end);
//  - JSON-RPC: calls/s with 64 calls in flight on one connection.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "taluvo/base/async.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using taluvo::kc_client::AttachEvent;
using taluvo::kc_client::AttachRequest;
using taluvo::kc_client::KcClient;
// Starts one fake daemon as a child process and measures three kinds of traffic with it. fake()
// creates it on first use and the benchmarks share it, along with its two-thread runtime, on which
// client coroutines run while the benchmark thread waits in run(). The attach and plain-socket
// benchmarks each leave their throughput in a global, and main prints the ratio once both are set.
// The call benchmark stands apart and reports its own rate.
template <class T>
using Task = taluvo::base::Awaitable<T>;

// Both sizes also go to the daemon on its command line, so the two stream benchmarks ask for the
// same 67,108,864 bytes per iteration.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunks = 1024;  // 64 MiB per iteration

// Zero means the benchmark has not produced a figure. The library may call a benchmark several
// times while it settles the iteration count; the last call's value stays.
double g_attach_mbps = 0;
double g_plain_mbps = 0;

// Tests readiness by really connecting, since a socket file can exist before anyone listens on it.
bool can_connect(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Cuts the path to the array's size and always terminates it. A path such as
  // /tmp/kcbXXXXXX/d.sock has just 21 characters.
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", p.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

struct Fake {
  fs::path dir;
  fs::path socket;
  fs::path plain;
  taluvo::base::process::Child child;
  taluvo::base::Runtime runtime{2};

  Fake() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/kcbXXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir / "d.sock";
    plain = dir / "p.sock";
    taluvo::base::process::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {taluvo::testing::source_dir() + "/tests/fakes/kc/fake_kc_daemon.py",
              "--socket",
              socket.string(),
              "--plain-socket",
              plain.string(),
              "--plain-bytes",
              std::to_string(kChunk * kChunks),
              "--stream-chunks",
              std::to_string(kChunks),
              "--chunk-size",
              std::to_string(kChunk),
              "--window",
              "64"};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.kill_on_drop = true;
    child = std::move(*taluvo::base::process::spawn(o));
    // Polls until both sockets accept, for 500 pauses of 10 ms, about 5 seconds, at most. After
    // that it goes on regardless, and the benchmarks report the failed connection themselves.
    for (int i = 0; i < 500 && !(can_connect(socket) && can_connect(plain)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.start();
  }
  ~Fake() {
    (void)child.terminate(taluvo::base::process::KillMode::Kill);
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  template <class T>
  T run(Task<T> t) {
    return asio::co_spawn(runtime.executor(), std::move(t), asio::use_future).get();
  }
};

// Created on first use, so merely listing the benchmarks starts no daemon.
Fake& fake() {
  static Fake f;
  return f;
}

// Reads one attach stream to its end and returns the output bytes seen. Each output event is
// answered with one credit before the next is awaited; a missing event or one of any other kind
// ends the loop.
Task<std::size_t> consume_attach(KcClient client) {
  AttachRequest request;
  request.terminal = "bench";
  auto stream = co_await client.attach(std::move(request), std::nullopt);
  if (!stream) co_return 0;
  std::size_t bytes = 0;
  for (;;) {
    auto event = co_await stream->next_event();
    if (!event) break;
    if (auto* out = std::get_if<AttachEvent::Output>(&event->value)) {
      bytes += out->bytes.size();
      benchmark::DoNotOptimize(out->bytes.data());
      (void)co_await stream->send_credit(1);
      continue;
    }
    break;  // closed or lost
  }
  co_return bytes;
}

void BM_AttachStream(benchmark::State& state) {
  auto& f = fake();
  // The lambda captures by reference, which holds because run() blocks until the coroutine is
  // done, while the lambda and f still exist.
  auto client = f.run([&]() -> Task<std::optional<KcClient>> {
    auto c = co_await KcClient::connect("bench", f.socket);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }());
  if (!client) {
    state.SkipWithError("cannot connect to the fake daemon");
    return;
  }
  std::size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  // The connection is made once, before the timer; each iteration attaches anew over the same
  // client.
  for (auto _ : state) total += f.run(consume_attach(*client));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // MB here means a million bytes: 67,108,864 bytes in 0.1 s give 671.1.
  g_attach_mbps = static_cast<double>(total) / secs / 1e6;
  state.counters["MB/s"] = g_attach_mbps;
}
BENCHMARK(BM_AttachStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSocket(benchmark::State& state) {
  auto& f = fake();
  std::size_t total = 0;
  std::string buf(kChunk, '\0');
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A new connection per iteration, because the end of the stream is what ends the read loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", f.plain.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      state.SkipWithError("cannot connect to the plain socket");
      ::close(fd);
      return;
    }
    for (;;) {
      auto n = ::read(fd, buf.data(), buf.size());
      // Zero is the end of the stream and a negative value an error; both stop reading, and total
      // holds only what arrived.
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  g_plain_mbps = static_cast<double>(total) / secs / 1e6;
  state.counters["MB/s"] = g_plain_mbps;
}
BENCHMARK(BM_PlainSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RpcCalls64InFlight(benchmark::State& state) {
  auto& f = fake();
  constexpr int kInFlight = 64;
  constexpr int kPerWorker = 50;
  auto client = f.run([&]() -> Task<std::optional<KcClient>> {
    auto c = co_await KcClient::connect("bench", f.socket);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }());
  if (!client) {
    state.SkipWithError("cannot connect to the fake daemon");
    return;
  }
  std::int64_t calls = 0;
  for (auto _ : state) {
    // One iteration starts 64 coroutines that each make 50 calls in sequence, so up to 64 calls
    // are open at a time and 3,200 are made in all.
    std::vector<std::future<int>> workers;
    for (int w = 0; w < kInFlight; ++w) {
      // The lambda is handed over uncalled, so co_spawn keeps it, and the client copy it captures,
      // alive until the coroutine ends.
      workers.push_back(asio::co_spawn(
          f.runtime.executor(),
          [c = *client]() -> Task<int> {
            int ok = 0;
            // Counts only the calls that succeeded, so failures lower the reported rate.
            for (int i = 0; i < kPerWorker; ++i) ok += (co_await c.server_status()).has_value();
            co_return ok;
          },
          asio::use_future));
    }
    for (auto& w : workers) calls += w.get();
  }
  // kIsRate divides by the elapsed time, which is wall time under UseRealTime: 3,200 calls in 0.1
  // s show as 32,000.
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RpcCalls64InFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // If a filter or a failed connection left either figure at zero, no ratio is printed, which also
  // avoids dividing by zero.
  if (g_plain_mbps > 0 && g_attach_mbps > 0) {
    std::printf("attach stream %.1f MB/s, plain socket %.1f MB/s, ratio %.2f\n", g_attach_mbps,
                g_plain_mbps, g_attach_mbps / g_plain_mbps);
  }
  benchmark::Shutdown();
  return 0;
}
