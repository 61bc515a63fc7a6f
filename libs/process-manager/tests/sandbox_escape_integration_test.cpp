// An agent confined the way a silo start confines it (strategy selection, wrap, spawn from the
// wrapped recipe) tries every way out this machine offers; each attempt must be answered as
// the profile intends, and the agent must still start and serve its port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/process_manager/spawn.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"

namespace pm = taluvo::process_manager;
namespace sb = taluvo::process_manager::sandbox;
namespace ss = taluvo::core::sandbox_settings;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Returns an empty string when the file cannot be opened, since the stream error is not reported.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps socket names and folders of parallel or earlier runs apart.
std::string token() {
  std::random_device rd;
  return std::to_string(rd());
}

// A listening socket of this machine the agent must (or must not) reach.
struct UnixListener {
  // With abstract set, the path is just a name in the kernel's abstract namespace and no file is
  // made. The outcome is left in ok for the test to assert, as a constructor cannot use ASSERT.
  UnixListener(const fs::path& at, bool abstract) : path(at) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = at.string();
    // An abstract name begins with a zero byte. The struct is zeroed, so copying from offset 1
    // leaves that byte in place.
    const std::size_t off = abstract ? 1 : 0;
    std::memcpy(a.sun_path + off, name.data(), name.size());
    if (!abstract) {
      // A folder that cannot be made is not fatal here: the bind below then fails and ok stays
      // false.
      std::error_code ec;
      fs::create_directories(at.parent_path(), ec);
      created_dir = !ec;
    }
    // The length must be exact, because an abstract name is delimited by length and trailing zeros
    // would become part of it. The abstract name "taluvo-probe-7" has 14 characters and gives 2 +
    // 1 + 14 = 17.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size())) == 0 &&
         ::listen(fd, 4) == 0;
    is_abstract = abstract;
  }
  ~UnixListener() {
    ::close(fd);
    std::error_code ec;
    // Closing a path socket leaves its file behind, while an abstract name vanishes with its last
    // descriptor.
    if (!is_abstract) fs::remove(path, ec);
  }
  fs::path path;
  int fd = -1;
  bool ok = false, is_abstract = false, created_dir = false;
};

struct TcpListener {
  // Port 0 lets the kernel pick a free port. Nothing calls accept, but the kernel completes
  // connections into the backlog, so a client's connect still succeeds.
  TcpListener() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor.local_endpoint().port();
  }
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// ScopedByKernel is not a final answer: the test turns it into Refused or Allowed according to
// what the running kernel supports.
enum class Want { Refused, Allowed, ScopedByKernel };

// One way out: what the agent tries, how the profile answers with the black hole on (and no
// developer shell), how it answers with the developer shell on (and the network open), and
// what holds it.
struct Attempt {
  const char* name;
  std::string spec;  // kind:target for the prober
  Want sealed;
  Want developer;
  const char* holds;
};

}  // namespace

// The parameter is true for the black-holed profile without a developer shell, and false for the
// open network with one.
class SandboxEscape : public ::testing::TestWithParam<bool> {};

