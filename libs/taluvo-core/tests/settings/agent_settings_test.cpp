/*
 * Exercises agent settings from stored files to resolved configuration. An envelope holds
 * defaults, an optional identity and overrides; it is read from the selection file or assembled
 * from single marker files, then resolved into config text, environment values and a prompt.
 * Changes go through a commit that needs the revision the caller last saw and raises the
 * generation. The fixture tests work on a temporary metadata directory, while the others use
 * envelopes in memory.
 */
#include "taluvo/core/settings/agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../test_support.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace as = taluvo::core::agent_settings;
namespace gc = taluvo::core::goose_config;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Gives each test its own metadata directory, at first without markers, so a test states which
// files exist before it reads them.
class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(meta()); }
  // The directory sits two levels below the temporary root because the lock files go into its
  // parent, which must be inside the tree that is cleaned up.
  fs::path meta() const { return tmp_.path() / "silo_metadata" / "s1"; }
  void marker(std::string_view name, std::string_view text) const {
    write_file(meta() / name, text);
  }
  // These two markers are enough for an envelope to be read; without routing-mode the read fails.
  void ollama_silo() const {
    marker("routing-mode", "ollama");
    marker("inference-model", "qwen3:8b");
  }
  // Builds a change that touches nothing but carries a revision, so a test sets just the override
  // it is about.
  as::SettingsUpdate update(std::string rev) const {
    return as::SettingsUpdate{std::move(rev), as::KeepIdentity{}, {}};
  }
  TempDir tmp_;
};

// A valid starting point for the edits below: it resolves as it stands, so a refusal comes from
// the change a test makes.
as::SettingsEnvelope local_envelope() {
  as::SettingsEnvelope e;
  e.config_profile = "taluvo";
  e.default_route = "ollama";
  e.default_models = {{"ollama", "qwen3:8b"}, {"omlx", "taluvo"}};
  return e;
}

as::SettingsEnvelope persona_envelope() {
  auto e = local_envelope();
  // A fatal assertion is not possible in a function that returns a value, so a failure is recorded
  // here and the envelope is still returned.
  EXPECT_TRUE(as::apply_identity(e, as::SelectIdentity{as::vexa_identity()}));
  return e;
}

}  // namespace

TEST(AgentSettingsRecords, EnvelopeWritesEveryMemberAndRefusesUnknown) {
  auto e = local_envelope();
  const std::string text = taluvo::base::json::write(e);
  // Unset overrides are written as null or as empty maps, so a stored file shows the full set of
  // members.
  EXPECT_EQ(text,
            R"({"schema_version":1,"generation":0,"identity":null,"recipe_json":null,)"
            R"("config_profile":"taluvo","profile_overlay":{},"default_route":"ollama",)"
            R"("default_models":{"ollama":"qwen3:8b","omlx":"taluvo"},"overrides":{"route":null,)"
            R"("model_by_route":{},"max_turns":null,"context_limit":null,"subagent_turns":null,)"
            R"("extensions":{},"tool_filters":{},"developer_shell":null,"may_delegate":null}})");
  auto back = taluvo::base::json::read<as::SettingsEnvelope>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(taluvo::base::json::write(*back), text);

  std::string extra = text;
  // Position 1 is just behind the opening brace, which makes the unknown member the first one.
  extra.insert(1, R"("x":1,)");
  EXPECT_FALSE(taluvo::base::json::read<as::SettingsEnvelope>(extra));
  std::string extra_override = text;
  // 12 is the length of "route":null with its quotes, so exactly that member is replaced. The
  // search cannot hit default_route, because the quote must stand directly before route.
  extra_override.replace(extra_override.find(R"("route":null)"), 12, R"("route":null,"y":2)");
  EXPECT_FALSE(taluvo::base::json::read<as::SettingsEnvelope>(extra_override));
}

// The override picks the route and the default models supply its model. Once the omlx entry is
// gone there is no model at all; it does not fall back to the one for ollama.
TEST(AgentSettingsRecords, ModelFollowsOverrideRouteThenDefaults) {
  auto e = local_envelope();
  e.overrides.route = "omlx";
  EXPECT_EQ(e.model(), "taluvo");
  e.default_models.erase("omlx");
  EXPECT_EQ(e.model(), std::nullopt);
}

