/*
 * Drives the tool server through its C++ interface: which tools a caller may list, how a call is
 * refused, run and audited, and how the approval gate holds a call until it is settled. Stub tool
 * bodies answer "ran" plus their name, so that text proves a call got past every check. Tests
 * build a request with request_of, send it through call or start, and compare the outcome with the
 * audit row read from the sink's channel. Under the gate, a parked call must be approved, denied
 * or timed out before its future is waited on.
 */
#include "taluvo/mcp_server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/mcp_server/audit.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/mcp_server/tool_catalog.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace mcp = taluvo::mcp_server;
namespace ag = taluvo::approval_gate;
namespace core = taluvo::core;
namespace obs = taluvo::observability;
using taluvo::base::json::Value;
using namespace std::chrono_literals;

// Names that full_table gives a stub body. search_tools is absent because add_search_tools
// registers it. The order here does not matter to the listing tests, which expect sorted names.
const std::vector<std::string> kAllTools{"get_recent_errors",
                                         "get_inbound_app_proxy_traces",
                                         "query_runtime_traces_db",
                                         "get_inference_history",
                                         "get_tool_failures",
                                         "query_observability",
                                         "get_compliance_status",
                                         "get_approval_history",
                                         "get_google_chat_delivery_history",
                                         "get_google_chat_silo_overrides",
                                         "get_silo_restart_history",
                                         "list_silos",
                                         "get_silo_capabilities",
                                         "silo_start",
                                         "silo_stop",
                                         "repair_machine_goose_runtime",
                                         "set_silo_config",
                                         "silo_delete",
                                         "silo_create",
                                         "silo_prompt",
                                         "silo_delegate",
                                         "silo_delegate_load",
                                         "terminal_handoff",
                                         "terminal_assign",
                                         "terminal_send",
                                         "terminal_children"};

// Parameters for every stub tool. Because the decoder defaults a missing name and ignores unknown
// keys, an empty object and extra keys such as "note" both decode.
struct Named {
  std::string silo_name;
};

// Every host tool name with a body that echoes its name and records what it acted on.
mcp::ToolTable full_table() {
  mcp::ToolTable table;
  for (const auto& name : kAllTools) {
    // The lambda is a coroutine that reads name from its own closure, so the stored body has to
    // outlive any call still running. Capturing by value matters as well, since the loop reference
    // is gone once this function returns.
    table.add<Named>(name, "does " + name, mcp::empty_object_schema(),
                     [name](const mcp::McpServer&, Named params,
                            mcp::RequestContext& ctx) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
                       // Only a call that names a silo records a target. The audit test finds it
                       // again under "own_folder_check" in the row's arguments.
                       if (!params.silo_name.empty())
                         mcp::record_own_folder_target(ctx,
                                                       mcp::SessionTarget::silo(params.silo_name));
                       co_return mcp::tool_ok("ran " + name);
                     });
  }
  mcp::add_search_tools(table);
  return table;
}

}  // namespace

