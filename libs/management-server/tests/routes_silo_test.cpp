// Silo create, inspection, start, stop, configuration, logs, prompt and delete routes over a
// programmable lifecycle fake.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

#include "../src/routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/testing/outcome.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;
namespace json = base::json;
namespace fs = std::filesystem;

// Records every call; `fail[method]` makes a method answer that text; `delay` parks the
// creation and the trash move on the injected clock until a test advances it.
class FakeSiloOps : public RefusingOps {
 public:
  // Each overridden method pushes its line here on entry, before any wait or refusal, so a refused
  // call is still recorded. That is why an empty list at the end of a test proves that the route
  // turned the request away before it reached the lifecycle.
  std::vector<std::string> calls;
  // The keys are the first words of the recorded calls: create, inspect, start, stop, config,
  // prompt and trash. They are not the C++ method names, so the move to trash is made to fail with
  // `fail["trash"]`.
  std::map<std::string, std::string> fail;
  std::shared_ptr<base::time::ManualClock> clock;
  std::optional<std::chrono::seconds> delay;
  // Counted up after the wait and before the refusal check, so it says that the work ran to its
  // end, not that it succeeded. It is atomic because a test thread polls it while the coroutine
  // runs on the runtime.
  std::atomic<int> finished{0};
  // Empty until a create call gets through, so a test has to check it before it reads the fields.
  std::optional<silo_creation::CreationIntent> last_intent;
  std::vector<json::Value> trashed_agents;
  std::optional<SiloPromptRequest> last_prompt;

  // With both members set this adds one sleeper to the manual clock, which tests count through
  // `sleepers()` to know that the work is parked. With either one missing it returns at once, so
  // tests that set no delay never have to move the clock.
  base::Awaitable<void> wait() {
    if (delay && clock) co_await clock->sleep_for(*delay);
  }
  // Looks the key up with `find` because `operator[]` would insert an empty text for a method that
  // should succeed, and the next call would take that entry for a refusal.
  std::optional<std::string> refusal(const std::string& method) {
    auto it = fail.find(method);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }

  base::Awaitable<Result<silo_creation::CreationReceipt>> create_silo_intent(
      silo_creation::CreationIntent intent) override {
    calls.push_back("create " + intent.request.name);
    last_intent = intent;
    co_await wait();
    ++finished;
    if (auto r = refusal("create")) co_return std::unexpected(*r);
    silo_creation::CreationReceipt receipt;
    receipt.name = intent.request.name;
    // The ID is dereferenced without a check, so the route must have filled it in before it calls,
    // also when the client sent none. CreateFillsCreationIdAndHandsOperatorIntent relies on this
    // by posting a body without an ID.
    receipt.creation_id = *intent.request.creation_id;
    receipt.state = silo_creation::CreationState::Ready;
    receipt.request = intent.request;
    co_return receipt;
  }
  base::Awaitable<Result<silo_creation::CreationReceipt>> inspect_creation(
      const SiloId& silo, silo_creation::CreationId id) override {
    calls.push_back("inspect " + silo.as_str() + " " + id.str());
    if (auto r = refusal("inspect")) co_return std::unexpected(*r);
    silo_creation::CreationReceipt receipt;
    receipt.name = silo.as_str();
    receipt.creation_id = id;
    // A different state from the one a creation returns, so the inspection test can expect
    // `in_progress` and know that the answer came from this method.
    receipt.state = silo_creation::CreationState::InProgress;
    co_return receipt;
  }
  base::Awaitable<Result<void>> start_silo(const SiloId& silo) override {
    calls.push_back("start " + silo.as_str());
    if (auto r = refusal("start")) co_return std::unexpected(*r);
    co_return Result<void>();
  }
  base::Awaitable<Result<void>> stop_silo(const SiloId& silo) override {
    calls.push_back("stop " + silo.as_str());
    if (auto r = refusal("stop")) co_return std::unexpected(*r);
    co_return Result<void>();
  }
  // The recorded line writes "-" for an absent option, which keeps "not given" apart from "off"
  // for the shell. A body with profile dev and the shell switched on gives "config Helper dev -
  // on". The unnamed fourth parameter is left out of the line, so a test can't see it there.
  base::Awaitable<Result<void>> set_silo_config(const SiloId& silo,
                                                std::optional<std::string_view> profile,
                                                std::optional<std::string_view> routing,
                                                std::optional<std::string_view>,
                                                std::optional<bool> shell) override {
    calls.push_back("config " + silo.as_str() + " " + std::string(profile.value_or("-")) + " " +
                    std::string(routing.value_or("-")) + " " +
                    (shell ? (*shell ? "on" : "off") : "-"));
    if (auto r = refusal("config")) co_return std::unexpected(*r);
    co_return Result<void>();
  }
  base::Awaitable<Result<SiloPromptOutcome>> prompt_silo(const SiloId& silo,
                                                         SiloPromptRequest request) override {
    calls.push_back("prompt " + silo.as_str());
    last_prompt = request;
    if (auto r = refusal("prompt")) co_return std::unexpected(*r);
    // The result itself is a success while the turn inside it ended in failure: `std::unexpected`
    // is kept for a prompt that the lifecycle refused, and a failed turn travels as the terminal
    // of a normal outcome.
    co_return SiloPromptOutcome{"hello", "sess-1", SiloPromptTerminal(TurnFailed{"agent broke"})};
  }
  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const SiloId& silo, std::vector<json::Value> agents) override {
    calls.push_back("trash " + silo.as_str());
    // Stored before the wait, so the records handed over can be read even while the move is still
    // parked on the clock.
    trashed_agents = agents;
    co_await wait();
    ++finished;
    if (auto r = refusal("trash")) co_return std::unexpected(*r);
    co_return std::string("entry-1");
  }
};