TEST(AgentSettingsRecords, UpdateAndIdentityActionReaders) {
  using taluvo::base::json::read;
  // Three refusals in a row: a select without an identity, an unknown kind, and a missing
  // overrides object. An empty overrides object is accepted after them, so presence is what
  // counts.
  EXPECT_FALSE(read<as::SettingsUpdate>(
      R"({"expected_revision":"r","identity_action":{"kind":"select"},"overrides":{}})"));
  EXPECT_FALSE(read<as::SettingsUpdate>(
      R"({"expected_revision":"r","identity_action":{"kind":"drop"},"overrides":{}})"));
  EXPECT_FALSE(
      read<as::SettingsUpdate>(R"({"expected_revision":"r","identity_action":{"kind":"keep"}})"));
  auto ok = read<as::SettingsUpdate>(
      R"({"expected_revision":"r","identity_action":{"kind":"keep"},"overrides":{}})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->overrides.route);
  auto bad = read<as::SettingsUpdate>(
      R"({"expected_revision":"r","identity_action":{"kind":"keep"},"overrides":{"max_turns":"x"}})");
  ASSERT_FALSE(bad);
  // The path in the error has to name the nested member, so that a caller can tell which override
  // was wrong.
  EXPECT_NE(bad.error().to_string_with_path().find("overrides.max_turns"), std::string::npos);
}

TEST(AgentCatalogue, PersonaIdentityAndChoices) {
  auto id = as::vexa_identity();
  // The identity carries the digest of the built-in recipe, so changing the recipe text changes
  // the identity and also breaks the two size checks in this test.
  EXPECT_EQ(id.sha256, taluvo::base::crypto::sha256_hex(as::persona_recipe()));
  EXPECT_EQ(as::persona_recipe().size(), 9076u);
  EXPECT_TRUE(as::catalogue_recipe(id));
  // A change in the id's case or in the version alone is enough for a refusal; the digest being
  // right does not help.
  for (auto changed : {as::AgentIdentity{"Vexa", id.version, id.sha256},
                       as::AgentIdentity{id.id, "0.0.2", id.sha256}}) {
    auto r = as::catalogue_recipe(changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid: unknown_choice");
  }
  // This profile is known but offers no choices, which is an empty list and not an error.
  EXPECT_TRUE(as::catalogue_choices("vexa-silo")->empty());
  auto choices = as::catalogue_choices("taluvo");
  ASSERT_TRUE(choices);
  ASSERT_EQ(choices->size(), 1u);
  EXPECT_EQ((*choices)[0].title, "Vexa");
  EXPECT_EQ((*choices)[0].instructions.size(), 8613u);
}

TEST(AgentControls, ResolveRefusals) {
  struct Case {
    const char* name;
    // Receives a fresh valid envelope and breaks one thing in it, so the expected error can come
    // from that edit alone.
    std::function<void(as::SettingsEnvelope&)> edit;
    std::string error;
  };
  // One character over the longest model name would be 257 if the limit is 256; the test itself
  // shows just that 257 is refused. The string must outlive the cases, since one edit captures it
  // by reference.
  const std::string long_model(257, 'm');
  const std::vector<Case> cases = {
      {"cloud route", [](auto& e) { e.overrides.route = "taluvo-cloud"; },
       "unsupported inference route"},
      {"foreign model key", [](auto& e) { e.default_models["openai"] = "x"; },
       "invalid route/model"},
      {"blank model", [](auto& e) { e.default_models["ollama"] = "   "; }, "invalid route/model"},
      {"long model", [&](auto& e) { e.default_models["ollama"] = long_model; },
       "invalid route/model"},
      {"max turns 0", [](auto& e) { e.overrides.max_turns = 0; },
       "invalid GOOSE_MAX_TURNS: expected 1..=10000"},
      {"max turns 10001", [](auto& e) { e.overrides.max_turns = 10001; },
       "invalid GOOSE_MAX_TURNS: expected 1..=10000"},
      {"mcp name as extension", [](auto& e) { e.overrides.extensions["github"] = true; },
       "unsupported extension github"},
      {"tom filter", [](auto& e) { e.overrides.tool_filters["tom"] = {"x"}; },
       "tool filtering unavailable for tom"},
      {"repeated tool",
       [](auto& e) {
         e.overrides.tool_filters["memory"] = {"remember_memory", "remember_memory"};
       },
       "invalid tool filter for memory"},
      {"empty filter, enabled", [](auto& e) { e.overrides.tool_filters["memory"] = {}; },
       "invalid tool filter for memory"},
      {"long recipe", [](auto& e) { e.recipe_json = std::string(65537, ' '); },
       "recipe exceeds 64 KiB"},
      {"schema", [](auto& e) { e.schema_version = 2; }, "unsupported settings schema"},
  };
  // Rebuilding the envelope in each pass keeps one case's damage from hiding the error of the
  // next.
  for (const auto& c : cases) {
    auto e = local_envelope();
    c.edit(e);
    auto r = as::resolve(e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto e = local_envelope();
  // These are the accepted neighbours of the refusals: 10000 is the top of the turn range, and an
  // empty memory filter is fine here because memory is switched off.
  e.overrides.max_turns = 10000;
  e.overrides.extensions["skills"] = true;
  e.overrides.extensions["memory"] = false;
  e.overrides.tool_filters["memory"] = {};
  EXPECT_TRUE(as::resolve(e));
}

TEST(AgentControls, DefaultsWithAndWithoutIdentity) {
  auto plain = as::values(local_envelope());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->max_turns, 500u);  // the profile's own ollama value
  EXPECT_TRUE(plain->code_execution);

  // Selecting the identity alters the defaults: 200 turns instead of the 500 of the plain
  // envelope. No override is set in either case.
  auto persona = persona_envelope();
  auto cfg = as::resolve(persona);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->overlay_env.at("GOOSE_MAX_TURNS"), "200");
  EXPECT_EQ(cfg->overlay_env.at("GOOSE_CONTEXT_LIMIT"), "131072");
  EXPECT_EQ(cfg->overlay_env.at("GOOSE_SUBAGENT_MAX_TURNS"), "100");
  EXPECT_TRUE(cfg->prompt.starts_with("You are Vexa"));
  EXPECT_TRUE(cfg->hints.empty());

  auto choice = as::choice(persona);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, "named");
  EXPECT_EQ(choice->title, "Vexa");
  auto ext = as::session_extensions(persona);
  ASSERT_TRUE(ext);
  // The entry exists but holds no value, which is how a switched-off extension appears; at() would
  // throw if the key were missing.
  EXPECT_FALSE(ext->at("code_execution"));
  EXPECT_EQ((*ext->at("extensionmanager"))["name"], "Extension Manager");
}

// The filter names just edit, yet the config lists edit and shell, because the shell is still
// allowed and gets added. With the shell off the list is edit alone.
TEST(AgentControls, DeveloperToolFilterGoesRightAfterTheHeader) {
  auto e = local_envelope();
  e.overrides.tool_filters["developer"] = {"edit"};
  auto cfg = as::resolve(e);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_NE(cfg->config.find(
                "  developer:\n    available_tools: [\"edit\",\"shell\"]\n    enabled: true\n"),
            std::string::npos);
  // With the shell off, the block list written by the restriction is replaced by the inline one.
  e.overrides.developer_shell = false;
  cfg = as::resolve(e);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_NE(cfg->config.find("  developer:\n    available_tools: [\"edit\"]\n    enabled: true\n"),
            std::string::npos);
  // A leftover "- write" line would mean that the old block list survived next to the inline one.
  EXPECT_EQ(cfg->config.find("    - write"), std::string::npos);
}

TEST_F(SettingsDir, LegacyMarkersAssembleAnEnvelope) {
  // An empty directory is read in two ways: the optional reader reports nothing there, the plain
  // one names the first missing marker.
  EXPECT_EQ(as::read_optional(meta()).value(), std::nullopt);
  EXPECT_EQ(as::read(meta()).error(), "missing routing-mode");
  ollama_silo();
  auto e = as::read(meta());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->default_route, "ollama");
  // No marker mentions omlx, so its model is a built-in default that is added beside the one from
  // inference-model.
  EXPECT_EQ(e->default_models,
            (std::map<std::string, std::string>{{"ollama", "qwen3:8b"}, {"omlx", "taluvo"}}));
  EXPECT_EQ(e->config_profile, "taluvo");
  EXPECT_EQ(e->generation, 0u);
  EXPECT_EQ(e->profile_overlay, taluvo::base::json::Value::object());

  // The switch knows fixed words: "yes" is an error and not silently off, while "on" is accepted
  // with its newline.
  marker("developer-shell", "yes");
  EXPECT_EQ(as::read(meta()).error(), "invalid developer-shell");
  marker("developer-shell", "on\n");
  EXPECT_EQ(as::read(meta())->overrides.developer_shell, true);

  // Turns from the old overlay's environment end up as an override. A plus sign is allowed, so
  // "+40" becomes 40, but 4294967296 is one past the largest 32-bit value and is refused instead
  // of wrapping to 0.
  marker("profile-overlay.json", R"({"env":{"GOOSE_MAX_TURNS":"+40"}})");
  EXPECT_EQ(as::read(meta())->overrides.max_turns, 40u);
  marker("profile-overlay.json", R"({"env":{"GOOSE_MAX_TURNS":"4294967296"}})");
  EXPECT_EQ(as::read(meta()).error(), "invalid GOOSE_MAX_TURNS");
}

