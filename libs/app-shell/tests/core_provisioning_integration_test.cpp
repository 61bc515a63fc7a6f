// Provisioning the terminal core, the goose runtime and the gateway program from a loopback
// release feed signed with Debian's minisign, checked by the platform's real pinned-digest layer;
// with helper processes for the lock shared between processes and for kills midway.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/probes.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/minisign_signer.hpp"
#include "taluvo/testing/outcome.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::kc_client {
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
using testing::eventually;
using testing::http_response;

constexpr std::string_view kTarget = "silo_lifecycle::silo_lifecycle";

std::string read(const fs::path& p) {
  return testing::read_file(p);
}
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// True when nobody holds the lock on file `lock`.
bool lock_free(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}
// True once some process waits for the lock on file `lock`.
bool someone_waits_for(const fs::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// The release: the fake daemon's launcher, so a provisioned binary can really be started; padded
// so that a held download stops well inside the body.
std::string daemon_launcher() {
  return "#!/bin/sh\n# " + std::string(8192, 'x') + "\nexec /usr/bin/python3 " +
         (kc_test::kFakeDir / "fake_korvo_core.py").string() + " \"$@\"\n";
}

// Where a held download stops: past the response head, midway through the body.
constexpr std::size_t kMidBody = 4096;

struct Fixture {
  kc_test::TempDir dir;  // under /tmp: the daemon socket path must stay short
  testing::MinisignSigner signer{dir / "keys"};
  testing::ReleaseFeed feed;
  fs::path data = dir / "d";
  fs::path binary = data / kCoreBinary;
  std::string payload = daemon_launcher();
  std::string pin = base::crypto::sha256_hex(payload);
  testing::StartedRuntime rt{2};

  // Publishes `bytes` as version 1.2.3 with the manifest digest `digest` (default: theirs) and a
  // signature of `signed_bytes` (default: them) by `by` (default: the feed's key).
  void publish(std::string_view bytes, std::optional<std::string> digest = std::nullopt,
               testing::MinisignSigner* by = nullptr,
               std::optional<std::string> signed_bytes = std::nullopt) {
    const std::string d = digest.value_or(base::crypto::sha256_hex(bytes));
    const std::string sig = (by ? *by : signer).sign(signed_bytes.value_or(std::string(bytes)));
    feed.set_manifest(fmt::format(
        R"({{"version":"1.2.3","korvo_core":{{"sha256":"{}","signature":"{}"}}}})", d, sig));
    feed.set_file("/v1.2.3/korvo-core",
                  http_response(200, "OK", bytes, true, "application/octet-stream"));
  }
  ReleaseSource source() const {
    return {feed.url(), signer.public_key(), pin, platform::default_code_signature()};
  }
  std::expected<fs::path, std::string> provision_here() {
    return testing::run(rt, [&]() -> Awaitable<std::expected<fs::path, std::string>> {
      auto p = provision(data, ProvisionSeams::from_release(source()));
      co_return co_await std::move(p);
    });
  }
  std::vector<std::string> helper_args(std::string stall = {}) const {
    std::vector<std::string> a = {data.string(), feed.url(), signer.public_key(), pin};
    if (!stall.empty()) a.push_back(std::move(stall));
    return a;
  }
  bool lock_free() const { return silo_lifecycle::lock_free(data / kProvisionLock); }
  bool someone_waits_for_the_lock() const {
    return silo_lifecycle::someone_waits_for(data / kProvisionLock);
  }
};

// Another program of the machine from a feed of the same kind: the goose runtime, provisioned as
// a silo start does, or the gateway program.
struct ProgramFixture {
  std::string mode;      // the helper's: "goose" or "gateway"
  std::string entry;     // the manifest's entry
  std::string artifact;  // the file name in the feed, the cache and runtime/
  std::string lock_name;
  kc_test::TempDir dir;
  testing::MinisignSigner signer{dir / "keys"};
  testing::ReleaseFeed feed;
  fs::path data = dir / "d";
  fs::path binary = data / "runtime" / artifact;
  fs::path lock = data / lock_name;
  // Padded so that a held download stops well inside the body.
  std::string payload = "#!/bin/sh\n# " + std::string(8192, 'p') + "\necho " + artifact + "\n";
  std::string pin = base::crypto::sha256_hex(payload);

  ProgramFixture(std::string mode_, std::string entry_, std::string artifact_,
                 std::string lock_name_)
      : mode(std::move(mode_)),
        entry(std::move(entry_)),
        artifact(std::move(artifact_)),
        lock_name(std::move(lock_name_)) {
    feed.set_manifest(
        fmt::format(R"({{"version":"1.2.3","{}":{{"sha256":"{}","signature":"{}"}}}})", entry, pin,
                    signer.sign(payload)));
    feed.set_file("/v1.2.3/" + artifact,
                  http_response(200, "OK", payload, true, "application/octet-stream"));
  }
  static ProgramFixture goose() {
    return {"goose", "goose_binary", "goose", ".goose_provision.lock"};
  }
  static ProgramFixture gateway() {
    return {"gateway", "agentgateway", "agentgateway", ".agentgateway_provision.lock"};
  }
  std::vector<std::string> helper_args() const {
    return {mode, data.string(), feed.url(), signer.public_key(), pin};
  }
  // What the helper prints on success.
  std::string ok() const { return mode == "goose" ? "ok" : "ok " + binary.string(); }
};

// A provisioning in a process of its own, killed when the test is done with it.
class Helper {
 public:
  // `own_group`: the helper leads a process group of its own, and a kill takes the programs it
  // runs along.
  explicit Helper(const std::vector<std::string>& args, bool own_group = false)
      : own_group_(own_group) {
    std::vector<std::string> all = {PROVISION_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_group) ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    if (pid_ > 0) kill();
    ::close(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The next line it printed, log lines aside (empty at its end).
  std::string line() {
    for (;;) {
      std::string l;
      char c;
      bool any = false;
      while (::read(out_, &c, 1) == 1) {
        any = true;
        if (c == '\n') break;
        l += c;
      }
      if (!any || !l.starts_with("[")) return l;
    }
  }
  void kill() {
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    wait();
  }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  bool own_group_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// Sets an environment variable of this process (helpers and the daemon's command line inherit
// it) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// True while a `server start` of the fake daemon's command line runs in process group `group`.
bool start_command_running(pid_t group) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) != group) continue;
    std::string cmdline = read(e.path() / "cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find("fake_korvo_core.py server start") != std::string::npos) return true;
  }
  return false;
}

TEST(SignedFeedProvisioning, Outcomes) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::string error;  // empty: success; else the start of the failure text
    std::size_t manifests, artifacts;
    bool installed;  // whether the pinned binary is in place afterwards (else none is)
  };
  const Case cases[] = {
      {"nothing in place: fetched, verified and installed",
       [](Fixture& f) { f.publish(f.payload); }, "", 1, 1, true},
      {"the pinned binary in place: nothing is fetched",
       [](Fixture& f) {
         f.publish(f.payload);
         write(f.binary, f.payload);
       },
       "", 0, 0, true},
      {"another binary in place is replaced",
       [](Fixture& f) {
         f.publish(f.payload);
         write(f.binary, "#!/bin/sh\nexit 0\n");
       },
       "", 1, 1, true},
      {"a signed release that is not the pin is never downloaded",
       [](Fixture& f) { f.publish("#!/bin/sh\necho other\n"); },
       "korvo-core provisioning failed: checksum mismatch for korvo-core: expected ", 1, 0, false},
      {"the pin signed by another key",
       [](Fixture& f) {
         testing::MinisignSigner other(f.dir / "other-keys");
         f.publish(f.payload, std::nullopt, &other);
       },
       "korvo-core provisioning failed: signature verification failed for korvo-core: ", 1, 1,
       false},
      {"served bytes that are not the manifest's",
       [](Fixture& f) {
         f.publish(f.payload);
         f.feed.set_file("/v1.2.3/korvo-core", http_response(200, "OK", "#!/bin/sh\nexit 9\n"));
       },
       "korvo-core provisioning failed: checksum mismatch for korvo-core: expected ", 1, 1, false},
      {"no manifest", [](Fixture& f) { f.feed.set_manifest("{}", 404); },
       "korvo-core provisioning failed: failed to fetch release manifest: HTTP status 404 Not "
       "Found",
       1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.setup(f);
    base::log::testing::Capture capture;
    auto r = f.provision_here();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, f.binary);
      if (c.artifacts) {  // installed here: executable
        struct stat st {};
        ASSERT_EQ(::stat(f.binary.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
      }
      EXPECT_EQ(capture.messages(kTarget),
                c.artifacts
                    ? std::vector<std::string>{"korvo-core provisioned at " + f.binary.string()}
                    : std::vector<std::string>{});
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      EXPECT_FALSE(fs::exists(f.data / "downloads" / "korvo-core"));
    }
    EXPECT_EQ(f.feed.requests_for("/latest.json"), c.manifests);
    EXPECT_EQ(f.feed.artifact_requests(), c.artifacts);
    if (c.installed) {
      EXPECT_EQ(read(f.binary), f.payload);
    } else {
      EXPECT_FALSE(fs::exists(f.binary));
    }
    EXPECT_TRUE(f.lock_free());
  }
}

