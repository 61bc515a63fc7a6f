/*
 * Checks what the ledger's lookups do with stored values they can't take at face value. The tests
 * plant such values with raw SQL, since the ledger's own writes would not, and then expect either
 * a capped number or an error, not a made-up default. The last one shows the normal round trip of
 * prompt resources.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace taluvo::channel_core::testing {
namespace {

class LedgerLookupTest : public LedgerTest {};

TEST_F(LedgerLookupTest, GenerationsReadAsUnsigned32BitCounts) {
  auto l = open();
  EXPECT_EQ(run(l.conversation_generation("k")).value(), 0u);
  // An absent key reads as 0. Five billion doesn't fit in 32 bits and is capped at 2^32 - 1 =
  // 4294967295.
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

  // One value just below the unsigned 32-bit range and one just above it. Unlike a generation, an
  // attempt count is not capped, so the claim fails.
  for (const char* attempts : {"-1", "4294967296"}) {
    SCOPED_TRACE(attempts);
    exec(std::string("UPDATE inbox_entries SET status = 'completed', attempts = ") + attempts);
    auto claim = run(l.claim_message(at(200), "m1"));
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().to_string().find("out of range"), std::string::npos)
        << claim.error().to_string();
  }
}

// SQLite keeps any value in any column; a number stored as text is refused, not read as 0.
TEST_F(LedgerLookupTest, IntegerColumnsHoldingOtherValuesFailTheLookup) {
  auto l = open();
  exec("INSERT INTO conversation_generation (key, generation) VALUES ('k', 'seven')");
  auto generation = run(l.conversation_generation("k"));
  ASSERT_FALSE(generation);
  EXPECT_NE(generation.error().to_string().find("is not an integer"), std::string::npos);

  // The flag picks the operation that reads the damaged column: true for claim_message, false for
  // lease_expiry.
  struct Case {
    const char* update;
    bool claim;
  };
  const Case cases[] = {
      {"status = 'completed', attempts = 'two'", true},
      {"first_attempt_at = 1.5", true},
      {"status = 'leased', retry_at = 'soon'", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    auto name = "m" + std::to_string(n++);
    insert(l, name);
    exec(std::string("UPDATE inbox_entries SET ") + c.update + " WHERE message_resource_name = '" +
         name + "'");
    // Both branches give the error text, or an empty string when the call succeeds; an unexpected
    // success therefore fails the search below.
    auto error = c.claim ? [&] {
      auto r = run(l.claim_message(at(200), name));
      return r ? std::string() : r.error().to_string();
    }()
                         : [&] {
                             auto r = run(l.lease_expiry(name));
                             return r ? std::string() : r.error().to_string();
                           }();
    EXPECT_NE(error.find("is not an integer"), std::string::npos) << error;
  }
}

TEST_F(LedgerLookupTest, ResourcesRoundTripAsUriThenName) {
  auto l = open();
  insert(l, "m1");
  // A message without stored resources reads as no value, which differs from an empty list.
  EXPECT_EQ(run(l.read_prompt_resources("m1")).value(), std::nullopt);
  ASSERT_TRUE(run(l.set_prompt_resources("m1", {{"file:///a", "a.pdf"}})));
  // Compares the stored text itself, so a change in key order would fail even though it still
  // parses.
  EXPECT_EQ(scalar("SELECT prompt_resources FROM inbox_entries"),
            R"([{"uri":"file:///a","name":"a.pdf"}])");
  EXPECT_EQ(run(l.read_prompt_resources("m1")).value(),
            (std::vector<PromptResource>{{"file:///a", "a.pdf"}}));
}

}  // namespace
}  // namespace taluvo::channel_core::testing
