#include "taluvo/silo_lifecycle/key_scrub.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = taluvo::silo_lifecycle;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class KeyScrub : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"scrub-"};
  fs::path root() const { return tmp / "silos" / "s"; }
  fs::path openclaw() const { return root() / ".home" / ".openclaw"; }
  fs::path models(const std::string& agent) const {
    return openclaw() / "agents" / agent / "agent" / "models.json";
  }
};

TEST_F(KeyScrub, RedactsLiteralKeysAndKeepsEnvironmentReferences) {
  struct Case {
    std::string in;
    std::string out;  // empty: file unchanged
  };
  std::vector<Case> cases{
      {R"({"providers":{"a":{"apiKey":"sk-1","x":1},"b":{"apiKey":"env:B_KEY"}}})",
       "{\n  \"providers\": {\n    \"a\": {\n      \"apiKey\": \"REDACTED_BY_HYPERVISOR\",\n      "
       "\"x\": 1\n    },\n    \"b\": {\n      \"apiKey\": \"env:B_KEY\"\n    }\n  }\n}"},
      {R"({"providers":{"a":{"apiKey":""}}})",
       "{\n  \"providers\": {\n    \"a\": {\n      \"apiKey\": \"REDACTED_BY_HYPERVISOR\"\n    }\n "
       " "
       "}\n}"},
      {R"({"providers":{"a":{"apiKey":"env:X"}}})", ""},
      {R"({"providers":{"a":{"apiKey":5},"b":"text"}})", ""},
      {R"({"providers":{}})", ""},
  };
  for (const auto& c : cases) {
    write(models("main"), c.in);
    sl::scrub_resolved_keys_blocking(tmp.path(), "s");
    EXPECT_EQ(read(models("main")), c.out.empty() ? c.in : c.out) << c.in;
  }
  write(models("main"), "{not json");
  sl::scrub_resolved_keys_blocking(tmp.path(), "s");
  EXPECT_FALSE(fs::exists(models("main")));
}

TEST_F(KeyScrub, NeverFollowsLinksOutOfTheSilo) {
  taluvo::testing::TempDir outside{"scrub-out-"};
  const std::string secret = R"({"providers":{"a":{"apiKey":"sk-outside"}}})";
  write(outside / "agents" / "x" / "agent" / "models.json", secret);
  fs::create_directories(openclaw());
  fs::create_symlink(outside / "agents", openclaw() / "agents");
  sl::scrub_resolved_keys_blocking(tmp.path(), "s");
  EXPECT_EQ(read(outside / "agents" / "x" / "agent" / "models.json"), secret);

  fs::remove(openclaw() / "agents");
  fs::create_directories(models("y").parent_path());
  fs::create_symlink(outside / "agents" / "x" / "agent" / "models.json", models("y"));
  sl::scrub_resolved_keys_blocking(tmp.path(), "s");
  EXPECT_EQ(read(outside / "agents" / "x" / "agent" / "models.json"), secret);
}

TEST_F(KeyScrub, DeletesOnlyBackupsDirectlyInTheOpenClawFolder) {
  for (const char* f : {".bak", "openclaw.json.bak", "a.bak.json", "sub/old.bak", "keep.json"})
    write(openclaw() / f, "k");
  sl::scrub_config_backups_blocking(tmp.path(), "s");
  EXPECT_FALSE(fs::exists(openclaw() / ".bak"));
  EXPECT_FALSE(fs::exists(openclaw() / "openclaw.json.bak"));
  EXPECT_TRUE(fs::exists(openclaw() / "a.bak.json"));
  EXPECT_TRUE(fs::exists(openclaw() / "sub" / "old.bak"));
  EXPECT_TRUE(fs::exists(openclaw() / "keep.json"));
}

TEST_F(KeyScrub, GatewayTokenReaderRefusesUnsafeFiles) {
  write(tmp / "ok", "  tok-1\n");
  write(tmp / "blank", " \n\t");
  write(tmp / "big", std::string(4097, 'a'));
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "ok", tmp / "link");
  EXPECT_EQ(sl::read_gateway_token_file_blocking(tmp / "ok"), "tok-1");
  for (const char* f : {"blank", "big", "dir", "link", "missing"})
    EXPECT_FALSE(sl::read_gateway_token_file_blocking(tmp / f)) << f;
}

}  // namespace

namespace {

// A folder swapped for a link to somewhere else after the scrub has looked at it: the scrub
// goes on with what it opened, and nothing outside the silo is rewritten or deleted.
TEST_F(KeyScrub, AFolderSwappedForALinkMidWalkRedirectsNothing) {
  taluvo::testing::TempDir outside{"scrub-out-"};
  const std::string secret = R"({"providers":{"a":{"apiKey":"sk-outside"}}})";
  write(outside / "agents" / "x" / "agent" / "models.json", secret);
  write(outside / "openclaw.json.bak", "outside backup");
  write(models("x"), R"({"providers":{"a":{"apiKey":"sk-inside"}}})");
  write(openclaw() / "openclaw.json.bak", "inside backup");

  sl::scrub_resolved_keys_blocking(tmp.path(), "s", [&] {
    fs::rename(openclaw() / "agents", openclaw() / "agents.moved");
    fs::create_symlink(outside / "agents", openclaw() / "agents");
  });
  EXPECT_EQ(read(outside / "agents" / "x" / "agent" / "models.json"), secret);
  EXPECT_NE(
      read(openclaw() / "agents.moved" / "x" / "agent" / "models.json").find(sl::REDACTED_KEY),
      std::string::npos);

  sl::scrub_config_backups_blocking(tmp.path(), "s", [&] {
    fs::rename(openclaw(), root() / ".home" / ".openclaw.moved");
    fs::create_symlink(outside.path(), openclaw());
  });
  EXPECT_TRUE(fs::exists(outside / "openclaw.json.bak"));
  EXPECT_FALSE(fs::exists(root() / ".home" / ".openclaw.moved" / "openclaw.json.bak"));
}

}  // namespace