TEST(SignedFeedProvisioning, TheRefusedReleaseNamesBothDigests) {
  Fixture f;
  const std::string other = "#!/bin/sh\necho other\n";
  f.publish(other);
  auto r = f.provision_here();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "korvo-core provisioning failed: checksum mismatch for korvo-core: expected " + f.pin +
                ", got " + base::crypto::sha256_hex(other));
}

TEST(SignedFeedProvisioning, TwoProcessesOnOneFolderFetchOnce) {
  Fixture f;
  f.publish(f.payload);
  f.feed.hold_after(kMidBody);  // the first download stops until both processes are there
  Helper first(f.helper_args());
  ASSERT_TRUE(f.feed.wait_held());
  Helper second(f.helper_args());
  ASSERT_TRUE(eventually([&] { return f.someone_waits_for_the_lock(); }, 60s));
  f.feed.release();
  EXPECT_EQ(first.line(), "ok " + f.binary.string());
  EXPECT_EQ(second.line(), "ok " + f.binary.string());
  EXPECT_EQ(f.feed.requests_for("/latest.json"), 1u);
  EXPECT_EQ(f.feed.artifact_requests(), 1u);
  EXPECT_EQ(read(f.binary), f.payload);
}

TEST(SignedFeedProvisioning, AKillMidwayLeavesNoUnpinnedBinaryAndTheLockFree) {
  struct Case {
    const char* what;
    std::string stall;      // empty: the download is held
    bool installed;         // whether the pinned binary is in place at the kill
    std::size_t downloads;  // artifact requests of both runs (a verified download is reused)
  };
  const Case cases[] = {
      {"during the download", "", false, 2},
      {"before the install", "stall-before-install", false, 1},
      {"after the install, before its digest is checked again", "stall-after-install", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.publish(f.payload);
    if (c.stall.empty()) f.feed.hold_after(kMidBody);
    {
      Helper h(f.helper_args(c.stall));
      if (c.stall.empty()) {
        ASSERT_TRUE(f.feed.wait_held());
      } else {
        ASSERT_EQ(h.line(), "stalled");
      }
      EXPECT_FALSE(f.lock_free());
      h.kill();
    }
    f.feed.release();
    EXPECT_TRUE(f.lock_free());
    EXPECT_EQ(fs::exists(f.binary), c.installed);
    if (c.installed) {
      EXPECT_EQ(read(f.binary), f.payload);
    }
    EXPECT_FALSE(fs::exists(f.data / "runtime" / ".korvo-core.installing"));

    // The next run finishes the work: a pinned binary in place is used as it is.
    auto r = f.provision_here();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(f.binary), f.payload);
    EXPECT_EQ(f.feed.artifact_requests(), c.downloads);
  }
}

