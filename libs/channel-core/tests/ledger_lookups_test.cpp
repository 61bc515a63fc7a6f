#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace taluvo::channel_core::testing {
namespace {

class LedgerLookupTest : public LedgerTest {};

TEST_F(LedgerLookupTest, GenerationsReadAsUnsigned32BitCounts) {
  auto l = open();
  EXPECT_EQ(run(l.conversation_generation("k")).value(), 0u);
  exec("INSERT INTO conversation_generation (key, generation) VALUES ('k', 5000000000)");
  EXPECT_EQ(run(l.conversation_generation("k")).value(), 4294967295u);
}

TEST_F(LedgerLookupTest, StoredValuesOutsideTheirFormFailTheLookup) {
  auto l = open();
  insert(l, "m1");
  exec("UPDATE inbox_entries SET prompt_resources = 'not json'");
  auto resources = run(l.read_prompt_resources("m1"));
  ASSERT_FALSE(resources);
  EXPECT_TRUE(resources.error().to_string().starts_with("turn ledger storage failure: "))
      << resources.error().to_string();

  for (const char* attempts : {"-1", "4294967296"}) {
    SCOPED_TRACE(attempts);
    exec(std::string("UPDATE inbox_entries SET status = 'completed', attempts = ") + attempts);
    auto claim = run(l.claim_message(at(200), "m1"));
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().to_string().find("out of range"), std::string::npos)
        << claim.error().to_string();
  }
}

TEST_F(LedgerLookupTest, ResourcesRoundTripAsUriThenName) {
  auto l = open();
  insert(l, "m1");
  EXPECT_EQ(run(l.read_prompt_resources("m1")).value(), std::nullopt);
  ASSERT_TRUE(run(l.set_prompt_resources("m1", {{"file:///a", "a.pdf"}})));
  EXPECT_EQ(scalar("SELECT prompt_resources FROM inbox_entries"),
            R"([{"uri":"file:///a","name":"a.pdf"}])");
  EXPECT_EQ(run(l.read_prompt_resources("m1")).value(),
            (std::vector<PromptResource>{{"file:///a", "a.pdf"}}));
}

}  // namespace
}  // namespace taluvo::channel_core::testing