TEST_F(SettingsDir, SettingsFileLimitIsExact) {
  // The limit is inclusive: 262144 bytes pass and one more byte fails, with the limit quoted in
  // the message.
  write_file(meta() / "agent-selection.json", std::string(262144, ' '));
  auto exact = as::read_settings_file(meta(), "agent-selection.json", 262144);
  ASSERT_TRUE(exact);
  write_file(meta() / "agent-selection.json", std::string(262145, ' '));
  EXPECT_EQ(as::read_settings_file(meta(), "agent-selection.json", 262144).error(),
            "agent-selection.json exceeds 262144 bytes");
  // The old file has to go first, since a symlink cannot be created over an existing name. Its
  // target is not created by this test, and the error is about the link not being a regular file,
  // not about absence.
  fs::remove(meta() / "agent-selection.json");
  fs::create_symlink(meta() / "elsewhere", meta() / "agent-selection.json");
  EXPECT_EQ(as::read_settings_file(meta(), "agent-selection.json", 262144).error(),
            "agent-selection.json is not a regular file");
}

TEST_F(SettingsDir, RevisionCoversPresenceLengthsAndPackage) {
  ollama_silo();
  // Taken while just the two routing markers exist; the loop below rebuilds the digest from the
  // same state, so nothing may be written in between.
  const auto r0 = as::revision(meta()).value();
  // The digest input: per file its name, a presence byte, and when present an 8-byte
  // little-endian length and the bytes; then the persona digest and the package marker.
  std::string input;
  // The order of the names is part of the digest. Adding or moving one changes the revision of
  // unchanged settings.
  for (std::string_view n :
       {"agent-selection.json", "recipe.json", "config-profile", "profile-overlay.json",
        "agent-runtime", "routing-mode", "inference-model", "developer-shell", "may-delegate",
        "config-package", "engine-type"}) {
    input += n;
    std::error_code ec;
    if (fs::exists(meta() / n, ec)) {
      const std::string body = read_file(meta() / n);
      input.push_back('\1');
      // For the marker "ollama" the size is 6, giving the byte 06 and seven zero bytes. The length
      // marks where a body ends, so bytes cannot shift between neighbouring files and leave the
      // digest the same.
      for (int i = 0; i < 8; ++i)
        input.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xFF));
      input += body;
    } else {
      input.push_back('\0');
    }
  }
  input += as::vexa_identity().sha256 + gc::package_marker();
  EXPECT_EQ(r0, taluvo::base::crypto::sha256_hex(input));

  // An empty file still changes the revision: its presence byte turns from 0 to 1 and a zero
  // length follows. Absent and empty are thus different states.
  marker("may-delegate", "");
  const auto r1 = as::revision(meta()).value();
  EXPECT_NE(r1, r0);
  marker("config-package", "0.1.8:x");
  const auto r2 = as::revision(meta()).value();
  EXPECT_NE(r2, r1);
  // The record of the active settings is not among the digest names, so recording a launch does
  // not make a client's revision stale.
  marker("agent-active.json", "{}");
  EXPECT_EQ(as::revision(meta()).value(), r2);
}

