// Terminal output to the browser:
//  - throughput (MB/s) of 64 MiB of output through attach, relay and WebSocket writer, against
//    the same bytes copied from a plain Unix socket to a TCP socket;
//  - latency (p50/p99) from the daemon writing a small chunk to the client receiving it, the
//    same two ways;
//    both pairs run against terminal_bench_daemon, whose framed stream costs about what its
//    plain one does (the Python fake daemon's framing and credit handling cost it twice its plain
//    writes and bound the relay's figure), and run BENCH_ROUNDS rounds (5 by default) turn about
//    and report the medians, once with the npm `ws` client (what a browser costs: decoding
//    frames in JS dominates its figures) and once with terminal_native_client, blocking reads on
//    plain Beast and plain TCP (what the server costs when the client costs little); both paths
//    of a pair use the same client;
//  - this process's memory while a client connected to the 64 MiB stream never reads;
//  - against the fake daemon, the state observer's cost per output frame of a claude screen
//    (200x60) against libvterm alone absorbing the same frames; the fake daemon's own sending
//    (the same frames to a client that only returns their credit) is measured apart and taken
//    out of the observer's figure. The daemon's sending overlaps the observer's work, so taking
//    it out of the wall-clock figure is approximate; beside it, the CPU time this process spends
//    on the frames (its main thread, which only waits, left out) for the observer and for that
//    bare client, which holds none of the daemon's work.
// Needs node, tests/interop/node_modules (npm `ws`), terminal_native_client and
// terminal_bench_daemon beside this program. Ratios are printed last.
// With PEER_CPUS set (a taskset list), the daemons and the client run pinned there, apart from
// this process (pin it with taskset to other CPUs).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/terminal_stack.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ms = taluvo::management_server;
namespace kc = taluvo::kc_client;
using namespace taluvo;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunks = 1024;  // 64 MiB
constexpr int kPacedChunks = 1000;
constexpr int kFrames = 400;

enum class ClientKind { Node, Native };

struct RelayFigures {
  double ws_mbps = 0, raw_mbps = 0;
  // CPU time of this process per MB of bulk output: the server's share of the relay, against
  // the raw copy's thread.
  double ws_cpu_us_per_mb = 0, raw_cpu_us_per_mb = 0;
  double ws_p50 = 0, ws_p99 = 0, raw_p50 = 0, raw_p99 = 0;
};

struct Figures {
  RelayFigures node, native;
  double stall_rss_mb = 0, idle_rss_mb = 0, resumed_mb = 0;
  double observer_us = 0, vterm_us = 0, daemon_send_us = 0;
  double observer_cpu_us = 0, bare_client_cpu_us = 0;
} g;

