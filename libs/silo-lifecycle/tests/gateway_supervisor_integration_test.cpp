#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "gateway_fixtures.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/port_files.hpp"
#include "taluvo/silo_lifecycle/gateway/reload.hpp"
#include "taluvo/silo_lifecycle/gateway/supervisor.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/ports.hpp"
#include "taluvo/testing/run.hpp"

using namespace gateway_fixtures;
using namespace std::chrono_literals;
using taluvo::silo_lifecycle::ReloadOutcome;
namespace base = taluvo::base;
using Value = taluvo::base::json::Value;

namespace {

const fs::path kFake =
    fs::path(taluvo::testing::source_dir()) / "tests/fakes/agentgateway/agentgateway";
// A value that can be searched for in the config text, where it must not appear.
const std::string kSecret(64, 'a');

std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Value> starts(const fs::path& data) {
  std::vector<Value> out;
  std::ifstream in(data / "agentgateway/fake-starts.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto v = base::json::parse(line)) out.push_back(*v);
  return out;
}

// Members are destroyed in reverse order, so rt, declared last, goes first, while the workspace,
// slot and supervisor its coroutines use still exist.
struct Harness {
  Workspace ws;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<gw::PublishedCallerKeys> keys =
      std::make_shared<gw::PublishedCallerKeys>([](std::string_view) { return std::nullopt; });
  std::shared_ptr<gw::GatewayReloadSlot> slot = std::make_shared<gw::GatewayReloadSlot>(keys);
  // Null unless virtual_time was asked for; the advance and drive methods need it set.
  std::shared_ptr<base::time::ManualClock> manual;
  std::shared_ptr<gw::AgentgatewaySupervisor> sup;
  base::CancellationToken token;
  // Cancelled together with token, and also on its own: the crash-loop test expects it cancelled
  // while token is not.
  base::CancellationToken server_token = token.child();
  std::future<void> task;
  taluvo::testing::StartedRuntime rt{2};

  explicit Harness(std::string mode = "ready", bool virtual_time = false,
                   gw::ClientPortPlan plan = gw::ClientPortPlan::single(0),
                   std::uint16_t llm_port = 40000) {
    fs::create_directories(ws.data / "agentgateway");
    std::ofstream(ws.data / "agentgateway/fake-mode") << mode;
    gw::SupervisorTimings timings;
    if (virtual_time) {
      manual = std::make_shared<base::time::ManualClock>();
      timings.clock = manual;
      // Readiness is then bounded by the probes answering, not by virtual time racing ahead.
      timings.readiness_deadline = 24h;
    }
    gw::install_gateway_caller_keys(keys);
    slot->install_on_registry(keys);
    sup = std::make_shared<gw::AgentgatewaySupervisor>(
        std::move(gw::AgentgatewaySupervisor(ws.data, kFake, plan, llm_port, kSecret, "sha256:host",
                                             timings))
            .with_reload_slot(slot)
            .with_secret_store(secrets));
  }
  ~Harness() {
    // Ends the task before the members go. A test that never called run_task has no valid future,
    // and waiting on one is undefined.
    token.cancel();
    if (task.valid()) task.wait_for(30s);
    gw::install_gateway_caller_keys(nullptr);
  }

  void run_task() {
    // No internal server runs here, so its completion is sent beforehand; otherwise the task could
    // wait for an end that never comes.
    auto [tx, rx] = base::one_shot<std::expected<void, std::string>>();
    tx.send({});
    auto promise = std::make_shared<std::promise<void>>();
    task = promise->get_future();
    // Captures nothing: parameters are kept in the coroutine frame, whereas captures would live in
    // this local lambda, which is gone once run_task returns.
    auto body = [](std::shared_ptr<gw::AgentgatewaySupervisor> s, base::CancellationToken t,
                   base::CancellationToken st, gw::ServerDone done,
                   std::shared_ptr<std::promise<void>> p) -> base::Awaitable<void> {
      co_await gw::run_gateway_task(std::move(s), std::move(t), std::move(st), std::move(done));
      p->set_value();
    };
    boost::asio::co_spawn(rt.context(), body(sup, token, server_token, std::move(rx), promise),
                          boost::asio::detached);
  }
  bool task_done() { return task.wait_for(0s) == std::future_status::ready; }
  // Moves virtual time to each next deadline until the task ends.
  // A gateway spawned but not yet up: its start, which takes real time on a busy machine, must
  // come before virtual time runs into the readiness deadline.
  bool child_starting() const {
    auto text = read(gw::pidfile_path(ws.data));
    if (!text) return false;
    auto record = gw::GatewayPidRecord::from_json(*text);
    if (!record) return false;
    for (const auto& s : starts(ws.data))
      if (s.value("pid", 0u) == record->pid) return false;
    // A child that died before writing its line must not count as starting, or the clock could
    // stand still for good.
    return base::proc::process_is_live(static_cast<pid_t>(record->pid));
  }
  // A published child that has died but whose end the supervisor has not seen yet: its exit,
  // noticed in real time, must come before virtual time runs probes into its closed ports.
  bool child_ending_unseen() {
    auto r = ready();
    return r && !base::proc::process_is_live(static_cast<pid_t>(r->pid));
  }
  void advance_unless_starting() {
    if (child_starting() || child_ending_unseen()) return;
    // Goes exactly to the next timer, so none is overshot: with the clock at 5 s and a deadline at
    // 6 s it advances 1 s. Without a deadline it does nothing, and the caller tries again.
    if (auto next = manual->next_deadline()) manual->advance(*next - manual->steady_now());
  }
  bool drive_until_done(std::chrono::seconds real_bound = 60s) {
    return drive_until([this] { return task_done(); }, real_bound);
  }
  bool drive_until(const std::function<bool()>& done, std::chrono::seconds real_bound = 60s) {
    // The bound uses the real clock, so a test that makes no progress fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + real_bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      advance_unless_starting();
      // Gives the runtime's threads time to react to the advance and set their next timers.
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::optional<gw::GatewayReady> ready() {
    auto s = sup->status();
    if (auto* r = std::get_if<gw::GatewayReady>(&s)) return *r;
    return std::nullopt;
  }
};

}  // namespace

TEST(GatewaySupervisor, ReadyChildIsPublishedAndStoppedOnCancel) {
  Harness h;
  h.ws.silo("alpha", {stdio("files", {"API_TOKEN"})});
  h.secrets->put(silo_ref("alpha", "files", "API_TOKEN"), "s3cret");
  ::setenv("ADMIN_ADDR", "127.0.0.1:1", 1);
  h.run_task();
  ASSERT_TRUE(taluvo::testing::eventually([&] { return h.ready().has_value(); }, 30s));
  ::unsetenv("ADMIN_ADDR");
  auto r = *h.ready();
  EXPECT_EQ(read(h.ws.data / "gateway-mcp-port"), std::to_string(r.mcp_port));
  EXPECT_EQ(read(h.ws.data / "mcp-port"), std::to_string(r.mcp_port));
  EXPECT_EQ(read(h.ws.data / "llm-port"), std::to_string(r.llm_port));
  auto record = gw::GatewayPidRecord::from_json(*read(gw::pidfile_path(h.ws.data)));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, r.pid);
  EXPECT_EQ(record->config_path, (h.ws.data / "agentgateway/config.yaml").string());

  auto seen = starts(h.ws.data);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["backend_secret"], kSecret);
  // ADMIN_ADDR was set in this process during the spawn; the empty list shows that the child did
  // not get it.
  EXPECT_EQ(seen[0]["address_vars"], Value::array());
  const auto var = sec::gateway_secret_env_var(silo_ref("alpha", "files", "API_TOKEN"));
  // Secrets travel in the child's environment; the searches below check that neither this one nor
  // the backend secret was written to the config.
  EXPECT_EQ(seen[0]["secrets"][var], "s3cret");
  auto config = read(h.ws.data / "agentgateway/config.yaml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->find("s3cret"), std::string::npos);
  EXPECT_EQ(config->find(kSecret), std::string::npos);

  h.token.cancel();
  ASSERT_EQ(h.task.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<gw::GatewayStopped>(h.sup->status()));
  EXPECT_TRUE(h.server_token.is_cancelled());
  for (auto f : {"mcp-port", "gateway-mcp-port", "llm-port", "agentgateway/agentgateway.pid"})
    EXPECT_FALSE(fs::exists(h.ws.data / f)) << f;
  EXPECT_FALSE(base::proc::process_is_live(static_cast<pid_t>(r.pid)));
  EXPECT_FALSE(h.slot->config_path().has_value());
}

TEST(GatewaySupervisor, ChangedSecretsRestartTheChildOnItsPort) {
  // Ports the kernel hands out to nobody else, so the restart can always have them back.
  const auto mcp_port = taluvo::testing::free_port_below_ephemeral_range();
  auto llm_port = taluvo::testing::free_port_below_ephemeral_range();
  while (llm_port == mcp_port) llm_port = taluvo::testing::free_port_below_ephemeral_range();
  Harness h("ready", false, gw::ClientPortPlan::single(mcp_port), llm_port);
  h.ws.silo("alpha");
  h.run_task();
  ASSERT_TRUE(taluvo::testing::eventually([&] { return h.ready().has_value(); }, 30s));
  const auto first = *h.ready();

  h.ws.silo("alpha", {stdio("files", {"API_TOKEN"})});
  h.secrets->put(silo_ref("alpha", "files", "API_TOKEN"), "new-secret");
  auto state = gw::resolve_gateway_mcp_state(h.ws.data, *h.secrets, {"alpha"});
  auto outcome = h.slot->sync_mcp(state);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ReloadOutcome::RestartScheduled);
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        auto r = h.ready();
        // ready() is empty between the two children, and the first may still be published for a
        // moment, so both conditions are needed.
        return r && r->pid != first.pid;
      },
      30s));
  EXPECT_EQ(h.ready()->mcp_port, first.mcp_port);
  EXPECT_FALSE(h.slot->restart_pending());
  auto seen = starts(h.ws.data);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["secrets"].size(), 1u);
  EXPECT_FALSE(base::proc::process_is_live(static_cast<pid_t>(first.pid)));
}

