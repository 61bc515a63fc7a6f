// The Secret Service store against a real gnome-keyring-daemon. The outer test starts a private
// D-Bus session (dbus-run-session) with a fresh HOME, creates and unlocks the default keyring
// there, and re-runs this binary inside it for the InSession tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "secret_store_contract.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/platform/secret_store.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace taluvo::platform;

namespace {

constexpr const char* kInSessionVariable = "TALUVO_TEST_PRIVATE_KEYRING_SESSION";

// Only the presence of the variable counts, not its value.
bool in_session() {
  return ::getenv(kInSessionVariable) != nullptr;
}

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The comparison includes the end so that a trailing empty entry is tried too: with "/bin:" the
  // second round starts at 5, equal to the size, and looks for the bare name in the current
  // directory.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

using taluvo::testing::TempDir;

// The status is the raw waitpid value, to be read with WIFEXITED and WEXITSTATUS. It stays -1 when
// the pipe cannot be made.
struct ChildResult {
  int status = -1;
  bool timed_out = false;
  std::string output;
};

// Runs argv with the given extra environment, capturing stdout+stderr, killing the whole
// process group after `timeout`.
ChildResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::seconds timeout) {
  int pipefd[2];
  // Close-on-exec drops the two original descriptors in the new program; the copies that dup2
  // makes stay open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  // The child leads its own process group, so that the timeout can kill it together with what it
  // started.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    // putenv keeps the pointer rather than a copy, which is fine here because the strings live
    // until execv replaces the process.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Worked out afresh each round, so a child that keeps writing cannot push the deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // Zero means the wait ran out and a negative result may be an interrupting signal; going round
    // again lets the deadline check decide.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    // The end of output comes only when every process that inherited the write end has closed it,
    // so a background process holding it keeps the loop going until the deadline.
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  ::waitpid(pid, &r.status, 0);
  // The child has been reaped by now, after a kill as well, so no zombie is left.
  return r;
}

