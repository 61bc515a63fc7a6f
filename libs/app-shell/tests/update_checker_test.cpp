#include "taluvo/app_shell/update_checker.hpp"

#include <gtest/gtest.h>

namespace taluvo::app_shell::update_checker {
namespace {

std::string describe(const UpdateFeed& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UpdateFeed::Default>) return "default";
        if constexpr (std::is_same_v<T, UpdateFeed::Off>) return "off";
        if constexpr (std::is_same_v<T, UpdateFeed::Custom>) return "custom " + v.url;
        if constexpr (std::is_same_v<T, UpdateFeed::Invalid>) return "invalid " + v.message;
      },
      f.value);
}

TEST(FeedFromEnv, IsolationAndEndpointRules) {
  struct Case {
    std::optional<std::string> isolated, endpoint;
    std::string expect;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:1/x", "default"},
      {"true", "http://127.0.0.1:1/x", "default"},
      {"1", std::nullopt, "off"},
      {"1", "   ", "off"},
      {"1", " http://127.0.0.1:8123/feed/latest.json ",
       "custom http://127.0.0.1:8123/feed/latest.json"},
      {"1", "https://updates.example.org/latest.json",
       "custom https://updates.example.org/latest.json"},
      {"1", "http://localhost:1/x",
       "invalid TALUVO_UPDATE_ENDPOINT may use http only for 127.0.0.1"},
      {"1", "ftp://127.0.0.1/x",
       "invalid TALUVO_UPDATE_ENDPOINT must be an https URL or http://127.0.0.1"},
      {"1", "https:///nohost",
       "invalid TALUVO_UPDATE_ENDPOINT must be an https URL or http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.value_or("<unset>"));
    EXPECT_EQ(describe(feed_from_env({c.isolated, c.endpoint})), c.expect);
  }
  auto bad = describe(feed_from_env({"1", "not a url"}));
  EXPECT_TRUE(bad.starts_with("invalid TALUVO_UPDATE_ENDPOINT is not a valid URL: ")) << bad;
}

TEST(UpdateVersions, StagedComparisonOrderAndLabel) {
  EXPECT_FALSE(decide_update_action(std::nullopt, "1.4.0"));
  EXPECT_TRUE(decide_update_action("v1.4.0", "1.4.0"));
  EXPECT_TRUE(decide_update_action("1.4.0", "v1.4.0"));
  EXPECT_FALSE(decide_update_action("1.4", "1.4.0"));

  struct Order {
    const char* a;
    const char* b;
    int expect;
  };
  for (const auto& o :
       {Order{"1.2.3", "1.2.3", 0}, Order{"v1.2.4", "1.2.3", 1}, Order{"1.10.0", "1.9.9", 1},
        Order{"1.0.0-rc.1", "1.0.0", -1}, Order{"1.0.0-alpha", "1.0.0-alpha.1", -1},
        Order{"1.0.0-alpha.beta", "1.0.0-beta", -1}, Order{"1.0.0-2", "1.0.0-10", -1},
        Order{"1.0.0+build", "1.0.0", 0}}) {
    SCOPED_TRACE(std::string(o.a) + " vs " + o.b);
    EXPECT_EQ(compare_versions(o.a, o.b), o.expect);
  }
  for (const char* bad : {"1.2", "01.2.3", "1.2.x", "", "1.2.3-"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value()) << bad;

  EXPECT_EQ(update_label("v1.2.3"), "Restart to Update (v1.2.3)");
  EXPECT_EQ(update_label("1.2.3"), "Restart to Update (v1.2.3)");
}

}  // namespace
}  // namespace taluvo::app_shell::update_checker