TEST(GatewaySupervisor, ChildExitingBeforeReadinessFailsAtOnce) {
  Harness h("exit");
  // Calls spawn_gateway directly, without the supervision loop, so the single failure is returned
  // rather than retried.
  auto outcome =
      taluvo::testing::run(h.rt, h.sup->spawn_gateway(h.token, gw::ClientPortPlan::single(0)), 30s);
  ASSERT_TRUE(std::holds_alternative<gw::GatewayError>(outcome));
  EXPECT_EQ(std::get<gw::GatewayError>(outcome).to_string(),
            "gateway spawn failed: agentgateway exited before readiness: exit status: 3");
  EXPECT_FALSE(fs::exists(gw::pidfile_path(h.ws.data)));
  EXPECT_FALSE(fs::exists(h.ws.data / "gateway-mcp-port"));
}

TEST(GatewaySupervisor, FirstStartOfAFixedPlanIsNotRetried) {
  Harness h("exit", false, gw::ClientPortPlan::list({0}));
  h.run_task();
  ASSERT_EQ(h.task.wait_for(30s), std::future_status::ready);
  // The task ended by itself, without a cancel. It reports stopped, not crash-looped, after one
  // recorded start.
  EXPECT_TRUE(std::holds_alternative<gw::GatewayStopped>(h.sup->status()));
  EXPECT_EQ(starts(h.ws.data).size(), 1u);
}