TEST_F(SettingsDir, RecordActiveDetectsEdits) {
  auto e = local_envelope();
  ASSERT_TRUE(as::record_active(meta(), e));
  auto back = as::read_active(meta());
  // Two layers are checked, first that reading succeeded and then that a record was there.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->launch_digest, as::launch_digest(e).value());
  std::string text = read_file(meta() / "agent-active.json");
  // The replacement has the same length and keeps the JSON valid, so the read gets past parsing
  // and fails on the stored digest.
  text.replace(text.find("qwen3:8b"), 8, "qwen3:4b");
  write_file(meta() / "agent-active.json", text);
  EXPECT_EQ(as::read_active(meta()).error(), "active settings digest mismatch");
}

TEST_F(SettingsDir, LockIsExclusiveWithinTheProcess) {
  // Before the first reservation this call gives an empty optional and no error.
  EXPECT_EQ(as::lock_settings(meta(), false).value(), std::nullopt);
  auto first = as::reserve_with_agent(meta(), meta());
  ASSERT_TRUE(first) << first.error();
  // The lock is kept beside the silo's directory, in a folder shared by its siblings, and is named
  // after the silo.
  const fs::path lock = meta().parent_path() / ".agent-settings-locks" / "s1";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // A second attempt from the same process must fail at once as busy, not wait and not be let in
  // because the process already holds the lock.
  auto second = as::reserve_with_agent(meta(), meta());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "conflict: lifecycle_busy");
  { auto drop = std::move(*first); }
  // Moving the reservation into the inner scope ended its life at the closing brace, which
  // released the lock. Without that step this call would be refused like the second one.
  EXPECT_TRUE(as::reserve_with_agent(meta(), meta()));
}

