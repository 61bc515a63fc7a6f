// Delegation coordinator: messages typed by delivery passes against direct sends of the same
// texts to the same fake backend, and terminal listings made by worker monitors against the
// same number of direct listings. Ratios are printed at the end; never pass/fail.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "../libs/agent-detect/src/coordinator/state.hpp"
#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/base/async_runtime.hpp"

namespace ad = taluvo::agent_detect;
namespace base = taluvo::base;
using namespace std::chrono_literals;

namespace {

// Each pair of benchmarks does the same work twice, once through the coordinator and once by
// calling the fake backend directly. The backend does no real terminal work: it counts bytes and
// listings and returns ready-made results. Coroutines run on one shared two-thread runtime while
// the benchmark thread blocks in run(). The delivery side queues messages in the coordinator's
// shared state and then drives one pass; the monitor side moves a manual clock and waits for the
// listing counter to rise. RatioReporter stores times under the benchmark names, and main looks
// the pairs up by those same names afterwards.
class Backend final : public ad::TerminalDelegationBackend {
 public:
  std::string debug_string() const override { return "BenchBackend"; }
  ad::Task<ad::KcResult<ad::TerminalRecord>> run_terminal(taluvo::kc_client::RunRequest) override {
    co_return ad::TerminalRecord{};
  }
  ad::Task<ad::KcResult<taluvo::kc_client::SendOutcome>> send_terminal(ad::SendRequest r) override {
    bytes += r.text.size();
    co_return taluvo::kc_client::SendOutcome{};
  }
  ad::Task<ad::KcResult<taluvo::kc_client::ReadOutput>> read_terminal(ad::ReadRequest) override {
    co_return taluvo::kc_client::ReadOutput{};
  }
  ad::Task<ad::KcResult<std::vector<ad::TerminalRecord>>> list_terminals() override {
    // Counted before the records are copied, so monitor_listings, which waits on this counter,
    // ends a round once the listings have begun.
    ++listings;
    std::lock_guard g(mutex);
    co_return records;
  }
  void observe_terminal(const ad::TerminalRecord&) override {}
  bool tracks_startup() const override { return false; }
  std::chrono::milliseconds startup_attention_timeout() const override { return 12s; }
  std::chrono::milliseconds assign_startup_probe_timeout() const override { return 6s; }
  std::chrono::milliseconds startup_idle_dwell() const override { return 600ms; }

  std::mutex mutex;
  std::vector<ad::TerminalRecord> records;
  std::atomic<std::uint64_t> listings{0};
  std::atomic<std::uint64_t> bytes{0};
};

base::Runtime& runtime() {
  static base::Runtime rt(2);
  // A second static ties start() to the first call of runtime(): its initialiser runs once, after
  // rt exists, and later calls skip it.
  static bool started = [] {
    rt.start();
    return true;
  }();
  (void)started;
  return rt;
}

// Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from
// outside the runtime: on a runtime thread it would hold one of the two threads that have to do
// the work.
template <class T>
T run(base::Awaitable<T> a) {
  return boost::asio::co_spawn(runtime().executor(), std::move(a), boost::asio::use_future).get();
}

ad::TerminalRecord record(const std::string& id) {
  ad::TerminalRecord r;
  r.address = id;
  r.state = "live";
  r.labels = {{"taluvo", "1"}, {"program", "goose"}, {"agent", id}};
  r.parent = "lead";
  return r;
}

const std::string kText = "From Lead:\nplease summarise the last build log and report back";

void delivery_passes(benchmark::State& state) {
  // One iteration is one batch. Queueing is inside the timed loop, so its cost counts as part of
  // delivery.
  const auto targets = static_cast<std::size_t>(state.range(0));
  auto backend = std::make_shared<Backend>();
  auto hub = std::make_shared<ad::TerminalStateHub>();
  ad::TerminalDelegationCoordinator coordinator(backend, hub);
  auto& shared = *coordinator.shared();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < targets; ++i) ids.push_back("t" + std::to_string(i));
  {
    std::lock_guard g(shared.mutex);
    for (const auto& id : ids) shared.inner.programs[id] = ad::AgentCliProgram::Goose;
  }
  // Runs on across iterations so that message ids never repeat: with 64 targets the first batch is
  // m1 to m64 and the second m65 to m128.
  std::uint64_t n = 0;
  for (auto _ : state) {
    {
      // The lock ends with this block, before run() blocks this thread; held any longer, it would
      // stop a pass on a runtime thread that needs the same mutex.
      std::lock_guard g(shared.mutex);
      for (const auto& id : ids) {
        shared.inner.append(ad::QueuedTerminalMessage{std::nullopt, "m" + std::to_string(++n),
                                                      std::nullopt, id, kText, 0});
      }
    }
    auto failure = run(coordinator.deliver_pending());
    benchmark::DoNotOptimize(failure);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets));
}

