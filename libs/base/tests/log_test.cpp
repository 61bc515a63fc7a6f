/*
 * Runs the logger against real files in a temporary folder and reads them back. The logger is
 * state shared by the whole process, so a fixture test first calls init with its own folder and
 * limits, then logs, then checks the file lines or the records held by a Capture. TearDown calls
 * init again with other options before the folder goes away. The last test needs no logger: it
 * changes environment variables through a scope guard and checks which default folder results.
 */
#include "taluvo/base/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace blog = taluvo::base::log;

namespace {

// Sets a variable for one scope and puts the earlier state back at the end. A null value unsets
// the variable, while "" sets it to empty, and the two are kept apart when restoring as well.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The text is copied at once because a later setenv or unsetenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty when the variable did not exist, which makes the destructor unset it instead of leaving
  // an empty value.
  std::optional<std::string> old_;
};

blog::Options file_only(const fs::path& folder) {
  blog::Options o;
  o.folder = folder;
  o.to_stdout = false;
  return o;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so dir_ still exists while the logger is set up anew.
  void TearDown() override {
    blog::Options o;
    o.to_stdout = false;
    ASSERT_TRUE(blog::init(o));
  }
  taluvo::testing::TempDir dir_{"taluvo-log-"};
};

TEST_F(LogTest, LineHoldsUtcDateTimeTargetAndLevelInBracketsThenMessage) {
  ASSERT_TRUE(blog::init(file_only(dir_.path())));
  ASSERT_EQ(blog::current_file(), dir_.path() / "Taluvo OS.log");
  blog::info("taluvo_core::keychain", "stored {} item(s) for {}", 2, "session");
  blog::warn("approval_gate.stopgap.active", "stopgap active");
  blog::error("x", "multi\nline");
  blog::write(blog::Level::debug, "y", "braces {} {:?} stay");  // written, not formatted again
  blog::flush();

  auto lines = blog::testing::read_lines(dir_.path() / "Taluvo OS.log");
  // Four records give five lines: the newline inside "multi\nline" is written as it is, and its
  // second half carries no date, target or level.
  ASSERT_EQ(lines.size(), 5u);
  // Group 1 is the target, group 2 the level and group 3 the message. Date and time are checked
  // for shape only; the date's value is compared further down.
  std::regex shape(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[([A-Z]+)\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1], "taluvo_core::keychain");
  EXPECT_EQ(m[2], "INFO");
  EXPECT_EQ(m[3], "stored 2 item(s) for session");
  ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
  EXPECT_EQ(m[1], "approval_gate.stopgap.active");
  EXPECT_EQ(m[2], "WARN");
  EXPECT_TRUE(lines[2].ends_with("[x][ERROR] multi"));
  EXPECT_EQ(lines[3], "line");
  EXPECT_TRUE(lines[4].ends_with("[y][DEBUG] braces {} {:?} stay")) << lines[4];

  // The date and time are UTC.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // "[2000-01-31]" takes 12 characters plus the terminator, so 16 bytes are enough.
  char date[16];
  std::strftime(date, sizeof date, "[%Y-%m-%d]", &tm);
  EXPECT_TRUE(lines[0].starts_with(date)) << lines[0];
}

TEST_F(LogTest, LibraryTargetsAreLimitedToWarningsOthersLogEveryLevel) {
  ASSERT_TRUE(blog::init(file_only(dir_.path())));
  // A library name covers itself and whatever follows it after "::" or ".", as in "tls.handshake".
  // Six of the rows are expected to be written.
  struct Case {
    std::string target;
    blog::Level level;
    bool written;
  } cases[] = {
      {"http::client", blog::Level::info, false},
      {"http::client", blog::Level::warn, true},
      {"http::client::pool", blog::Level::debug, false},
      {"http::server", blog::Level::info, false},
      {"http::remote", blog::Level::info, false},
      {"http2", blog::Level::debug, false},
      {"tls", blog::Level::info, false},
      {"tls.handshake", blog::Level::info, false},
      {"mcp", blog::Level::error, true},
      {"mcp::transport", blog::Level::info, false},
      {"mcp_server::tools", blog::Level::debug, true},  // our own module, not the library
      {"http::clientele", blog::Level::info, true},     // a prefix only at a path boundary
      {"tlsx", blog::Level::debug, true},
      {"taluvo_core::keychain", blog::Level::debug, true},
  };
  blog::testing::Capture capture;
  for (const auto& c : cases) {
    // The query and the write must agree, so each row is asked first and then logged.
    EXPECT_EQ(blog::enabled(c.level, c.target), c.written) << c.target;
    blog::write(c.level, c.target, "m");
  }
  auto records = capture.records();
  std::size_t expected =
      std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.written; });
  // The same total is expected from the capture and from the file, so capturing does not take
  // records away from the file.
  EXPECT_EQ(records.size(), expected);
  EXPECT_EQ(blog::testing::read_lines(dir_.path() / "Taluvo OS.log").size(), expected);
}

TEST_F(LogTest, LevelSetAtInitFiltersOtherTargets) {
  blog::Options o = file_only(dir_.path());
  o.level = blog::Level::info;
  ASSERT_TRUE(blog::init(o));
  blog::testing::Capture capture;
  blog::debug("a", "dropped");
  blog::info("a", "kept");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "kept");
  EXPECT_EQ(records[0].level, blog::Level::info);
  EXPECT_TRUE(records[0].line.ends_with("[a][INFO] kept"));
}