// A specialisation has to sit in a namespace enclosing the template, which is why the unnamed
// namespace is closed before it and reopened after.
template <>
struct taluvo::base::json::Record<Named> {
  static constexpr std::string_view expecting = "struct Named";
  // default_init covers a missing key only: {} gives an empty name, while {"silo_name": null} is
  // still a decoding error.
  static constexpr auto fields = std::tuple{field("silo_name", &Named::silo_name, default_init)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace {

// Builds a request whose identity lives in its extensions. Without a caller nothing is inserted,
// which is a case of its own: the server then shows the same list as it does to the operator.
taluvo::net::Request request_of(std::optional<core::McpCaller> caller,
                                std::optional<std::string> terminal = std::nullopt) {
  taluvo::net::Request r;
  if (caller) r.extensions.insert(*caller);
  if (terminal) r.extensions.insert(mcp::TerminalAttribution{*terminal});
  return r;
}

// Keeps the order of the records, so comparing the result also checks the sorting.
std::vector<std::string> names(const std::vector<const mcp::ToolRecord*>& records) {
  std::vector<std::string> out;
  for (const auto* r : records) out.push_back(r->name);
  return out;
}

// Gives each test its own folders, runtime and audit channel. Members are initialised in
// declaration order, so dir must stay above workspace, and workspace above data, as each path is
// built from the one before.
class Server : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt{3};
  taluvo::testing::TempDir dir{"mcp-server"};
  std::filesystem::path workspace = dir.path() / "ws";
  std::filesystem::path data = workspace / ".taluvo";
  // Shared by the servers a test creates. The fixture holds the receiving end of the channel that
  // SetUp connects to it.
  std::shared_ptr<obs::ObservabilitySink> sink = std::make_shared<obs::ObservabilitySink>();
  std::optional<obs::EventReceiver> events;

  void SetUp() override {
    // The "alpha" folder matters to the gate tests: a proposal for "Alpha" is expected to take
    // this folder's spelling, while "Newcomer", which has no folder, keeps its own.
    std::filesystem::create_directories(workspace / "silos" / "alpha");
    std::filesystem::create_directories(data);
    // The sender goes to the sink before any server runs a call, so that rows written by the
    // tests' calls reach events.
    auto [tx, rx] = obs::make_event_channel(16);
    sink->set(std::move(tx));
    events.emplace(std::move(rx));
  }

  mcp::McpServer server() {
    return mcp::McpServer(workspace, data).with_tool_table(full_table()).with_observability(sink);
  }

  // Blocks until the call has finished. A call that parks at the approval gate would never return
  // from here, because nothing could settle it meanwhile; use start for those.
  mcp::ToolOutcome call(const mcp::McpServer& s, std::string name, std::optional<Value> args,
                        taluvo::net::Request& r) {
    return taluvo::testing::run(rt, [&] { return s.call_tool(name, args, r); });
  }

  // Takes the next row without waiting, so read it only after the call has completed. Each read
  // consumes a row, and nullopt means that none is queued. An event of another kind makes std::get
  // throw.
  std::optional<obs::ToolExecutionEvent> audit_row() {
    auto e = events->try_recv();
    if (!e) return std::nullopt;
    return std::get<obs::ToolExecutionEvent>(*e);
  }
};

// Diagnostics such as get_recent_errors are in the table but in none of the expected lists;
// callers learn of them through search_tools.
TEST_F(Server, EachCallerSeesItsOwnListSortedAndWithoutDiagnostics) {
  const std::vector<std::string> agent{
      "get_silo_capabilities", "list_silos",       "search_tools", "silo_create", "silo_delegate",
      "silo_delegate_load",    "silo_delete",      "silo_start",   "silo_stop",   "terminal_assign",
      "terminal_children",     "terminal_handoff", "terminal_send"};
  // The agent list without the four terminal tools: 13 names become 9.
  const std::vector<std::string> outside{
      "get_silo_capabilities", "list_silos",  "search_tools", "silo_create", "silo_delegate",
      "silo_delegate_load",    "silo_delete", "silo_start",   "silo_stop"};
  std::vector<std::string> system = agent;
  for (const char* extra : {"repair_machine_goose_runtime", "set_silo_config", "silo_prompt"})
    system.push_back(extra);
  // The three extras were appended at the end, so the list needs sorting again;
  // repair_machine_goose_runtime, for one, belongs between list_silos and search_tools.
  std::ranges::sort(system);
  struct Case {
    std::optional<core::McpCaller> caller;
    std::vector<std::string> expected;
  };
  // The origin decides the list, not the name: "alpha" as a Silo and "bob" as a Terminal get the
  // same tools, Outside loses the terminal ones, and System matches both the operator and a
  // request with no caller.
  const std::vector<Case> cases{
      {std::nullopt, system},
      {core::McpCaller::operator_on_host(), system},
      {core::McpCaller::named("alpha"), agent},
      {core::McpCaller::stamped("local", "alpha", core::CallerOrigin::Silo), agent},
      {core::McpCaller::stamped("bob", "host", core::CallerOrigin::Terminal), agent},
      {core::McpCaller::stamped("laptop", "outside", core::CallerOrigin::Outside), outside},
      {core::McpCaller::stamped("system", "system", core::CallerOrigin::System), system},
  };
  auto s = server();
  for (const auto& c : cases) {
    auto r = request_of(c.caller);
    EXPECT_EQ(names(s.list_tools(r)), c.expected)
        << (c.caller ? c.caller->audit_name() : "no caller");
  }
}

// The restriction applies to the operator too. Calling silo_start, which has a body in the table,
// gives the same error as an unknown tool, so a caller cannot tell that it exists.
TEST_F(Server, DelegationOnlyServerKeepsTheTwoDelegationTools) {
  auto s = server().delegation_only();
  for (auto caller : {core::McpCaller::operator_on_host(), core::McpCaller::named("alpha")}) {
    auto r = request_of(caller);
    EXPECT_EQ(names(s.list_tools(r)),
              (std::vector<std::string>{"silo_delegate", "silo_delegate_load"}));
  }
  auto r = request_of(std::nullopt);
  auto out = call(s, "silo_start", Value::object(), r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32602);
  EXPECT_EQ(out.error().message, "tool not found");
  EXPECT_FALSE(out.error().data);
}

// Listing and calling are separate checks: a named caller sees search_tools in its list yet is
// refused when it calls it. The refusal is an ordinary tool result marked as an error, not a
// protocol error, so it is audited with exit code 1.
TEST_F(Server, SiloCallerCannotReachDiagnosticsButOthersCallThemByName) {
  auto s = server();
  for (const char* tool : {"get_recent_errors", "search_tools"}) {
    auto silo = request_of(core::McpCaller::named("alpha"));
    auto refused = call(s, tool, std::nullopt, silo);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              mcp::tool_err(std::string(tool) + " is operator-only: a silo cannot read host-wide "
                                                "diagnostics"));
    auto row = audit_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->exit_code, 1);
    EXPECT_EQ(row->result_summary, refused->content.front().text);
    EXPECT_EQ(row->silo_name, "alpha");
  }
  // What counts is how the caller was made. McpCaller::named("alpha") is refused above, while a
  // caller stamped with the Silo origin for the same name runs the tool, as the operator does.
  for (auto caller : {core::McpCaller::operator_on_host(),
                      core::McpCaller::stamped("local", "alpha", core::CallerOrigin::Silo)}) {
    auto r = request_of(caller);
    auto ran = call(s, "get_recent_errors", std::nullopt, r);
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, mcp::tool_ok("ran get_recent_errors"));
  }
}

