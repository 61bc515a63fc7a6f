#include "taluvo/core/credentials/gog_auth_check.hpp"

#include <gtest/gtest.h>

namespace taluvo::core {
namespace {

TEST(GogParseTest, Accounts) {
  struct Case {
    std::string_view out;
    std::string error;
    std::size_t count;
  };
  const std::string none = "gog auth list reports no stored Google account credential";
  const Case cases[] = {
      {R"({"accounts":[]})", none, 0},
      {R"({"other":1})", none, 0},
      {R"({"accounts":[{"email":"  "}]})", none, 0},
      {R"({"accounts":[{"email":" a@x "},{"email":5},{"email":"b@x","created_at":" "}]})", "", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_accounts(c.out);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.count);
      EXPECT_EQ((*r)[0], (GogAccount{"a@x", std::nullopt}));
      EXPECT_EQ((*r)[1].created_at, std::nullopt);
    } else {
      EXPECT_EQ(r.error().to_string(), c.error) << c.out;
    }
  }
  EXPECT_TRUE(parse_accounts("{oops").error().to_string().starts_with(
      "gog auth list --json produced unparseable output: "));
}

TEST(GogParseTest, EarliestAuthorized) {
  const std::vector<GogAccount> three = {
      {"a", "2025-03-01"}, {"b", std::nullopt}, {"c", "2024-12-31"}};
  EXPECT_EQ(earliest_authorized(three)->email, "c");
  const std::vector<GogAccount> untimed = {{"a", std::nullopt}, {"b", std::nullopt}};
  EXPECT_EQ(earliest_authorized(untimed)->email, "a");
  const std::vector<GogAccount> prefix = {{"a", "2024-01-01T"}, {"b", "2024-01-01"}};
  EXPECT_EQ(earliest_authorized(prefix)->email, "b");
  EXPECT_EQ(earliest_authorized({}), std::nullopt);
}

}  // namespace
}  // namespace taluvo::core
