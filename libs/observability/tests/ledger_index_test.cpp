#include <gtest/gtest.h>

#include "taluvo/observability/ledger.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace obs = taluvo::observability;

// Export deletes chain rows by (table, event) in chunks; without an index every chunk scans
// the whole chain and an export grows quadratically with the chain.
TEST(LedgerIndex, ChainRowsAreFoundByTableAndEventThroughAnIndex) {
  taluvo::testing::TempDir dir("obs-index");
  auto conn = obs::open_observability_db(dir / "observability.db");
  ASSERT_TRUE(conn) << conn.error();
  auto plan = conn->prepare(
      "EXPLAIN QUERY PLAN DELETE FROM integrity_chain WHERE table_name = ?1 AND event_id IN "
      "(1, 2, 3)");
  ASSERT_TRUE(plan);
  std::string details;
  while (plan->step().value_or(false)) details += plan->column_text(3) + "\n";
  EXPECT_NE(details.find("idx_chain_event"), std::string::npos) << details;
}

}  // namespace