// The three methods write to one shared log, which is what lets a test check the order between
// kills, revocations and session removal and not just that each took place. A step is logged
// before its failure is looked up, so a failed attempt appears as well.
class FakeTeardown : public AgentTeardown {
 public:
  std::vector<std::string> log;
  // Keyed by terminal ID. The error is a code followed by a message, and the delete tests depend
  // on the difference: `terminal_not_found` lets the deletion go on, while `io` stops it and puts
  // its message into the answer.
  std::map<std::string, TerminalKillError> kill_fails;
  std::map<std::string, std::string> revoke_fails;
  base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(std::string id) override {
    log.push_back("kill " + id);
    if (auto it = kill_fails.find(id); it != kill_fails.end())
      co_return std::unexpected(it->second);
    co_return std::expected<void, TerminalKillError>();
  }
  base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo t) override {
    log.push_back("revoke " + t.id);
    if (auto it = revoke_fails.find(t.id); it != revoke_fails.end())
      co_return std::unexpected(it->second);
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord r) override {
    log.push_back("sessions " + r.name);
    co_return;
  }
};

// Both list methods hand out the same `listing`, which may hold an error instead of terminals.
// `hang` works on the "if running" variant alone and needs `clock` to be set, because it is
// dereferenced there without a check.
class FakeTerminals : public TerminalBackend {
 public:
  std::expected<std::vector<TerminalInfo>, std::string> listing = std::vector<TerminalInfo>{};
  std::shared_ptr<base::time::ManualClock> clock;
  bool hang = false;
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>> list_taluvo_terminals()
      override {
    co_return listing;
  }
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals_if_running() override {
    // An hour on the manual clock is simply longer than the time limit under test. The call stays
    // parked until a test advances the clock, so no real time passes.
    if (hang) co_await clock->sleep_for(std::chrono::hours(1));
    co_return listing;
  }
  std::optional<fs::path> core_socket() override { return std::nullopt; }
};

