// Probes, start, owned stop and the legacy claim against the fake daemon and its command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/kc_client/core_stop.hpp"
#include "taluvo/kc_client/legacy_claim.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/probes.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"

namespace taluvo::kc_client {
namespace {

using kc_test::run;
namespace fs = std::filesystem;

const fs::path kCli = kc_test::kFakeDir / "fake_korvo_core.py";
const std::uint32_t kMe = static_cast<std::uint32_t>(::getpid());

// Sets an environment variable for the fake command line during one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer hold after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable and an empty one are kept apart: an empty optional removes the variable
    // again, while an empty string is put back as such.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Kills a daemon the fake command line started (it is not our child).
struct DetachedDaemon {
  std::uint32_t pid = 0;
  ~DetachedDaemon() {
    // Zero stands for no daemon. The check matters, because kill with pid 0 would signal the
    // test's whole process group.
    if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// Both XDG variables are set in the parent first, so their absence in the recorded environment
// shows that they were removed and not merely unset. HOME must still pass through. A failing
// status command is a success without a pid, not an error.
TEST(KcProbes, CommandEnvironmentIsTheSessionsOnly) {
  kc_test::TempDir dir;
  ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/should-not-pass");
  ScopedEnv state("XDG_STATE_HOME", "/state/should-not-pass");
  ScopedEnv out("FAKE_KC_ENV_OUT", (dir / "env.json").string());
  ScopedEnv status("FAKE_KC_STATUS", "fail");
  auto env = SocketEnv::taluvo_private(dir.path(), std::nullopt);
  auto pid = run(cli_server_status(kCli, "taluvo-app", env));
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_FALSE(*pid);
  auto seen = parse_json(*base::files::read_file(dir / "env.json"));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["KC_SESSION"], "taluvo-app");
  EXPECT_EQ((*seen)["KC_SOCKET"], (dir / "kc.sock").string());
  EXPECT_FALSE(seen->contains("XDG_RUNTIME_DIR"));
  EXPECT_FALSE(seen->contains("XDG_STATE_HOME"));
  EXPECT_EQ((*seen)["HOME"], std::getenv("HOME"));
}

// A socket nobody listens on gives a success without a value, while a daemon that accepts and
// stays silent gives an Io error marked as timed out. Callers can therefore tell "not running"
// from "not answering".
TEST(KcProbes, HelloInTime) {
  kc_test::TempDir dir;
  auto none = run(hello_in_time("taluvo-app", dir / "none.sock"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  kc_test::FakeDaemon silent(dir / "d.sock", {"--hello", "silent"});
  auto late = run(hello_in_time("taluvo-app", silent.socket()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(),
            "no hello reply from " + silent.socket().string() + " in time");
  EXPECT_TRUE(late.error().get_if<kc_errors::Io>()->error.timed_out());
}

TEST(KcStart, StartsRecordsOwnershipAndProbes) {
  kc_test::TempDir dir;
  auto env = SocketEnv::taluvo_private(dir.path(), std::nullopt);
  auto pid = run(start_core(kCli, "taluvo-app", env, std::nullopt, 4100));
  ASSERT_TRUE(pid) << pid.error().to_string();
  // The guard is set up as soon as the pid is known, so a failed ASSERT further down, which
  // returns from the test, still kills the daemon.
  DetachedDaemon daemon{*pid};
  auto record = read_ownership_file(dir / "taluvo-app.taluvo-owner.json");
  ASSERT_TRUE(record && *record);
  // 4100 is just the application pid handed to start_core; it is recorded as given and needn't
  // belong to a process here.
  EXPECT_EQ(**record, (CoreOwnership{"taluvo-app", *pid, 4100}));
  auto status = run(probe_live_core("taluvo-app", env));
  ASSERT_TRUE(status && *status) << (status ? "" : status.error().to_string());
  EXPECT_EQ((*status)->pid, *pid);

  kc_test::TempDir empty;
  // A directory without a socket is a plain "nothing there", not a failure.
  auto nothing = run(probe_live_core("taluvo-app", SocketEnv::taluvo_private(empty.path(), {})));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(KcStart, FailuresNameTheReasonAndTheHint) {
  kc_test::TempDir dir;
  auto env = SocketEnv::taluvo_private(dir.path(), std::nullopt);
  const std::string socket = (dir / "kc.sock").string();
  // The expected text is built from three parts: the session and its socket, the reason, and a
  // command line to try by hand. Only the reason differs between the two blocks below, and the
  // socket path in the hint is in single quotes.
  const std::string prefix = "core session taluvo-app is not running at " + socket +
                             "; start it with failed to start korvo-core: ";
  const std::string hint = "; KC_SESSION=taluvo-app KC_SOCKET='" + socket + "' kc ls";
  {
    ScopedEnv mode("FAKE_KC_START", "fail");
    auto r = run(start_core(kCli, "taluvo-app", env, std::nullopt, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + "exit status: 1: boom" + hint);
  }
  {
    ScopedEnv mode("FAKE_KC_START", "no-pid");
    // With the status command failing as well, neither command yields a pid, so the start is
    // reported as failed even though a daemon is up.
    ScopedEnv status_mode("FAKE_KC_STATUS", "fail");
    auto r = run(start_core(kCli, "taluvo-app", env, std::nullopt, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + "core did not report a running process id" + hint);
    // The daemon that did start is found by its socket; it leaves no ownership file.
    EXPECT_FALSE(fs::exists(dir / "taluvo-app.taluvo-owner.json"));
    auto status = run(probe_live_core("taluvo-app", env));
    // The daemon is killed only if it answered with a pid. There is no guard object here, since
    // start_core returned an error and no pid to hand it.
    if (status && *status && (*status)->pid) ::kill(static_cast<pid_t>(*(*status)->pid), SIGKILL);
  }
}

// Runs stop_owned_core against a fake daemon and an ownership file that live in the same temporary
// directory. A test picks the daemon's behaviour through its arguments and, where needed, a
// recorded pid that doesn't match.
class KcStop : public ::testing::Test {
 protected:
  // A recorded_pid of 0 means the fake's real pid is written, so the record matches; another value
  // plants a mismatch. The ASSERT leaves only this helper, and the calling test would go on.
  void start(std::vector<std::string> args, std::uint32_t recorded_pid = 0) {
    fake_ = std::make_unique<kc_test::FakeDaemon>(dir_ / "kc.sock", std::move(args));
    auto pid = recorded_pid != 0 ? recorded_pid : static_cast<std::uint32_t>(fake_->pid());
    ASSERT_TRUE(write_ownership_file(owner(), CoreOwnership{"taluvo-app", pid, 1}));
  }
  fs::path owner() const { return dir_ / "taluvo-app.taluvo-owner.json"; }
  KcResult<bool> stop(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return run(stop_owned_core("taluvo-app", env_, wait));
  }
  // Folds the three outcomes into one string, so that an unexpected error shows its text in the
  // failed comparison.
  std::string stop_text() {
    auto r = stop();
    return r ? (*r ? "stopped" : "not stopped") : r.error().to_string();
  }

  // The order of the members matters: env_ is built from dir_, and fake_ comes last so that it is
  // destroyed first, while the directory still exists.
  kc_test::TempDir dir_;
  SocketEnv env_ = SocketEnv::taluvo_private(dir_.path(), std::nullopt);
  std::unique_ptr<kc_test::FakeDaemon> fake_;
};

TEST_F(KcStop, NothingOwnedOrNothingListening) {
  EXPECT_EQ(stop_text(), "not stopped");
  // A record whose daemon no longer listens is out of date: the stop reports false, as it does
  // without a record, and also deletes the file.
  ASSERT_TRUE(write_ownership_file(owner(), CoreOwnership{"taluvo-app", 12345, 1}));
  EXPECT_EQ(stop_text(), "not stopped");
  EXPECT_FALSE(fs::exists(owner()));
}

TEST_F(KcStop, AnotherPidListening) {
  // The fake reports pid 200 whatever its real pid is, while the record names 100. The record is
  // dropped, and the connection at the end shows that the daemon was left running.
  start({"--status-pid", "200"}, 100);
  base::log::testing::Capture capture;
  EXPECT_EQ(stop_text(), "not stopped");
  EXPECT_FALSE(fs::exists(owner()));
  EXPECT_EQ(
      capture.messages("kc_client::core_stop"),
      std::vector<std::string>{"ownership names core pid 100 but pid 200 listens; not stopped"});
  EXPECT_TRUE(kc_test::can_connect(dir_ / "kc.sock"));
}

TEST_F(KcStop, RefusedStopKeepsTheRecord) {
  start({"--stop", "refuse"});
  auto r = stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the terminal core refused to stop");
  EXPECT_EQ(r.error().kind(), KcErrorKind::StopFailed);
  // The daemon is still up after a refusal, so the record that ties it to the application must
  // stay.
  EXPECT_TRUE(fs::exists(owner()));
}

TEST_F(KcStop, StatusWithoutPid) {
  start({"--status", "no-pid"});
  // Without a pid the daemon can't be matched against the record, so the stop ends in an error and
  // doesn't count as "not stopped".
  EXPECT_EQ(stop().error().to_string(),
            "protocol violation: core session taluvo-app did not report its process id");
}

TEST_F(KcStop, StopsAndWaitsForTheExit) {
  // The daemon goes away 120 ms late, so "stopped" is correct only once its exit has been waited
  // for; the record is gone by then.
  start({"--exit-delay-ms", "120"});
  EXPECT_EQ(stop_text(), "stopped");
  EXPECT_FALSE(fs::exists(owner()));
}

TEST_F(KcStop, DaemonThatDoesNotExitInTime) {
  // The daemon agrees to stop but stays for an hour; the wait for its exit runs on virtual
  // time, moved a poll at a time (the stop reply's far limit is left alone).
  start({"--exit-delay-ms", "3600000"});
  auto clock = std::make_shared<base::time::ManualClock>();
  // The stop runs on the shared runtime while this thread moves the clock, which is why the result
  // comes back through a future.
  auto pending = boost::asio::co_spawn(
      kc_test::runtime().context(),
      stop_owned_core("taluvo-app", env_, std::chrono::milliseconds(500), clock),
      boost::asio::use_future);
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // The clock moves only when the nearest deadline is at most one poll away. A sleeper further
    // off is the reply's limit, and advancing towards it would end the stop with a different
    // timeout. Checking sleepers() first means a deadline is asked for only when one exists.
    if (clock->sleepers() > 0 && clock->next_deadline() <= clock->steady_now() + kExitPollInterval)
      clock->advance(kExitPollInterval);
  }
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the terminal core (pid " + std::to_string(fake_->pid()) +
                                       ") did not exit within 500 ms");
  // The process is still running, so its record is kept, as after a refusal.
  EXPECT_TRUE(fs::exists(owner()));
}

TEST(KcStopText, ExitWaits) {
  // Waits under a second are shown in milliseconds, longer ones in whole seconds rounded down:
  // 1500 ms becomes 1, which also selects the singular.
  EXPECT_EQ(exit_wait_text(std::chrono::milliseconds(500)), "500 ms");
  EXPECT_EQ(exit_wait_text(std::chrono::milliseconds(1000)), "1 second");
  EXPECT_EQ(exit_wait_text(std::chrono::milliseconds(1500)), "1 second");
  EXPECT_EQ(exit_wait_text(std::chrono::milliseconds(5000)), "5 seconds");
}

// Uses two directories: data_ holds the private socket and the migration marker, home_ the older
// session at its fixed place below the home directory. Calling claim() repeatedly in one test
// checks how it reacts to what earlier calls left behind.
class KcLegacy : public ::testing::Test {
 protected:
  fs::path legacy_socket() const {
    return home_.path() / ".local/state/korvo-core/taluvo/taluvo.sock";
  }
  fs::path legacy_owner() const {
    return home_.path() / ".local/state/korvo-core/taluvo/taluvo.taluvo-owner.json";
  }
  void start_legacy(std::vector<std::string> args) {
    // The deep state directory doesn't exist in a fresh home and has to be there before the daemon
    // can bind its socket.
    fs::create_directories(legacy_socket().parent_path());
    legacy_ = std::make_unique<kc_test::FakeDaemon>(legacy_socket(), std::move(args));
  }
  KcResult<LegacyClaimOutcome> claim() {
    // The test's own pid is passed as the claiming application, so a successful claim is
    // recognised by kMe in the ownership file.
    return run(claim_legacy_session(SocketEnv::taluvo_private(data_.path(), home_.path()),
                                    home_.path(), kMe, SocketFirstStatus{}));
  }

  kc_test::TempDir data_;
  kc_test::TempDir home_;
  std::unique_ptr<kc_test::FakeDaemon> legacy_;
};

TEST_F(KcLegacy, MarkerAndPrivateDaemonSkip) {
  std::ofstream(data_ / "legacy-core-migrated") << "x";
  EXPECT_EQ(claim()->kind, LegacyClaimOutcome::Kind::Skipped);
  // The marker is removed so that the second skip can only come from the private daemon. That skip
  // writes no marker, which leaves a later claim free to look at the older session again.
  fs::remove(data_ / "legacy-core-migrated");
  kc_test::FakeDaemon priv(data_ / "kc.sock", {});
  EXPECT_EQ(claim()->kind, LegacyClaimOutcome::Kind::Skipped);
  EXPECT_FALSE(fs::exists(data_ / "legacy-core-migrated"));
}

TEST_F(KcLegacy, EndedWritesTheMarker) {
  base::log::testing::Capture capture;
  // With no older daemon listening, the session counts as ended, and the marker records this so
  // that later claims are skipped.
  EXPECT_EQ(claim()->kind, LegacyClaimOutcome::Kind::LegacyEnded);
  auto text = base::files::read_file(data_ / "legacy-core-migrated");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "the legacy taluvo korvo-core session has ended\n");
  EXPECT_EQ(text->size(), 47u);
  EXPECT_EQ(capture.messages("kc_client::legacy_claim").size(), 1u);
}

TEST_F(KcLegacy, ClaimsUnownedAndReownedButNotForeign) {
  // 300 is the pid the fake reports, not its real one, so the records below can match or
  // contradict it at will.
  start_legacy({"--status-pid", "300"});
  auto r = claim();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (LegacyClaimOutcome{LegacyClaimOutcome::Kind::Claimed, 300}));
  EXPECT_EQ(**read_ownership_file(legacy_owner()), (CoreOwnership{"taluvo", 300, kMe}));

  // The core pid matches but the application is 7: the claim succeeds and only the application pid
  // is replaced.
  ASSERT_TRUE(write_ownership_file(legacy_owner(), CoreOwnership{"taluvo", 300, 7}));
  EXPECT_EQ(claim()->kind, LegacyClaimOutcome::Kind::Claimed);
  EXPECT_EQ(**read_ownership_file(legacy_owner()), (CoreOwnership{"taluvo", 300, kMe}));

  // The record now names core pid 301 while 300 answers. It is neither claimed nor changed, unlike
  // the owned stop, which deletes a record that doesn't match.
  ASSERT_TRUE(write_ownership_file(legacy_owner(), CoreOwnership{"taluvo", 301, 7}));
  base::log::testing::Capture capture;
  EXPECT_EQ(claim()->kind, LegacyClaimOutcome::Kind::NotClaimed);
  EXPECT_EQ(**read_ownership_file(legacy_owner()), (CoreOwnership{"taluvo", 301, 7}));
  EXPECT_EQ(capture.messages("kc_client::legacy_claim"),
            std::vector<std::string>{
                "legacy korvo-core pid 300 has an ownership file naming pid 301; not claimed"});
}

TEST_F(KcLegacy, SilentLegacyDaemonIsNotClaimed) {
  start_legacy({"--status", "silent"});
  base::log::testing::Capture capture;
  EXPECT_EQ(claim()->kind, LegacyClaimOutcome::Kind::NotClaimed);
  auto messages = capture.messages("kc_client::legacy_claim");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "legacy korvo-core did not answer server.status: no server.status reply from " +
                legacy_socket().string() + " in time");
  // Silence doesn't prove that the session has ended. Writing the marker here would make later
  // claims skip a daemon that may still be running.
  EXPECT_FALSE(fs::exists(data_ / "legacy-core-migrated"));
}

}  // namespace
}  // namespace taluvo::kc_client
