/*
 * Covers the small JSON file that records which application owns which core process, from writing
 * and reading it to deciding what a running core means for the caller. classify_live_core ties
 * these together: it compares the record with the live pid and then rewrites or removes the file.
 * Several tests therefore check both the returned class and what is left on disk, and the order of
 * their steps matters. The rest checks pid parsing, liveness and the text for exit statuses.
 */
#include "taluvo/kc_client/ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"

namespace taluvo::kc_client {
namespace {

std::string slurp(const std::filesystem::path& p) {
  // The result is dereferenced unchecked, so the file has to exist.
  return *base::files::read_file(p);
}

TEST(KcOwnership, WritesTheExactRecordWithMode0600) {
  kc_test::TempDir dir;
  // The "nested" directory doesn't exist yet; the writer has to create it.
  auto path = dir / "nested" / "taluvo-app.taluvo-owner.json";
  ASSERT_TRUE(write_ownership_file(path, CoreOwnership{"taluvo-app", 4242, 4100}));
  EXPECT_EQ(slurp(path),
            "{\n  \"session\": \"taluvo-app\",\n  \"core_pid\": 4242,\n  \"app_pid\": 4100\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_ownership_file(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (CoreOwnership{"taluvo-app", 4242, 4100}));
  // A bare file name has no parent directory, so the write is refused and nothing lands in the
  // current directory.
  EXPECT_EQ(write_ownership_file("bare.json", CoreOwnership{}).error().to_string(),
            "protocol violation: ownership file bare.json has no parent directory");
}

TEST(KcOwnership, ReadingRules) {
  kc_test::TempDir dir;
  auto path = dir / "o.json";
  // A missing file is a success without a value, which keeps "no record" apart from an unreadable
  // one.
  EXPECT_FALSE(*read_ownership_file(path));
  // Fields are found by name, so their order is free, and unknown ones are ignored.
  std::ofstream(path) << R"({"app_pid": 1, "extra": true, "core_pid": 2, "session": "s"})";
  EXPECT_EQ(**read_ownership_file(path), (CoreOwnership{"s", 2, 1}));
  std::ofstream(path, std::ios::trunc) << R"({"session": "s", "core_pid": 2})";
  auto missing = read_ownership_file(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KcErrorKind::Json);
  EXPECT_NE(missing.error().to_string().find("app_pid"), std::string::npos);
  EXPECT_TRUE(remove_ownership_file(path));
  // Removing a file that is already gone succeeds too, so callers needn't check first.
  EXPECT_TRUE(remove_ownership_file(path));
}

// Writers in one process used to share one temporary name, so two of them could interleave into
// one file and rename broken JSON into place.
TEST(KcOwnership, ConcurrentWritersNeverLeaveBrokenJson) {
  kc_test::TempDir dir;
  auto path = dir / "o.json";
  std::vector<std::thread> writers;
  // The session names run from 100 to 800 characters. With records of such different lengths, two
  // writes mixed into one file would very likely break the JSON.
  for (std::uint32_t t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 50; ++i) {
        (void)write_ownership_file(path, CoreOwnership{std::string(100 * (t + 1), 's'), t, i});
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto r = read_ownership_file(path);
      // An absent or whole record is fine at any moment; only a JSON error would mean that the
      // reader saw a half-written file.
      if (r) continue;
      EXPECT_NE(r.error().kind(), KcErrorKind::Json) << r.error().to_string();
    }
  });
  for (auto& w : writers) w.join();
  // Set only after the writers have been joined, so the reader keeps checking for as long as they
  // write.
  done = true;
  reader.join();
  EXPECT_TRUE(*read_ownership_file(path));
  // Temporary files must all have been renamed or removed by now.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "o.json");
  }
}