TEST(GatewaySupervisor, ChildThatNeverAnswersTimesOut) {
  Harness h("never_ready", true);
  auto promise = std::make_shared<std::promise<gw::SpawnOutcome>>();
  auto result = promise->get_future();
  auto body = [](std::shared_ptr<gw::AgentgatewaySupervisor> s, base::CancellationToken t,
                 std::shared_ptr<std::promise<gw::SpawnOutcome>> p) -> base::Awaitable<void> {
    auto o = co_await s->spawn_gateway(t, gw::ClientPortPlan::single(0));
    p->set_value(std::move(o));
  };
  // A short virtual deadline this time: the probes answer 503 at once.
  auto timings = h.sup->timings();
  timings.readiness_deadline = 10s;
  // The timings are passed at construction, so a new supervisor is built with the same slot and
  // secrets before anything is spawned.
  h.sup = std::make_shared<gw::AgentgatewaySupervisor>(
      std::move(gw::AgentgatewaySupervisor(h.ws.data, kFake, gw::ClientPortPlan::single(0), 40000,
                                           kSecret, "sha256:host", timings))
          .with_reload_slot(h.slot)
          .with_secret_store(h.secrets));
  boost::asio::co_spawn(h.rt.context(), body(h.sup, h.token, promise), boost::asio::detached);
  const auto until = std::chrono::steady_clock::now() + 60s;
  // drive_until_done would look at task, which is not set here, so the clock is driven by hand.
  while (result.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until)
    h.advance_unless_starting();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  auto outcome = result.get();
  ASSERT_TRUE(std::holds_alternative<gw::GatewayError>(outcome));
  const auto& err = std::get<gw::GatewayError>(outcome);
  EXPECT_EQ(err.kind(), gw::GatewayError::Kind::ReadinessTimeout);
  EXPECT_FALSE(fs::exists(gw::pidfile_path(h.ws.data)));
  auto seen = starts(h.ws.data);
  ASSERT_EQ(seen.size(), 1u);
  // The child has to be gone too, not just given up on; its end is polled because it happens in
  // another process.
  EXPECT_TRUE(taluvo::testing::eventually(
      [&] { return !base::proc::process_is_live(seen[0]["pid"].get<pid_t>()); }, 10s));
}