// The goose runtime (as silo starts fetch it) and the gateway program.
TEST(ProgramProvisioning, TwoProcessesOnOneFolderFetchOnceAndBothSucceed) {
  for (auto make : {&ProgramFixture::goose, &ProgramFixture::gateway}) {
    ProgramFixture f = make();
    SCOPED_TRACE(f.artifact);
    f.feed.hold_after(kMidBody);  // the first download stops until both processes are there
    Helper first(f.helper_args());
    ASSERT_TRUE(f.feed.wait_held());
    Helper second(f.helper_args());
    ASSERT_TRUE(eventually([&] { return someone_waits_for(f.lock); }, 60s));
    f.feed.release();
    EXPECT_EQ(first.line(), f.ok());
    EXPECT_EQ(second.line(), f.ok());
    EXPECT_EQ(f.feed.requests_for("/latest.json"), 1u);
    EXPECT_EQ(f.feed.artifact_requests(), 1u);
    EXPECT_EQ(read(f.binary), f.payload);
    struct stat st {};
    ASSERT_EQ(::stat(f.binary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    EXPECT_FALSE(fs::exists(f.data / "runtime" / ("." + f.artifact + ".installing")));
    EXPECT_TRUE(lock_free(f.lock));
  }
}

TEST(ProgramProvisioning, AKillDuringTheDownloadLeavesNothingUnverifiedInPlace) {
  struct Case {
    ProgramFixture (*make)();
    std::optional<std::string> before;  // the binary in place before the provisioning
  };
  const Case cases[] = {{&ProgramFixture::goose, std::nullopt},
                        {&ProgramFixture::goose, "#!/bin/sh\necho outdated\n"},
                        {&ProgramFixture::gateway, std::nullopt},
                        {&ProgramFixture::gateway, "#!/bin/sh\necho outdated\n"}};
  for (const auto& c : cases) {
    ProgramFixture f = c.make();
    SCOPED_TRACE(f.artifact + (c.before ? ", an outdated binary in place" : ", nothing in place"));
    if (c.before) write(f.binary, *c.before);
    f.feed.hold_after(kMidBody);
    {
      Helper h(f.helper_args());
      ASSERT_TRUE(f.feed.wait_held());
      EXPECT_FALSE(lock_free(f.lock));
      h.kill();
    }
    f.feed.release();
    EXPECT_TRUE(lock_free(f.lock));
    // What a start finds is what was there before, and the cache holds no unverified download
    // under the name a later run would reuse.
    if (c.before) {
      EXPECT_EQ(read(f.binary), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(f.binary));
    }
    EXPECT_FALSE(fs::exists(f.data / "downloads" / f.artifact));
    EXPECT_FALSE(fs::exists(f.data / "runtime" / ("." + f.artifact + ".installing")));

    Helper next(f.helper_args());
    EXPECT_EQ(next.line(), f.ok());
    EXPECT_EQ(read(f.binary), f.payload);
    EXPECT_EQ(f.feed.artifact_requests(), 2u);
  }
}

TEST(SignedFeedProvisioning, CloseDuringADownloadWaitsThenItsDaemonIsStopped) {
  Fixture f;
  f.publish(f.payload);
  f.feed.hold_after(kMidBody);
  auto env = kc_client::SocketEnv::taluvo_private(f.data, f.dir / "h");
  auto gate = std::make_shared<CoreQuitGate>();
  auto ensurer = std::make_shared<TaluvoCoreEnsurer>(f.data, "taluvo-app", env, std::nullopt,
                                                     static_cast<std::uint32_t>(::getpid()));
  const ReleaseSource source = f.source();
  ensurer->with_quit_gate(gate)
      .with_binary_check([pin = f.pin](const fs::path& d) {
        auto digest = korvo_core_hash_if_satisfied(d / kCoreBinary, pin);
        return digest && digest->has_value();
      })
      .with_install(Install([source](fs::path d) -> Task<std::expected<fs::path, std::string>> {
        auto p = provision(std::move(d), ProvisionSeams::from_release(source));
        co_return co_await std::move(p);
      }));
  base::log::testing::Capture capture;

  testing::Outcome<EnsureCoreOutcome> outcome;
  f.rt.spawn([](std::shared_ptr<TaluvoCoreEnsurer> e,
                testing::Outcome<EnsureCoreOutcome>& out) -> Awaitable<void> {
    auto run = e->ensure_core();
    out.set(co_await std::move(run));
  }(ensurer, outcome));
  ASSERT_TRUE(f.feed.wait_held());

  std::atomic<bool> closed{false};
  testing::StartedRuntime other;
  other.spawn([](std::shared_ptr<CoreQuitGate> g, kc_client::SocketEnv e,
                 std::atomic<bool>& done) -> Awaitable<void> {
    co_await g->close();
    auto stop = stop_owned_core_on_quit(ExitReason::terminated(), *g, "taluvo-app", e);
    co_await std::move(stop);
    done = true;
  }(gate, env, closed));
  ASSERT_TRUE(eventually([&] { return gate->quitting(); }));
  // The download still hangs, so the close cannot have got past the provisioning's hold.
  EXPECT_FALSE(closed);
  f.feed.release();
  ASSERT_TRUE(eventually([&] { return closed.load(); }, 60s));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, EnsureCoreOutcome::ready());
  EXPECT_EQ(read(f.binary), f.payload);
  EXPECT_EQ(capture.messages("silo_lifecycle::tray_quit"),
            std::vector<std::string>{"stopped owned korvo-core session taluvo-app on Quit"});
  EXPECT_FALSE(fs::exists(*kc_client::resolve_ownership_file("taluvo-app", env)));
  EXPECT_FALSE(kc_test::can_connect(f.data / "kc.sock"));
}

TEST(KilledCoreStart, TheOwnershipFileStaysWholeAndTheNextLaunchStartsTheDaemon) {
  Fixture f;
  write(f.binary, f.payload);
  fs::permissions(f.binary, fs::perms::owner_all);
  const fs::path home = f.dir / "h";
  const auto env = kc_client::SocketEnv::taluvo_private(f.data, home);
  const fs::path owner = *kc_client::resolve_ownership_file("taluvo-app", env);
  // The file an earlier application left, naming a daemon that is gone.
  pid_t gone = ::fork();
  if (gone == 0) std::_Exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::create_directories(owner.parent_path());
  ASSERT_TRUE(kc_client::write_ownership_file(
      owner, {"taluvo-app", static_cast<std::uint32_t>(gone), static_cast<std::uint32_t>(gone)}));
  const std::string before = read(owner);
  {
    ScopedEnv slow("FAKE_KC_START", "slow");
    Helper app({"ensure", f.data.string(), home.string()}, true);
    ASSERT_TRUE(eventually([&] { return start_command_running(app.pid()); }, 60s));
    app.kill();
  }
  // Old or new, never torn; and no daemon came up behind the killed application's back.
  if (fs::exists(owner)) {
    auto now = kc_client::read_ownership_file(owner);
    ASSERT_TRUE(now) << read(owner);
    EXPECT_TRUE(read(owner) == before || now->has_value()) << read(owner);
  }
  EXPECT_FALSE(kc_test::can_connect(f.data / "kc.sock"));

  // The next launch starts the daemon and owns it.
  auto ensurer = std::make_shared<TaluvoCoreEnsurer>(f.data, "taluvo-app", env, std::nullopt,
                                                     static_cast<std::uint32_t>(::getpid()));
  ensurer->with_quit_gate(std::make_shared<CoreQuitGate>())
      .with_binary_check([](const fs::path& d) { return fs::exists(d / kCoreBinary); })
      .with_install(Install([](fs::path d) -> Task<std::expected<fs::path, std::string>> {
        co_return d / kCoreBinary;
      }));
  auto outcome = testing::run(f.rt, [&]() -> Awaitable<EnsureCoreOutcome> {
    auto e = ensurer->ensure_core();
    co_return co_await std::move(e);
  });
  EXPECT_EQ(outcome, EnsureCoreOutcome::ready());
  auto now = kc_client::read_ownership_file(owner);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->app_pid, static_cast<std::uint32_t>(::getpid()));
  testing::run(f.rt, [&]() -> Awaitable<void> {
    auto stop = stop_owned_core_on_quit("taluvo-app", env);
    (void)co_await std::move(stop);
  });
}