TEST(KcOwnership, Classification) {
  kc_test::TempDir dir;
  auto path = dir / "o.json";
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());

  ASSERT_TRUE(write_ownership_file(path, CoreOwnership{"s", 10, 1}));
  // No live pid means that no core is running, so the record is deleted whatever it says.
  auto none = classify_live_core(path, std::nullopt, me);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<CoreClassification::NotRunning>(none->value));
  EXPECT_FALSE(std::filesystem::exists(path));

  // This relies on the deletion just checked: a live core without a record belongs to someone
  // else.
  EXPECT_TRUE(std::holds_alternative<CoreClassification::ForeignRunning>(
      classify_live_core(path, 10, me)->value));

  ASSERT_TRUE(write_ownership_file(path, CoreOwnership{"s", 10, 1}));
  // The recorded core pid matches the live one, so the core is taken over: the application pid
  // changes from 1 to the caller's, while session and core pid stay.
  auto adopted = classify_live_core(path, 10, me);
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(std::holds_alternative<CoreClassification::Adopted>(adopted->value));
  EXPECT_EQ(**read_ownership_file(path), (CoreOwnership{"s", 10, me}));

  ASSERT_TRUE(write_ownership_file(path, CoreOwnership{"s", 11, 1}));
  base::log::testing::Capture capture;
  auto stale = classify_live_core(path, 10, me);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(std::holds_alternative<CoreClassification::ForeignRunning>(stale->value));
  EXPECT_EQ(std::get<CoreClassification::ForeignRunning>(stale->value).core_pid, 10u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(capture.messages("kc_client::ownership"),
            std::vector<std::string>{"removing stale ownership of core pid 11 (live 10)"});
}

// A start is on record (core pid 0) before its daemon reports a pid. The daemon found later is
// that start's when the starting application is gone or is this one; a start that another live
// application still runs is not taken over.
TEST(KcOwnership, ARecordedStartIsAdoptedOnlyFromAGoneApplication) {
  kc_test::TempDir dir;
  auto path = dir / "o.json";
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  // Yields a pid whose process has ended. The child leaves through _Exit so that it doesn't run
  // the test program's exit handlers, and it must be reaped, because a zombie still counts as
  // existing.
  pid_t gone = ::fork();
  if (gone == 0) std::_Exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::uint32_t starter;
    bool adopted;
  };
  // The parent process serves as the other live application, since it normally outlives the test.
  const Case cases[] = {{static_cast<std::uint32_t>(gone), true},
                        {me, true},
                        {static_cast<std::uint32_t>(::getppid()), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starter);
    ASSERT_TRUE(write_ownership_file(path, CoreOwnership{"s", 0, c.starter}));
    auto got = classify_live_core(path, 10, me);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::holds_alternative<CoreClassification::Adopted>(got->value), c.adopted);
    auto now = read_ownership_file(path);
    ASSERT_TRUE(now);
    if (c.adopted) {
      EXPECT_EQ(*now, (CoreOwnership{"s", 10, me}));
    } else {
      // When the start isn't taken over, the record is removed and not left with core pid 0.
      EXPECT_FALSE(*now);
    }
  }
}

TEST(KcOwnership, PidsLivenessAndFailureText) {
  struct Case {
    std::string json;
    std::optional<std::uint32_t> pid;
  };
  // Only a positive integer that fits 32 bits is accepted. 4294967296 is 2^32, one past the
  // largest value, and must not wrap round to 0.
  const std::vector<Case> cases = {
      {R"({"pid": 123, "version": "1.2"})", 123},
      {R"({"pid": 0})", std::nullopt},
      {R"({"pid": 4294967296})", std::nullopt},
      {R"({"pid": "123"})", std::nullopt},
      {R"([123])", std::nullopt},
      {R"({"pid": 1.5})", std::nullopt},
      {R"({"pid": -4})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.json), c.pid) << c.json;

  // Pid 0 needs its own rule, because kill(0, 0) addresses the caller's process group and would
  // succeed.
  EXPECT_FALSE(process_alive(0));
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));

  // These are raw wait statuses: the exit code sits in the second byte, so 2 << 8 means exit code
  // 2, while a bare 9 means ended by signal 9. Blank error output adds nothing after the status.
  EXPECT_EQ(failure_reason(base::process::ExitStatus(2 << 8), "  \n "), "exit status: 2");
  EXPECT_EQ(failure_reason(base::process::ExitStatus(1 << 8), "boom\n"), "exit status: 1: boom");
  EXPECT_EQ(exit_status_text(base::process::ExitStatus(9)), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace taluvo::kc_client