// Members are built in the order they are declared, and the initialisers lean on that: `ops` and
// `terminals` copy `clock`, `state` needs the directory and the fakes, and `handler` needs
// `state`. Moving one above what it reads would use an object that is not yet built. Destruction
// runs the other way, so `rt` outlives the rest.
class SiloRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-silo"};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<FakeSiloOps> ops = [&] {
    auto o = std::make_shared<FakeSiloOps>();
    o->clock = clock;
    return o;
  }();
  std::shared_ptr<FakeTeardown> teardown = std::make_shared<FakeTeardown>();
  std::shared_ptr<FakeTerminals> terminals = [&] {
    auto t = std::make_shared<FakeTerminals>();
    t->clock = clock;
    return t;
  }();
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    s.silo_ops = ops;
    s.clock = clock;
    s.agent_teardown = teardown;
    s.terminal_backend = terminals;
    // The folder has a capital H while most requests say "helper". That difference is what lets
    // tests see whether a route passes on the stored spelling or the typed one.
    fs::create_directories(dir / "ws/silos/Helper");
    return s;
  }();
  // Tests that take the lifecycle out of `state` build a second handler from the changed state and
  // send their requests to that one instead of this.
  net::Handler handler = management_handler(state);

  net::Response send(net::Request r) { return handle(rt, handler, std::move(r)); }
  net::Response post(std::string path, std::string body) {
    return send(request(Method::post, std::move(path), {bearer(), json_type()}, std::move(body)));
  }
  net::Response get(std::string path) {
    return send(request(Method::get, std::move(path), {bearer()}));
  }
  // A body that is not JSON fails the test with its raw text and yields a default value, so the
  // helper never dereferences a failed parse.
  static json::Value body_json(const net::Response& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
  }
  // Takes the mutex that belongs to the runtime state because the routes run on the runtime and
  // not on the test's thread. Leaving out `detail` clears the one set before, so a table row can't
  // inherit it from the row above.
  void set_runtime(std::string status, std::optional<std::string> detail = std::nullopt) {
    std::lock_guard g(state.runtime_state->mutex);
    state.runtime_state->value.status = std::move(status);
    state.runtime_state->value.detail = std::move(detail);
  }
  // Sends a request on the runtime and returns its answer once it comes; the request can be
  // abandoned through `cancel`, as a client that hangs up.
  std::shared_ptr<taluvo::testing::Outcome<net::Response>> send_async(
      net::Request r, base::CancellationToken cancel = {}) {
    auto out = std::make_shared<taluvo::testing::Outcome<net::Response>>();
    auto h = handler;
    // The request sits in a shared pointer that the coroutine holds as a parameter, so it lives as
    // long as the call does, even after `send_async` has returned.
    auto req = std::make_shared<net::Request>(std::move(r));
    // The lambda captures nothing and takes everything as parameters. Parameters are stored in the
    // coroutine frame, whereas captures would stay in the temporary lambda object, which is gone
    // once this statement ends while the coroutine still runs.
    rt.spawn(
        [](net::Handler handle, std::shared_ptr<net::Request> request_in,
           base::CancellationToken until,
           std::shared_ptr<taluvo::testing::Outcome<net::Response>> into) -> base::Awaitable<void> {
          auto call = handle(*request_in);
          auto answer = co_await base::until_cancelled(until, std::move(call));
          // A cancelled wait has no answer and leaves the outcome unset, so `has_value()` tells a
          // test whether the client was still there when the answer came.
          if (answer) into->set(std::move(*answer));
        }(h, req, cancel, out));
    return out;
  }
};

// ---- create and inspection ----------------------------------------------------------------

TEST(CreationFailureTest, CodeWordsInOrder) {
  // The word before the colon picks the status, with exact case, and a text without a colon falls
  // through to 500. The word `invalid` is split further by what follows: unknown engine, unknown
  // runtime, invalid silo name and missing credential give 400, while an unlisted or empty
  // remainder gives 422.
  struct Row {
    std::string_view text;
    int status;
  } rows[] = {
      {"creation_conflict: creation ID or request differs", 409},
      {"creation_in_progress: alpha", 409},
      {"creation_outcome_unknown: inspect", 503},
      {"forbidden: operator only", 403},
      {"invalid: unknown engine 'x'", 400},
      {"invalid: unknown runtime 'x'", 400},
      {"invalid: invalid silo name", 400},
      {"invalid: credential missing", 400},
      {"invalid: unknown_choice", 422},
      {"invalid:", 422},
      {"invalid unknown runtime", 500},  // no colon: no code word
      {"Invalid: case matters", 500},
      {"lifecycle_busy", 500},
      {"", 500},
  };
  for (const auto& row : rows)
    EXPECT_EQ(routes::creation_failure_status(row.text), row.status) << row.text;
}

