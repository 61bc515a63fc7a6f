#include <gtest/gtest.h>

#include <cstdlib>

#include "taluvo/core/credentials/gog_auth_check.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeGog = fs::path(taluvo::testing::source_dir()) / "tests/fakes/credentials/gog";

// A Homebrew-shaped tree: Cellar/gogcli/<version>/bin/gog and the stable opt/ link to it.
class GogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = dir_.path() / "Cellar" / "gogcli" / "0.9.1" / "bin";
    fs::create_directories(bin);
    fs::copy_file(kFakeGog, bin / "gog");
    fs::create_directories(dir_.path() / "opt" / "gogcli" / "bin");
    fs::create_symlink("../../../Cellar/gogcli/0.9.1/bin/gog", link());
    settings_.gog_path = link();
    settings_.timeout = std::chrono::seconds(1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_GOG_MODE");
    ::unsetenv("FAKE_GOG_OUTPUT");
  }
  fs::path link() const { return dir_.path() / "opt" / "gogcli" / "bin" / "gog"; }
  fs::path cellar_gog() const { return fs::canonical(dir_.path()) / "Cellar/gogcli/0.9.1/bin/gog"; }

  testing::TempDir dir_;
  GogSettings settings_;
};

TEST_F(GogTest, ResolvesTheStableLinkIntoTheCellar) {
  EXPECT_EQ(resolve_canonical_gog_path_from(link()).value(), cellar_gog());
  fs::copy_file(kFakeGog, dir_.path() / "gog");
  auto copy = resolve_canonical_gog_path_from(dir_.path() / "gog");
  EXPECT_EQ(copy.error().to_string(), "resolved gog path " +
                                          (fs::canonical(dir_.path()) / "gog").string() +
                                          " does not look like a Homebrew Cellar install (expected "
                                          ".../Cellar/gogcli/<version>/bin/gog)");
}

// Linux: the configured path, else `gog` on PATH, each held to where programs are installed.
TEST_F(GogTest, LinuxResolutionHoldsGogToInstalledPlaces) {
  const auto installed = fs::canonical("/usr/bin/true");  // stands in for a packaged gog
  const auto on_path = dir_.path() / "path-bin";
  const auto stray = dir_.path() / "stray-bin";
  fs::create_directories(on_path);
  fs::create_directories(stray);
  fs::create_symlink(installed, on_path / "gog");
  fs::copy_file(kFakeGog, stray / "gog");
  const auto missing = dir_.path() / "missing" / "gog";
  const std::string in_path = on_path.string(), in_stray = stray.string();
  struct Case {
    const char* name;
    fs::path configured;
    std::optional<std::string> path_env;
    std::string want;  // the path, or the error text
  };
  const Case cases[] = {
      {"cellar_link", link(), std::nullopt, cellar_gog().string()},
      {"configured_package", on_path / "gog", std::nullopt, installed.string()},
      {"found_on_path", missing, "relative:" + in_path, installed.string()},
      {"first_on_path_only", missing, in_stray + ":" + in_path,
       "resolved gog path " + (fs::canonical(stray) / "gog").string() +
           " lies outside /usr, /opt and the Linuxbrew prefixes"},
      {"nowhere", missing, "/nonexistent",
       "cannot resolve gog binary at " + missing.string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = resolve_gog_path(
        c.configured, c.path_env ? std::optional<std::string_view>(*c.path_env) : std::nullopt,
        std::nullopt);
    EXPECT_EQ(got ? got->string() : got.error().to_string(), c.want) << c.name;
  }
}

TEST_F(GogTest, DefaultPathIsTheHomebrewLink) {
  EXPECT_EQ(GogSettings{}.gog_path, fs::path("/opt/homebrew/opt/gogcli/bin/gog"));
  EXPECT_EQ(GogSettings{}.timeout, std::chrono::seconds(10));
  settings_.gog_path = dir_.path() / "missing" / "gog";
  auto r = testing::run_sync(run_gog_auth_list(settings_));
  EXPECT_EQ(r.error().to_string(),
            "gog binary could not be resolved: cannot resolve gog binary at " +
                settings_.gog_path.string() + ": No such file or directory (os error 2)");
}

TEST_F(GogTest, ListingOutcomes) {
  struct Case {
    const char* mode;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"json", ""},
      {"fail", "gog auth list exited with exit status: 3: keychain locked"},
      {"hang", "gog auth list did not respond within 1s"},
      {"flood", "gog auth list did not respond within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_GOG_MODE", c.mode, 1);
    const auto started = std::chrono::steady_clock::now();
    auto r = testing::run_sync(run_gog_auth_list(settings_));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST_F(GogTest, ChildSeesTheKeyringBackend) {
  ::setenv("FAKE_GOG_MODE", "env", 1);
  auto r = testing::run_sync(run_gog_auth_list(settings_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().email, "keychain");
}

TEST_F(GogTest, CredentialCheck) {
  EXPECT_TRUE(testing::run_sync(check_gog_credential("  b@EXAMPLE.com ", settings_)));
  auto r = testing::run_sync(check_gog_credential(" c@example.com", settings_));
  EXPECT_EQ(r.error().to_string(),
            "no stored credential for c@example.com — run `gog auth add c@example.com` first "
            "(currently authorized: a@example.com, B@Example.com)");
  ::setenv("FAKE_GOG_OUTPUT", R"({"accounts":[]})", 1);
  EXPECT_EQ(testing::run_sync(check_gog_credential("a@example.com", settings_)).error().to_string(),
            "gog auth list reports no stored Google account credential");
}

}  // namespace
}  // namespace taluvo::core