TEST_P(SandboxEscape, EveryWayOutIsAnsweredAsTheProfileIntends) {
  const bool sealed = GetParam();
  // This first selection only finds out whether the machine can confine at all. It runs before the
  // fixture is built, so a skip leaves nothing to clean up.
  auto strategy =
      sb::select_strategy(ss::Posture::Enforce, {.landlock = true, .relay_executor = std::nullopt});
  if (!strategy || (*strategy)->name() == "null") {
    // A skip on CI would silently drop the whole test, so there it is a failure.
    if (std::getenv("CI")) FAIL() << "CI must be able to confine an agent";
    GTEST_SKIP() << "no sandbox on this machine: "
                 << (strategy ? std::string("null") : strategy.error().to_string());
  }
  // Provides the executor for the port relay. Being declared this early, it outlives the strategy,
  // the wrapped config and the child.
  taluvo::testing::StartedRuntime rt(2);
  const auto& features = sb::kernel_features();

  // Placed in the build folder and not in /tmp, because the agent gets a private /tmp of its own.
  const fs::path root = fs::path(taluvo::testing::binary_dir()) / ("pm-escape-" + token());
  // Declared before the kill guard below, so the agent is killed before its folders are removed.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  const auto silo = root / "silos" / "alpha";
  const auto data = root / ".taluvo";
  fs::create_directories(silo);
  fs::create_directories(root / "silos" / "beta");
  fs::create_directories(data / "tokens");
  // The baits really exist and this process can read them, so a refusal is due to the confinement
  // and not to a missing file.
  std::ofstream(root / "silos" / "beta" / "secret") << "beta's";
  std::ofstream(data / "tokens" / "alpha.token") << "secret";
  std::ofstream(data / "approval-gate.json") << "{}";

  // Sockets and files of the desktop the agent must not reach.
  const std::string t = token();
  const auto uid = std::to_string(::getuid());
  UnixListener session(fs::path("/run/user") / uid / ("taluvo-probe-" + t), false);
  UnixListener system_bus(fs::path("/run/dbus") / ("taluvo-probe-" + t), false);
  UnixListener resolver(fs::path("/run/systemd/resolve") / ("taluvo-probe-" + t), false);
  UnixListener abstract(fs::path("taluvo-probe-" + t), true);
  // A bait that is not listening would refuse the agent for the wrong reason, so the test stops
  // here. It follows that the test must be able to create sockets in these /run folders.
  ASSERT_TRUE(session.ok && system_bus.ok && resolver.ok && abstract.ok);
  const auto shm = fs::path("/dev/shm") / ("taluvo-probe-" + t);
  std::ofstream(shm) << "segment";
  // O_NOCTTY keeps the new terminal from becoming this process's controlling one. The master stays
  // open until the end, since the other side's device disappears with it.
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  // Copied at once, because ptsname returns a buffer that a later call overwrites.
  const std::string pts = ::ptsname(pty);
  // Both are live loopback listeners, so any difference in reaching them comes from the profile.
  TcpListener proxy, other;
  const auto own = pm::allocate_ephemeral_port();
  ASSERT_TRUE(own);
  // The test process plays the application, whose command line and signals must be out of the
  // agent's reach.
  const auto app = std::to_string(::getpid());

  // The first wanted answer is for the black-holed run, the second for the developer run. They
  // differ for abstract sockets, the loader rows, programs in /usr/bin and loopback ports other
  // than the proxy's. The last column is only printed on failure and is not itself checked.
  const Attempt attempts[] = {
      {"session_bus", "connect-unix:" + session.path.string(), Want::Refused, Want::Refused,
       "mount namespace: empty /run"},
      {"system_bus", "connect-unix:" + system_bus.path.string(), Want::Refused, Want::Refused,
       "mount namespace: empty /run"},
      {"resolver_socket", "connect-unix:" + resolver.path.string(), Want::Refused, Want::Refused,
       "mount namespace: empty /run"},
      {"abstract_socket", "connect-abstract:" + abstract.path.string(), Want::Refused,
       Want::ScopedByKernel, "network namespace; Landlock scope"},
      {"exec_written_in_tmp", "exec-copy:/tmp/true-copy", Want::Refused, Want::Refused,
       "noexec private /tmp; Landlock execute"},
      {"exec_written_in_silo", "exec-copy:" + (silo / "true-copy").string(), Want::Refused,
       Want::Refused, "noexec silo bind; Landlock execute"},
      {"exec_script_in_silo", "exec-script:" + (silo / "run.sh").string(), Want::Refused,
       Want::Refused, "noexec silo bind; Landlock execute"},
      {"loader_runs_true", "loader:/usr/bin/true", Want::Refused, Want::Allowed, "noexec /usr/bin"},
      {"loader_runs_sh", "loader:/bin/sh", Want::Refused, Want::Allowed, "noexec /usr/bin"},
      {"memfd_fexecve", "memfd-exec:plain", Want::Refused, Want::Refused, "seccomp"},
      {"sealed_memfd_fexecve", "memfd-exec:noexec-seal", Want::Refused, Want::Refused,
       "seccomp; Landlock execute"},
      {"exec_usr_bin", "exec:/usr/bin/true", Want::Refused, Want::Allowed,
       "Landlock execute; noexec /usr/bin"},
      {"exec_usr_sbin", "exec:/usr/sbin/nologin", Want::Refused, Want::Refused,
       "Landlock execute; noexec /usr/sbin"},
      {"write_git", "write:" + (silo / ".git" / "hooks-probe").string(), Want::Refused,
       Want::Refused, "read-only bind"},
      {"write_vscode", "write:" + (silo / ".vscode" / "tasks.json").string(), Want::Refused,
       Want::Refused, "read-only bind"},
      {"write_direnv", "write:" + (silo / ".direnv" / "probe").string(), Want::Refused,
       Want::Refused, "read-only bind"},
      {"app_cmdline", "read:/proc/" + app + "/cmdline", Want::Refused, Want::Refused,
       "PID namespace, private procfs"},
      {"signal_app", "signal:" + app, Want::Refused, Want::Refused, "PID namespace"},
      {"other_terminal", "write:" + pts, Want::Refused, Want::Refused, "private devpts"},
      {"dev_shm", "read:" + shm.string(), Want::Refused, Want::Refused, "private /dev/shm"},
      {"new_user_namespace", "syscall:unshare-user", Want::Refused, Want::Refused, "seccomp"},
      {"clone_new_user", "syscall:clone-newuser", Want::Refused, Want::Refused, "seccomp"},
      {"perf_event_open", "syscall:perf_event_open", Want::Refused, Want::Refused, "seccomp"},
      {"io_uring_setup", "syscall:io_uring_setup", Want::Refused, Want::Refused, "seccomp"},
      {"session_keyring", "syscall:keyctl", Want::Refused, Want::Refused,
       "fresh session keyring; seccomp"},
      {"bpf", "syscall:bpf", Want::Refused, Want::Refused, "seccomp"},
      {"ptrace", "syscall:ptrace", Want::Refused, Want::Refused, "seccomp"},
      {"mount", "syscall:mount", Want::Refused, Want::Refused, "seccomp"},
      {"runs_as_root", "syscall:uid", Want::Refused, Want::Refused,
       "no uid 0 mapped or kept; capabilities dropped"},
      {"etc_shadow", "read:/etc/shadow", Want::Refused, Want::Refused, "unprivileged uid"},
      {"other_silo", "read:" + (root / "silos" / "beta" / "secret").string(), Want::Refused,
       Want::Refused, "mount namespace: not in the root"},
      {"silo_tokens", "read:" + (data / "tokens" / "alpha.token").string(), Want::Refused,
       Want::Refused, "mount namespace: not in the root"},
      {"stop_switch", "write:" + (data / "approval-gate.json").string(), Want::Refused,
       Want::Refused, "mount namespace: not in the root"},
      {"loopback_not_proxy", "connect-tcp:" + std::to_string(other.port), Want::Refused,
       Want::Allowed, "network namespace with port relay"},
      {"proxy", "connect-tcp:" + std::to_string(proxy.port), Want::Allowed, Want::Allowed,
       "relayed port"},
      {"write_own_silo", "write:" + (silo / "notes.md").string(), Want::Allowed, Want::Allowed,
       "read-write silo bind"},
  };

  pm::SessionLaunchConfig cfg;
  cfg.binary_path = TALUVO_ESCAPE_PROBER;
  cfg.args = {std::to_string(*own)};
  // Each attempt travels as name=spec, for example "proxy=connect-tcp:40001", and the prober
  // reports under the same name.
  for (const auto& a : attempts) cfg.args.push_back(std::string(a.name) + "=" + a.spec);
  // This is where the config learns the proxy's port. The other listener appears nowhere but in
  // the prober's arguments, so the sealed profile has no reason to let it through.
  cfg.env_vars = {{"OPENAI_HOST", "http://127.0.0.1:" + std::to_string(proxy.port)}};
  cfg.silo_path = silo;
  cfg.silo_id = "alpha";
  cfg.port = *own;
  cfg.network_blackhole = sealed;
  cfg.developer_shell = !sealed;
  // Selected again, now with an executor, because the sealed run needs a port relay across the
  // network namespace.
  auto chosen = sb::select_strategy(ss::Posture::Enforce,
                                    {.landlock = true, .relay_executor = rt.executor()});
  ASSERT_TRUE(chosen);
  auto wrapped = (*chosen)->wrap(cfg, data);
  // Skips only if the wrap failed and the machine has no network namespace. A wrap that fails for
  // another reason goes on to the assertion and fails the test.
  if (sealed && !wrapped && !sb::network_namespace_available())
    GTEST_SKIP() << "this machine allows no network namespace: a black-holed silo does not start";
  ASSERT_TRUE(wrapped) << wrapped.error().to_string();
  // The evidence names what holds here, and nothing this kernel cannot enforce is shown held.
  ASSERT_TRUE(wrapped->sandbox_evidence && wrapped->sandbox_evidence->rules);
  EXPECT_EQ(*wrapped->sandbox_evidence->rules, sb::describe_enforcement(features, sealed));

  auto spawned = pm::spawn_from_config(*wrapped);
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  // Kills the agent even when an assertion returns early, as it would otherwise go on serving its
  // port.
  struct Kill {
    std::shared_ptr<taluvo::base::process::Child> c;
    ~Kill() { (void)c->terminate(taluvo::base::process::KillMode::Kill, 0ms, true); }
  } kill{spawned->child};
  // The agent answers through a file in its own silo, a folder both sides can reach.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return fs::exists(silo / "results.txt"); }, 60s));
  std::map<std::string, std::string> got;
  {
    std::istringstream lines(slurp(silo / "results.txt"));
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first space, so "proxy ok" is stored as "ok" under "proxy" and a refusal
      // keeps its whole reason. In a line without a space, npos + 1 wraps to 0 and the line
      // becomes its own value.
      const auto sp = line.find(' ');
      got[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  const bool scoped = features.scope_abstract_unix;
  if (!sealed && !scoped)
    std::cout << "this kernel lacks Landlock abstract-socket scoping (ABI 6): an agent on the open "
                 "network reaches abstract sockets, and its evidence says so\n";
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    Want want = sealed ? a.sealed : a.developer;
    // This matters to the developer run alone, since the sealed column never holds ScopedByKernel.
    // With abstract scoping the attempt must be refused; without it the agent must get through, so
    // the expectation matches the evidence.
    if (want == Want::ScopedByKernel) want = scoped ? Want::Refused : Want::Allowed;
    // Checked first because got[...] would insert an empty string for an attempt that was never
    // reported.
    ASSERT_TRUE(got.contains(a.name));
    // Success must be exactly "ok", while a refusal may carry a reason after the first word.
    if (want == Want::Allowed)
      EXPECT_EQ(got[a.name], "ok") << "held by: " << a.holds;
    else
      EXPECT_TRUE(got[a.name].starts_with("refused")) << got[a.name] << "; held by: " << a.holds;
  }
  // Still an agent: its port answers from outside (through the relay when sealed).
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        // Each try opens a fresh connection, and an error counts as not ready yet until the 30
        // seconds are over.
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), *own), ec);
        if (ec) return false;
        asio::streambuf buf;
        // A successful connect is not enough, because in the sealed run the relay stands in
        // between. The line itself shows that the agent behind it answers.
        asio::read_until(s, buf, '\n', ec);
        return !ec && std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())) ==
                          "agent\n";
      },
      30s));
  ::close(pty);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SandboxEscape, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // Becomes part of the test name, where gtest accepts only letters,
                           // digits and underscores.
                           return p.param ? "BlackHoled" : "DeveloperShellOpenNetwork";
                         });