TEST_F(SiloRoutesTest, CreateFillsCreationIdAndHandsOperatorIntent) {
  auto r = post("/api/silo/create", R"({"name":"alpha","runtime":"goose"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = body_json(r);
  // The posted body has no ID, so the route has to make one. The same ID must be in the answer and
  // in the intent, or a client could not use it to inspect the creation later.
  auto id = v["creation_id"].get<std::string>();
  ASSERT_TRUE(silo_creation::CreationId::parse(id).has_value()) << id;
  ASSERT_TRUE(ops->last_intent);
  EXPECT_EQ(ops->last_intent->authority, silo_creation::CreationAuthority::Operator);
  EXPECT_EQ(ops->last_intent->request.creation_id->str(), id);
  EXPECT_EQ(v["name"].get<std::string>(), "alpha");
}

TEST_F(SiloRoutesTest, CreateRefusalsBeforeTheLifecycle) {
  // The reserved name is matched without regard to case but quoted as typed. The cloud row also
  // carries a key, and a key alone gives 400, so its 422 shows that the cloud check comes first.
  // `preflight` marks the row whose error body must carry a non-null member of that name.
  struct Row {
    std::string body;
    int status;
    std::string error;
    bool preflight;
  } rows[] = {
      {R"({"name":"SyStEm"})", 400, "Silo name 'SyStEm' is reserved", false},
      {R"({"name":""})", 400, "invalid silo name '': must not be empty", false},
      {R"({"name":"a","cloud":true,"api_key":"k"})", 422,
       "Taluvo Cloud is off in this build. Create the agent without the cloud option to use a "
       "local route.",
       true},
      {R"({"name":"a","api_key":"sk-1"})", 400,
       "Provider keys are not supported for new agents; run a local omlx model.", false},
      {R"({"name":"a","agent":{"id":"nope","version":"0","sha256":"00"}})", 422,
       "invalid: unknown_choice", false},
  };
  for (const auto& row : rows) {
    auto r = post("/api/silo/create", row.body);
    EXPECT_EQ(r.status, row.status) << row.body << " " << r.body;
    auto v = body_json(r);
    EXPECT_EQ(v["error"].get<std::string>(), row.error) << row.body;
    EXPECT_EQ(!v["preflight"].is_null(), row.preflight) << row.body;
  }
  auto bad = post("/api/silo/create", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(body_json(bad)["error"].get<std::string>().starts_with("Failed to parse"))
      << bad.body;
  // One check after the loop covers the rows and the broken body together, since the fake would
  // have recorded a call from any of them.
  EXPECT_TRUE(ops->calls.empty());
}

TEST_F(SiloRoutesTest, CreateLifecycleTextsMapThroughTheTable) {
  struct Row {
    std::string text;
    int status;
  } rows[] = {{"invalid: unknown runtime 'zed'", 400},
              {"invalid: something else", 422},
              {"forbidden: no", 403},
              {"disk full", 500}};
  for (const auto& row : rows) {
    // Assigning under the same key replaces the text of the row before, and the route must return
    // it unchanged as the error. The last text is still set when the lifecycle is removed below,
    // so the "not configured" answer can't have come from the fake.
    ops->fail["create"] = row.text;
    auto r = post("/api/silo/create", R"({"name":"alpha"})");
    EXPECT_EQ(r.status, row.status) << row.text;
    EXPECT_EQ(body_json(r)["error"].get<std::string>(), row.text);
  }
  state.silo_ops.reset();
  auto none = management_handler(state);
  auto r = handle(
      rt, none,
      request(Method::post, "/api/silo/create", {bearer(), json_type()}, R"({"name":"alpha"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_json(r)["error"].get<std::string>(), "silo lifecycle operations not configured");
}

TEST_F(SiloRoutesTest, SlowCreationAnswers503AndGoesOn) {
  // Five times the route's own wait, so the route gives up well before the creation is done. After
  // the first advance of 120 s the creation still has 480 s to go, and the second advance of 600 s
  // carries the clock past its end.
  ops->delay = std::chrono::seconds(600);
  const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  auto answer = send_async(request(Method::post, "/api/silo/create", {bearer(), json_type()},
                                   R"({"name":"Alpha","creation_id":")" + id + "\"}"));
  // Both the route's 120 s wait and the creation itself are parked on the clock.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() == 2; }));
  // This must come after both sleepers are parked. A sleep that began after the jump would count
  // from the new time, and the route's answer would not come.
  clock->advance(std::chrono::seconds(120));
  ASSERT_TRUE(taluvo::testing::eventually([&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->status, 503);
  // The error holds the inspection path with the name and the ID from the request, so the client
  // can ask how the creation ended.
  EXPECT_EQ(body_json(**answer)["error"].get<std::string>(),
            "creation_outcome_unknown: inspect /api/silos/Alpha/creation/" + id);
  // No creation has finished when the 503 is sent. The later count of one shows that giving up on
  // the wait did not cancel the work.
  EXPECT_EQ(ops->finished.load(), 0);
  clock->advance(std::chrono::seconds(600));
  EXPECT_TRUE(taluvo::testing::eventually([&] { return ops->finished.load() == 1; }));
}

TEST_F(SiloRoutesTest, InspectionChecksNameAndIdBeforeTheLifecycle) {
  const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  // `%2F` keeps the slash inside one path segment, so the router still matches and the name check
  // sees "../x". A plain slash would make it a different path.
  auto bad_name = get("/api/silos/..%2Fx/creation/" + id);
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_TRUE(
      body_json(bad_name)["error"].get<std::string>().starts_with("invalid: invalid silo name"))
      << bad_name.body;
  // The all-zero UUID is well formed and refused all the same, so the ID check asks for more than
  // the right shape.
  for (std::string bad_id : {"not-a-uuid", "00000000-0000-0000-0000-000000000000", "..%2F.."}) {
    auto r = get("/api/silos/alpha/creation/" + bad_id);
    EXPECT_EQ(r.status, 400) << bad_id;
  }
  EXPECT_TRUE(ops->calls.empty());
  auto ok = get("/api/silos/alpha/creation/" + id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_json(ok)["state"].get<std::string>(), "in_progress");
  ops->fail["inspect"] = "creation_conflict: another creation owns this name";
  EXPECT_EQ(get("/api/silos/alpha/creation/" + id).status, 409);
}

// ---- start, stop, configuration -----------------------------------------------------------

TEST_F(SiloRoutesTest, StartAndStopFollowTheRuntimeBundle) {
  // While the bundle is `extracting`, neither start nor stop goes through. Once it has `failed`,
  // start is refused, with the detail as its text or a fixed sentence if there is none, but stop
  // still works. The other two statuses block neither.
  struct Row {
    std::string status;
    std::optional<std::string> detail;
    int start;
    std::string start_body;
    int stop;
  } rows[] = {
      {"extracting", std::nullopt, 503, "Runtime is still being prepared. Please wait.", 503},
      {"failed", std::nullopt, 503, "runtime bundle preflight failed", 200},
      {"failed", "bundle hash mismatch", 503, "bundle hash mismatch", 200},
      {"downloading", std::nullopt, 200, "", 200},
      {"unavailable", std::nullopt, 200, "", 200},
  };
  for (const auto& row : rows) {
    set_runtime(row.status, row.detail);
    auto a = post("/api/silo/start", R"({"name":"helper"})");
    EXPECT_EQ(a.status, row.start) << row.status;
    EXPECT_EQ(a.body, row.start_body);
    EXPECT_EQ(post("/api/silo/stop", R"({"name":"helper"})").status, row.stop) << row.status;
  }
  // The typed name reaches the lifecycle in the stored spelling.
  EXPECT_EQ(ops->calls.back(), "stop Helper");
}

TEST_F(SiloRoutesTest, LifecycleTextsOfStartStopAndConfig) {
  // A code word is cut off only when a colon and a space follow it, so "no_runtime:missing space"
  // stays whole and becomes a 500. The words belong to their route: `no_runtime` means 409 for
  // start and nothing special for stop. The orchestrator text is found in the middle of a longer
  // one and cut down to the bare phrase. Start and stop answer in plain text, config in JSON.
  struct Row {
    std::string route, method, text;
    int status;
    std::string body;
  } rows[] = {
      {"start", "start",
       "no_runtime: silo 'x' has no configured agent runtime and cannot be started", 409,
       "silo 'x' has no configured agent runtime and cannot be started"},
      {"start", "start", "setup_incomplete: finish setup", 409, "finish setup"},
      {"start", "start", "boom: Orchestrator not available (socket)", 503,
       "Orchestrator not available"},
      {"start", "start", "no_runtime:missing space", 500, "no_runtime:missing space"},
      {"stop", "stop", "Orchestrator not available", 503, "Orchestrator not available"},
      {"stop", "stop", "no_runtime: x", 500, "no_runtime: x"},
      {"config", "config", "conflict: silo 'x' must be stopped; status: running", 409,
       R"({"error":"silo 'x' must be stopped; status: running"})"},
      {"config", "config", "invalid: invalid routing_mode 'zz'", 400,
       R"({"error":"invalid routing_mode 'zz'"})"},
      {"config", "config", "conflict without colon", 500, R"({"error":"conflict without colon"})"},
      {"config", "config", "invalid_current_config: broken", 500,
       R"({"error":"invalid_current_config: broken"})"},
  };
  for (const auto& row : rows) {
    // Replaces the whole map, so the method from an earlier row no longer fails.
    ops->fail = {{row.method, row.text}};
    auto r = post("/api/silo/" + row.route, R"({"name":"helper"})");
    EXPECT_EQ(r.status, row.status) << row.text;
    EXPECT_EQ(r.body, row.body) << row.text;
  }
  ops->fail.clear();
  auto r = post("/api/silo/config", R"({"name":"helper","profile":"dev","developer_shell":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ops->calls.back(), "config Helper dev - on");
  // A missing name is a body of the wrong shape and gives 422, while a name that is there but not
  // allowed gives 400.
  EXPECT_EQ(post("/api/silo/config", R"({"profile":"dev"})").status, 422);
  auto bad = post("/api/silo/config", R"({"name":"../x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(body_json(bad)["error"].is_string()) << bad.body;
}

TEST_F(SiloRoutesTest, WithoutLifecycleEachRouteSaysSoInItsForm) {
  // The new handler is built after the reset, so it comes from a state without a lifecycle. Start,
  // stop and delete then answer with the bare sentence, and config wraps the same sentence in a
  // JSON error.
  state.silo_ops.reset();
  auto h = management_handler(state);
  auto call = [&](std::string path, std::string body) {
    return handle(rt, h, request(Method::post, path, {bearer(), json_type()}, body));
  };
  EXPECT_EQ(call("/api/silo/start", R"({"name":"helper"})").body,
            "silo lifecycle operations not configured");
  EXPECT_EQ(call("/api/silo/stop", R"({"name":"helper"})").body,
            "silo lifecycle operations not configured");
  EXPECT_EQ(call("/api/silo/delete", R"({"name":"helper"})").body,
            "silo lifecycle operations not configured");
  EXPECT_EQ(call("/api/silo/config", R"({"name":"helper"})").body,
            R"({"error":"silo lifecycle operations not configured"})");
}

// ---- logs -----------------------------------------------------------------------------------

TEST_F(SiloRoutesTest, LogsTailTheStoredSpellingsFile) {
  fs::create_directories(dir / "data/logs/Helper");
  {
    // The inner block closes both streams, which flushes them, before a request reads the files.
    // With 60 lines and a default tail of 50, the first line returned is 60 - 50 + 1 = 11. The
    // carriage return must be gone from it.
    std::ofstream out(dir / "data/logs/Helper/stdout.log");
    for (int i = 1; i <= 60; ++i) out << "line " << i << "\r\n";
    std::ofstream err(dir / "data/logs/Helper/stderr.log");
    // The byte 0xFF can't occur in UTF-8, so it has to be replaced before it goes into JSON, and
    // the answer shows U+FFFD in its place. The last line has no line break and still counts, so a
    // tail of 2 skips just "a".
    err << "a\nbad \xff byte\nc";
  }
  auto all = body_json(get("/api/silos/helper/logs"));
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0].get<std::string>(), "line 11");
  EXPECT_EQ(all[49].get<std::string>(), "line 60");
  auto err = get("/api/silos/HELPER/logs?stream=stderr&tail=2");
  EXPECT_EQ(err.body, "[\"bad \xEF\xBF\xBD byte\",\"c\"]");
  EXPECT_EQ(get("/api/silos/helper/logs?tail=0").body, "[]");
  // A silo without logs gives an empty list and not a 404. Bad query values are refused, though:
  // the stream name is case sensitive, and a negative or repeated `tail` gives 400.
  EXPECT_EQ(get("/api/silos/nosuch/logs").body, "[]");
  auto caps = get("/api/silos/helper/logs?stream=STDOUT");
  EXPECT_EQ(caps.status, 400);
  EXPECT_EQ(caps.body, "stream must be 'stdout' or 'stderr'");
  EXPECT_EQ(get("/api/silos/helper/logs?tail=-1").status, 400);
  EXPECT_EQ(get("/api/silos/helper/logs?tail=1&tail=2").status, 400);
}

TEST(LogTailTest, ReadsBackAcrossBlocks) {
  taluvo::testing::TempDir dir{"log-tail"};
  auto file = dir / "big.log";
  {
    std::ofstream out(file);
    // Lines long enough that the tail spans several read blocks.
    std::string pad(5000, 'x');
    for (int i = 0; i < 100; ++i) out << i << pad << "\n";
    out << "last without newline";
  }
  auto lines = routes::read_log_tail(file, 30);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 30u);
  EXPECT_TRUE((*lines)[0].starts_with("71x"));
  EXPECT_EQ(lines->back(), "last without newline");
  auto everything = routes::read_log_tail(file, 1000);
  EXPECT_EQ(everything->size(), 101u);
  EXPECT_TRUE((*everything)[0].starts_with("0x"));
  // A missing file counts as an empty log and not as an error.
  EXPECT_TRUE(routes::read_log_tail(dir / "missing.log", 5)->empty());

  // The largest count there is reads the whole file, also one that ends with a line break.
  {
    // Ends the last line without adding one, so the count stays at 101: a closing line break must
    // not produce an empty extra line.
    std::ofstream out(file, std::ios::app);
    out << "\n";
  }
  // The maximum is here because adding one to it wraps to zero, so a reader that looks for one
  // line break more than it was asked for would return nothing.
  for (std::uint64_t tail : {std::uint64_t{1000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(tail);
    auto all = routes::read_log_tail(file, tail);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 101u);
  }
}

// ---- prompt ---------------------------------------------------------------------------------

TEST_F(SiloRoutesTest, PromptChecksBeforeTheTurn) {
  // Claw gets a folder but no `agent-runtime` file, and the route treats it as OpenClaw. Helper is
  // given the runtime goose, so its refusals below come from the prompt text and not from its
  // runtime.
  fs::create_directories(dir / "ws/silos/Claw");
  fs::create_directories(dir / "data/silo_metadata/Helper");
  { std::ofstream(dir / "data/silo_metadata/Helper/agent-runtime") << "goose"; }
  { std::ofstream(dir / "ws/silos/Helper/.agent-runtime") << "goose"; }
  // The escapes are decoded by the JSON parser, so the route sees real white space and must count
  // it as empty. That is a 400, while a body with no `prompt` at all is a 422.
  auto blank = post("/api/silos/helper/prompt", R"({"prompt":" \n\t "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "prompt must not be empty");
  EXPECT_EQ(post("/api/silos/helper/prompt", R"({"thread_id":"t"})").status, 422);
  auto missing = post("/api/silos/ghost/prompt", R"({"prompt":"hi"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "silo 'ghost' not found");
  auto claw = post("/api/silos/claw/prompt", R"({"prompt":"hi"})");
  EXPECT_EQ(claw.status, 400);
  EXPECT_TRUE(claw.body.starts_with("silo 'Claw' runs OpenClaw, and this endpoint speaks ACP"))
      << claw.body;
  EXPECT_TRUE(claw.body.ends_with("Nothing is wrong with 'Claw'.")) << claw.body;
  EXPECT_TRUE(ops->calls.empty());
}

// ---- delete ---------------------------------------------------------------------------------

class SiloDeleteTest : public SiloRoutesTest {
 protected:
  // Records and terminals are tied to the silo by this path, so it has to be the same string that
  // the route works out for the stored spelling.
  std::string folder = (dir / "ws/silos/Helper").string();
  // Terminals carry the program's command word ("claude"), not its stored name.
  std::string claude = "claude";
  void write_store(const std::vector<core::HarnessAgentRecord>& agents) {
    core::StoreDocument doc{1, agents};
    std::ofstream(dir / "data/harness-agents.json") << core::serialize_store(doc);
  }
  // A store that can't be read becomes an empty optional, so a test can poll this while the route
  // is still working and just try again.
  std::optional<core::StoreDocument> read_store() {
    auto got = core::read_store_sync(dir / "data");
    if (!got) return std::nullopt;
    return *got;
  }
  static core::HarnessAgentRecord agent(std::string name, std::string folder,
                                        std::optional<std::string> parent = std::nullopt) {
    core::HarnessAgentRecord r;
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.parent = std::move(parent);
    r.harness = core::TerminalProgram::ClaudeCode;
    return r;
  }
  static TerminalInfo term(std::string id, std::string state, std::string cwd,
                           std::map<std::string, std::string> labels) {
    return TerminalInfo{std::move(id), std::move(state), std::move(cwd), "", std::move(labels)};
  }
};

TEST_F(SiloDeleteTest, AgentsGoWithTheSiloAndChildrenLoseTheirParent) {
  // Zed and amy live in the silo's folder and go with it. Kid lives elsewhere and stays, but must
  // lose its parent amy, who is gone. Zed is written first so that the sorted order checked below
  // can't come from the file.
  write_store({agent("zed", folder), agent("amy", folder), agent("kid", "/elsewhere", "amy"),
               agent("other", "/elsewhere")});
  // t1 counts through its agent label although its directory is elsewhere. t2 has finished, so it
  // needs no kill, but its key is still revoked. t3 lies in the folder with an agent that the
  // store doesn't know and is stopped too. t4 has no labels and t5 belongs to another agent, so
  // both are left alone.
  terminals->listing = std::vector<TerminalInfo>{
      term("t1", "live", "/x", {{"agent", "amy"}, {"program", claude}}),
      term("t2", "finished", folder, {{"agent", "zed"}}),
      term("t3", "live", folder, {{"agent", "stray"}}), term("t4", "live", folder, {}),
      term("t5", "live", "/x", {{"agent", "other"}, {"program", claude}})};
  // A terminal that is already gone counts as stopped: the deletion carries on and t3 is still
  // revoked.
  teardown->kill_fails["t3"] = {"terminal_not_found", "gone"};
  // Subscribed before the request so that the notice can't be sent before anyone is listening.
  auto events = state.harness_agent_events->subscribe();

  auto r = post("/api/silo/delete", R"({"name":"helper"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ops->calls, std::vector<std::string>{"trash Helper"});
  ASSERT_EQ(ops->trashed_agents.size(), 2u);
  EXPECT_EQ(ops->trashed_agents[0]["name"].get<std::string>(), "amy");
  // Kills come first, then revocations, then session files, so the log shows that no key or file
  // goes while a terminal is still to be stopped.
  EXPECT_EQ(teardown->log, (std::vector<std::string>{"kill t1", "kill t3", "revoke t1", "revoke t2",
                                                     "revoke t3", "sessions amy", "sessions zed"}));
  auto doc = read_store();
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->agents.size(), 2u);
  EXPECT_EQ(doc->agents[0].name, "kid");
  EXPECT_FALSE(doc->agents[0].parent);
  EXPECT_EQ(doc->agents[1].name, "other");
  auto got = events.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "deleted");
}

TEST_F(SiloDeleteTest, FailuresLeaveTheStoreAsItWas) {
  // The lambda writes the store and reads it back, so the comparison is with the exact bytes on
  // disk.
  const std::string before = [&] {
    write_store({agent("amy", folder)});
    std::ifstream in(dir / "data/harness-agents.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto store_text = [&] {
    std::ifstream in(dir / "data/harness-agents.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The rows build on each other and must stay in this order. Each `arrange` clears or replaces
  // the failure before it, so the deletion gets one step further: listing, kill, revocation, then
  // the move to trash. A lifecycle text about a protected silo becomes 403, other failures 500.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string body;
  } rows[] = {
      {"listing fails with agents",
       [&] { terminals->listing = std::unexpected(std::string("daemon gone")); }, 500,
       "Cannot delete silo 'Helper': failed to stop its agents: daemon gone"},
      {"kill refused",
       [&] {
         terminals->listing = std::vector<TerminalInfo>{
             term("t1", "live", folder, {{"agent", "amy"}, {"program", claude}})};
         teardown->kill_fails["t1"] = {"io", "socket closed"};
       },
       500, "Cannot delete silo 'Helper': failed to stop its agents: socket closed"},
      {"revocation fails",
       [&] {
         teardown->kill_fails.clear();
         teardown->revoke_fails["t1"] = "terminal t1's MCP key is still accepted: locked";
       },
       500, "terminal t1's MCP key is still accepted: locked"},
      {"protected in the lifecycle",
       [&] {
         teardown->revoke_fails.clear();
         ops->fail["trash"] = "Cannot delete protected silo 'Helper'";
       },
       403, "Cannot delete protected silo 'Helper'"},
      {"lifecycle fails", [&] { ops->fail["trash"] = "trash: disk full"; }, 500,
       "trash: disk full"},
  };
  for (auto& row : rows) {
    row.arrange();
    auto r = post("/api/silo/delete", R"({"name":"helper"})");
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(store_text(), before) << row.name;
  }
  // The fake would still answer "trash: disk full" here, so the 403 with its own text shows that
  // the reserved name is refused before the lifecycle is asked.
  auto reserved = post("/api/silo/delete", R"({"name":"System"})");
  EXPECT_EQ(reserved.status, 403);
  EXPECT_EQ(reserved.body, "Cannot delete protected silo 'System'");
  EXPECT_EQ(post("/api/silo/delete", R"({"name":"a/b"})").status, 400);
}

TEST_F(SiloDeleteTest, NoAgentsAndNoDaemonStillTrashesWithoutNotice) {
  // The same failed listing stops a deletion when the store has agents in the folder. Here there
  // is no store, so nothing is known to be running and the silo may go. With no agent removed, no
  // event is sent and no store file is made.
  terminals->listing = std::unexpected(std::string("not running"));
  auto events = state.harness_agent_events->subscribe();
  auto r = post("/api/silo/delete", R"({"name":"helper"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ops->calls, std::vector<std::string>{"trash Helper"});
  EXPECT_FALSE(events.try_receive());
  EXPECT_FALSE(fs::exists(dir / "data/harness-agents.json"));
}

TEST_F(SiloDeleteTest, SlowListingTimesOutAndNothingIsDeleted) {
  terminals->hang = true;
  auto answer = send_async(
      request(Method::post, "/api/silo/delete", {bearer(), json_type()}, R"({"name":"helper"})"));
  // The two sleepers are the hanging listing and the route's own time limit. Waiting for both
  // makes sure that the limit is already counting when the clock moves 10 s.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() == 2; }));
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(taluvo::testing::eventually([&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->status, 500);
  EXPECT_EQ((*answer)->body,
            "Cannot delete silo 'Helper': checking for running agents took too long. Nothing was "
            "deleted. Try again in a moment.");
  EXPECT_TRUE(ops->calls.empty());
}

TEST_F(SiloDeleteTest, ClientThatHangsUpDoesNotStopTheDelete) {
  write_store({agent("amy", folder), agent("other", "/elsewhere")});
  ops->delay = std::chrono::seconds(30);
  auto events = state.harness_agent_events->subscribe();
  base::CancellationToken hangup;
  // Worked out before the request is sent. The manual clock doesn't move on its own, so the parked
  // move must have exactly this deadline.
  auto trash_done = clock->steady_now() + std::chrono::seconds(30);
  auto answer = send_async(
      request(Method::post, "/api/silo/delete", {bearer(), json_type()}, R"({"name":"helper"})"),
      hangup);
  // The trash move is parked, not the agent listing's time limit before it.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return clock->sleepers() == 1 && clock->next_deadline() == trash_done; }));
  // The client leaves while the move is still parked, so the rest of the deletion, with the store
  // update and the event, runs with nobody waiting for the answer.
  hangup.cancel();
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    auto doc = read_store();
    return doc && doc->agents.size() == 1;
  }));
  EXPECT_FALSE(answer->has_value());
  // Polled because the store can already be smaller while the event is still to come.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return events.try_receive().has_value(); }));
}

}  // namespace
}  // namespace taluvo::management_server::testing