TEST_F(LogTest, ReopeningAppendsToTheExistingFile) {
  ASSERT_TRUE(blog::init(file_only(dir_.path())));
  blog::info("t", "first");
  // The second init opens a file that already has a line; truncating it would leave one line
  // instead of two.
  ASSERT_TRUE(blog::init(file_only(dir_.path())));
  blog::info("t", "second");
  auto lines = blog::testing::read_lines(dir_.path() / "Taluvo OS.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("first"));
  EXPECT_TRUE(lines[1].ends_with("second"));
}

TEST_F(LogTest, RotatesBeforeTheLimitAndKeepsFiveDatedFiles) {
  blog::Options o = file_only(dir_.path());
  // Two 73-byte lines make 146 bytes. A third would make 219, so the file has to be rotated before
  // that write, not after it.
  o.max_file_bytes = 200;
  ASSERT_TRUE(blog::init(o));
  // Each line is 22 + "[t][INFO] " (10) + 40 + newline = 73 bytes: two fit in a file.
  const std::string payload(40, 'x');
  // Two records per file make 15 files, of which 14 are rotated and five of those kept: 5 * 2 plus
  // 2 in the active file is 12. An odd count would leave one line in the active file, hence 11.
  const int records = 30;
  for (int i = 0; i < records; ++i) blog::info("t", "{}", payload);
  blog::flush();

  std::vector<fs::path> rotated;
  // The optional number at the end allows for several rotations within the same second, which this
  // fast loop can cause.
  std::regex dated(R"(Taluvo OS_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(_\d+)?\.log)");
  std::size_t others = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, dated)) {
      rotated.push_back(e.path());
    } else if (name != "Taluvo OS.log") {
      // Counts names that fit neither pattern, so a stray or badly named file fails the test.
      ++others;
    }
  }
  EXPECT_EQ(rotated.size(), 5u);
  EXPECT_EQ(others, 0u);
  std::size_t kept = blog::testing::read_lines(dir_.path() / "Taluvo OS.log").size();
  for (const auto& p : rotated) {
    EXPECT_LE(fs::file_size(p), 200u) << p;
    EXPECT_EQ(blog::testing::read_lines(p).size(), 2u) << p;
    kept += 2;
  }
  EXPECT_LE(fs::file_size(dir_.path() / "Taluvo OS.log"), 200u);
  // The active file plus the five newest rotated ones hold the newest records, none split.
  EXPECT_EQ(kept, 12u - (records % 2 == 0 ? 0 : 1));
}

TEST_F(LogTest, ConcurrentWritersAcrossRotationsLoseAndTearNothing) {
  blog::Options o = file_only(dir_.path());
  // A line here is 53 bytes, so 77 fit in a file and the 2000 records need about 26 files, well
  // above the 10 checked at the end.
  o.max_file_bytes = 4096;
  o.keep_rotated = 10'000;  // keep everything so that every record can be counted
  ASSERT_TRUE(blog::init(o));
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) blog::info("t", "thread {} record {:04}", t, i);
    });
  for (auto& th : threads) th.join();
  // The whole line must match, so two records mixed into one line fail here, while lost records
  // show up in the total.
  std::regex shape(R"(\[[^\]]+\]\[[^\]]+\]\[t\]\[INFO\] thread \d record \d{4})");
  std::size_t total = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    ++files;
    for (const auto& line : blog::testing::read_lines(e.path())) {
      EXPECT_TRUE(std::regex_match(line, shape)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads * kEach});
  EXPECT_GT(files, 10u);
}

TEST_F(LogTest, OversizedRecordStillWrittenWhole) {
  blog::Options o = file_only(dir_.path());
  // The record is 133 bytes with its prefix and newline, more than the limit, so rotation can
  // never make room for it.
  o.max_file_bytes = 50;
  ASSERT_TRUE(blog::init(o));
  blog::info("t", "{}", std::string(100, 'y'));
  auto lines = blog::testing::read_lines(dir_.path() / "Taluvo OS.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(std::string(100, 'y')));
}

TEST_F(LogTest, InitFailureIsAnErrorAndLoggingGoesOn) {
  // A regular file stands where a parent folder is needed, so creating "logs" below it fails
  // whatever the user's permissions.
  fs::path blocker = dir_.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto r = blog::init(file_only(blocker / "logs"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("create log folder"), std::string::npos)
      << r.error().to_string();
  blog::testing::Capture capture;
  blog::info("t", "still logging");
  // A failed init must not stop records from being accepted: the capture still receives this one.
  EXPECT_EQ(capture.messages("t"), std::vector<std::string>{"still logging"});
}

// The workspace variable comes first, then XDG_STATE_HOME if it is an absolute path, then a path
// below HOME. A relative XDG_STATE_HOME is passed over, as the last row shows.
TEST(LogFolder, FollowsTheWorkspaceVariableElseTheStateDirectory) {
  struct Case {
    const char* workspace;
    const char* xdg_state;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/tmp/w", "/xdg", "/home/u", "/tmp/w/.taluvo/logs"},
      {"", "/xdg", "/home/u", "/xdg/taluvo-os/logs"},  // empty counts as unset
      {nullptr, "/xdg", "/home/u", "/xdg/taluvo-os/logs"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/taluvo-os/logs"},
      {nullptr, "relative", "/home/u", "/home/u/.local/state/taluvo-os/logs"},
  };
  for (const auto& c : cases) {
    // The three guards end with each pass, so one row's variables do not reach the next.
    EnvVar w("TALUVO_WORKSPACE_DIR", c.workspace);
    EnvVar x("XDG_STATE_HOME", c.xdg_state);
    EnvVar h("HOME", c.home);
    EXPECT_EQ(blog::default_folder(), fs::path(c.expected))
        << (c.workspace ? c.workspace : "(unset)");
  }
}

}  // namespace