void direct_sends(benchmark::State& state) {
  const auto targets = static_cast<std::size_t>(state.range(0));
  auto backend = std::make_shared<Backend>();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < targets; ++i) ids.push_back("t" + std::to_string(i));
  for (auto _ : state) {
    // The whole batch is one coroutine, so an iteration pays for one hand-over to the runtime, as
    // in delivery_passes. The ids can go by reference because run() returns only after the
    // coroutine has finished.
    run([](std::shared_ptr<Backend> b, const std::vector<std::string>& to) -> base::Awaitable<int> {
      for (const auto& id : to) {
        auto send = b->send_terminal(ad::SendRequest{id, kText});
        auto r = co_await std::move(send);
        benchmark::DoNotOptimize(r);
      }
      co_return 0;
    }(backend, ids));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets));
}

// One round: every monitor wakes (virtual time moves 500 ms) and lists the terminals once.
void monitor_listings(benchmark::State& state) {
  const auto monitors = static_cast<std::size_t>(state.range(0));
  // Backend listings are driven by this clock alone: the hub and the coordinator both get it, so
  // they agree on the time and nothing moves until advance() is called.
  auto clock = std::make_shared<base::time::ManualClock>();
  auto backend = std::make_shared<Backend>();
  for (std::size_t i = 0; i < monitors; ++i)
    backend->records.push_back(record("w" + std::to_string(i)));
  auto hub = std::make_shared<ad::TerminalStateHub>([clock] { return clock->steady_now(); });
  ad::TerminalDelegationCoordinator coordinator(backend, hub, clock);
  run([](ad::TerminalDelegationCoordinator c,
         std::vector<ad::TerminalRecord> rs) -> base::Awaitable<int> {
    // The coroutine is there to supply the runtime's executor, on which the monitors are to run.
    c.recover_adopted_children(co_await boost::asio::this_coro::executor, rs);
    co_return 0;
  }(coordinator, backend->records));
  // A round first waits until every monitor sleeps on the clock, since an advance made earlier
  // would pass a monitor by. It then waits for one more listing per monitor: with 10 monitors and
  // 30 listings so far, it ends at 40.
  for (auto _ : state) {
    while (clock->sleepers() < monitors) std::this_thread::yield();
    // Read before the advance; read after it, the value could already include listings of this
    // round and the wait below would aim too high.
    auto before = backend->listings.load();
    clock->advance(500ms);
    while (backend->listings.load() < before + monitors) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * monitors));
  backend->records.clear();  // the monitors see their workers end and stop
  // The runtime outlives this benchmark, so the monitors are woken once more to end here and not
  // run on beside later ones. The pause is in real time, which the runtime threads need to act on
  // the advance.
  clock->advance(500ms);
  std::this_thread::sleep_for(50ms);
}

void direct_listings(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto backend = std::make_shared<Backend>();
  // The backend holds as many records as there are listings, as in monitor_listings, because each
  // listing copies them all: 100 listings copy 10,000 records.
  for (std::size_t i = 0; i < count; ++i)
    backend->records.push_back(record("w" + std::to_string(i)));
  for (auto _ : state) {
    run([](std::shared_ptr<Backend> b, std::size_t n) -> base::Awaitable<int> {
      for (std::size_t i = 0; i < n; ++i) {
        auto list = b->list_terminals();
        auto r = co_await std::move(list);
        benchmark::DoNotOptimize(r);
      }
      co_return 0;
    }(backend, count));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as means are left out, and so are runs without iterations. A repeated
      // run of the same name overwrites the earlier time.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Time per iteration in the run's own unit, so two benchmarks can be divided only if they
        // use the same unit.
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  void ratio(const std::string& label, const std::string& ours, const std::string& peer) const {
    auto a = times_.find(ours);
    auto b = times_.find(peer);
    // A benchmark left out by a filter has no entry; its ratio is then dropped silently.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-58s %8.2f\n", label.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int n : {1, 64, 1024}) {
    // The work happens on runtime threads while this one waits, so its CPU time would miss it.
    // UseRealTime also adds "/real_time" to the name, which the lookups below must repeat, as in
    // "delivery_passes/64/real_time".
    benchmark::RegisterBenchmark("delivery_passes", delivery_passes)->Arg(n)->UseRealTime();
    benchmark::RegisterBenchmark("direct_sends", direct_sends)->Arg(n)->UseRealTime();
  }
  for (int n : {10, 100}) {
    benchmark::RegisterBenchmark("monitor_listings", monitor_listings)->Arg(n)->UseRealTime();
    benchmark::RegisterBenchmark("direct_listings", direct_listings)->Arg(n)->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per batch: delivery passes / direct sends of the same texts\n");
  // These sizes must match the registered ones, or the lookup finds nothing and no line appears.
  for (int n : {1, 64, 1024}) {
    auto arg = std::to_string(n);
    reporter.ratio("  " + arg + " targets", "delivery_passes/" + arg + "/real_time",
                   "direct_sends/" + arg + "/real_time");
  }
  std::printf("\ntime per round: worker monitors / the same number of direct listings\n");
  for (int n : {10, 100}) {
    auto arg = std::to_string(n);
    reporter.ratio("  " + arg + " monitors", "monitor_listings/" + arg + "/real_time",
                   "direct_listings/" + arg + "/real_time");
  }
  benchmark::Shutdown();
  return 0;
}