// The daemon's pid as it answers at its socket, or none.
std::optional<std::uint32_t> live_core_pid(testing::StartedRuntime& rt, const std::string& session,
                                           const kc_client::SocketEnv& env) {
  auto status = testing::run(
      rt, [&]() -> Awaitable<kc_client::KcResult<std::optional<kc_client::ServerStatus>>> {
        auto probe = kc_client::probe_live_core(session, env);
        co_return co_await std::move(probe);
      });
  if (!status || !*status) return std::nullopt;
  return (*status)->pid;
}

// An application killed while it adopts the running private daemon, claims a legacy one or
// records a daemon it started: the ownership file is the old or the new one, and the next launch
// uses that same daemon, owns it, and starts no other.
TEST(KilledCoreOwnership, TheNextLaunchOwnsTheOneDaemonThatRuns) {
  enum class Daemon { Private, Legacy, None };
  struct Case {
    const char* what;
    Daemon running;       // the daemon before the killed launch
    bool recorded;        // an ownership file of an application that is gone names it
    std::string kill_at;  // where the helper stalls to be killed
  };
  const Case cases[] = {
      {"adopting: the new record written, not yet in place", Daemon::Private, true,
       "stall-at-written"},
      {"adopting: the new record in place", Daemon::Private, true, "stall-at-renamed"},
      {"claiming an unowned legacy daemon: record written", Daemon::Legacy, false,
       "stall-at-written"},
      {"claiming an unowned legacy daemon: record in place", Daemon::Legacy, false,
       "stall-at-renamed"},
      {"claiming a legacy daemon of a gone application", Daemon::Legacy, true, "stall-at-written"},
      {"starting: the start on record, no daemon yet", Daemon::None, false, "stall-at-renamed"},
      {"starting: the daemon runs, its record not yet in place", Daemon::None, false,
       "stall-at-written-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    write(f.binary, f.payload);
    fs::permissions(f.binary, fs::perms::owner_all);
    const fs::path home = f.dir / "h";
    const auto private_env = kc_client::SocketEnv::taluvo_private(f.data, home);
    const auto legacy_env = kc_client::SocketEnv::taluvo_legacy(home);
    const bool legacy = c.running == Daemon::Legacy;
    const std::string session = legacy ? "taluvo" : "taluvo-app";
    const auto& env = legacy ? legacy_env : private_env;
    const fs::path socket = *env.kc_socket;
    const fs::path owner = *kc_client::resolve_ownership_file(session, env);
    std::optional<kc_test::FakeDaemon> daemon;
    if (c.running != Daemon::None) {
      fs::create_directories(socket.parent_path());
      daemon.emplace(socket, std::vector<std::string>{});
    }
    pid_t gone = ::fork();
    if (gone == 0) std::_Exit(0);
    ::waitpid(gone, nullptr, 0);
    if (c.recorded) {
      fs::create_directories(owner.parent_path());
      ASSERT_TRUE(kc_client::write_ownership_file(
          owner,
          {session, static_cast<std::uint32_t>(daemon->pid()), static_cast<std::uint32_t>(gone)}));
    }
    const std::string before = fs::exists(owner) ? read(owner) : "";

    pid_t killed = 0;
    {
      Helper app({"ensure", f.data.string(), home.string(), "legacy", c.kill_at}, true);
      killed = app.pid();
      ASSERT_EQ(app.line(), "stalled");
      app.kill();
    }

    // Old or new, never torn.
    if (fs::exists(owner)) {
      auto now = kc_client::read_ownership_file(owner);
      ASSERT_TRUE(now && *now) << read(owner);
      EXPECT_TRUE(read(owner) == before || (*now)->app_pid == static_cast<std::uint32_t>(killed))
          << read(owner);
    }
    const auto left = live_core_pid(f.rt, session, env);
    if (daemon) {
      EXPECT_EQ(left, static_cast<std::uint32_t>(daemon->pid()));
    }

    // The next launch: the daemon left running (or else one it starts), owned by it.
    auto endpoint = std::make_shared<kc_client::CoreEndpoint>("taluvo-app", private_env);
    auto ensurer = std::make_shared<TaluvoCoreEnsurer>(
        f.data, "taluvo-app", private_env, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    ensurer->with_legacy_claim(home, endpoint)
        .with_quit_gate(std::make_shared<CoreQuitGate>())
        .with_binary_check([](const fs::path& d) { return fs::exists(d / kCoreBinary); })
        .with_install(Install([](fs::path d) -> Task<std::expected<fs::path, std::string>> {
          co_return d / kCoreBinary;
        }));
    auto outcome = testing::run(f.rt, [&]() -> Awaitable<EnsureCoreOutcome> {
      auto e = ensurer->ensure_core();
      co_return co_await std::move(e);
    });
    EXPECT_EQ(outcome, EnsureCoreOutcome::ready());
    EXPECT_EQ(endpoint->get().first, session);
    const auto running = live_core_pid(f.rt, session, env);
    ASSERT_TRUE(running);
    if (left) {
      EXPECT_EQ(running, left);
    }
    auto now = kc_client::read_ownership_file(owner);
    ASSERT_TRUE(now);
    ASSERT_TRUE(*now) << "the daemon at " << socket << " has no owner";
    EXPECT_EQ(**now, (kc_client::CoreOwnership{session, *running,
                                               static_cast<std::uint32_t>(::getpid())}));
    if (legacy) {
      EXPECT_FALSE(kc_test::can_connect(*private_env.kc_socket));
    }
    if (!daemon) ::kill(static_cast<pid_t>(*running), SIGKILL);
  }
}

}  // namespace
}  // namespace taluvo::silo_lifecycle
