/*
 * Checks how a goose configuration is put together from a bundled profile, an optional overlay and
 * an optional recipe, and how it ends up on disk. The tests without a fixture work on values in
 * memory: bundled loads a profile, JSON is decoded into a ProfileOverlay, and apply_overlay edits
 * the loaded configuration in place. The tests on the Meta fixture use real files: markers and
 * JSON files in a metadata directory select the configuration, and prepare_silo_goose_config
 * writes it under the silo. Many refusals are compared by their exact text, so rewording an error
 * message breaks these tests.
 */
#include "taluvo/core/settings/goose_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../test_support.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace gc = taluvo::core::goose_config;
namespace as = taluvo::core::agent_settings;
using taluvo::base::json::Value;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Reports a failed decode with EXPECT, because ASSERT can only be used in a function returning
// void, and hands back an empty overlay so that the caller can go on.
gc::ProfileOverlay overlay(std::string_view json) {
  auto v = taluvo::base::json::parse(json);
  EXPECT_TRUE(v);
  auto o = gc::decode_profile_overlay(*v);
  EXPECT_TRUE(o) << o.error().to_string();
  return o ? *o : gc::ProfileOverlay{};
}

// Returns the first error from decoding or applying, or an empty string when the overlay is
// accepted. The tables below therefore need not know which of the two stages refuses a case.
std::string apply_error(std::string_view json, bool recipe = false) {
  auto cfg = gc::GooseConfig::bundled("taluvo").value();
  auto v = taluvo::base::json::parse(json).value();
  auto o = gc::decode_profile_overlay(v);
  if (!o) return o.error().to_string();
  auto r = gc::apply_overlay(cfg, *o, recipe);
  return r ? std::string() : r.error().to_string();
}

class Meta : public ::testing::Test {
 protected:
  fs::path meta() const { return tmp_.path() / "silo_metadata" / "s1"; }
  fs::path silo() const { return tmp_.path() / "silos" / "s1"; }
  void SetUp() override {
    fs::create_directories(meta());
    // Only the parent of the silo is created, so prepare_silo_goose_config has to make the silo
    // directory and everything below it.
    fs::create_directories(silo().parent_path());
  }
  TempDir tmp_;
};

}  // namespace