// A wrong type and an explicit null both fail to decode. The outcome is a tool error carrying the
// decoder's message, and the absence of "ran " shows that the body was not reached.
TEST_F(Server, ArgumentsThatDoNotDecodeAreAToolErrorAndTheToolDoesNotRun) {
  auto s = server();
  for (const Value& args : {Value{{"silo_name", 7}}, Value{{"silo_name", nullptr}}}) {
    auto r = request_of(std::nullopt);
    auto out = call(s, "list_silos", args, r);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_error);
    EXPECT_TRUE(out->content.front().text.starts_with("failed to deserialize parameters: "))
        << out->content.front().text;
    EXPECT_EQ(out->content.front().text.find("ran "), std::string::npos);
  }
}

// The silo name itself is shaped like a key, so one call checks both redaction and target
// recording. The session id joins the two stamped names with a middle dot, written here as its
// UTF-8 bytes.
TEST_F(Server, AuditRowCarriesCallerRedactedArgumentsAndOwnFolderTarget) {
  auto s = server();
  auto r = request_of(core::McpCaller::stamped("local", "alpha", core::CallerOrigin::Silo));
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  auto out = call(s, "list_silos", Value{{"silo_name", secret}}, r);
  ASSERT_TRUE(out);
  auto row = audit_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->silo_name, "alpha");
  EXPECT_EQ(row->session_id, "local \xC2\xB7 alpha");
  EXPECT_EQ(row->tool_name, "list_silos");
  EXPECT_EQ(row->exit_code, 0);
  EXPECT_EQ(row->result_summary, "ran list_silos");
  ASSERT_TRUE(row->args_json);
  EXPECT_EQ(row->args_json->find(secret), std::string::npos) << *row->args_json;
  auto args = Value::parse(*row->args_json);
  EXPECT_EQ(args["own_folder_check"]["verdict"], "allow");
  // Only the prefix is checked, because the rest of the target comes from the secret name, which
  // must not appear anywhere in the row.
  EXPECT_TRUE(args["own_folder_check"]["target"].get<std::string>().starts_with("silo:"));

  // Unknown tool: a protocol error, audited with -1.
  auto unknown = call(s, "no_such_tool", std::nullopt, r);
  ASSERT_FALSE(unknown);
  row = audit_row();
  ASSERT_TRUE(row);
  // Absent arguments are stored as JSON null, not as an empty object. The summary is the bare word
  // "McpError", so the message "tool not found" stays out of the row.
  EXPECT_EQ(row->args_json, "null");
  EXPECT_EQ(row->exit_code, -1);
  EXPECT_EQ(row->result_summary, "McpError");
}

