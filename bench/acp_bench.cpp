// Turn streaming through the prompt driver against a bare WebSocket reader of the same frames.
//
// The fake agent (node, on the published protocol library) streams text updates stamped with
// their send time; the driver run measures from that stamp to the live-update callback, the
// peer run reads the same frames with a bare WebSocket client. Printed: updates/s of both, the
// ratio, and the per-update latency with the latency the driver adds.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "taluvo/acp/driver.hpp"
#include "taluvo/net/websocket_client.hpp"
#include "taluvo/testing/fake_acp_agent.hpp"

using namespace taluvo;
using base::json::Value;

namespace {

// The agent and both clients are given this same token.
const std::string kToken = "bench-token";

// Latencies subtract the agent's stamp from this value, so they mean something only if both
// processes read the same monotonic clock.
std::int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The result of one pass over the stream. The seconds run from the first arrival to the last, so
// connecting and starting the turn are not counted; latencies are in microseconds, one for each
// counted update.
struct Run {
  std::size_t updates = 0;
  double seconds = 0;
  std::vector<double> latency_us;
};

// Writes the agent's scenario and returns its path. The process id, count and interval in the name
// keep concurrent runs and the two phases of one run apart.
std::string scenario_file(std::size_t count, int interval_ms) {
  auto path = std::filesystem::temp_directory_path() /
              ("acp-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count) + "-" +
               std::to_string(interval_ms) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // anyone gets its path.
  std::ofstream(path)
      << Value{{"name", "bench"}, {"count", count}, {"interval_ms", interval_ms}}.dump();
  return path.string();
}

// Drives one prompt turn and times it from two linked callbacks. The outer sink reads the send
// stamp out of the raw event, then forwards the event; the inner live-update callback subtracts
// that stamp from the current time. The counters are shared pointers because both callbacks and
// this function use them.
Run through_driver(base::Runtime& rt, std::uint16_t port, std::size_t count) {
  auto run = std::make_shared<Run>();
  auto first = std::make_shared<std::int64_t>(0);
  auto last = std::make_shared<std::int64_t>(0);
  auto stamp = std::make_shared<std::int64_t>(0);
  auto base_sink = acp::transport::accumulating_sink([run, stamp, first, last](acp::LiveUpdate) {
    auto t = now_ns();
    // Zero means that no update has arrived yet.
    if (!*first) *first = t;
    *last = t;
    run->updates += 1;
    run->latency_us.push_back(double(t - *stamp) / 1000.0);
  });
  acp::transport::EventSink sink = [base_sink, stamp](const acp::transport::TransportEvent& e,
                                                      acp::transport::SinkContext ctx) {
    // The agent's send time travels as a decimal string in messageId. It must be stored before
    // base_sink runs, or the live callback would measure against the previous update's stamp.
    if (const auto* u = std::get_if<acp::transport::UpdateEvent>(&e))
      if (auto id = u->update.find("messageId"); id != u->update.end() && id->is_string())
        *stamp = std::stoll(id->get<std::string>());
    return base_sink(e, ctx);
  };
  auto request = acp::DriverRequest::enumerate("/tmp/bench");
  request.prompt = "go";
  // Both limits lie above what the run needs: 16 updates beyond the expected count, and 2^40
  // bytes.
  request.update_limit = count + 16;
  request.byte_limit = std::uint64_t(1) << 40;
  auto report =
      acp::testing::run(rt, acp::driver::drive_request(acp::HttpTransport::loopback(port, kToken),
                                                       std::move(request), {}, sink));
  // A failed run is reported but still returned, with whatever was counted up to then.
  if (report.error) std::fprintf(stderr, "driver run failed: %s\n", report.error->message.c_str());
  run->seconds = double(*last - *first) / 1e9;
  return *run;
}

// Reads the raw stream until receiving fails. The coroutine uses the port through the lambda's
// capture, so the closure has to outlive it; the named local does, as run() returns only with the
// result.
Run bare_reader(base::Runtime& rt, std::uint16_t port) {
  auto body = [port]() -> base::Awaitable<Run> {
    Run run;
    net::WebSocketConnectOptions options;
    options.max_message_bytes = acp::kMaxMessageBytes;
    auto ws = co_await net::WebSocketClient::connect(
        "ws://127.0.0.1:" + std::to_string(port) + "/raw?token=" + kToken, options);
    if (!ws) co_return run;
    std::int64_t first = 0, last = 0;
    // A plain text search stands in for JSON parsing to keep this peer cheap. The key ends with
    // the value's opening quote, so for "messageId":"123" the number starts 13 characters after
    // the match and stoll stops at the closing quote.
    constexpr std::string_view key = "\"messageId\":\"";
    for (;;) {
      auto m = co_await ws->receive();
      if (!m) break;
      // The time is taken before the search, so the search does not add to this frame's latency.
      auto t = now_ns();
      if (!first) first = t;
      last = t;
      auto pos = m->data.find(key);
      // A frame without the id still moves the last arrival time, but is not counted as an update.
      if (pos == std::string::npos) continue;
      run.updates += 1;
      run.latency_us.push_back(double(t - std::stoll(m->data.substr(pos + key.size()))) / 1000.0);
    }
    run.seconds = double(last - first) / 1e9;
    co_return run;
  };
  return acp::testing::run(rt, body());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

}  // namespace

int main() {
  base::Runtime rt(2);
  rt.start();
  {
    // The interval of 0 makes this the throughput phase. Driver and reader run one after the other
    // against the same agent, so they do not compete.
    constexpr std::size_t count = 20000;
    auto scenario = scenario_file(count, 0);
    acp::testing::FakeAgent agent(scenario, kToken);
    std::filesystem::remove(scenario);  // read at start-up
    auto driver = through_driver(rt, agent.port(), count);
    auto bare = bare_reader(rt, agent.port());
    double d = driver.updates / driver.seconds, b = bare.updates / bare.seconds;
    std::printf("streaming, %zu updates back to back\n", count);
    std::printf("  driver to live callback: %10.0f updates/s (%zu received)\n", d, driver.updates);
    std::printf("  bare WebSocket reader:   %10.0f updates/s (%zu received)\n", b, bare.updates);
    std::printf("  ratio driver/bare:       %10.2f\n", d / b);
  }
  {
    // Pacing gives each update time to be handled before the next, so the figures show handling
    // time rather than a growing backlog.
    constexpr std::size_t count = 2000;
    auto scenario = scenario_file(count, 1);
    acp::testing::FakeAgent agent(scenario, kToken);
    std::filesystem::remove(scenario);  // read at start-up
    auto driver = through_driver(rt, agent.port(), count);
    auto bare = bare_reader(rt, agent.port());
    std::printf("latency, %zu updates paced 1 ms apart (agent send to callback)\n", count);
    for (double p : {0.5, 0.99}) {
      // The added latency is the difference between the two percentiles, not a percentile of
      // per-update differences.
      double dl = percentile(driver.latency_us, p), bl = percentile(bare.latency_us, p);
      std::printf("  p%-2.0f driver %8.1f us, bare %8.1f us, added %8.1f us\n", p * 100, dl, bl,
                  dl - bl);
    }
  }
  return 0;
}