// CPU time of this process's threads but the calling one, in microseconds.
double other_threads_cpu_us() {
  timespec process{}, thread{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
  const auto us = [](const timespec& t) { return t.tv_sec * 1e6 + t.tv_nsec / 1e3; };
  return us(process) - us(thread);
}

// The fake daemon and the client: on PEER_CPUS when given, through taskset.
void pin_peer(base::process::SpawnOptions& o) {
  const char* cpus = std::getenv("PEER_CPUS");
  if (cpus == nullptr || *cpus == '\0') return;
  o.args.insert(o.args.begin(), {"-c", cpus, o.program.string()});
  o.program = "/usr/bin/taskset";
}

bool can_connect(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", p.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Accepts TCP connections on a loopback port and copies a fresh connection to the Unix socket
// into each one: the least any relay of the same bytes has to do.
class RawCopy {
 public:
  explicit RawCopy(fs::path unix_path) : path_(std::move(unix_path)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawCopy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        std::vector<char> buf(kChunk);
        for (;;) {
          auto n = ::read(u, buf.data(), buf.size());
          if (n <= 0) break;
          ssize_t off = 0;
          while (off < n) {
            auto w = ::write(c, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
      }
      ::close(u);
      ::close(c);
    }
  }
  fs::path path_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

fs::path beside_this_program(std::string_view name) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

enum class DaemonKind { Python, Native };

struct Setup {
  fs::path dir, socket, plain, paced;
  std::optional<base::process::Child> daemon;
  base::Runtime runtime{2};
  std::optional<ms::ManagementState> state;
  ms::TerminalStack stack;
  base::CancellationToken stop;
  std::uint16_t port = 0;
  std::unique_ptr<RawCopy> raw_bulk, raw_paced;

  explicit Setup(DaemonKind kind) {
    char tmpl[] = "/tmp/termbXXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir / "d.sock";
    plain = dir / "p.sock";
    paced = dir / "q.sock";
    fs::create_directories(dir / "ws/silos");
    fs::create_directories(dir / "data");
    base::process::SpawnOptions o;
    const std::vector<std::string> streams = {"--window",        "262144",
                                              "--stream-chunks", std::to_string(kChunks),
                                              "--chunk-size",    std::to_string(kChunk),
                                              "--plain-socket",  plain.string(),
                                              "--plain-bytes",   std::to_string(kChunk * kChunks),
                                              "--paced-socket",  paced.string(),
                                              "--paced-chunks",  std::to_string(kPacedChunks),
                                              "--paced-size",    "256",
                                              "--pace-ms",       "2"};
    if (kind == DaemonKind::Native) {
      o.program = beside_this_program("terminal_bench_daemon");
      o.args = {"--socket", socket.string()};
    } else {
      o.program = "/usr/bin/python3";
      o.args = {taluvo::testing::source_dir() + "/tests/fakes/kc/fake_kc_daemon.py",
                "--socket",
                socket.string(),
                "--states",
                "live",
                "--credit-bytes",
                "--bench-terminals"};
    }
    o.args.insert(o.args.end(), streams.begin(), streams.end());
    o.env = {{"PATH", "/usr/bin:/bin"}};
    pin_peer(o);
    o.stderr_mode = base::process::Stdio::Inherit;
    o.kill_on_drop = true;
    daemon.emplace(std::move(*base::process::spawn(o)));
    for (int i = 0; i < 500 && !(can_connect(socket) && can_connect(plain) && can_connect(paced));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.start();

    kc::SocketEnv env;
    env.kc_socket = socket;
    stack =
        ms::build_terminal_stack(ms::KcTerminalBackend::create(std::string(kc::kAppSession), env),
                                 runtime.context().get_executor());
    auto built = ms::ManagementStateBuilder()
                     .harness_agent_events(stack.observer->events())
                     .terminal_relay(stack.backend)
                     .terminal_backend(ms::terminal_port(stack.backend))
                     .terminals(stack.services)
                     .terminal_state_observer(stack.observer)
                     .agent_teardown(ms::no_agent_teardown())
                     .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                     .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                     .token("bench-token-0123456789abcdef0123456789")
                     .bootstrap_code("6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e")
                     .http_client(std::make_shared<net::HttpClient>())
                     .base_path(dir / "ws")
                     .dist_dir(dir / "dist")
                     .data_dir(dir / "data")
                     .home_dir(dir)
                     .build();
    if (!built) throw std::runtime_error(built.error().to_string());
    state.emplace(std::move(*built));
    auto listener = net::Listener::bind_loopback(runtime.context().get_executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().to_string());
    port = listener->port();
    state->bound_port->store(port);
    asio::co_spawn(runtime.context(),
                   net::serve(std::move(*listener), ms::management_handler(*state), stop),
                   asio::detached);
    raw_bulk = std::make_unique<RawCopy>(plain);
    raw_paced = std::make_unique<RawCopy>(paced);
  }
  ~Setup() {
    raw_bulk.reset();
    raw_paced.reset();
    stop.cancel();
    if (daemon) (void)daemon->terminate(base::process::KillMode::Kill);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string ws_url(const std::string& terminal) {
    const std::string ticket = state->terminal_tickets->mint(terminal);
    return "ws://127.0.0.1:" + std::to_string(port) + "/ws/terminals/" + terminal +
           "?ticket=" + ticket + "&cols=80&rows=24";
  }
};

// The relay's figures take the native daemon, whose framed stream costs about what its plain
// one does; the observer's take the fake daemon, which can put any output on a terminal.
Setup& relay_setup() {
  static Setup s(DaemonKind::Native);
  return s;
}
Setup& observer_setup() {
  static Setup s(DaemonKind::Python);
  return s;
}

// Runs the npm `ws` client script or the native client and reads its JSON line.
base::json::Value client(ClientKind kind, std::vector<std::string> args) {
  base::process::SpawnOptions o;
  if (kind == ClientKind::Node) {
    o.program = "/usr/bin/node";
    o.args = {taluvo::testing::source_dir() + "/bench/terminal_ws_client.cjs"};
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"NODE_PATH", taluvo::testing::source_dir() + "/tests/interop/node_modules"}};
  } else {
    o.program = beside_this_program("terminal_native_client");
    o.env = {{"PATH", "/usr/bin:/bin"}};
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  pin_peer(o);
  base::process::RunOptions ro;
  ro.timeout = std::chrono::seconds(120);
  auto out = base::process::run(o, ro);
  if (!out) return base::json::Value();
  auto v = base::json::parse(out->stdout_data);
  if (!v) std::fprintf(stderr, "the client did not report: %s\n", out->stderr_data.c_str());
  return v ? *v : base::json::Value();
}

// Rounds of each pair, taken turn about so that a change in the machine's load meets both; the
// figures are the medians. BENCH_ROUNDS overrides the count.
int rounds() {
  const char* r = std::getenv("BENCH_ROUNDS");
  int n = r != nullptr ? std::atoi(r) : 0;
  return n > 0 ? n : 5;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// MB/s of one bulk run; 0 when the client did not report.
double bulk_mbps(const base::json::Value& v) {
  if (!v.is_object() || !v.contains("bytes")) return 0;
  return v["bytes"].get<double>() / v["seconds"].get<double>() / 1e6;
}

RelayFigures& relay_figures(ClientKind kind) {
  return kind == ClientKind::Node ? g.node : g.native;
}

void BM_Output(benchmark::State& state, ClientKind kind) {
  auto& s = relay_setup();
  auto& f = relay_figures(kind);
  for (auto _ : state) {
    std::vector<double> ws, raw, ws_cpu, raw_cpu;
    constexpr double kMegabytes = static_cast<double>(kChunk * kChunks) / 1e6;
    for (int i = 0; i < rounds(); ++i) {
      const double cpu_start = other_threads_cpu_us();
      const double w = bulk_mbps(client(kind, {"bulk", s.ws_url("bench")}));
      const double cpu_between = other_threads_cpu_us();
      const double r = bulk_mbps(
          client(kind, {"bulk", "tcp://127.0.0.1:" + std::to_string(s.raw_bulk->port())}));
      ws_cpu.push_back((cpu_between - cpu_start) / kMegabytes);
      raw_cpu.push_back((other_threads_cpu_us() - cpu_between) / kMegabytes);
      if (w <= 0 || r <= 0) {
        state.SkipWithError("the client did not report");
        return;
      }
      ws.push_back(w);
      raw.push_back(r);
    }
    f.ws_mbps = median(ws);
    f.raw_mbps = median(raw);
    f.ws_cpu_us_per_mb = median(ws_cpu);
    f.raw_cpu_us_per_mb = median(raw_cpu);
  }
  state.counters["ws_MB/s"] = f.ws_mbps;
  state.counters["raw_MB/s"] = f.raw_mbps;
}
BENCHMARK_CAPTURE(BM_Output, node, ClientKind::Node)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Output, native, ClientKind::Native)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct Percentiles {
  double p50 = 0, p99 = 0;
};

std::optional<Percentiles> latency(const base::json::Value& v) {
  if (!v.is_object() || !v.contains("samples") || v["samples"].get<double>() == 0)
    return std::nullopt;
  return Percentiles{v["p50_us"].get<double>(), v["p99_us"].get<double>()};
}

void BM_Latency(benchmark::State& state, ClientKind kind) {
  auto& s = relay_setup();
  auto& f = relay_figures(kind);
  for (auto _ : state) {
    std::vector<double> ws50, ws99, raw50, raw99;
    for (int i = 0; i < rounds(); ++i) {
      auto w = latency(client(kind, {"latency", s.ws_url("bench-paced")}));
      auto r = latency(
          client(kind, {"latency", "tcp://127.0.0.1:" + std::to_string(s.raw_paced->port())}));
      if (!w || !r) {
        state.SkipWithError("the client did not report");
        return;
      }
      ws50.push_back(w->p50);
      ws99.push_back(w->p99);
      raw50.push_back(r->p50);
      raw99.push_back(r->p99);
    }
    f.ws_p50 = median(ws50);
    f.ws_p99 = median(ws99);
    f.raw_p50 = median(raw50);
    f.raw_p99 = median(raw99);
  }
  state.counters["ws_p50_us"] = f.ws_p50;
  state.counters["ws_p99_us"] = f.ws_p99;
  state.counters["raw_p50_us"] = f.raw_p50;
  state.counters["raw_p99_us"] = f.raw_p99;
}
BENCHMARK_CAPTURE(BM_Latency, node, ClientKind::Node)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Latency, native, ClientKind::Native)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A reader that never reads: the daemon's credit stops the stream once the queue in front of the
// writer and the socket buffers are full, so this process should not grow with the 64 MiB.
void BM_StalledReaderMemory(benchmark::State& state) {
  auto& s = relay_setup();
  for (auto _ : state) {
    g.idle_rss_mb = rss_mb();
    std::atomic<bool> done{false};
    double peak = g.idle_rss_mb;
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak, rss_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto v = client(ClientKind::Node, {"stall", s.ws_url("bench"), "3000"});
    if (v.is_object() && v.contains("resumed_bytes"))
      g.resumed_mb = v["resumed_bytes"].get<double>() / 1e6;
    done = true;
    watch.join();
    g.stall_rss_mb = peak;
  }
  state.counters["idle_MB"] = g.idle_rss_mb;
  state.counters["stalled_peak_MB"] = g.stall_rss_mb;
  state.counters["MB_after_resume"] = g.resumed_mb;
}
BENCHMARK(BM_StalledReaderMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One redraw of a busy claude screen at 200x60, its spinner alternating.
std::string claude_frame(int n) {
  constexpr int rows = 60, cols = 200;
  std::string out = "\x1b[H";
  for (int r = 0; r < rows - 5; ++r) {
    std::string line = "• step " + std::to_string(r + n) + ": edited src/module_" +
                       std::to_string(r) + ".cpp and ran the tests";
    while (static_cast<int>(line.size()) < cols - 8) line += " ok";
    out += "\x1b[K" + line + "\r\n";
  }
  out += std::string("\x1b[K") + (n % 2 ? "✻" : "✶") + " Thinking… (12s · esc to interrupt)\r\n";
  out += "\x1b[K" + repeat("─", cols) + "\r\n";
  out += "\x1b[K❯ \r\n";
  out += "\x1b[K" + repeat("─", cols) + "\r\n";
  out += "\x1b[K  ? for shortcuts";
  return out;
}

void BM_ObserverPerFrame(benchmark::State& state) {
  auto& s = observer_setup();
  kc::TerminalRecord record;
  record.address = "bench-claude";
  record.state = "live";
  record.cols = 200;
  record.rows = 60;
  record.labels = {{"taluvo", "1"}, {"program", "claude"}};
  base::json::Value frames = base::json::Value::array();
  for (int i = 0; i < kFrames; ++i) frames.push_back(claude_frame(i));
  auto rpc = [&](std::string method, base::json::Value params) {
    return asio::co_spawn(
               s.runtime.executor(),
               [&]() -> base::Awaitable<bool> {
                 auto c = co_await kc::KcClient::connect(kc::kAppSession, s.socket);
                 if (!c) co_return false;
                 auto r = co_await c->call(method, params, false);
                 co_return r.has_value();
               },
               asio::use_future)
        .get();
  };
  for (auto _ : state) {
    (void)s.stack.observer->observe_record(record);
    // The observer attaches on its own task; give it the moment it needs.
    for (int i = 0; i < 200 && !s.stack.observer->is_observed("bench-claude"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    base::json::Value params = base::json::Value::object();
    params["terminal"] = "bench-claude";
    params["frames"] = frames;
    params["close_after"] = true;
    const double cpu_start = other_threads_cpu_us();
    auto start = std::chrono::steady_clock::now();
    if (!rpc("fake.emit", params)) {
      state.SkipWithError("fake.emit failed");
      return;
    }
    while (s.stack.observer->is_observed("bench-claude"))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    g.observer_us = us / kFrames;
    g.observer_cpu_us = (other_threads_cpu_us() - cpu_start) / kFrames;
  }
  state.counters["us/frame"] = g.observer_us;
  state.counters["cpu_us/frame"] = g.observer_cpu_us;
}
BENCHMARK(BM_ObserverPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fake daemon sending the same frames to a client that does nothing but return their
// credit: what the observer's figure holds that is not the observer's.
void BM_DaemonSendPerFrame(benchmark::State& state) {
  auto& s = observer_setup();
  base::json::Value frames = base::json::Value::array();
  for (int i = 0; i < kFrames; ++i) frames.push_back(claude_frame(i));
  for (auto _ : state) {
    auto run = [&]() -> base::Awaitable<double> {
      auto c = co_await kc::KcClient::connect(kc::kAppSession, s.socket);
      if (!c) co_return 0.0;
      kc::AttachRequest req;
      req.terminal = "bench-claude";
      req.cols = 200;
      req.rows = 60;
      auto attached = co_await c->attach(req, std::nullopt);
      if (!attached) co_return 0.0;
      auto emitter = co_await kc::KcClient::connect(kc::kAppSession, s.socket);
      if (!emitter) co_return 0.0;
      base::json::Value params = base::json::Value::object();
      params["terminal"] = "bench-claude";
      params["frames"] = frames;
      params["close_after"] = true;
      auto start = std::chrono::steady_clock::now();
      auto emitted = co_await emitter->call("fake.emit", params, false);
      if (!emitted) co_return 0.0;
      for (;;) {
        auto ev = co_await attached->next_event();
        if (!ev) break;
        if (auto* out = std::get_if<kc::AttachEvent::Output>(&ev->value)) {
          (void)co_await attached->send_credit(static_cast<std::uint32_t>(out->bytes.size()));
          continue;
        }
        if (!std::holds_alternative<kc::AttachEvent::Resized>(ev->value)) break;
      }
      co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
          .count();
    };
    const double cpu_start = other_threads_cpu_us();
    const double us = asio::co_spawn(s.runtime.executor(), run(), asio::use_future).get();
    g.bare_client_cpu_us = (other_threads_cpu_us() - cpu_start) / kFrames;
    if (us <= 0) {
      state.SkipWithError("attaching or emitting failed");
      return;
    }
    g.daemon_send_us = us / kFrames;
  }
  state.counters["us/frame"] = g.daemon_send_us;
  state.counters["cpu_us/frame"] = g.bare_client_cpu_us;
}
BENCHMARK(BM_DaemonSendPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VtermPerFrame(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(claude_frame(i));
  VTerm* vt = vterm_new(60, 200);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  std::size_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string& f = frames[n++ % frames.size()];
    vterm_input_write(vt, f.data(), f.size());
    benchmark::ClobberMemory();
  }
  g.vterm_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(n);
  vterm_free(vt);
  state.counters["us/frame"] = g.vterm_us;
}
BENCHMARK(BM_VtermPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const std::pair<const char*, const RelayFigures*> clients[] = {{"npm ws client", &g.node},
                                                                 {"native client", &g.native}};
  for (const auto& [who, f] : clients)
    if (f->ws_mbps > 0 && f->raw_mbps > 0)
      std::printf(
          "terminal output (%s): ws %.1f MB/s, raw copy %.1f MB/s (medians of %d rounds), ratio "
          "%.2f (higher is better)\n",
          who, f->ws_mbps, f->raw_mbps, rounds(), f->ws_mbps / f->raw_mbps);
  for (const auto& [who, f] : clients)
    if (f->ws_cpu_us_per_mb > 0 && f->raw_cpu_us_per_mb > 0)
      std::printf(
          "terminal output CPU of this process per MB (%s): relay %.0f us, raw copy %.0f us "
          "(medians of %d rounds), ratio %.2f (lower is better)\n",
          who, f->ws_cpu_us_per_mb, f->raw_cpu_us_per_mb, rounds(),
          f->ws_cpu_us_per_mb / f->raw_cpu_us_per_mb);
  for (const auto& [who, f] : clients)
    if (f->ws_p50 > 0 && f->raw_p50 > 0)
      std::printf(
          "terminal latency p50 (%s): ws %.0f us, raw copy %.0f us (medians of %d rounds), ratio "
          "%.2f (lower is better)\n",
          who, f->ws_p50, f->raw_p50, rounds(), f->ws_p50 / f->raw_p50);
  for (const auto& [who, f] : clients)
    if (f->ws_p99 > 0 && f->raw_p99 > 0)
      std::printf(
          "terminal latency p99 (%s): ws %.0f us, raw copy %.0f us (medians of %d rounds), ratio "
          "%.2f (lower is better)\n",
          who, f->ws_p99, f->raw_p99, rounds(), f->ws_p99 / f->raw_p99);
  if (g.stall_rss_mb > 0)
    std::printf(
        "stalled reader: resident %.1f MB before, %.1f MB at peak with 64 MiB offered, growth "
        "%.1f MB (lower is better); %.1f MB arrived in the second after it resumed\n",
        g.idle_rss_mb, g.stall_rss_mb, g.stall_rss_mb - g.idle_rss_mb, g.resumed_mb);
  if (g.observer_us > 0 && g.vterm_us > 0)
    std::printf(
        "observer per claude frame (200x60): %.1f us, libvterm alone %.1f us, ratio %.2f (lower "
        "is better)\n",
        g.observer_us, g.vterm_us, g.observer_us / g.vterm_us);
  if (g.observer_us > 0 && g.vterm_us > 0 && g.daemon_send_us > 0)
    std::printf(
        "observer per claude frame without the fake daemon's sending (%.1f us of it): %.1f us, "
        "ratio to libvterm alone %.2f (lower is better)\n",
        g.daemon_send_us, g.observer_us - g.daemon_send_us,
        (g.observer_us - g.daemon_send_us) / g.vterm_us);
  if (g.observer_cpu_us > 0 && g.bare_client_cpu_us > 0 && g.vterm_us > 0)
    std::printf(
        "observer CPU per claude frame in this process: %.1f us, a bare attach client's %.1f us, "
        "the observer's own %.1f us, ratio to libvterm alone %.2f (lower is better)\n",
        g.observer_cpu_us, g.bare_client_cpu_us, g.observer_cpu_us - g.bare_client_cpu_us,
        (g.observer_cpu_us - g.bare_client_cpu_us) / g.vterm_us);
  benchmark::Shutdown();
  return 0;
}