// The tool's name selects the audit format. Terminal tools get a JSON summary and the caller's
// terminal id added to their arguments; other tools keep a plain summary and their arguments as
// sent.
TEST_F(Server, TerminalToolsAreAuditedInTheirStructuredForm) {
  mcp::ToolTable table;
  // Shared by terminal_send and list_silos, so any difference between their rows comes from the
  // tool name and not from the failure.
  auto failing = [](const mcp::McpServer&, mcp::NoParams,
                    mcp::RequestContext&) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
    co_return std::unexpected(mcp::McpError{-32603, "coordinator gone", std::nullopt});
  };
  // Returns a tool error rather than a protocol error, which is why its row expects exit code 1
  // where the failing body gives -1.
  auto plain = [](const mcp::McpServer&, mcp::NoParams,
                  mcp::RequestContext&) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
    co_return mcp::tool_err("agent is busy");
  };
  table.add<mcp::NoParams>("terminal_send", "", mcp::empty_object_schema(), failing);
  table.add<mcp::NoParams>("list_silos", "", mcp::empty_object_schema(), failing);
  table.add<mcp::NoParams>("terminal_children", "", mcp::empty_object_schema(), plain);
  auto s =
      mcp::McpServer(workspace, data).with_tool_table(std::move(table)).with_observability(sink);
  struct Case {
    std::string tool;
    std::int64_t exit_code;
    std::string summary;
    std::string args;
  };
  // terminal_children also gains parent_terminal_id, filled from the same attribution: with "t1"
  // on the request, both ids become "t1".
  const std::vector<Case> cases{
      {"terminal_send", -1, R"({"error":"McpError"})",
       R"({"message":"hi","caller_terminal_id":"t1"})"},
      {"list_silos", -1, "McpError", R"({"message":"hi"})"},
      {"terminal_children", 1, R"({"error":"agent is busy"})",
       R"({"message":"hi","parent_terminal_id":"t1","caller_terminal_id":"t1"})"},
  };
  for (const auto& c : cases) {
    auto r = request_of(core::McpCaller::operator_on_host(), "t1");
    (void)call(s, c.tool, Value{{"message", "hi"}}, r);
    auto row = audit_row();
    ASSERT_TRUE(row) << c.tool;
    // The terminal attribution takes precedence over the operator identity in both identity
    // columns.
    EXPECT_EQ(row->silo_name, "terminal:t1");
    EXPECT_EQ(row->session_id, "terminal:t1");
    EXPECT_EQ(row->exit_code, c.exit_code) << c.tool;
    EXPECT_EQ(row->result_summary, c.summary) << c.tool;
    EXPECT_EQ(row->args_json, c.args) << c.tool;
  }
}

// A server built from its two paths alone still works: it has default settings and a router
// containing search_tools, and asking for silo operations yields an error value instead of a
// handle.
TEST_F(Server, GetInfoAndSiloOpsWithoutHandles) {
  mcp::McpServer s(workspace, data);
  EXPECT_EQ(s.get_info().instructions,
            "Taluvo OS hypervisor \xE2\x80\x94 file access, transcripts, containers, telemetry.");
  auto ops = s.silo_ops();
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error(), "silo lifecycle operations not configured");
  EXPECT_FALSE(s.cloud_enabled);
  EXPECT_EQ(s.omlx_base_url, "http://127.0.0.1:8000");
  EXPECT_TRUE(s.tool_router().find("search_tools"));
}