TEST(GoosePackage, SelfCheckAndSelectableProfiles) {
  auto taluvo = gc::GooseConfig::bundled("taluvo");
  ASSERT_TRUE(taluvo) << taluvo.error().to_string();
  EXPECT_TRUE(taluvo->prompt.starts_with("You are a Goose agent "));
  EXPECT_TRUE(taluvo->profile_enables_developer());
  EXPECT_EQ(taluvo->launch.builtins.size(), 12u);
  auto vexa = gc::GooseConfig::bundled("vexa-silo");
  ASSERT_TRUE(vexa);
  EXPECT_FALSE(vexa->profile_enables_developer());
  // Profile names are matched exactly: a shortened name, an empty one and one in another case are
  // all refused. The error names the config-profile marker although no marker file is read here.
  for (auto name : {"vexa", "", "Taluvo"}) {
    auto r = gc::GooseConfig::bundled(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid or incompatible goose configuration marker: config-profile");
  }
  EXPECT_TRUE(gc::package_marker().starts_with("0.1.11:"));
  // The version and its colon take 7 characters and the digest takes 64, the same shape that the
  // migration test builds by hand.
  EXPECT_EQ(gc::package_marker().size(), 7u + 64u);
}

TEST(GoosePackage, EnvironmentLayers) {
  auto cfg = gc::GooseConfig::bundled("taluvo").value();
  // EXTRA is set both here and by the caller, and the caller's value has to win. GOOSE_MAX_TURNS
  // is set only in the overlay layer here, and GOOSE_TEMPERATURE in neither, so its value comes
  // from the profile.
  cfg.overlay_env = {{"GOOSE_MAX_TURNS", "7"}, {"EXTRA", "o"}};
  auto env = cfg.environment("ollama", {{"EXTRA", "caller"}});
  ASSERT_TRUE(env);
  std::map<std::string, std::string> m(env->begin(), env->end());
  EXPECT_EQ(m.at("GOOSE_MAX_TURNS"), "7");
  EXPECT_EQ(m.at("EXTRA"), "caller");
  EXPECT_EQ(m.at("GOOSE_TEMPERATURE"), "0.6");
  // Pairs compare by key first, so this fixes the output order by key. The check runs on the
  // returned list, since the map would sort it anyway.
  EXPECT_TRUE(std::is_sorted(env->begin(), env->end()));
  EXPECT_EQ(cfg.environment("openai", {}).error().to_string(),
            "unknown goose configuration route: openai");
}

TEST(GooseOverlay, Refusals) {
  const std::string p = "invalid goose profile overlay: profile-overlay.json: ";
  struct Case {
    const char* overlay;
    std::string error;
    bool recipe = false;
  };
  // Each row breaks one rule. HOME and LD_PRELOAD are well-formed but protected, while the
  // lower-case path fails earlier as an invalid key. The hints_append row uses an empty string to
  // show that the member's presence is refused under a recipe, whatever its content.
  const std::vector<Case> cases = {
      {R"({"extensions":{"github":{"enabled":true}}})", p + "unknown extension \"github\""},
      {R"({"builtins":{"add":["memory","memory"]}})", p + "duplicate builtin \"memory\" in add"},
      {R"({"builtins":{"add":["tom"],"remove":["tom"]}})",
       p + "builtin \"tom\" is both added and removed"},
      {R"({"env":{"HOME":"x"}})", p + "protected environment key \"HOME\""},
      {R"({"env":{"LD_PRELOAD":"x"}})", p + "protected environment key \"LD_PRELOAD\""},
      {R"({"env":{"path":"x"}})", p + "invalid environment key \"path\""},
      {R"({"hints_append":""})", p + "hints_append is forbidden when a recipe is selected", true},
      {R"([])", p + "overlay is not a JSON object"},
      {R"({"extensions":{"apps":1}})", p + "extensions.apps is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_error(c.overlay, c.recipe), c.error) << c.overlay;
  // An extension object without enabled is refused, and so is one with an unknown member beside
  // it. Only the common prefix of the message is fixed here.
  for (auto bad :
       {R"({"extensions":{"apps":{}}})", R"({"extensions":{"apps":{"enabled":true,"x":1}}})"})
    EXPECT_TRUE(apply_error(bad).starts_with(p)) << bad;
}

TEST(GooseOverlay, AppliesExactlyTheNamedLines) {
  auto cfg = gc::GooseConfig::bundled("taluvo").value();
  const std::string before = cfg.config;
  ASSERT_TRUE(
      gc::apply_overlay(cfg, overlay(R"({"extensions":{"apps":{"enabled":true}}})"), false));
  const std::string off = "  apps:\n    enabled: false\n";
  const auto at = before.find(off);
  // Stops the test if the profile text no longer has this block, since replace would throw on
  // npos.
  ASSERT_NE(at, std::string::npos);
  std::string expected = before;
  expected.replace(at, off.size(), "  apps:\n    enabled: true\n");
  // The expected text differs from the original in that one block only, so comparing the whole
  // string also shows that comments, order and spacing elsewhere are kept.
  EXPECT_EQ(cfg.config, expected);

  // Enabling an extension that is already on and adding a builtin that is already listed change
  // nothing: the text stays equal and the count stays at 12. Only a repeat inside the add list
  // itself is an error.
  auto same = gc::GooseConfig::bundled("taluvo").value();
  ASSERT_TRUE(gc::apply_overlay(
      same, overlay(R"({"extensions":{"skills":{"enabled":true}},"builtins":{"add":["skills"]}})"),
      false));
  EXPECT_EQ(same.config, before);
  EXPECT_EQ(same.launch.builtins.size(), 12u);

  struct Hints {
    std::string hints, append, result;
  };
  // A newline goes between old and appended hints, and one is added at the end only if the
  // appended text lacks it. "abc" and "def" give "abc\ndef\n", while empty hints and "def\n" give
  // "\ndef\n", so the separator is written even after empty hints.
  for (const auto& h : {Hints{"abc", "def", "abc\ndef\n"}, Hints{"", "def\n", "\ndef\n"}}) {
    auto c = gc::GooseConfig::bundled("taluvo").value();
    c.hints = h.hints;
    gc::ProfileOverlay o;
    o.hints_append = h.append;
    ASSERT_TRUE(gc::apply_overlay(c, o, false));
    EXPECT_EQ(c.hints, h.result);
  }
}

TEST(GooseRecipe, ValidationAndLaunchRule) {
  const std::string r = "invalid goose recipe: ";
  struct Case {
    const char* recipe;
    std::string error;
  };
  // An empty parameters array is still refused, because the member itself is not allowed, and
  // instructions made only of spaces count as empty.
  const std::vector<Case> cases = {
      {R"("x")", r + "recipe is not a JSON object"},
      {R"({"instructions":"a","parameters":[]})", r + "parameters is not allowed"},
      {R"({"instructions":"a","settings":{"goose_model":"m"}})",
       r + "settings.goose_model is not allowed"},
      {R"({"instructions":"  "})", r + "instructions must be a non-empty string"},
      {R"({"instructions":"hi {{name}}"})", r + "instructions contain template delimiter \"{{\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        gc::validate_recipe_value(taluvo::base::json::parse(c.recipe).value()).error().to_string(),
        c.error);
  const Value recipe = taluvo::base::json::parse(R"({"instructions":"Be kind."})").value();
  const std::string launch =
      "invalid goose profile overlay: requires launch overlay disabling code_execution and "
      "enabling scheduler on profile taluvo";
  // A recipe needs both the right profile and the right overlay. Here the profile is wrong, in the
  // next check the overlay is absent, and both give the same message.
  EXPECT_EQ(gc::GooseConfig::from_inputs("vexa-silo", gc::ProfileOverlay{}, recipe, true)
                .error()
                .to_string(),
            launch);
  EXPECT_EQ(gc::GooseConfig::from_inputs("taluvo", std::nullopt, recipe, true).error().to_string(),
            launch);
  // Meets the launch rule in full: the scheduler is on, and code_execution is both disabled as an
  // extension and removed from the builtins. The instructions then lead the prompt, and the
  // profile's hints are dropped.
  auto ok = gc::GooseConfig::from_inputs(
      "taluvo",
      overlay(
          R"({"enable_scheduler":true,"extensions":{"code_execution":{"enabled":false}},"builtins":{"remove":["code_execution"]}})"),
      recipe, true);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->prompt.starts_with("Be kind.\n\n{%"));
  EXPECT_TRUE(ok->hints.empty());
  EXPECT_EQ(gc::encode_recipe_deeplink(recipe).value(), "eyJpbnN0cnVjdGlvbnMiOiJCZSBraW5kLiJ9");
}

TEST(GooseRecipe, RestrictDeveloperToolsIsIdempotent) {
  auto cfg = gc::GooseConfig::bundled("taluvo").value();
  const std::string once = gc::restrict_developer_tools(cfg.config);
  EXPECT_NE(once.find("  developer:\n    available_tools:\n    - write\n    - edit\n    - tree\n   "
                      " - read_image\n    enabled: true\n"),
            std::string::npos);
  // A second pass must recognise the list it added, as repeating available_tools in the same
  // mapping would be a duplicate YAML key.
  EXPECT_EQ(gc::restrict_developer_tools(once), once);
  const auto vexa = gc::GooseConfig::bundled("vexa-silo").value().config;  // developer disabled
  EXPECT_EQ(gc::restrict_developer_tools(vexa), vexa);
}

TEST_F(Meta, MarkersAndMigration) {
  // The limit is 256 bytes as stored, counted before trimming: 256 spaces are accepted and read as
  // an empty value, while 257 characters are refused. An empty profile marker then makes migration
  // fail.
  write_file(meta() / "config-profile", std::string(256, ' '));
  EXPECT_EQ(gc::read_config_marker(meta(), "config-profile").value(), "");
  EXPECT_EQ(gc::migrate_package_marker(meta()).error().to_string(),
            "invalid or incompatible goose configuration marker: config-profile");
  write_file(meta() / "config-profile", std::string(257, 'a'));
  EXPECT_FALSE(gc::read_config_marker(meta(), "config-profile"));
  // The migration cases below need a valid profile marker, or they would all fail for that reason.
  write_file(meta() / "config-profile", "taluvo");

  const std::string digest(64, 'a');
  struct Case {
    std::string marker;
    bool migrates;
  };
  // Of these markers only 0.1.8 with a lower-case digest migrates. The upper-case row swaps the
  // first digit and keeps the length at 64, so only the letter case is at fault. A refused marker
  // must stay in the file unchanged.
  for (const auto& c : {Case{"0.1.8:" + digest, true}, Case{"0.1.9:" + digest, false},
                        Case{"0.1.11:" + digest, false}, Case{"0.1.8:A" + digest.substr(1), false},
                        Case{"garbage", false}}) {
    write_file(meta() / "config-package", c.marker);
    auto r = gc::migrate_package_marker(meta());
    EXPECT_EQ(r.has_value(), c.migrates) << c.marker;
    EXPECT_EQ(read_file(meta() / "config-package"), c.migrates ? gc::package_marker() : c.marker);
  }
  EXPECT_EQ(gc::write_marker_atomically(meta(), "a/b", "x").error(),
            "marker name is not a single filename");
  // The refused name must not leave a directory behind either.
  EXPECT_FALSE(fs::exists(meta() / "a"));
  ASSERT_TRUE(gc::write_marker_atomically(meta(), "engine-type", "host"));
  struct stat st {};
  ASSERT_EQ(::stat((meta() / "engine-type").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Meta, PrepareFromMarkersWritesFilesThenMarkers) {
  // The metadata directory is still empty, so the profile falls back to taluvo, and both markers
  // are recorded afterwards.
  auto cfg = gc::prepare_silo_goose_config(silo(), meta(), false);
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  const fs::path dir = silo() / ".goose" / "config";
  EXPECT_EQ(read_file(dir / "config.yaml"), cfg->config);
  EXPECT_NE(cfg->config.find("    available_tools:\n    - write\n"), std::string::npos);
  EXPECT_EQ(read_file(dir / "prompts" / "system.md"), cfg->prompt);
  EXPECT_EQ(read_file(dir / ".goosehints"), cfg->hints);
  EXPECT_EQ(read_file(meta() / "config-profile"), "taluvo");
  EXPECT_EQ(read_file(meta() / "config-package"), gc::package_marker());

  fs::remove(dir / "config.yaml");
  // The link points at a path that does not exist. Writing through it would create that file, so
  // its absence below shows that the link was not followed.
  fs::create_symlink(tmp_.path() / "elsewhere", dir / "config.yaml");
  auto refused = gc::prepare_silo_goose_config(silo(), meta(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().to_string(),
      "goose configuration filesystem error: configuration destination is not a regular file");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
}

TEST_F(Meta, PrepareWithRecipeAndWithEnvelope) {
  write_file(meta() / "recipe.json", R"({"instructions":"Tend the garden."})");
  // The recipe is accepted only with this overlay, by the launch rule tested in
  // ValidationAndLaunchRule.
  write_file(
      meta() / "profile-overlay.json",
      R"({"enable_scheduler":true,"extensions":{"code_execution":{"enabled":false}},"builtins":{"remove":["code_execution"]}})");
  auto cfg = gc::prepare_silo_goose_config(silo(), meta(), true);
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  const fs::path dir = silo() / ".goose" / "config";
  EXPECT_TRUE(read_file(dir / "prompts" / "system.md").starts_with("Tend the garden.\n\n{%"));
  EXPECT_EQ(read_file(dir / ".goosehints"), "");

  // An envelope wins over the markers, and no marker is written.
  fs::remove(meta() / "config-profile");
  fs::remove(meta() / "config-package");
  as::SettingsEnvelope e;
  e.config_profile = "vexa-silo";
  e.default_route = "omlx";
  e.default_models = {{"omlx", "taluvo"}};
  // The recipe and overlay files from the first half are still in place, yet the prompt comes out
  // as the plain vexa-silo one, so the envelope takes precedence over them too.
  write_file(meta() / "agent-selection.json", taluvo::base::json::write(e));
  auto env_cfg = gc::prepare_silo_goose_config(silo(), meta(), true);
  ASSERT_TRUE(env_cfg) << env_cfg.error().to_string();
  EXPECT_TRUE(env_cfg->prompt.starts_with("You are Vexa"));
  EXPECT_FALSE(fs::exists(meta() / "config-profile"));
}
