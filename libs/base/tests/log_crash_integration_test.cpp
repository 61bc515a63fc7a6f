// Each case forks a child that sets up the logger and the crash handlers, then crashes; the
// parent checks how the child died and what the log file holds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "taluvo/base/crash.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace blog = taluvo::base::log;
namespace crash = taluvo::base::crash;

namespace {

constexpr std::string_view kHeading =
    "[taluvo_os_lib::panic_log][ERROR] panic report (stripped release builds show backtrace "
    "addresses only)";

using taluvo::testing::read_file;
using taluvo::testing::TempDir;

constexpr std::string_view kDirPrefix = "taluvo-crash-";

// A sanitizer takes fatal signals with its own handler (and flags the deliberate null store
// first), so the handlers under test never see them there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_UNDER_SANITIZER() \
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own handler takes fatal signals in this build"

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

// What the child does before installing the handlers (e.g. install a previous handler).
using Setup = std::function<void(const fs::path& dir)>;

struct Outcome {
  int status = 0;
  std::string log;
};

// Runs `fn` where an escaping exception reaches std::terminate instead of the test framework.
void uncaught(const std::function<void()>& fn) noexcept {
  fn();
}

Outcome run_child(const fs::path& dir, const Setup& before, const std::function<void()>& crash_fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Core dumps would only slow the test down.
    ::signal(SIGPIPE, SIG_IGN);
    blog::Options o;
    o.folder = dir;
    o.to_stdout = false;
    if (!blog::init(o)) ::_exit(90);
    blog::info("child", "started");
    if (before) before(dir);
    crash::install();
    uncaught(crash_fn);
    ::_exit(91);  // the crash did not end the process
  }
  Outcome out;
  ::waitpid(pid, &out.status, 0);
  out.log = read_file(dir / "Taluvo OS.log");
  return out;
}

[[gnu::noinline]] void segfault() {
  static int* volatile target = nullptr;  // opaque to the optimiser
  *target = 1;
}

TEST(CrashReport, UncaughtExceptionIsReportedOnceThenAborts) {
  TempDir dir(kDirPrefix);
  auto r = run_child(dir.path(), {}, [] { throw std::runtime_error("boom in the child"); });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  // The SIGABRT that std::abort raises afterwards does not add a second report.
  EXPECT_EQ(count(r.log, kHeading), 1u) << r.log;
  EXPECT_NE(r.log.find("\nmessage: boom in the child\nlocation: "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("\nthread: main\nbacktrace:\n"), std::string::npos) << r.log;
  EXPECT_TRUE(r.log.starts_with("[")) << r.log;  // the earlier record survives
  EXPECT_NE(r.log.find("[child][INFO] started"), std::string::npos);
}

TEST(CrashReport, FatalSignalsAreReportedWithThreadAndBacktrace) {
  SKIP_UNDER_SANITIZER();
  struct Case {
    const char* name;
    std::function<void()> crash;
    int signal;
    const char* message;
  } cases[] = {
      {"segfault", segfault, SIGSEGV, "message: fatal signal SIGSEGV (Segmentation fault)"},
      {"abort", [] { std::abort(); }, SIGABRT, "message: fatal signal SIGABRT (Aborted)"},
      {"raise SIGBUS", [] { ::raise(SIGBUS); }, SIGBUS, "message: fatal signal SIGBUS"},
      {"raise SIGFPE", [] { ::raise(SIGFPE); }, SIGFPE, "message: fatal signal SIGFPE"},
      {"raise SIGILL", [] { ::raise(SIGILL); }, SIGILL, "message: fatal signal SIGILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(kDirPrefix);
    auto r = run_child(dir.path(), {}, c.crash);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), c.signal);
    EXPECT_EQ(count(r.log, kHeading), 1u) << r.log;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("\nlocation: "), std::string::npos) << r.log;
    auto bt = r.log.find("\nthread: main\nbacktrace:\n");
    ASSERT_NE(bt, std::string::npos) << r.log;
    // At least one frame follows, with an address.
    EXPECT_NE(r.log.find("[0x", bt), std::string::npos) << r.log;
  }
}

TEST(CrashReport, NamesTheCrashingThreadOrSaysUnnamed) {
  SKIP_UNDER_SANITIZER();
  struct Case {
    const char* name;  // nullptr: leave the thread unnamed
    const char* expected;
  } cases[] = {{"worker-7", "thread: worker-7\n"}, {nullptr, "thread: unnamed\n"}};
  for (const auto& c : cases) {
    TempDir dir(kDirPrefix);
    auto r = run_child(dir.path(), {}, [&] {
      std::thread t([&] {
        if (c.name) ::pthread_setname_np(::pthread_self(), c.name);
        segfault();
      });
      t.join();
    });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_NE(r.log.find(c.expected), std::string::npos) << r.log;
  }
}

TEST(CrashReport, NonStringExceptionSaysNonStringPayload) {
  TempDir dir(kDirPrefix);
  auto r = run_child(dir.path(), {}, [] { throw 42; });
  EXPECT_NE(r.log.find("\nmessage: non-string payload\n"), std::string::npos) << r.log;
}

// The previous handlers still run after the report.
void previous_segv(int) {
  const char msg[] = "previous handler ran\n";
  ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  ::_exit(42);
}

TEST(CrashReport, ChainsToThePreviousHandlers) {
  SKIP_UNDER_SANITIZER();
  {
    TempDir dir(kDirPrefix);
    auto r = run_child(
        dir.path(), [](const fs::path&) { ::signal(SIGSEGV, previous_segv); }, segfault);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 42);
    EXPECT_EQ(count(r.log, kHeading), 1u) << r.log;
  }
  {
    TempDir dir(kDirPrefix);
    auto r = run_child(
        dir.path(), [](const fs::path&) { std::set_terminate([] { ::_exit(43); }); },
        [] { throw std::logic_error("bad state"); });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 43);
    EXPECT_EQ(count(r.log, kHeading), 1u) << r.log;
    EXPECT_NE(r.log.find("message: bad state"), std::string::npos);
  }
}

TEST(CrashReport, FormatsTheDocumentedText) {
  EXPECT_EQ(crash::format_report("m", "f.cpp:1:2", "main", "0: x"),
            "panic report (stripped release builds show backtrace addresses only)\nmessage: "
            "m\nlocation: f.cpp:1:2\nthread: main\nbacktrace:\n0: x");
}

}  // namespace
