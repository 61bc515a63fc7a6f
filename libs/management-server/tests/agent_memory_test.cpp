// Agent memory: the measuring rules over a fake process table, and the route's rows and cache.

#include "taluvo/management_server/agent_memory.hpp"

#include <gtest/gtest.h>

#include <future>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using platform::ProcessEntry;

ProcessEntry proc(pid_t pid, pid_t ppid, std::uint64_t start, std::uint64_t rss,
                  std::vector<std::string> env = {}) {
  return {pid, ppid, start, rss, std::move(env)};
}

// Memory is summed per terminal id. Processes 10 and 11 name the same socket once "/./" is
// normalised away, so t1 gets 100 + 50 = 150; process 12 belongs to another daemon. Process 13
// carries an empty id before its real one, and the empty one must not win. Process 14 has no
// terminal id and counts nowhere.
TEST(AgentMemorySourceTest, TerminalsAreScopedToTheirDaemon) {
  std::vector<ProcessEntry> table = {
      proc(10, 1, 5, 100, {"KC_TERMINAL_ID=t1", "KC_TERMINAL_SOCKET=/run/kc/ours.sock"}),
      proc(11, 10, 5, 50, {"KC_TERMINAL_ID=t1", "KC_TERMINAL_SOCKET=/run/kc/./ours.sock"}),
      proc(12, 1, 5, 70, {"KC_TERMINAL_ID=t1", "KC_TERMINAL_SOCKET=/run/kc/other.sock"}),
      proc(13, 1, 5, 30,
           {"KC_TERMINAL_ID=", "KC_TERMINAL_ID=t2", "KC_TERMINAL_SOCKET=/run/kc/ours.sock"}),
      proc(14, 1, 5, 999, {"HOME=/root"}),
  };
  SystemAgentMemorySource src([&](bool) { return table; }, [] { return 1000; },
                              [] { return platform::MemoryPressure::elevated; });
  auto [scoped, pressure] = src.sample_on(std::filesystem::path("/run/kc/ours.sock"));
  EXPECT_EQ(pressure, core::MemoryPressure::Elevated);
  EXPECT_EQ(scoped, (std::map<std::string, std::uint64_t>{{"t1", 150}, {"t2", 30}}));
  auto [all, p2] = src.sample_on(std::nullopt);
  // Without a socket the daemon is not compared, so t1 also takes in process 12: 100 + 50 + 70 =
  // 220.
  EXPECT_EQ(all.at("t1"), 220u);
}

// A stored pid is trusted only when birth time and boot time match too, because the system hands
// pids out again.
TEST(AgentMemorySourceTest, LocalTreesNeedTheRecordedIdentity) {
  taluvo::testing::TempDir dir{"mgmt-mem"};
  auto db = dir / "processes.db";
  {
    auto conn = process_manager::open_process_db(db);
    ASSERT_TRUE(conn) << conn.error().to_string();
    // Three records: one that matches the table, one whose pid now belongs to a process with
    // another start time (499 recorded, 500 found), and one whose pid is not in the table.
    for (auto [silo, pid, birth] :
         std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>>{
             {"good", 20, 500}, {"reused", 30, 499}, {"gone", 40, 500}}) {
      process_manager::ProcessRecord r;
      r.silo_id = silo;
      r.pid = pid;
      r.birth_time = birth;
      r.boot_time = 1000;
      r.config.silo_id = silo;
      ASSERT_TRUE(process_manager::save_process_record(*conn, r));
    }
  }
  // 21 is a child of 20 and 22 a child of 21, so the tree of "good" is 100 + 10 + 1 = 111. Process
  // 99 hangs on no recorded pid.
  std::vector<ProcessEntry> table = {proc(20, 1, 500, 100), proc(21, 20, 501, 10),
                                     proc(22, 21, 502, 1), proc(30, 1, 500, 77), proc(99, 1, 1, 5)};
  SystemAgentMemorySource src([&](bool) { return table; }, [] { return 1000; },
                              [] { return platform::MemoryPressure::normal; });
  EXPECT_EQ(src.sample_local(db), (std::map<std::string, std::uint64_t>{{"good", 111}}));
  // Same table and records, but the boot time is 2000 while the records say 1000: even the pid and
  // birth time that match are then worthless.
  SystemAgentMemorySource rebooted([&](bool) { return table; }, [] { return 2000; },
                                   [] { return platform::MemoryPressure::normal; });
  EXPECT_TRUE(rebooted.sample_local(db).empty());
}

// Counts calls of sample_on, which shows whether a request measured again or was answered from the
// cache.
class CountingSource : public AgentMemorySource {
 public:
  int samples = 0;
  std::map<std::string, std::uint64_t> sample_local(const std::filesystem::path&) override {
    return {};
  }
  std::pair<std::map<std::string, std::uint64_t>, core::MemoryPressure> sample_on(
      const std::optional<std::filesystem::path>&) override {
    ++samples;
    return {{{"term-1", 4096}}, core::MemoryPressure::Normal};
  }
};