TEST(GatewaySupervisor, FiveQuickFailuresEndInACrashLoopWithoutPortFiles) {
  Harness h("exit_after_ready", true);
  h.run_task();
  ASSERT_TRUE(h.drive_until_done());
  auto status = h.sup->status();
  ASSERT_TRUE(std::holds_alternative<gw::GatewayCrashLooped>(status));
  const auto& looped = std::get<gw::GatewayCrashLooped>(status);
  EXPECT_EQ(looped.failures, 5u);
  EXPECT_TRUE(looped.last_error.starts_with("agentgateway pid ")) << looped.last_error;
  EXPECT_NE(looped.last_error.find(" exited: exit status: 1"), std::string::npos);
  // Five starts; a port another program took in the meantime costs one more, on a fresh port.
  EXPECT_GE(starts(h.ws.data).size(), 5u);
  for (auto f : {"mcp-port", "gateway-mcp-port", "llm-port", "agentgateway/agentgateway.pid"})
    EXPECT_FALSE(fs::exists(h.ws.data / f)) << f;
  // token was never cancelled: the crash loop itself stops the internal server.
  EXPECT_TRUE(h.server_token.is_cancelled());
}

TEST(GatewaySupervisor, ThreeFailedHealthProbesRestartTheChild) {
  Harness h("unhealthy_after_ready", true);
  h.run_task();
  std::optional<gw::GatewayRestarting> restarting;
  // The predicate keeps the status it saw, since restarting is a passing state that a later call
  // could miss.
  ASSERT_TRUE(h.drive_until([&] {
    auto s = h.sup->status();
    if (auto* r = std::get_if<gw::GatewayRestarting>(&s)) restarting = *r;
    return restarting.has_value();
  }));
  EXPECT_EQ(restarting->attempt, 1u);
  // First failure, so the delay is backoff(1), which is 1 s.
  EXPECT_EQ(restarting->delay, 1s);
  EXPECT_TRUE(restarting->last_error.ends_with(" failed 3 consecutive readiness probes"))
      << restarting->last_error;
  EXPECT_FALSE(fs::exists(h.ws.data / "gateway-mcp-port"));
  h.token.cancel();
  // The clock is driven on, because waits during shutdown can depend on it and would otherwise
  // never end.
  ASSERT_TRUE(h.drive_until_done());
  EXPECT_TRUE(std::holds_alternative<gw::GatewayStopped>(h.sup->status()));
}

