/*
 * Checks how a runtime download is reported and when its cached bundle is reused. Progress calls
 * write to a shared state, read here under its mutex, and a new text appears there only when the
 * whole percent changes. A bundle signed with a test key in a temporary folder is accepted, then
 * altered on disk, after which the check must refuse it and delete both the bundle and its
 * signature.
 */
#include "taluvo/app_shell/runtime_services.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::runtime_services {
namespace {

namespace fs = std::filesystem;

TEST(DownloadProgress, OneStatusWritePerWholePercent) {
  auto state = std::make_shared<RuntimeState>();
  DownloadProgress progress(state);
  auto detail = [&] {
    std::lock_guard lock(state->mutex);
    return state->detail.value_or("<none>");
  };
  progress(10, std::nullopt);
  progress(10, 0);
  EXPECT_EQ(detail(), "<none>") << "an unknown total publishes nothing";
  progress(0, 150'000'000);
  // 150,000,000 / 1,048,576 is 143.05, so the total reads 143 MB.
  EXPECT_EQ(detail(), "Downloading runtime — 0% of 143 MB");
  {
    std::lock_guard lock(state->mutex);
    state->detail = "changed";
  }
  progress(1'000, 150'000'000);  // still 0 %
  EXPECT_EQ(detail(), "changed");
  progress(75'000'000, 150'000'000);
  EXPECT_EQ(detail(), "Downloading runtime — 50% of 143 MB");
  EXPECT_EQ(state->status, "downloading");
}

TEST(CachedBundle, UnpackedOnlyWhileItsKeptSignatureVerifies) {
  const fs::path fakes = fs::path(taluvo::testing::source_dir()) / "tests/fakes/update-feed";
  std::string key;
  {
    std::ifstream pub(fakes / "test-update.pub");
    std::getline(pub, key);
    // The second read overwrites the first, so the key is the file's second line, after minisign's
    // comment line.
    std::getline(pub, key);
  }
  testing::TempDir dir("cached-bundle");
  auto bundle = dir.path() / "downloads" / "runtime-bundle.tar.gz";
  fs::create_directories(bundle.parent_path());
  std::ofstream(bundle) << "bundle bytes";
  base::process::SpawnOptions sign;
  sign.program = "minisign";
  // With no output name given, minisign writes the signature beside the bundle as its name plus
  // .minisig.
  sign.args = {"-S", "-s", (fakes / "test-update.key").string(), "-m", bundle.string()};
  sign.env = {{"PATH", "/usr/bin:/bin"}};
  auto signed_ = base::process::run(sign, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(signed_.has_value() && signed_->status.code() == 0);

  EXPECT_EQ(app_bootstrap::verified_cached_bundle(dir.path(), key), bundle);
  std::ofstream(bundle, std::ios::app) << "tampered";
  EXPECT_FALSE(app_bootstrap::verified_cached_bundle(dir.path(), key).has_value());
  EXPECT_FALSE(fs::exists(bundle)) << "a bundle that fails its check is discarded";
  EXPECT_FALSE(fs::exists(bundle.string() + ".minisig"));
}

}  // namespace
}  // namespace taluvo::app_shell::runtime_services
