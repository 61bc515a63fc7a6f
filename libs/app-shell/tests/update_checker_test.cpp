/*
 * These tests cover how the updater picks its feed and key and how it reads and orders release
 * versions. Environment values go through feed_from_env, whose result effective_config joins with
 * the build's own values. Either a complete endpoint and key come out, or the call fails with
 * kNotConfigured. The remaining tests feed plain strings to the version helpers. They are table
 * driven, and SCOPED_TRACE names the failing row.
 */
#include "taluvo/app_shell/update_checker.hpp"

#include <gtest/gtest.h>

namespace taluvo::app_shell::update_checker {
namespace {

std::string describe(const UpdateFeed& f) {
  // Flattens the variant to one string, so a table row can state both the alternative and its
  // payload. The constexpr branches are needed because url and message exist on one alternative
  // each.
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
  // Only the prefix is compared, so the detail after the colon is free to change.
  auto bad = describe(feed_from_env({"1", "not a url"}));
  EXPECT_TRUE(bad.starts_with("invalid TALUVO_UPDATE_ENDPOINT is not a valid URL: ")) << bad;
}

TEST(UpdaterSettings, NoFeedOrKeyOfItsOwnChecksNothing) {
  UpdaterConfig build = default_updater_config("0.1.0");
  UpdaterConfig released = build;
  released.endpoint = "https://feed.example.org/latest.json";
  released.public_key = "RWSh8FOIY6kAwpKrJC79MxAE0X69u1sPE/Pl2Q3owFi6RirUxJtXb1Ht";
  const std::string test_key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  struct Case {
    const char* name;
    const UpdaterConfig* build;
    FeedEnv env;
    // Both are set or both are empty in every row; the checks below test endpoint alone before
    // dereferencing key.
    std::optional<std::string> endpoint, key;  // none: not configured
  };
  const Case cases[] = {
      {"a build without release values", &build, {}, std::nullopt, std::nullopt},
      {"a feed but no key",
       &build,
       {"1", "http://127.0.0.1:1/latest.json"},
       std::nullopt,
       std::nullopt},
      {"a release build", &released, {}, released.endpoint, released.public_key},
      {"the key is not taken outside an isolated instance",
       &build,
       {std::nullopt, "http://127.0.0.1:1/latest.json", test_key},
       std::nullopt,
       std::nullopt},
      {"an isolated instance's own feed and key",
       &build,
       {"1", "http://127.0.0.1:1/latest.json", test_key},
       "http://127.0.0.1:1/latest.json",
       test_key},
      {"an isolated feed checked with the build's key",
       &released,
       {"1", "http://127.0.0.1:1/latest.json"},
       "http://127.0.0.1:1/latest.json",
       released.public_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = feed_from_env(c.env);
    auto got = effective_config(*c.build, feed);
    if (!c.endpoint) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), kNotConfigured);
      // build_updater must refuse the same inputs as effective_config, so an unconfigured build
      // gets no updater at all.
      EXPECT_FALSE(build_updater(*c.build, feed).has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->endpoint, *c.endpoint);
    EXPECT_EQ(got->public_key, *c.key);
  }
}

TEST(UpdateVersions, SignedVersionComesFromTheTrustedComment) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  // The version is returned as written, with its leading v kept. An empty value or a second
  // version field yields nothing, so a comment naming two versions cannot be read as either one.
  const Case cases[] = {
      {"version:1.2.3", "1.2.3"},
      {"timestamp:1767225600 version:v1.2.3 file:app.tar.gz", "v1.2.3"},
      {"timestamp:1767225600 file:app.tar.gz hashed", std::nullopt},
      {"version:", std::nullopt},
      {"version:1.2.3 version:0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(signed_release_version(c.comment), c.version);
  }
}

TEST(UpdateVersions, StagedComparisonOrderAndLabel) {
  // With nothing staged the answer is no. A leading v on either side is ignored, but "1.4" is not
  // padded to match "1.4.0".
  EXPECT_FALSE(decide_update_action(std::nullopt, "1.4.0"));
  EXPECT_TRUE(decide_update_action("v1.4.0", "1.4.0"));
  EXPECT_TRUE(decide_update_action("1.4.0", "v1.4.0"));
  EXPECT_FALSE(decide_update_action("1.4", "1.4.0"));

  struct Order {
    const char* a;
    const char* b;
    int expect;
  };
  // Numeric parts compare as numbers, so 1.10.0 is above 1.9.9 and pre-release 2 is below 10. A
  // pre-release sorts before its release, a longer identifier list after its own prefix, and build
  // metadata does not count.
  for (const auto& o :
       {Order{"1.2.3", "1.2.3", 0}, Order{"v1.2.4", "1.2.3", 1}, Order{"1.10.0", "1.9.9", 1},
        Order{"1.0.0-rc.1", "1.0.0", -1}, Order{"1.0.0-alpha", "1.0.0-alpha.1", -1},
        Order{"1.0.0-alpha.beta", "1.0.0-beta", -1}, Order{"1.0.0-2", "1.0.0-10", -1},
        Order{"1.0.0+build", "1.0.0", 0}}) {
    SCOPED_TRACE(std::string(o.a) + " vs " + o.b);
    EXPECT_EQ(compare_versions(o.a, o.b), o.expect);
  }
  // Malformed versions give no ordering at all, rather than 0, which would read as equal.
  for (const char* bad : {"1.2", "01.2.3", "1.2.x", "", "1.2.3-"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value()) << bad;

  // The label shows exactly one v whether or not the input has it.
  EXPECT_EQ(update_label("v1.2.3"), "Restart to Update (v1.2.3)");
  EXPECT_EQ(update_label("1.2.3"), "Restart to Update (v1.2.3)");
}

}  // namespace
}  // namespace taluvo::app_shell::update_checker
