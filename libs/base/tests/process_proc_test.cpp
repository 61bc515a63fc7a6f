/*
 * Checks the parser for the kernel's process stat line on fixed text, then the readers on the test
 * process itself and on a pid that cannot exist. The parser table needs no real process. The
 * identity tests start from the process's own record and change one field at a time to see that it
 * is refused.
 */
#include "taluvo/base/proc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

using namespace taluvo::base;
using namespace taluvo::base::proc;

namespace {

// Fields 4..24 after the state; field 22 (start time) is 777 and field 24 (rss) is 55.
constexpr const char* kTail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20 55 22 23\n";

TEST(ProcParseStat, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string comm;
    char state;
    pid_t ppid;
  };
  // The name runs to the last closing parenthesis, so in the second row "a) R 9 (b) " is the name
  // and Z the state. The failing rows have too few fields, no parentheses, or a pid or parent pid
  // that is not a number.
  const Case cases[] = {
      {std::string("42 (sleep) S") + kTail, true, "sleep", 'S', 1},
      // The command name is chosen by the process: spaces and parentheses must not shift fields.
      {std::string("42 (a) R 9 (b) ) Z") + kTail, true, "a) R 9 (b) ", 'Z', 1},
      {std::string("42 () S") + kTail, true, "", 'S', 1},
      {"42 (sleep) S 1 2 3", false, "", '?', 0},
      {"42 sleep S 1", false, "", '?', 0},
      {std::string("x (sleep) S") + kTail, false, "", '?', 0},
      {std::string("42 (sleep) S x") + kTail, false, "", '?', 0},
  };
  for (const auto& c : cases) {
    auto r = parse_stat(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // Malformed text has its own error kind, distinct from the NotFound of a missing process.
      EXPECT_EQ(r.error().kind, files::FileErrorKind::InvalidData);
      continue;
    }
    EXPECT_EQ(r->pid, 42);
    EXPECT_EQ(r->comm, c.comm);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->ppid, c.ppid);
    EXPECT_EQ(r->start_time_ticks, 777u);
    EXPECT_EQ(r->rss_pages, 55u);
  }
}

TEST(ProcSelf, IdentityAndReaders) {
  const auto boot = boot_time_secs();
  ASSERT_GT(boot, 0u);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(boot, now);

  auto self = ProcessIdentity::self();
  ASSERT_TRUE(self) << self.error().to_string();
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self->boot_time, boot);
  EXPECT_GE(self->start_time, boot);
  // One second of slack, since the start time is in whole seconds and may be rounded differently
  // from the clock.
  EXPECT_LE(self->start_time, now + 1);
  EXPECT_TRUE(self->is_same_process());
  EXPECT_TRUE(verify_process(::getpid(), self->start_time));
  EXPECT_TRUE(process_is_live(::getpid()));

  struct Variant {
    const char* name;
    ProcessIdentity id;
  };
  // Pid, start time and boot time must all match. A boot time of 0 counts as a mismatch, not as a
  // wildcard.
  const Variant others[] = {
      {"reused pid: other start time", {self->pid, self->start_time + 1, self->boot_time}},
      {"recorded in another boot", {self->pid, self->start_time, self->boot_time - 1}},
      {"boot time never recorded", {self->pid, self->start_time, 0}},
      {"pid 0", {0, self->start_time, self->boot_time}},
  };
  for (const auto& v : others) EXPECT_FALSE(v.id.is_same_process()) << v.name;

  EXPECT_EQ(ppid(::getpid()).value_or(-1), ::getppid());
  // The process is reading its own state, so it is running at that moment.
  EXPECT_EQ(state(::getpid()).value_or('?'), 'R');
  auto args = cmdline(::getpid());
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->empty());
  // readlink adds no terminator; the zeroed buffer and the size less one supply it.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // Only the file names are compared, because the first argument may be a relative path while the
  // link is absolute.
  EXPECT_EQ(std::filesystem::path(args->front()).filename(), std::filesystem::path(exe).filename());
  EXPECT_EQ(cwd(::getpid()).value_or(""), std::filesystem::current_path());
  auto pids = list_pids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
}

TEST(ProcSelf, MissingProcess) {
  // Above the kernel's pid_max limit (4194304), so never a live pid.
  constexpr pid_t kNoSuchPid = 0x7ffffff0;
  auto st = read_stat(kNoSuchPid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, files::FileErrorKind::NotFound);
  EXPECT_FALSE(verify_process(kNoSuchPid, 1));
  EXPECT_FALSE(process_is_live(kNoSuchPid));
  EXPECT_FALSE(comm(kNoSuchPid));
}

}  // namespace