TEST(GatewaySupervisor, BackoffDoublesUpToTheCap) {
  gw::AgentgatewaySupervisor sup("/nonexistent", kFake, gw::ClientPortPlan::single(0), 1, kSecret,
                                 "sha256:x", {});
  struct Case {
    std::uint32_t attempt;
    gw::Duration delay;
  };
  // The delay is 2^(attempt-1) seconds, capped at 30: attempt 5 gives 16 s, attempt 6 would give
  // 32 s and is cut to 30 s. Attempt 0 counts like 1, and the largest 32-bit value checks that the
  // doubling does not overflow.
  const Case cases[] = {{0, 1s}, {1, 1s}, {2, 2s}, {4, 8s}, {5, 16s}, {6, 30s}, {4294967295u, 30s}};
  for (const auto& c : cases) EXPECT_EQ(sup.backoff(c.attempt), c.delay) << c.attempt;
  EXPECT_EQ(gw::format_duration(1s), "1s");
  EXPECT_EQ(gw::format_duration(500ms), "500ms");
}

TEST(GatewayOrphan, PidRecordReading) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // A pid has to fit 32 unsigned bits: 4294967295 is accepted, one more and -1 are refused.
  // config_path must be present and a string, and the top level an object.
  const Case cases[] = {
      {R"({"pid":42,"config_path":"/x/config.yaml"})", 42},
      {R"({"pid":4294967295,"config_path":"/x"})", 4294967295u},
      {R"({"pid":4294967296,"config_path":"/x"})", std::nullopt},
      {R"({"pid":-1,"config_path":"/x"})", std::nullopt},
      {R"({"pid":42,"config_path":7})", std::nullopt},
      {R"({"pid":42})", std::nullopt},
      {R"([42])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = gw::GatewayPidRecord::from_json(c.text);
    EXPECT_EQ(r ? std::optional(r->pid) : std::nullopt, c.pid) << c.text;
  }
  EXPECT_EQ((gw::GatewayPidRecord{7, "/a/b"}.to_json()), R"({"pid":7,"config_path":"/a/b"})");
}

namespace {
// The extra arguments follow the -c script, so Python leaves them to the script, which ignores
// them; they are there to be seen on the command line. The child ends after 60 seconds or when its
// handle is dropped.
base::process::Child spawn_sleeper(std::vector<std::string> extra) {
  base::process::SpawnOptions o;
  o.program = "/usr/bin/python3";  // one exec: its command line is stable once seen
  o.args = {"-c", "import time\ntime.sleep(60)"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  o.kill_on_drop = true;
  auto c = base::process::spawn(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}
void write_record(const fs::path& data, pid_t pid, const fs::path& config) {
  fs::create_directories(gw::gateway_dir(data));
  std::ofstream(gw::pidfile_path(data))
      << gw::GatewayPidRecord{static_cast<std::uint32_t>(pid), config.string()}.to_json();
}
}  // namespace

// Both processes are named in turn by a pid file with the same config path; just the second has
// that path on its command line.
TEST(GatewayOrphan, OnlyAProcessRunningWithTheRecordedConfigIsStopped) {
  taluvo::testing::TempDir dir("gworphan");
  const auto config = dir / "agentgateway/config.yaml";

  auto stranger = spawn_sleeper({"--file", (dir / "elsewhere.yaml").string()});
  write_record(dir.path(), stranger.pid(), config);
  // Waits for the exec: until then the command line is not yet the sleeper's, and sparing the
  // process would prove nothing.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return gw::runs_with_config(stranger.pid(), dir / "elsewhere.yaml"); }, 10s));
  auto spared = taluvo::testing::run(taluvo::testing::shared_runtime(),
                                     gw::stop_orphaned_gateway(dir.path(), 3s), 30s);
  EXPECT_FALSE(spared);
  // The stale record is removed even though the process is left alone.
  EXPECT_FALSE(fs::exists(gw::pidfile_path(dir.path())));
  EXPECT_FALSE(stranger.try_wait().value().has_value());

  auto orphan = spawn_sleeper({"--file", config.string()});
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return gw::runs_with_config(orphan.pid(), config); }, 10s));
  // The first call removed the file, so the record is written anew.
  write_record(dir.path(), orphan.pid(), config);
  auto stopped = taluvo::testing::run(taluvo::testing::shared_runtime(),
                                      gw::stop_orphaned_gateway(dir.path(), 3s), 30s);
  EXPECT_TRUE(stopped);
  auto status = orphan.wait();
  ASSERT_TRUE(status.has_value());
  // It ended on SIGTERM within the 3 s given, so no SIGKILL was needed.
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_FALSE(fs::exists(gw::pidfile_path(dir.path())));
}
