/*
 * Covers four small settings: the gateway switch with its tenant and folder levels, the AI toggle,
 * the trust config and the cloud switch read from the environment. The first three are written to
 * files in a temporary directory and read back, which shows how a missing, damaged or oversized
 * file is treated. That treatment differs: a bad gateway file is an error, an unknown toggle value
 * counts as on, and an unusable trust config blocks the network.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "../test_support.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/settings/ai_toggle.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/core/settings/trust_config.hpp"

namespace gw = taluvo::core::gateway_setting;
namespace tc = taluvo::core::trust_config;
namespace at = taluvo::core::ai_toggle;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

TEST(GatewaySetting, ResolutionLevels) {
  using S = gw::GatewaySettingSource;
  TempDir tmp;
  const auto& d = tmp.path();
  // The pair holds the value and the level that decided it. With neither level set, the answer is
  // off by default.
  EXPECT_EQ(gw::storage::resolve_folder_gateway_setting(d, "s1").value(),
            std::pair(false, S::Default));
  EXPECT_FALSE(gw::storage::any_gateway_enabled(d).value());
  struct Case {
    std::optional<bool> tenant, folder;
    std::pair<bool, S> result;
  };
  // On at either level wins. Tenant true beats folder false, and tenant false still lets folder
  // true through. When nothing is on but the tenant has a value, the tenant is named as the
  // source.
  for (const auto& c : {Case{true, false, {true, S::Tenant}}, Case{false, true, {true, S::Folder}},
                        Case{false, std::nullopt, {false, S::Tenant}}}) {
    ASSERT_TRUE(gw::storage::write_tenant_gateway_setting(d, c.tenant));
    // In the last case nullopt has to remove the folder's value from the round before, otherwise
    // that true would still decide.
    ASSERT_TRUE(gw::storage::write_folder_gateway_setting(d, "s1", c.folder));
    EXPECT_EQ(gw::storage::resolve_folder_gateway_setting(d, "s1").value(), c.result);
  }
  // The file holds the value from the last case in the loop.
  EXPECT_EQ(read_file(gw::storage::tenant_gateway_setting_path(d)), R"({"enabled":false})");
  struct stat st {};
  ASSERT_EQ(::stat((d / "gateway-settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(GatewaySetting, BadFilesAndNames) {
  TempDir tmp;
  const auto& d = tmp.path();
  const fs::path folders = d / "gateway-settings" / "folders";
  // Hidden files and files without a .json ending are skipped unread, so their junk content causes
  // no error.
  write_file(folders / ".hidden.json", "junk");
  write_file(folders / "notes.txt", "junk");
  EXPECT_FALSE(gw::storage::any_gateway_enabled(d).value());
  // The setting says true but has an unknown key. One such file makes the whole question fail,
  // since answering false could hide an enabled gateway.
  write_file(folders / "s2.json", R"({"enabled":true,"x":1})");
  auto corrupt = gw::storage::any_gateway_enabled(d);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().to_string().starts_with(
      "corrupt setting: " + (folders / "s2.json").string() + ": "));
  write_file(folders / "s2.json", std::string(4097, ' '));
  EXPECT_EQ(gw::storage::read_folder_gateway_setting(d, "s2").error().to_string(),
            "setting too large: " + (folders / "s2.json").string() + " (4097 bytes)");
  // Clearing a value that was not set succeeds and leaves no file behind.
  EXPECT_TRUE(gw::storage::write_folder_gateway_setting(d, "nothing", std::nullopt));
  EXPECT_FALSE(fs::exists(folders / "nothing.json"));
  EXPECT_TRUE(gw::storage::read_folder_gateway_setting(d, "a/b").error().to_string().starts_with(
      "invalid silo: "));

  // Uses a fresh directory because gateway-settings already exists as a real folder in the first
  // one.
  TempDir other;
  fs::create_directories(other.path() / "real");
  fs::create_directory_symlink(other.path() / "real", other.path() / "gateway-settings");
  EXPECT_EQ(gw::storage::write_tenant_gateway_setting(other.path(), true).error().to_string(),
            "symlink: " + (other.path() / "gateway-settings").string());
}

TEST(AiToggle, ReadAndWrite) {
  TempDir tmp;
  // Has to exist before the first read, whose "not found" message is counted at the end.
  taluvo::base::log::testing::Capture logs;
  EXPECT_EQ(at::read(tmp.path()), std::nullopt);
  // The running set is kept in the given order, not sorted.
  ASSERT_TRUE(at::write(tmp.path(), std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(read_file(tmp.path() / "ai-toggle.json"), R"({"state":"off","running_set":["b","a"]})");
  EXPECT_EQ(at::read(tmp.path()), (std::vector<std::string>{"b", "a"}));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "ai-toggle.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(at::write(tmp.path(), std::nullopt));
  EXPECT_EQ(read_file(tmp.path() / "ai-toggle.json"), R"({"state":"on"})");
  // Off without a running set reads as an empty list. That must stay distinct from nullopt, which
  // is also what a missing file gives and what is written as "on".
  write_file(tmp.path() / "ai-toggle.json", R"({"state":"off"})");
  EXPECT_EQ(at::read(tmp.path()), std::vector<std::string>{});
  // The state is matched by exact case. An unknown value reads like "on" and leaves a log message.
  write_file(tmp.path() / "ai-toggle.json", R"({"state":"Off"})");
  EXPECT_EQ(at::read(tmp.path()), std::nullopt);
  const auto msgs = logs.messages("taluvo_core::ai_toggle");
  // Just the missing file and the unknown value were logged; the successful reads added nothing.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].starts_with("ai-toggle state file not found at "));
  EXPECT_EQ(msgs[1], "unknown ai-toggle state value: Off");
}

TEST(TrustConfig, UnusableFilesFailClosed) {
  TempDir tmp;
  const fs::path p = tmp.path() / "trust-config.json";
  auto load = [&] { return tc::load_or_default(tmp.path()); };
  EXPECT_FALSE(load().network_blackhole);  // no file: the defaults
  // A schema version other than 1 is accepted and kept, and an absent switch takes its default of
  // false.
  write_file(p, R"({"schema_version":7})");
  EXPECT_EQ(load().schema_version, 7u);
  EXPECT_FALSE(load().network_blackhole);
  write_file(p, R"({"schema_version":1,"network_blackhole":true})");
  EXPECT_TRUE(load().network_blackhole);
  // The first file asks for an open network but lacks its schema version, the second repeats a key
  // and the third is nothing but blanks. None may be read as the defaults, which would leave the
  // network open.
  for (const std::string& bad :
       {std::string(R"({"network_blackhole":false})"),
        std::string(R"({"schema_version":1,"schema_version":1})"), std::string(65536, ' ')}) {
    write_file(p, bad);
    EXPECT_TRUE(load().network_blackhole) << bad.substr(0, 40);
  }
}

TEST(TrustConfig, EachSiloHasItsOwnPolicyInTheDataDirectory) {
  TempDir tmp;
  write_file(tmp.path() / "trust-config.json", R"({"schema_version":1,"network_blackhole":true})");
  fs::create_directories(tmp.path() / "silo_metadata" / "open");
  write_file(tmp.path() / "silo_metadata" / "open" / "trust-config.json",
             R"({"schema_version":1,"network_blackhole":false})");
  write_file(tmp.path() / "silo_metadata" / "broken" / "trust-config.json", "{");
  struct Case {
    const char* silo;
    bool blackhole;
  };
  // The data directory's file blocks the network. The silo "open" overrides that with its own
  // file, "unset" has none and takes the shared value, and "broken" must not end up open because
  // its file cannot be parsed.
  for (const Case c : {Case{"open", false}, Case{"unset", true}, Case{"broken", true}})
    EXPECT_EQ(tc::load_for_silo(tmp.path(), c.silo).network_blackhole, c.blackhole) << c.silo;
}

TEST(CloudSwitch, Values) {
  using taluvo::core::cloud_switch::cloud_enabled_from_env;
  // Blanks and case are ignored, and "1" also counts as on. Other values, including "yes" and an
  // unset variable, mean off.
  EXPECT_TRUE(cloud_enabled_from_env(" TRUE "));
  EXPECT_TRUE(cloud_enabled_from_env("1"));
  for (auto v : {"yes", "0", ""}) EXPECT_FALSE(cloud_enabled_from_env(v)) << v;
  EXPECT_FALSE(cloud_enabled_from_env(std::nullopt));
}
