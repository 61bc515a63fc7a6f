/*
 * Checks the rules that turn a creation request into a valid intent, the JSON forms of the
 * records, and the texts of the rename and trash errors. Context resolution comes first, agent
 * resolution builds on the context, and validate_intent compares an intent's stored context and
 * identity with what its request resolves to. Most tests are tables of input and exact text, so a
 * change of wording or of the order of checks shows up as a failure.
 */
#include <gtest/gtest.h>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/silo_rename.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core::testing {
namespace {

using sc::CreationAuthority;
using sc::CreationContext;

// Lets table rows write nullptr for an absent value; building a std::string from a null pointer
// would be undefined behaviour.
std::optional<std::string> opt(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

TEST(CreationContextResolve, EnginesRuntimesAndRoutes) {
  struct Case {
    const char* engine;
    const char* runtime;
    std::optional<SiloRoutingMode> mode;
    std::string expect;  // "host/<runtime>" or the error text
  };
  const Case cases[] = {
      {"host", nullptr, std::nullopt, "host/goose"},
      {nullptr, "openclaw", SiloRoutingMode::Ollama, "host/openclaw"},
      {nullptr, "goose", SiloRoutingMode::Omlx, "host/goose"},
      {"docker", nullptr, std::nullopt, "invalid: unknown engine (Invalid engine \"docker\")"},
      {"a\"b\\\n\x01", nullptr, std::nullopt,
       "invalid: unknown engine (Invalid engine \"a\\\"b\\\\\\n\\u{1}\")"},
      {nullptr, "Goose", std::nullopt, "invalid: unknown runtime \"Goose\""},
      {nullptr, "openclaw", SiloRoutingMode::Omlx,
       "invalid: the omlx inference route is available to Goose silos only; runtime 'openclaw' "
       "cannot use it"},
  };
  for (const auto& c : cases) {
    auto r = CreationContext::resolve(opt(c.engine), opt(c.runtime), c.mode);
    // Success and failure are folded into one string, so a row that unexpectedly succeeds prints
    // its context instead of an empty error.
    std::string got = r ? r->engine + "/" + r->runtime : r.error();
    EXPECT_EQ(got, c.expect);
    if (r) {
      // The mode is passed through unchanged, and an absent mode stays absent instead of being
      // given a default.
      EXPECT_EQ(r->routing_mode, c.mode);
    }
  }
}

// Runtime and route must both fit. Goose fails with the cloud route or with none, and openclaw
// fails even with a local route that suits Goose.
TEST(CreationContextResolve, SupportsAgentOnlyForHostGooseLocalInference) {
  auto ctx = [](const char* rt, std::optional<SiloRoutingMode> m) {
    return *CreationContext::resolve("host", std::string(rt), m);
  };
  EXPECT_FALSE(ctx("goose", SiloRoutingMode::TaluvoCloud).supports_agent());
  EXPECT_FALSE(ctx("goose", std::nullopt).supports_agent());
  EXPECT_TRUE(ctx("goose", SiloRoutingMode::Ollama).supports_agent());
  EXPECT_TRUE(ctx("goose", SiloRoutingMode::Omlx).supports_agent());
  EXPECT_FALSE(ctx("openclaw", SiloRoutingMode::Ollama).supports_agent());
}

TEST(ResolveAgent, AuthorityAndCatalogue) {
  auto local = *CreationContext::resolve("host", std::nullopt, SiloRoutingMode::Ollama);
  auto cloud = *CreationContext::resolve("host", std::nullopt, SiloRoutingMode::TaluvoCloud);
  auto vexa = agent_settings::vexa_identity();
  auto other = vexa;
  // Swaps the first digest character for another hex digit, so the identity stays well formed but
  // matches no known choice.
  other.sha256[0] = other.sha256[0] == 'a' ? 'b' : 'a';

  // Authority decides before the context does: a Legacy caller with an agent is forbidden even
  // though the cloud context would be refused anyway. An Operator who names no agent gets the
  // default identity, while a Legacy caller gets none.
  EXPECT_EQ(*sc::resolve_agent(CreationAuthority::Legacy, local, std::nullopt), std::nullopt);
  EXPECT_EQ(sc::resolve_agent(CreationAuthority::Legacy, cloud, vexa).error(),
            "forbidden: agent selection is operator-only");
  EXPECT_EQ(sc::resolve_agent(CreationAuthority::Operator, cloud, vexa).error(),
            "invalid: incompatible_context");
  EXPECT_EQ(*sc::resolve_agent(CreationAuthority::Operator, local, std::nullopt), vexa);
  EXPECT_EQ(sc::resolve_agent(CreationAuthority::Operator, local, other).error(),
            "invalid: unknown_choice");

  // An unsuitable context is a successful answer that carries a refusal text and no options, so a
  // caller can show the reason instead of handling an error.
  auto view = sc::catalogue(cloud);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->refusal, "Agent selection requires host Goose with local inference");
  EXPECT_TRUE(view->options.empty());
  EXPECT_EQ(sc::catalogue(local)->default_identity, vexa);
}

// Each row changes a copy of a valid intent, and the expected text is that of the first check to
// fail. Where a row breaks two rules, it fixes which of them is reported.
TEST(ValidateIntent, FirstFailureWins) {
  auto goose = goose_intent("notes", false);
  struct Case {
    std::string label;
    std::function<void(sc::CreationIntent&)> change;
    sc::CreationIntent base;
    std::string expect;  // "" = valid
  };
  // The first change breaks both the name and the API key, and the name wins; "SYSTEM" also shows
  // that reserved names are matched without regard to case. "finance on openclaw" changes request
  // and context together, since changing only one would stop at "resolved context differs".
  // "identity differs" adds an agent to a Legacy intent, for which resolution yields none.
  std::vector<Case> cases = {
      {"goose", [](auto&) {}, goose, ""},
      {"reserved name first",
       [](auto& i) {
         i.request.name = "SYSTEM";
         i.request.api_key = "k";
       },
       goose, "invalid: invalid or reserved silo name"},
      {"api key", [](auto& i) { i.request.api_key = "sk"; }, goose,
       "invalid: credential-bearing creation is unsupported"},
      {"folder ignores request engine",
       [](auto& i) {
         i.request.engine = "docker";
         i.request.runtime = "x";
       },
       folder_intent("notes"), ""},
      {"folder with grant", [](auto& i) { i.grants = {"finance"}; }, folder_intent("notes"),
       "invalid: Folder-only creation cannot carry runtime settings"},
      {"context differs", [](auto& i) { i.request.runtime = "openclaw"; }, goose,
       "invalid: resolved context differs"},
      {"two grants",
       [](auto& i) {
         i.grants = {"finance", "finance"};
       },
       goose, "invalid: invalid silo capability grants"},
      {"capital grant", [](auto& i) { i.grants = {"Finance"}; }, goose,
       "invalid: invalid silo capability grants"},
      {"finance on openclaw",
       [](auto& i) {
         i.request.runtime = "openclaw";
         i.context.runtime = "openclaw";
         i.grants = {"finance"};
       },
       goose, "invalid: Finance grants require the Goose host runtime"},
      {"identity differs", [](auto& i) { i.agent = agent_settings::vexa_identity(); }, goose,
       "invalid: resolved identity differs"},
  };
  for (auto& c : cases) {
    auto intent = c.base;
    c.change(intent);
    auto r = sc::validate_intent(intent);
    // A valid intent maps to the empty string, which is how the table marks success.
    EXPECT_EQ(r ? std::string() : r.error(), c.expect) << c.label;
  }
}

// Most unset options are written as null, but agent and creation_id are left out entirely. Reading
// follows the same split: an explicit null for either of those two is refused, as are unknown and
// repeated keys.
TEST(CreationRecordsJson, RequestForms) {
  auto r = base::json::read<sc::SiloCreateRequest>(R"({"name":"a"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::json::write(*r),
            R"({"name":"a","engine":null,"runtime":null,"cloud":null,"provider":null,)"
            R"("api_key":null,"host_tools":null})");
  EXPECT_FALSE(base::json::read<sc::SiloCreateRequest>(R"({"name":"a","model":"x"})"));
  EXPECT_FALSE(base::json::read<sc::SiloCreateRequest>(R"({"name":"a","agent":null})"));
  EXPECT_FALSE(base::json::read<sc::SiloCreateRequest>(R"({"name":"a","creation_id":null})"));
  EXPECT_FALSE(base::json::read<sc::SiloCreateRequest>(R"({"name":"a","name":"b"})"));

  // Braces and upper case are accepted on input, but the stored ID is the plain lower-case form,
  // so two spellings of one ID compare equal.
  auto upper = base::json::read<sc::SiloCreateRequest>(
      R"({"name":"a","creation_id":"{6F9619FF-8B86-4011-B42D-00C04FC964FF}"})");
  ASSERT_TRUE(upper) << upper.error().to_string();
  EXPECT_EQ(upper->creation_id->str(), "6f9619ff-8b86-4011-b42d-00c04fc964ff");
  // The nil UUID parses as a UUID but is refused as a creation ID, with a message that names the
  // field.
  auto nil = base::json::read<sc::SiloCreateRequest>(
      R"({"name":"a","creation_id":"00000000-0000-0000-0000-000000000000"})");
  ASSERT_FALSE(nil);
  EXPECT_NE(nil.error().to_string().find("nil creation_id"), std::string::npos);
  EXPECT_EQ(sc::CreationId::parse("not-a-uuid").has_value(), false);
  // The URN prefix is lower case only.
  EXPECT_EQ(sc::CreationId::parse("urn:uuid:6F9619FF-8B86-4011-B42D-00C04FC964FF")->str(),
            "6f9619ff-8b86-4011-b42d-00c04fc964ff");
  EXPECT_FALSE(sc::CreationId::parse("URN:UUID:6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  auto fresh = sc::CreationId::generate().str();
  EXPECT_EQ(fresh.size(), 36u);
  // Index 14 is the version digit: eight characters, a hyphen, four characters and another hyphen
  // come before it. A '4' there means a random UUID.
  EXPECT_EQ(fresh[14], '4');
}

// The records differ in strictness. A context may omit routing_mode but refuses unknown keys. An
// intent ignores an unknown key such as "later" yet insists on grants and on a known authority.
TEST(CreationRecordsJson, ContextIntentAndOptIn) {
  auto ctx = base::json::read<sc::CreationContext>(R"({"engine":"host","runtime":"goose"})");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(base::json::write(*ctx), R"({"engine":"host","runtime":"goose","routing_mode":null})");
  EXPECT_FALSE(base::json::read<sc::CreationContext>(R"({"engine":"","runtime":"","x":1})"));

  const std::string intent_text =
      R"({"request":{"name":"a"},"authority":"Operator","context":{"engine":"","runtime":""},)"
      R"("grants":[],"later":true})";
  EXPECT_TRUE(base::json::read<sc::CreationIntent>(intent_text));
  EXPECT_FALSE(base::json::read<sc::CreationIntent>(
      R"({"request":{"name":"a"},"authority":"Operator","context":{"engine":"","runtime":""}})"));
  EXPECT_FALSE(base::json::read<sc::CreationIntent>(
      R"({"request":{"name":"a"},"authority":"Admin","context":{"engine":"","runtime":""},"grants":[]})"));

  EXPECT_EQ(base::json::write(GoogleWorkspaceOptIn{}), R"({"account":null})");
  // Unknown keys are ignored here, but a repeated account is refused rather than letting one of
  // the two values win.
  EXPECT_TRUE(base::json::read<GoogleWorkspaceOptIn>(R"({"other":1})"));
  EXPECT_FALSE(base::json::read<GoogleWorkspaceOptIn>(R"({"account":"a","account":"b"})"));
}

// The texts are compared in full, so the punctuation and the backticks around names are part of
// the contract.
TEST(SiloRenameErrorText, EveryVariant) {
  using E = silo_rename::SiloRenameError;
  E step;
  step.kind = E::Kind::StepFailed;
  step.step = "journal";
  step.from = "a";
  step.to = "b";
  step.error = "boom";
  // A copy of the failed step with all four restored flags set. It prints rolled_back=true, while
  // the original with none of them set prints false.
  E rolled = step;
  rolled.workspace_restored = rolled.metadata_restored = rolled.journal_restored =
      rolled.keys_restored = true;
  const std::pair<E, std::string> cases[] = {
      {E::invalid_name("x/", "bad"), "invalid silo name `x/`: bad"},
      {E::not_found("a"), "silo `a` not found"},
      {E::already_exists("a"), "silo `a` already exists"},
      {E::creation_in_progress("a"), "silo `a` creation is in progress"},
      {E::failed_before_move("a", "check", "e"), "rename failed before moving `a`: check: e"},
      {step, "rename step `journal` failed for `a` -> `b` (rolled_back=false): boom"},
      {rolled, "rename step `journal` failed for `a` -> `b` (rolled_back=true): boom"},
      {E::unavailable("silo lifecycle rename unavailable"),
       "silo rename unavailable: silo lifecycle rename unavailable"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// The arguments after the kind are a subject and an optional detail, and their meaning depends on
// the kind: a name, a path, an entry ID or a step.
TEST(SiloTrashErrorText, EveryVariant) {
  using E = silo_trash::SiloTrashError;
  using K = E::Kind;
  E wrong = E::make(K::WrongState, "id1", "restoring");
  // WrongState needs a third value that make is not given here, so the expected state is set
  // afterwards. The message then names both states: "is restoring, expected trashed".
  wrong.expected = "trashed";
  E step = E::make(K::StepFailed, "workspace", "disk full");
  // With no rollback text the message says "rollback: complete". A non-empty text replaces that
  // word, so "metadata: gone" reports what the rollback could not undo.
  E step_rb = step;
  step_rb.rollback = "metadata: gone";
  // Names and entry IDs are quoted with escapes, so a"b is printed as "a\"b", while the not-found
  // and name-taken texts print the subject bare.
  const std::pair<E, std::string> cases[] = {
      {E::make(K::InvalidSiloName, "a\"b"), "invalid silo name \"a\\\"b\""},
      {E::make(K::InvalidEntryId, "../x"), "invalid trash entry id \"../x\""},
      {E::make(K::NotFound, "x"), "not found: x"},
      {E::make(K::NameTaken, "x"), "name_taken: x"},
      {E::make(K::SymlinkRefused, "/t/l"), "refusing symlink at /t/l"},
      {wrong, "trash entry id1 is restoring, expected trashed"},
      {E::make(K::CorruptJournal, "bad"), "corrupt creation journal: bad"},
      {E::make(K::CorruptManifest, "id1", "bad"), "corrupt trash manifest id1: bad"},
      {step, "trash step workspace failed: disk full; rollback: complete"},
      {step_rb, "trash step workspace failed: disk full; rollback: metadata: gone"},
      {E::io("purge task", "cancelled"), "purge task: cancelled"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

}  // namespace
}  // namespace taluvo::core::testing