TEST(SecretServiceStore, PassesTheContractAgainstARealKeyringInAPrivateSession) {
  // Stops the recursion if the binary is run inside the session without the filter.
  if (in_session()) GTEST_SKIP() << "already inside the private session";
  auto dbus_run_session = find_program("dbus-run-session");
  auto keyring = find_program("gnome-keyring-daemon");
  if (!dbus_run_session || !keyring)
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (packages dbus-bin "
                    "and gnome-keyring; scripts/setup installs them)";

  TempDir home("taluvo-keyring-");
  fs::create_directories(home.path() / "run");
  // The XDG runtime directory is meant to be open to its owner alone.
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  // The path of this test binary, which the script receives as $0 and so can run without quoting
  // it into the script text.
  fs::path self = fs::read_symlink("/proc/self/exe");
  // A non-empty password creates and unlocks the default ("login") collection without a
  // prompt, which a headless session could not show.
  std::string script =
      "printf pw | '" + keyring->string() +
      "' --unlock --components=secrets --daemonize >/dev/null || exit 97; exec \"$0\" "
      "--gtest_filter='InSession*'";
  // The empty DISPLAY and TALUVO_SECRET_STORE override values inherited from the caller, and the
  // new HOME and XDG directories keep the user's own keyring out of the test.
  ChildResult r =
      run({dbus_run_session->string(), "--", "/bin/sh", "-c", script, self.string()},
          {std::string(kInSessionVariable) + "=1", "HOME=" + home.path().string(),
           "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
           "XDG_DATA_HOME=" + (home.path() / "share").string(), "DISPLAY=", "TALUVO_SECRET_STORE="},
          std::chrono::seconds(90));
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  // The script exits with 97 only when starting the daemon fails, which keeps that apart from
  // failing tests.
  ASSERT_NE(WEXITSTATUS(r.status), 97) << "the keyring daemon did not start:\n" << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  // A filter that matches nothing also exits with 0, so the count proves that the tests ran. It
  // must follow the number of entries registered at the end.
  EXPECT_NE(r.output.find("[  PASSED  ] 3 tests."), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("SKIPPED"), std::string::npos) << r.output;
}

TEST(SecretServiceStore, WithoutASessionBusTheErrorNamesTheFileSetting) {
  if (in_session()) GTEST_SKIP() << "needs a process without a session bus";
  // A session bus that does not exist and no display to autolaunch one: a headless machine.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taluvo-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto store = make_secret_service_store();
  EXPECT_EQ(store->backend(), "secret-service");
  // Collected first, so that the count shows that all three operations failed.
  std::vector<SecretStoreError> errors;
  if (auto r = store->get("taluvo-os", "session"); !r) errors.push_back(r.error());
  if (auto r = store->set("taluvo-os", "session", "tok"); !r) errors.push_back(r.error());
  if (auto r = store->remove("taluvo-os", "session"); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind, SecretStoreErrorKind::Open);
    EXPECT_NE(e.message.find("Secret Service is not available"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("TALUVO_SECRET_STORE=file"), std::string::npos) << e.message;
    // The secret passed to set must not leak into an error. This also bars any word containing
    // "tok" from the messages.
    EXPECT_EQ(e.message.find("tok"), std::string::npos) << e.message;
  }
}

// --- run only inside the private session ---------------------------------------------------
// Registered only there, so that outside it they neither run nor show up as skipped.

std::string fresh_service() {
  // The tests share one keyring, and a random name keeps their items apart.
  return "taluvo-test-" + taluvo::base::Uuid::new_v4().simple();
}

void contract_in_session() {
  auto store = make_secret_service_store();
  taluvo::platform::testing::expect_secret_store_contract(*store, fresh_service());
}

void items_outlive_the_store_object() {
  std::string service = fresh_service();
  // Each call builds a new store object, so the value can only come back from the keyring.
  ASSERT_TRUE(make_secret_service_store()->set(service, "session", "persisted"));
  EXPECT_EQ(make_secret_service_store()->get(service, "session")->value_or(""), "persisted");
  EXPECT_TRUE(make_secret_service_store()->remove(service, "session"));
  EXPECT_FALSE(make_secret_service_store()->get(service, "session")->has_value());
}

// The same operations on the real store and on the in-memory one give the same answers.
void agrees_with_the_memory_store() {
  std::string service = fresh_service();
  auto real = make_secret_service_store();
  MemorySecretStore model;
  const char* accounts[] = {"a", "b", "c"};
  // A fixed seed repeats the same sequence on each run, so a reported step number can be
  // reproduced.
  std::uint32_t seed = 12345;
  // A linear congruential generator whose low bits vary least, hence the shift. The first call
  // turns 12345 into 3554416254 and returns 21468, which is 0 modulo 3, so the first step uses
  // account "a".
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  // With only three accounts, forty steps are bound to return to the same items, which exercises
  // overwriting and removal of absent ones.
  for (int i = 0; i < 40; ++i) {
    const char* account = accounts[next() % 3];
    switch (next() % 3) {
      case 0: {
        std::string v = "v" + std::to_string(next());
        ASSERT_TRUE(real->set(service, account, v));
        ASSERT_TRUE(model.set(service, account, v));
        break;
      }
      case 1:
        ASSERT_TRUE(real->remove(service, account));
        ASSERT_TRUE(model.remove(service, account));
        break;
      default: {
        auto a = real->get(service, account);
        auto b = model.get(service, account);
        ASSERT_TRUE(a && b);
        // An absent item must agree as well: both sides are then empty optionals, which compare
        // equal.
        EXPECT_EQ(*a, *b) << "step " << i;
      }
    }
  }
  // Removing an absent item succeeds, so this holds whatever the sequence left behind.
  for (const char* account : accounts) EXPECT_TRUE(real->remove(service, account));
}

// Wraps a plain function as a test, since RegisterTest needs a factory that returns a test object.
class InSessionTest : public ::testing::Test {
 public:
  explicit InSessionTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// The initialiser runs before main, and so before RUN_ALL_TESTS, after which no test may be
// registered.
const bool registered = [] {
  if (!in_session()) return false;
  struct Entry {
    const char* name;
    void (*body)();
  } entries[] = {{"SecretServiceStoreKeepsTheContract", contract_in_session},
                 {"ItemsOutliveTheStoreObject", items_outlive_the_store_object},
                 {"AgreesWithTheInMemoryStoreOnARandomSequence", agrees_with_the_memory_store}};
  for (const auto& e : entries) {
    // Copied for the lambda, which runs long after the local array is gone.
    auto body = e.body;
    ::testing::RegisterTest("InSession", e.name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new InSessionTest(body); });
  }
  return true;
}();

}  // namespace
