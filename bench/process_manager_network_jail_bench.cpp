// The black hole's relay against direct loopback: the same small echo server (python3) run once
// on the host and once inside a silo's network namespace, each request a fresh connection with
// one exchange. Prints requests/s and p99 latency of both and their ratio.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/process_manager/network_jail.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/process_manager/spawn.hpp"

namespace pm = taluvo::process_manager;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Starts two identical echo servers on ports of their own, the second with a network jail in its
// launch config, and drives both from one blocking client. The client first waits until a server
// really echoes, then times its requests strictly one after another, so the figures show the cost
// per connection and not behaviour under parallel load. The runtime given to the jail has to keep
// running until both measurements are over.
constexpr const char* kEcho = R"py(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(512)
while True:
    c, _ = s.accept()
    c.sendall(c.recv(64))
    c.close()
)py";

pm::SessionLaunchConfig echo_config(std::uint16_t port) {
  pm::SessionLaunchConfig c;
  c.binary_path = "/usr/bin/python3";
  // With -c, Python sets sys.argv[0] to "-c", so the port arrives as sys.argv[1].
  c.args = {"-c", kEcho, std::to_string(port)};
  c.silo_path = "/tmp";
  c.silo_id = "bench";
  c.port = port;
  return c;
}

struct Figures {
  double per_second = 0;
  double p99_us = 0;
};

// Needs requests above zero, because the percentile indexes the sorted samples.
Figures measure(std::uint16_t port, int requests) {
  asio::io_context io;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  // Wait for the server to listen.
  for (int i = 0; i < 200; ++i) {
    boost::system::error_code ec;
    tcp::socket s(io);
    s.connect(at, ec);
    if (!ec) {
      // A successful connect alone does not count as ready; the four bytes must also come back. At
      // most 200 tries with 20 ms pauses allow about 4 s of sleeping.
      char b[4] = {'p', 'i', 'n', 'g'};
      asio::write(s, asio::buffer(b), ec);
      asio::read(s, asio::buffer(b), ec);
      if (!ec) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(requests));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    tcp::socket s(io);
    s.connect(at, ec);
    // Fifteen characters and the terminating zero make 16 bytes, which fit the server's single
    // recv(64).
    char b[16] = "request-payload";
    asio::write(s, asio::buffer(b), ec);
    asio::read(s, asio::buffer(b), ec);
    lat.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  // For 2000 samples the index is 1980, which leaves 19 slower samples above the reported one.
  return {requests / secs, lat[static_cast<std::size_t>(lat.size() * 0.99)]};
}

void BM_RelayAgainstDirectLoopback(benchmark::State& state) {
  if (!pm::sandbox::network_namespace_available()) {
    state.SkipWithError("no user and network namespace on this machine");
    return;
  }
  taluvo::base::Runtime rt(2);
  rt.start();
  const auto direct_port = *pm::allocate_ephemeral_port();
  const auto jailed_port = *pm::allocate_ephemeral_port();
  auto direct = pm::spawn_from_config(echo_config(direct_port));
  auto jailed_config = echo_config(jailed_port);
  auto jail = pm::NetworkJail::create(rt.executor(), jailed_port, {});
  if (!direct || !jail) {
    state.SkipWithError("cannot start the echo servers");
    return;
  }
  // The jail travels in the launch config, so it must be created and set here before the spawn.
  jailed_config.network = *jail;
  auto jailed = pm::spawn_from_config(jailed_config);
  if (!jailed) {
    state.SkipWithError("cannot start the jailed echo server");
    return;
  }
  Figures ours, peer;
  // Each pass overwrites both figures, so the counters show the last pass; the registration below
  // asks for just one.
  for (auto _ : state) {
    peer = measure(direct_port, 2000);
    ours = measure(jailed_port, 2000);
  }
  state.counters["relay_rps"] = ours.per_second;
  state.counters["direct_rps"] = peer.per_second;
  state.counters["relay_vs_direct"] = ours.per_second / peer.per_second;
  state.counters["relay_p99_us"] = ours.p99_us;
  state.counters["direct_p99_us"] = peer.p99_us;
  (void)direct->child->send_signal(SIGKILL);
  (void)jailed->child->send_signal(SIGKILL);
  (void)direct->child->wait();
  (void)jailed->child->wait();
  // The servers loop forever, hence the kill before each wait above. The runtime stops after them,
  // once nothing is being relayed for the measurement.
  rt.stop();
  rt.join();
}
BENCHMARK(BM_RelayAgainstDirectLoopback)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
