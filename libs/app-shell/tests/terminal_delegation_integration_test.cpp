/*
 * Runs the ensurer of the terminal core against fake daemons, real sockets and ownership files in
 * a temporary folder. Ensuring uses a daemon that answers, claims a legacy one, or installs and
 * starts its own, and records the owned process in the ownership file. The quit gate ties this to
 * shutdown: once closed it refuses new starts, and closing waits for a start in progress so that
 * the stop that follows finds its daemon. The launch tests cover reconciling that file, recovering
 * workers and configuring the process once.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"
#include "taluvo/testing/fake_delegation.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "taluvo/testing/outcome.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::kc_client {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// outcome type; failed comparisons then show readable text.
inline void PrintTo(const EnsureCoreOutcome& o, std::ostream* os) {
  *os << debug_string(o);
}
}  // namespace taluvo::kc_client

namespace taluvo::silo_lifecycle {

using app_shell::ExitReason;
using app_shell::stop_owned_core_on_quit;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Awaitable;
using kc_client::EnsureCoreOutcome;
using kc_client::SocketEnv;
using testing::eventually;

// The log target by which the tests pick the reconciliation's lines out of the captured log.
constexpr std::string_view kTarget = "silo_lifecycle::runtime_services::terminal_delegation";

// Sets an environment variable of this process (the daemon's command line inherits it) for
// the life of the object.
class ScopedEnv {
 public:
  // Overwrites a value that is already set, and the destructor removes the variable instead of
  // restoring it. Only the pointer to the name is kept, so the name must outlive the object, as a
  // literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Installs the fake daemon program as D/runtime/korvo-core.
void install_fake_binary(const fs::path& data_dir) {
  fs::create_directories(data_dir / "runtime");
  auto path = data_dir / kCoreBinary;
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is made executable. With exec, Python replaces the shell and keeps its process id.
  std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/python3 "
                      << (kc_test::kFakeDir / "fake_korvo_core.py").string() << " \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Holds one private core setup. The member order matters: the paths build the environment, which
// builds the endpoint, and the runtime is declared after the ensurer so that it is destroyed
// before it. The folder starts without a core binary, so a test that needs one installs it or lets
// the ensurer do so.
struct Fixture {
  kc_test::TempDir dir;
  fs::path data = dir / "d";
  fs::path home = dir / "h";
  SocketEnv env = SocketEnv::taluvo_private(data, home);
  std::shared_ptr<CoreQuitGate> gate = std::make_shared<CoreQuitGate>();
  std::shared_ptr<kc_client::CoreEndpoint> endpoint =
      std::make_shared<kc_client::CoreEndpoint>("taluvo-app", env);
  std::atomic<int> installs{0};
  // Runs inside the install step before the binary exists, which lets a test block provisioning or
  // change the scene in the middle of it.
  std::function<void()> during_install = [] {};
  std::shared_ptr<TaluvoCoreEnsurer> ensurer;
  testing::StartedRuntime rt{2};
  std::vector<std::unique_ptr<kc_test::FakeDaemon>> daemons;

  Fixture() {
    fs::create_directories(data);
    ensurer = std::make_shared<TaluvoCoreEnsurer>(data, "taluvo-app", env, std::nullopt,
                                                  static_cast<std::uint32_t>(::getpid()));
    // The install step keeps a pointer to this fixture, so no ensure may still be running when the
    // fixture goes.
    ensurer->with_quit_gate(gate)
        .with_binary_check([](const fs::path& d) { return fs::exists(d / kCoreBinary); })
        .with_install(Install([this](fs::path d) -> Task<std::expected<fs::path, std::string>> {
          // Counted before the hook runs, so a test that sees 1 knows that provisioning is under
          // way, even while the hook blocks.
          ++installs;
          during_install();
          install_fake_binary(d);
          co_return d / kCoreBinary;
        }));
  }
  // The body runs before any member is destroyed, so the runtime and the folder are still there
  // for the stop.
  ~Fixture() {
    // Whatever a test started is stopped again.
    testing::run(rt, [&]() -> Awaitable<void> {
      auto stop = stop_owned_core_on_quit("taluvo-app", env);
      (void)co_await std::move(stop);
    });
  }
  fs::path socket() const { return data / "kc.sock"; }
  fs::path ownership() const { return *kc_client::resolve_ownership_file("taluvo-app", env); }
  kc_test::FakeDaemon& daemon_at(const fs::path& socket, std::vector<std::string> args = {}) {
    // Held by pointer, so a returned reference stays valid when a later daemon makes the vector
    // grow.
    daemons.push_back(std::make_unique<kc_test::FakeDaemon>(socket, std::move(args)));
    return *daemons.back();
  }
  EnsureCoreOutcome ensure() {
    return testing::run(rt, [&]() -> Awaitable<EnsureCoreOutcome> {
      auto e = ensurer->ensure_core();
      co_return co_await std::move(e);
    });
  }
};

// No binary is installed here, so a ready outcome with no install can only come from the daemon on
// the socket.
TEST(TaluvoCoreEnsurer, ADaemonAlreadyAnsweringIsUsedAsItIs) {
  Fixture f;
  f.daemon_at(f.socket());
  EXPECT_EQ(f.ensure(), EnsureCoreOutcome::ready());
  EXPECT_EQ(f.installs, 0);
}

TEST(TaluvoCoreEnsurer, NoDaemonProvisionsStartsAndOwnsOne) {
  Fixture f;
  // The daemon keeps the start command's output open: the start still ends when it exits.
  ScopedEnv inherit("FAKE_KC_START", "inherit");
  EXPECT_EQ(f.ensure(), EnsureCoreOutcome::ready());
  EXPECT_EQ(f.installs, 1);
  auto owner = kc_client::read_ownership_file(f.ownership());
  // Two levels are checked: that the read succeeded, and that it yielded a record.
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->session, "taluvo-app");
  EXPECT_EQ((*owner)->app_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(kc_client::process_alive((*owner)->core_pid));
  EXPECT_TRUE(kc_test::can_connect(f.socket()));
  // The second call finds the daemon that the first one started, so the install count stays at 1.
  EXPECT_EQ(f.ensure(), EnsureCoreOutcome::ready());  // now answering
  EXPECT_EQ(f.installs, 1);
}

// Nothing listens on the private socket, only on the legacy one under the fixture's home. The
// claim moves the shared endpoint from session taluvo-app to taluvo, so its other holders follow,
// and nothing is installed.
TEST(TaluvoCoreEnsurer, ALegacyDaemonIsClaimedAndTheEndpointFollows) {
  Fixture f;
  f.ensurer->with_legacy_claim(f.home, f.endpoint);
  auto legacy = *SocketEnv::taluvo_legacy(f.home).kc_socket;
  fs::create_directories(legacy.parent_path());
  f.daemon_at(legacy);
  EXPECT_EQ(f.ensure(), EnsureCoreOutcome::ready());
  EXPECT_EQ(f.endpoint->get().first, "taluvo");
  EXPECT_EQ(f.ensurer->current_endpoint().first, "taluvo");
  EXPECT_EQ(f.installs, 0);
}

// Each block has its own fixture, because a closed gate or a replaced install step would carry
// over into the next case.
TEST(TaluvoCoreEnsurer, RefusalsAndFailures) {
  {
    Fixture f;
    testing::run(f.rt, [&]() -> Awaitable<void> { co_await f.gate->close(); });
    EXPECT_EQ(f.ensure(),
              EnsureCoreOutcome::refused("Taluvo is quitting; no terminal core is started"));
    EXPECT_EQ(f.installs, 0);
    // Claiming on connect passes the same gate as ensuring and gives the same refusal.
    auto claim = testing::run(f.rt, [&]() -> Awaitable<std::expected<void, std::string>> {
      auto c = f.ensurer->claim_on_connect();
      co_return co_await std::move(c);
    });
    EXPECT_EQ(claim.error(), "Taluvo is quitting; no terminal core is started");
  }
  {
    // A daemon that appears while provisioning runs and reports no pid.
    Fixture f;
    // The daemon is not there at the first look, so provisioning begins, and it answers by the
    // time the install returns. Without a process id no ownership can be recorded, hence the
    // refusal.
    f.during_install = [&] { f.daemon_at(f.socket(), {"--status", "no-pid"}); };
    EXPECT_EQ(f.ensure(),
              EnsureCoreOutcome::refused("core session taluvo-app did not report its process id"));
  }
  {
    Fixture f;
    // Replaces the fixture's install step; its error text must come through unchanged as an
    // install failure, not as a refusal.
    f.ensurer->with_install(Install([](fs::path) -> Task<std::expected<fs::path, std::string>> {
      co_return std::unexpected(std::string("korvo-core provisioning failed: offline"));
    }));
    EXPECT_EQ(f.ensure(),
              EnsureCoreOutcome::install_failure("korvo-core provisioning failed: offline"));
  }
  {
    Fixture f;
    // The start command inherits this variable and fails, and its exit status and error output end
    // up in the refusal's text.
    ScopedEnv fail("FAKE_KC_START", "fail");
    auto outcome = f.ensure();
    EXPECT_EQ(outcome.kind, EnsureCoreOutcome::Kind::Refused);
    EXPECT_NE(outcome.text.find("failed to start korvo-core: exit status: 1: boom"),
              std::string::npos)
        << outcome.text;
  }
}

// Begins a quit while an ensure is held inside its install step. The start is allowed to finish,
// and only then does the close return, so the stop finds the new daemon's ownership file instead
// of leaving a daemon behind.
TEST(TaluvoCoreEnsurer, CloseDuringProvisioningWaitsThenItsDaemonIsStopped) {
  Fixture f;
  base::log::testing::Capture capture;
  std::atomic<bool> release{false};
  f.during_install = [&] {
    while (!release) std::this_thread::sleep_for(1ms);  // provisioning takes its time
  };
  testing::Outcome<EnsureCoreOutcome> outcome;
  std::atomic<bool> closed{false};
  f.rt.spawn([](Fixture& fx, testing::Outcome<EnsureCoreOutcome>& out) -> Awaitable<void> {
    auto e = fx.ensurer->ensure_core();
    out.set(co_await std::move(e));
  }(f, outcome));
  ASSERT_TRUE(eventually([&] { return f.installs == 1; }));
  // The install hook blocks a thread of the fixture's runtime, so the quit runs on a runtime of
  // its own.
  testing::StartedRuntime other;
  other.spawn([](Fixture& fx, std::atomic<bool>& done) -> Awaitable<void> {
    co_await fx.gate->close();
    auto stop = stop_owned_core_on_quit(ExitReason::terminated(), *fx.gate, "taluvo-app", fx.env);
    co_await std::move(stop);
    done = true;
  }(f, closed));
  // The gate reports quitting as soon as the close begins, while the close itself still waits for
  // the ensure.
  ASSERT_TRUE(eventually([&] { return f.gate->quitting(); }));
  // Gives a close that wrongly does not wait the time to finish and be noticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed);
  release = true;
  ASSERT_TRUE(eventually([&] { return closed.load(); }, 60s));
  ASSERT_TRUE(outcome);
  // An ensure that entered before the close still ends as ready; only later ones are refused, as
  // the last check shows.
  EXPECT_EQ(*outcome, EnsureCoreOutcome::ready());
  EXPECT_EQ(capture.messages("silo_lifecycle::tray_quit"),
            std::vector<std::string>{"stopped owned korvo-core session taluvo-app on Quit"});
  EXPECT_FALSE(fs::exists(f.ownership()));
  EXPECT_EQ(f.ensure(),
            EnsureCoreOutcome::refused("Taluvo is quitting; no terminal core is started"));
}

TEST(TaluvoCoreEnsurer, ReconciliationAdoptsTheListeningDaemonAndKeepsALiveOnesFile) {
  Fixture f;
  install_fake_binary(f.data);
  auto& daemon = f.daemon_at(f.socket());
  auto pid = static_cast<std::uint32_t>(daemon.pid());
  // The record names the running daemon but process 1 as its application, so the adoption shows as
  // a change of the application id alone.
  ASSERT_TRUE(kc_client::write_ownership_file(f.ownership(), {"taluvo-app", pid, 1}));
  base::log::testing::Capture capture;
  auto reconcile = [&] {
    return testing::run(f.rt, [&]() -> Awaitable<std::expected<void, std::string>> {
      auto r = reconcile_core_session(f.ensurer);
      co_return co_await std::move(r);
    });
  };
  ASSERT_TRUE(reconcile());
  auto owner = kc_client::read_ownership_file(f.ownership());
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(**owner,
            (kc_client::CoreOwnership{"taluvo-app", pid, static_cast<std::uint32_t>(::getpid())}));
  auto lines = capture.messages(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 matches only at the start, which leaves out the process
  // ids that differ from run to run.
  EXPECT_EQ(lines[0].rfind("korvo-core session taluvo-app: Adopted(CoreOwnership { session: "
                           "\"taluvo-app\", core_pid: ",
                           0),
            0u)
      << lines[0];

  // A daemon whose socket answers but which reports no pid, anywhere: its file is not
  // mistaken for a dead daemon's.
  f.daemons.clear();
  f.daemon_at(f.socket(), {"--status", "no-pid"});
  // The status command fails as well, so no source gives a process id. The file still names the
  // first daemon, and only the answering socket speaks against removing it.
  ScopedEnv status("FAKE_KC_STATUS", "fail");
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(fs::exists(f.ownership()));
}

// The closed gate makes the reconciliation fail, yet the recovery must go on: it lists the
// terminals and takes up the worker w1, but not the plain lead terminal.
TEST(LaunchReconcile, AQuitBeforeTheTaskLogsAndStillRecoversSurvivingWorkers) {
  Fixture f;
  testing::run(f.rt, [&]() -> Awaitable<void> { co_await f.gate->close(); });
  auto backend = std::make_shared<agent_detect::fake::Backend>();
  auto hub = std::make_shared<agent_detect::TerminalStateHub>();
  agent_detect::TerminalDelegationCoordinator coordinator(backend, hub);
  auto worker = agent_detect::fake::record("w1", "codex", "lead");
  worker.labels["agent"] = "scout";
  LaunchRecovery recovery;
  // The copy shares its state with the local handle; these are the two holders counted at the end
  // of the test.
  recovery.coordinator = coordinator;
  recovery.list_taluvo_terminals_if_running =
      [worker]() -> Task<kc_client::KcResult<std::vector<kc_client::TerminalRecord>>> {
    co_return std::vector<kc_client::TerminalRecord>{agent_detect::fake::record("lead"), worker};
  };
  base::log::testing::Capture capture;
  testing::run(f.rt, [&]() -> Awaitable<void> {
    auto task = launch_reconcile_task(f.ensurer, recovery);
    co_await std::move(task);
  });
  EXPECT_EQ(capture.messages(kTarget),
            std::vector<std::string>{"reconciling the korvo-core session at launch failed: Taluvo "
                                     "is quitting; no terminal core is started"});
  {
    // The recovered monitor may still use the backend on the runtime's threads, so the list is
    // read under its lock.
    std::lock_guard g(backend->mutex);
    EXPECT_EQ(backend->observed, std::vector<std::string>{"w1"});
  }
  EXPECT_FALSE(fs::exists(f.ownership()));
  // The recovered worker's monitor runs until the coordinator stops, which must happen while
  // the runtime runs (the state's holders left are this handle and the recovery's copy).
  coordinator.stop();
  EXPECT_TRUE(eventually([&] { return coordinator.shared().use_count() == 2; }));
}

// The first call wins for the whole process: the second one, with another folder, neither fills
// the slot again nor changes the endpoint. Another test in the same process that configured first
// would break this one.
TEST(LaunchReconcile, ConfiguredOncePerProcess) {
  Fixture f;
  auto endpoint = std::make_shared<kc_client::CoreEndpoint>("taluvo-app", SocketEnv{});
  int installed = 0;
  kc_client::EnsurerSlot slot = [&](std::shared_ptr<kc_client::CoreSessionEnsurer> e) {
    ++installed;
    EXPECT_EQ(e->debug_string().rfind("TaluvoCoreEnsurer { taluvo_dir: \"" + f.data.string(), 0),
              0u);
  };
  // The launch reconciliation runs on the fixture's runtime and folder: it must end first.
  std::promise<void> reconciled;
  LaunchRecovery recovery;
  // Refers to the local promise, which a second call would make throw; the second configuration
  // therefore gets an empty recovery.
  recovery.on_done = [&reconciled] { reconciled.set_value(); };
  configure_terminal_core_lifecycle(f.data, endpoint, slot, f.rt.executor(), std::move(recovery));
  configure_terminal_core_lifecycle(f.dir / "other", endpoint, slot, f.rt.executor(), {});
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(reconciled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [session, env] = taluvo_core_endpoint();
  EXPECT_EQ(session, "taluvo-app");
  // The environment is built from the real home of the process, not from the fixture's home
  // folder.
  EXPECT_EQ(env, SocketEnv::taluvo_private(f.data, kc_client::process_home()));
  EXPECT_EQ(endpoint->get().second, env);
}

// The two ends of the text are checked separately, which leaves the environment's details in the
// middle open. Legacy reads None because this fixture has enabled no legacy claim.
TEST(TaluvoCoreEnsurer, DebugForm) {
  Fixture f;
  EXPECT_EQ(f.ensurer->debug_string().rfind("TaluvoCoreEnsurer { taluvo_dir: \"" + f.data.string() +
                                                "\", session: \"taluvo-app\", env: SocketEnv",
                                            0),
            0u)
      << f.ensurer->debug_string();
  EXPECT_NE(
      f.ensurer->debug_string().find("legacy: None, install: Install, quit_gate: CoreQuitGate }"),
      std::string::npos);
}

}  // namespace
}  // namespace taluvo::silo_lifecycle