// Reports two terminals of the same agent, one finished and one live, so the route has to pick by
// state and not by the first label that fits.
class OneTerminal : public TerminalBackend {
 public:
  std::string program = "claude";
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>> list_taluvo_terminals()
      override {
    co_return std::vector<TerminalInfo>{};
  }
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals_if_running() override {
    co_return std::vector<TerminalInfo>{
        {"term-0", "finished", "/w", program, {{"agent", "worker"}}},
        {"term-1", "live", "/w", program, {{"agent", "worker"}}},
    };
  }
  std::optional<std::filesystem::path> core_socket() override { return std::nullopt; }
};

// Reports 1500 ms of idleness for whatever terminal is asked about and notes which terminals it
// was told to observe.
class IdleObserver : public TerminalStateObserver {
 public:
  base::Awaitable<
      std::expected<base::Receiver<core::TerminalStateEvent>, std::variant<NotFound, std::string>>>
  subscribe_terminal(std::string_view) override {
    co_return std::unexpected(std::variant<NotFound, std::string>(NotFound{}));
  }
  void observe_terminal(const TerminalInfo& t) override { observed.push_back(t.id); }
  std::optional<std::chrono::steady_clock::duration> recognised_idle_for(
      std::string_view) override {
    return std::chrono::milliseconds(1500);
  }
  std::vector<std::string> observed;
};

// The store has two agents but only "worker" has a live terminal, so "nobody" yields no row. The
// manual clock drives the cache: an answer 4 s old is reused, one 5 s old is measured again.
TEST(AgentMemoryRouteTest, RowsFromTheStoreAndAFiveSecondCache) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-mem-route"};
  auto state = make_state(dir.path());
  auto clock = std::make_shared<base::time::ManualClock>();
  state.clock = clock;
  auto source = std::make_shared<CountingSource>();
  state.agent_memory = source;
  auto backend = std::make_shared<OneTerminal>();
  state.terminal_backend = backend;
  auto observer = std::make_shared<IdleObserver>();
  state.terminal_state_observer = observer;
  core::HarnessAgentRecord worker;
  worker.name = "worker";
  worker.harness = core::TerminalProgram::ClaudeCode;
  worker.folder = (dir / "elsewhere").string();
  core::HarnessAgentRecord idle;
  idle.name = "nobody";
  idle.harness = core::TerminalProgram::Codex;
  idle.folder = (dir / "elsewhere").string();
  ASSERT_TRUE(core::upsert_record_sync(state.data_dir, worker));
  ASSERT_TRUE(core::upsert_record_sync(state.data_dir, idle));

  auto h = management_handler(state);
  auto get = [&] {
    return handle(rt, h, request(net::Method::get, "/api/agent-memory", {bearer()}));
  };
  auto r = get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"pressure":"normal","agents":[{"name":"worker","memory_bytes":4096,"idle_ms":1500}]})");
  // The finished term-0 must not be handed to the observer.
  EXPECT_EQ(observer->observed, std::vector<std::string>{"term-1"});
  clock->advance(std::chrono::seconds(4));
  get();
  EXPECT_EQ(source->samples, 1) << "answered from the cache";
  clock->advance(std::chrono::seconds(1));
  get();
  EXPECT_EQ(source->samples, 2);
}

// The route also asks the orchestrator for statuses. That request gets no reply here, so the route
// has to give up after its own wait and still answer 200.
TEST(AgentMemoryRouteTest, AnOrchestratorThatNeverAnswersHoldsNothingUp) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-mem-stuck"};
  auto state = make_state(dir.path());
  auto clock = std::make_shared<base::time::ManualClock>();
  state.clock = clock;
  state.agent_memory = std::make_shared<CountingSource>();
  state.terminal_backend = std::make_shared<OneTerminal>();
  state.terminal_state_observer = std::make_shared<IdleObserver>();
  core::HarnessAgentRecord worker;
  worker.name = "worker";
  worker.harness = core::TerminalProgram::ClaudeCode;
  worker.folder = (dir / "elsewhere").string();
  ASSERT_TRUE(core::upsert_record_sync(state.data_dir, worker));
  // Takes the status request and never replies.
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(8);
  auto table = std::make_shared<core::SharedRouteTable>();
  {
    std::lock_guard g(state.runtime_state->mutex);
    // rx stays in scope until the test ends, so the channel remains open: the request is accepted
    // and left lying, rather than failing at once.
    state.runtime_state->value.orchestrator = orchestrator::OrchestratorHandle(tx, table);
  }

  auto h = management_handler(state);
  // handle blocks until the response is there, and the response needs the clock to move, so the
  // request runs on a second thread while this one advances time.
  auto answer = std::async(std::launch::async, [&] {
    return handle(rt, h, request(net::Method::get, "/api/agent-memory", {bearer()}));
  });
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    // Time moves only once something sleeps on the clock. Advancing earlier could pass before the
    // wait has started, and the wait would then begin from the later time.
    if (clock->sleepers() > 0) clock->advance(RuntimeStatuses::kStatusWait);
    return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  auto r = answer.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // The store lock is free again for every other agent route.
  EXPECT_TRUE(core::store_lock().try_lock().owns());
}

}  // namespace
}  // namespace taluvo::management_server::testing