// ---------------------------------------------------------------------------------------------
// The approval gate in front of gated tools.

class GatedServer : public Server {
 protected:
  // Time for the gate and its stopgap. It moves only when a test advances it, so an approval
  // cannot expire by accident on a slow machine.
  std::shared_ptr<taluvo::base::time::ManualClock> clock =
      std::make_shared<taluvo::base::time::ManualClock>();
  // The kill switch gets a clock of its own, so advancing the approval timeout leaves it alone and
  // TearDown can count just its sleepers.
  std::shared_ptr<taluvo::base::time::ManualClock> ks_clock =
      std::make_shared<taluvo::base::time::ManualClock>();
  // The gate receives this as a raw pointer, so it has to outlive the gate. Declaring it first has
  // it destroyed last.
  std::unique_ptr<ag::Stopgap> stopgap;
  std::shared_ptr<ag::ApprovalLog> log;
  std::shared_ptr<ag::KillSwitch> ks;
  std::shared_ptr<ag::ApprovalGate> gate;

  void SetUp() override {
    // Must run first: it creates the data folder in which the approval log is opened.
    Server::SetUp();
    stopgap = std::make_unique<ag::Stopgap>(
        ag::StopgapEnvironment{std::nullopt, dir.path() / "config", std::nullopt}, clock);
    log = *ag::ApprovalLog::open(data / "approval-log.db");
    ks = ag::KillSwitch::create(data, workspace / "silos", log, ks_clock, rt.executor());
    // An approval may wait 120 seconds on the manual clock, which is why the timeout test advances
    // by 121.
    gate = std::make_shared<ag::ApprovalGate>(log, ks, ag::GateOptions{clock, stopgap.get(), 120s},
                                              rt.executor());
  }
  // The gate shares ownership of the kill switch, so both references are dropped before waiting.
  // The wait lets background work release the last reference and leave the clock while the runtime
  // is still alive, since the base fixture's members are destroyed later.
  void TearDown() override {
    std::weak_ptr<ag::KillSwitch> last = ks;
    gate.reset();
    ks.reset();
    EXPECT_TRUE(
        taluvo::testing::eventually([&] { return last.expired() && ks_clock->sleepers() == 0; }));
  }
  mcp::McpServer gated() { return server().with_approval_gate(gate); }

  // Starts the call on the runtime and returns at once, so the test can settle the proposal while
  // the call is parked. The server and the request are used by reference and must stay alive until
  // the future is ready.
  std::future<mcp::ToolOutcome> start(const mcp::McpServer& s, std::string name, Value args,
                                      taluvo::net::Request& r) {
    return boost::asio::co_spawn(rt.context(), s.call_tool(std::move(name), std::move(args), r),
                                 boost::asio::use_future);
  }
  // Waits for exactly one pending proposal and returns it, or nullopt if that never happens. A
  // test must therefore settle one call before it starts another.
  std::optional<ag::ActionProposal> parked() {
    if (!taluvo::testing::eventually([&] { return gate->pending_count() == 1; })) return {};
    return gate->pending_proposals().front();
  }
};

// An active kill switch denies at once without parking a proposal, so the blocking call is fine
// here. The dump is compared as text, which fixes the key order as well as the values.
TEST_F(GatedServer, KillSwitchDeniesWithHumanisedData) {
  taluvo::testing::run(rt, ks->activate("api", std::nullopt));
  auto s = gated();
  auto r = request_of(std::nullopt);
  auto out = call(s, "silo_start", Value{{"silo_name", "alpha"}}, r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32603);
  EXPECT_EQ(out.error().message, "approval denied: kill_switch (transient)");
  ASSERT_TRUE(out.error().data);
  EXPECT_EQ(out.error().data->dump(),
            R"({"verdict":"Denied","reason":"kill_switch","hint":"transient",)"
            R"("humanised":"Emergency stop is on. Restart it when you're ready."})");
  auto row = audit_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->exit_code, -1);
  // A gate denial is audited with its own message, unlike the unknown tool above, whose summary is
  // only "McpError".
  EXPECT_EQ(row->result_summary, "approval denied: kill_switch (transient)");
}

