// The composition root hands one object to every user: the update slot the checker fills is
// the one `/api/status` reads, the integrity flag the compliance routes raise is the one the
// ledger writer re-reads, and the terminal observer's "terminal_ended" goes to the broadcaster
// the events route serves.
#include <gtest/gtest.h>

#include "services.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app {
namespace {

TEST(Composition, EveryUserHoldsTheSameSharedObjects) {
  testing::TempDir dir{"composition"};
  std::filesystem::create_directories(dir / "ws/.taluvo");
  base::Runtime runtime;
  runtime.start();
  auto shell = platform::make_headless_shell();
  auto c = compose(runtime, *shell, "0.1.0");
  EXPECT_FALSE(c.services.management->has_state());

  silo_lifecycle::ManagementServeContext ctx{dir / "ws", dir / "ws/.taluvo", "token", "code",
                                             false};
  ASSERT_TRUE(c.services.management->build_state(ctx));
  ASSERT_TRUE(c.services.management->has_state());
  auto state = c.management_state();
  ASSERT_TRUE(state);

  ASSERT_TRUE(c.services.update_slot);
  EXPECT_EQ(state->update_slot, c.services.update_slot);
  ASSERT_TRUE(c.writers->integrity_changed());
  EXPECT_EQ(state->integrity_changed, c.writers->integrity_changed());
  EXPECT_EQ(state->harness_agent_events, c.terminal_events);
  EXPECT_TRUE(state->observability_conn) << "the routes' ledger connection was dropped";
  EXPECT_TRUE(state->terminal_coordinator) << "no coordinator for the launch check";
  EXPECT_TRUE(state->silo_ops);

  // A second full start (after a failed one) keeps the state it built.
  ASSERT_TRUE(c.services.management->build_state(ctx));
  EXPECT_EQ(c.management_state()->bootstrap_code, state->bootstrap_code);
  runtime.stop();
}

}  // namespace
}  // namespace taluvo::app