TEST_F(SettingsDir, CommitFromMarkersAndStaleRevision) {
  ollama_silo();
  // The revision has to be read before the commit, because it proves that the caller has seen the
  // current files.
  const auto rev = as::revision(meta()).value();
  auto u = update(rev);
  u.overrides.max_turns = 42;
  auto committed = as::commit(meta(), u);
  ASSERT_TRUE(committed) << committed.error();
  // Settings assembled from markers count as generation 0, so the first commit gives 1.
  EXPECT_EQ(committed->generation, 1u);
  EXPECT_EQ(committed->overrides.max_turns, 42u);
  const std::string stored = read_file(meta() / "agent-selection.json");
  EXPECT_EQ(stored, taluvo::base::json::write(*committed));

  // The revision the client saw is one commit old now.
  auto stale = as::commit(meta(), u);
  // The same update is sent twice. The first commit created agent-selection.json, which is part of
  // the digest, so the old revision no longer matches and the stored file must stay as it was.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "conflict: stale_revision");
  EXPECT_EQ(read_file(meta() / "agent-selection.json"), stored);
  // Neither the successful nor the refused commit may leave a helper file with this prefix behind.
  for (const auto& entry : fs::directory_iterator(meta()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-selection.")) << entry.path();
}

TEST_F(SettingsDir, CommitWithDefaultsKeepsStoredModels) {
  ollama_silo();
  auto res = as::reserve_with_agent(meta(), meta());
  ASSERT_TRUE(res);
  // The commit runs through the reservation already held. The offered defaults only fill gaps:
  // both routes have a model from the markers and built-in defaults, so "other" and "ignored" are
  // dropped.
  auto e = res->commit_with_defaults(update(as::revision(meta()).value()),
                                     {{"omlx", "other"}, {"ollama", "ignored"}});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->default_models.at("omlx"), "taluvo");
  EXPECT_EQ(e->default_models.at("ollama"), "qwen3:8b");
}

TEST(AgentIdentityEdit, SelectPersonaRewritesOverlay) {
  auto e = local_envelope();
  // Starts with an overlay that adds code_execution, which the identity does not allow, and tom,
  // which it must leave alone.
  e.profile_overlay =
      taluvo::base::json::parse(R"({"builtins":{"add":["code_execution","tom"]}})").value();
  ASSERT_TRUE(as::apply_identity(e, as::SelectIdentity{as::vexa_identity()}));
  // code_execution moves from the add list to the remove list and is also disabled as an
  // extension, while tom stays where it was.
  EXPECT_EQ(e.profile_overlay.dump(),
            R"({"builtins":{"add":["tom"],"remove":["code_execution"]},"enable_scheduler":true,)"
            R"("extensions":{"code_execution":{"enabled":false}}})");
  EXPECT_TRUE(as::resolve(e));

  auto other = local_envelope();
  // The identity itself is valid here, so the refusal comes from the profile.
  other.config_profile = "vexa-silo";
  EXPECT_EQ(as::apply_identity(other, as::SelectIdentity{as::vexa_identity()}).error(),
            "invalid: incompatible_profile");
  auto id = as::vexa_identity();
  // Picking a or b depending on the present digit guarantees a real change to the digest.
  id.sha256[0] = id.sha256[0] == 'a' ? 'b' : 'a';
  // The envelope still has the incompatible profile, yet the error is unknown_choice, so the
  // identity is checked before the profile.
  EXPECT_EQ(as::apply_identity(other, as::SelectIdentity{id}).error(), "invalid: unknown_choice");
}