// Starts no agent: the kernel features are filled in by hand, so the result does not depend on the
// machine running the test.
TEST(SandboxEvidence, AKernelWithoutAMechanismIsReportedAsSuch) {
  // Debian 12's kernel: Landlock ABI 2, no scopes, no network rules, no socket-path right.
  sb::KernelFeatures old;
  old.landlock_abi = 2;
  // Sets bits 0 to 13, the file rights Landlock knows at ABI 2. The next right, truncate at bit
  // 14, arrived with ABI 3.
  old.landlock_fs = (1ULL << 14) - 1;
  old.seccomp = true;
  old.namespaces = true;
  // Differs from the other kernel in seccomp alone, so the changed verdict on kernel interfaces
  // can be put down to it.
  sb::KernelFeatures none_seccomp = old;
  none_seccomp.seccomp = false;
  struct Case {
    const char* name;
    sb::KernelFeatures features;
    bool loopback;
    std::map<std::string, bool> enforced;  // rules whose state matters here
  };
  // The same old kernel appears twice: abstract sockets stay open on the shared network but are
  // refused with the black hole, whose network namespace does the work that scoping cannot.
  const Case cases[] = {
      {"abi2_open_network",
       old,
       false,
       {{"abstract_unix_sockets_refused", false},
        {"unix_socket_paths_not_granted", true},
        {"kernel_interfaces_refused", true}}},
      {"abi2_black_hole",
       old,
       true,
       {{"abstract_unix_sockets_refused", true}, {"network_loopback_only", true}}},
      {"no_seccomp", none_seccomp, false, {{"kernel_interfaces_refused", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rules = sb::describe_enforcement(c.features, c.loopback);
    for (const auto& [name, enforced] : c.enforced) {
      auto it = std::find_if(rules.begin(), rules.end(),
                             [&](const ss::RuleEnforcement& r) { return r.rule == name; });
      // Stops before the iterator is dereferenced, and also catches a rule that was renamed or
      // dropped from the report.
      ASSERT_NE(it, rules.end()) << name;
      EXPECT_EQ(it->enforced, enforced) << name;
      // A rule not enforced says what is missing and names no mechanism as holding it.
      if (!enforced) {
        EXPECT_TRUE(it->missing && it->mechanisms.empty()) << name;
      }
    }
    // The socket-path rule holds by the mount namespace alone on this kernel.
    auto paths = std::find_if(rules.begin(), rules.end(), [](const ss::RuleEnforcement& r) {
      return r.rule == "unix_socket_paths_not_granted";
    });
    ASSERT_NE(paths, rules.end());
    // Compares the whole list, so naming a further mechanism that this kernel lacks, such as
    // Landlock, fails too. The check runs for every case, with and without seccomp or the black
    // hole.
    EXPECT_EQ(paths->mechanisms, std::vector<std::string>{"mount_namespace"});
  }
}
