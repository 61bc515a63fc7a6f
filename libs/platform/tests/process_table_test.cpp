/*
 * Tests the process table by looking up the test's own process, whose parent, start time and
 * memory use can be checked from inside. A second test feeds pressure text to the parser and
 * compares the levels.
 */
#include "taluvo/platform/process_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "taluvo/base/proc.hpp"

namespace taluvo::platform {
namespace {

TEST(ProcessTableTest, FindsThisProcessWithItsIdentityAndEnvironment) {
  ::setenv("TALUVO_TABLE_PROBE", "here", 1);
  auto table = read_process_table(true);
  auto self = std::find_if(table.begin(), table.end(),
                           [](const ProcessEntry& e) { return e.pid == ::getpid(); });
  // A fatal check, as the lines below dereference the iterator.
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->start_time_secs, *base::proc::start_time_secs(::getpid()));
  EXPECT_GT(self->resident_bytes, 0u);
  // environ shows the environment the process started with, not later setenv calls.
  EXPECT_FALSE(self->environment.empty());
  // Without the flag the process must still be listed, only with an empty environment.
  auto without = read_process_table(false);
  auto bare = std::find_if(without.begin(), without.end(),
                           [](const ProcessEntry& e) { return e.pid == ::getpid(); });
  ASSERT_NE(bare, without.end());
  EXPECT_TRUE(bare->environment.empty());
}

TEST(MemoryPressureTest, LevelsFromPressureStallInformation) {
  struct Case {
    std::string text;
    MemoryPressure want;
  };
  // The fourth case has a some value of 1 and a full value of 11, so the full line alone must be
  // able to raise the level to critical. It also shows that the longer averages may be absent.
  const std::vector<Case> cases = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 "
       "total=0\n",
       MemoryPressure::normal},
      {"some avg10=12.50 avg60=3.00 avg300=1.00 total=9\nfull avg10=0.20 avg60=0 avg300=0 "
       "total=1\n",
       MemoryPressure::elevated},
      {"some avg10=55.00 avg60=3.00 avg300=1.00 total=9\nfull avg10=5 avg60=0 avg300=0 total=1\n",
       MemoryPressure::critical},
      {"some avg10=1.00\nfull avg10=11.0\n", MemoryPressure::critical},
      {"garbage", MemoryPressure::unknown},
      {"", MemoryPressure::unknown},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since the cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(memory_pressure_from_psi(c.text), c.want);
  }
  EXPECT_EQ(read_memory_pressure("/nonexistent/pressure"), MemoryPressure::unknown);
}

}  // namespace
}  // namespace taluvo::platform
