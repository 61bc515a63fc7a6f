#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "taluvo/base/async.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/process_manager/log_capture.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kFakes =
    fs::path(taluvo::testing::source_dir()) / "tests" / "fakes" / "process-manager";

struct TempDir : taluvo::testing::TempDir {
  TempDir() : taluvo::testing::TempDir("pm-log") {}
};

template <class F>
bool eventually(F pred, std::chrono::seconds bound = 30s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

fs::path copy_n(const fs::path& base, int n) {
  auto p = base;
  p += "." + std::to_string(n);
  return p;
}

struct Pipe {
  taluvo::base::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = taluvo::base::UniqueFd(fds[0]);
    write = taluvo::base::UniqueFd(fds[1]);
  }
};

}  // namespace

TEST(RotatingFile, TwentyFiveMebibytesLeaveTwoFullCopies) {
  TempDir t;
  auto base = t.path() / "stdout.log";
  auto f = pm::RotatingFile::open(base);
  ASSERT_TRUE(f);
  const std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 25 * 16; ++i) ASSERT_TRUE(f->write(chunk));
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(size_or_zero(copy_n(base, 1)), pm::kLogRotateBytes);
  EXPECT_EQ(size_or_zero(copy_n(base, 2)), pm::kLogRotateBytes);
  EXPECT_FALSE(fs::exists(copy_n(base, 3)));
  EXPECT_EQ(size_or_zero(base), 5u * 1024 * 1024);
}

TEST(RotatingFile, OnlyFiveCopiesSurviveAndTheOldestGoes) {
  TempDir t;
  auto base = t.path() / "stderr.log";
  auto f = pm::RotatingFile::open(base, 100, 5);
  ASSERT_TRUE(f);
  // Seven files' worth: one chunk per file, so the generation is readable from the content.
  for (char c = 'a'; c < 'a' + 7; ++c) ASSERT_TRUE(f->write(std::string(100, c)));
  ASSERT_TRUE(f->flush());
  EXPECT_FALSE(fs::exists(copy_n(base, 6)));
  std::ifstream newest(copy_n(base, 1)), oldest(copy_n(base, 5));
  std::string a, b;
  newest >> a;
  oldest >> b;
  EXPECT_EQ(a, std::string(100, 'f'));
  EXPECT_EQ(b, std::string(100, 'b'));  // 'a' rotated out
}

TEST(RotatingFile, ReopenAppendsAndCountsTheExistingSize) {
  TempDir t;
  auto base = t.path() / "stdout.log";
  {
    auto f = pm::RotatingFile::open(base, 1000, 5);
    ASSERT_TRUE(f->write(std::string(900, 'x')));
  }
  auto f = pm::RotatingFile::open(base, 1000, 5);
  ASSERT_TRUE(f->write(std::string(200, 'y')));  // 900 < 1000: no rotation yet
  ASSERT_TRUE(f->write(std::string(10, 'z')));   // 1100 reached: rotates first
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(size_or_zero(copy_n(base, 1)), 1100u);
  EXPECT_EQ(size_or_zero(base), 10u);
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TALUVO_UNSAFE_DUMP_SILO_IO");
    rt_.start();
  }
  void TearDown() override {
    ::unsetenv("TALUVO_UNSAFE_DUMP_SILO_IO");
    rt_.stop();
    rt_.join();
  }
  taluvo::base::Runtime rt_{2};
  TempDir dir_;
};

TEST_F(LogCapture, AgentFloodingStderrKeepsRunning) {
  namespace proc = taluvo::base::process;
  proc::SpawnOptions o;
  o.program = kFakes / "flood.py";
  o.args = {"stderr", std::to_string(512 * 1024)};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Pipe;
  o.kill_on_drop = true;
  auto child = proc::spawn(o);
  ASSERT_TRUE(child);
  auto logs = dir_.path() / "logs" / "alpha";
  pm::start_log_capture(rt_.executor(), "alpha", child->take_stdout(), child->take_stderr(), logs);
  auto st = child->wait_for(60s);
  ASSERT_TRUE(st && *st) << "the child blocked on a full pipe";
  EXPECT_TRUE((*st)->success());
  EXPECT_TRUE(eventually([&] { return size_or_zero(logs / "stderr.log") == 512u * 1024; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(logs / "stdout.log"); }));
}

TEST_F(LogCapture, EchoOnlyWithTheVariableEvenWhenEmpty) {
  for (bool set : {false, true}) {
    if (set) ::setenv("TALUVO_UNSAFE_DUMP_SILO_IO", "", 1);
    auto logs = dir_.path() / (set ? "echo" : "quiet");
    Pipe out, err;
    testing::internal::CaptureStdout();
    pm::start_log_capture(rt_.executor(), "alpha", std::move(out.read), std::move(err.read), logs);
    ASSERT_EQ(::write(out.write.get(), "hello\xff", 6), 6);
    out.write = {};
    err.write = {};
    bool written = eventually([&] { return size_or_zero(logs / "stdout.log") == 6; });
    std::this_thread::sleep_for(100ms);
    auto echoed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written);
    if (set)
      EXPECT_NE(echoed.find("stdout| hello\xEF\xBF\xBD"), std::string::npos) << echoed;
    else
      EXPECT_EQ(echoed.find("stdout|"), std::string::npos) << echoed;
  }
}

TEST_F(LogCapture, UncreatableFolderWarnsOncePerStream) {
  taluvo::base::log::testing::Capture capture;
  auto blocker = dir_.path() / "logs";
  { std::ofstream(blocker) << "not a folder"; }
  Pipe out, err;
  pm::start_log_capture(rt_.executor(), "alpha", std::move(out.read), std::move(err.read),
                        blocker / "alpha");
  auto warnings = [&] {
    int n = 0;
    for (const auto& m : capture.messages("process_manager::process_manager::log_capture"))
      if (m.starts_with("failed to create log dir for silo 'alpha': ")) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return warnings() == 2; }));
  // The reader gives up at its next chunk instead of buffering for nobody.
  ASSERT_EQ(::write(out.write.get(), "x", 1), 1);
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

// A writer that falls behind never makes the reader hold more than the bound: the excess is
// dropped, counted, and a note takes its place in the stream's order.
TEST(LogChunkQueue, ExcessIsDroppedCountedAndNotedWhereItWentMissing) {
  pm::LogChunkQueue q(10);
  for (const char* chunk : {"abcdef", "ghijk", "xyz", "lm", "nopqrs"})
    EXPECT_TRUE(q.push(chunk));  // never waits for the writer
  EXPECT_EQ(q.dropped_total(), 13u);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  q.close_reader();
  while (auto item = q.pop()) got.emplace_back(item->data, item->dropped);
  using P = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(got, (std::vector<P>{{"abcdef", 0}, {"", 5}, {"xyz", 0}, {"", 8}}));
  EXPECT_NE(pm::dropped_bytes_note(8).find("8 bytes of output dropped"), std::string::npos);
  // Once the writer is gone the reader stops at its next chunk.
  pm::LogChunkQueue gone(10);
  gone.close_writer();
  EXPECT_FALSE(gone.push("late"));
}