// The proposal's silo is resolved in three ways: "Alpha" becomes the stored "alpha", an unknown
// name is kept as typed, and a call without a name is attributed to "host".
TEST_F(GatedServer, ProposalNamesTheStoredSiloAndCarriesRedactedArguments) {
  auto s = gated();
  struct Case {
    Value args;
    std::string silo;
  };
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  for (const auto& c :
       {Case{Value{{"silo_name", "Alpha"}, {"note", secret}}, "alpha"},
        Case{Value{{"silo_name", "Newcomer"}}, "Newcomer"}, Case{Value::object(), "host"}}) {
    auto r = request_of(std::nullopt);
    auto f = start(s, "silo_start", c.args, r);
    auto p = parked();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->silo, c.silo);
    EXPECT_EQ(p->action_key, "mcp:silo_start");
    EXPECT_EQ(p->action_type, "mcp tool call: silo_start");
    EXPECT_EQ(p->domain, "silo_start");
    EXPECT_EQ(p->source, "mcp");
    EXPECT_EQ(p->context_mime, "application/json");
    const std::string payload(p->context_payload->begin(), p->context_payload->end());
    EXPECT_EQ(payload.find(secret), std::string::npos) << payload;
    // Approval has to come before f.get(). The other way round the test would hang, because only a
    // settled proposal or an advance of the manual clock releases the call.
    ASSERT_TRUE(taluvo::testing::run(rt, gate->approve(p->id)));
    auto out = f.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, mcp::tool_ok("ran silo_start"));
    (void)audit_row();
  }
}

// The gate is consulted before the tool is looked up. A name missing from the table is held for
// approval like a gated tool, and "tool not found" appears only after the operator has approved
// it.
TEST_F(GatedServer, UnknownNameIsGatedThenNotFound) {
  auto s = gated();
  auto r = request_of(std::nullopt);
  auto f = start(s, "made_up", Value::object(), r);
  auto p = parked();
  ASSERT_TRUE(p);
  ASSERT_TRUE(taluvo::testing::run(rt, gate->approve(p->id)));
  auto out = f.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32602);
  EXPECT_EQ(out.error().message, "tool not found");
}

TEST_F(GatedServer, TimeOutAndOperatorDenialAreProtocolErrors) {
  auto s = gated();
  {
    auto r = request_of(std::nullopt);
    auto f = start(s, "silo_stop", Value::object(), r);
    ASSERT_TRUE(parked());
    // A pending proposal does not prove that its timer has started. Advancing before the gate
    // sleeps on the clock could let the wait begin after the jump, with its full 120 seconds still
    // to run.
    ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(121s);
    auto out = f.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "approval timed out");
    EXPECT_EQ(
        out.error().data->dump(),
        R"({"verdict":"TimedOut","humanised":"You didn't respond in time, so the action was cancelled."})");
    EXPECT_EQ(audit_row()->result_summary, "approval timed out");
  }
  {
    auto r = request_of(std::nullopt);
    auto f = start(s, "silo_delete", Value::object(), r);
    auto p = parked();
    ASSERT_TRUE(p);
    // The operator's note is given to the gate but must not reach the caller; the returned data
    // carries only the general wording for an operator denial.
    ASSERT_TRUE(taluvo::testing::run(
        rt, gate->deny(p->id, core::DenyReason::Operator, core::RetryHint::None, "secret note")));
    auto out = f.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "approval denied: operator (none)");
    EXPECT_EQ(out.error().data->dump().find("secret note"), std::string::npos);
    EXPECT_EQ((*out.error().data)["humanised"], "You denied this request.");
  }
}

// Uses the blocking call on purpose: if one of these tools became gated, the test would hang
// there, as nobody approves it. The final count confirms that no proposal was left behind.
TEST_F(GatedServer, UngatedToolsNeverWaitForTheGate) {
  auto s = gated();
  for (const char* tool : {"list_silos", "terminal_send", "silo_prompt", "silo_delegate"}) {
    auto r = request_of(std::nullopt);
    auto out = call(s, tool, Value::object(), r);
    ASSERT_TRUE(out) << tool;
    EXPECT_FALSE(out->is_error) << tool;
  }
  EXPECT_EQ(gate->pending_count(), 0u);
}

}  // namespace
