/*
 * Checks who may use the terminal delegation tools and what those tools accept, using a fake
 * backend and the fixture's clock. A caller context first goes through terminal_delegation, which
 * yields the caller's terminal identity or a refusal. That result feeds prepare_terminal_request,
 * whose output is compared as one line of text. The later tests call the child listing and send
 * tools whole and read their JSON or error text. The tests share one fixture, which puts a
 * coordinator into the tool services and waits for it to wind down after each test.
 */
#include <gtest/gtest.h>

#include "taluvo/mcp_server/tools/terminal_delegate_tools.hpp"
#include "taluvo/testing/fake_delegation.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

using agent_detect::AgentCliProgram;
using agent_detect::ChildPanePlacement;
using core::CallerOrigin;

// Member order matters: the coordinator is built from the backend and the hub, so both must be
// declared before it. The clock comes from the base fixture and therefore already exists.
class TerminalTools : public ToolsFixture {
 protected:
  // The lambda keeps its own copy of the clock pointer, so the hub reads the same controllable
  // time as the rest of the fixture.
  std::shared_ptr<agent_detect::TerminalStateHub> hub =
      std::make_shared<agent_detect::TerminalStateHub>([c = clock] { return c->steady_now(); });
  std::shared_ptr<agent_detect::fake::Backend> backend =
      std::make_shared<agent_detect::fake::Backend>();
  agent_detect::TerminalDelegationCoordinator coordinator{backend, hub, clock};

  void SetUp() override {
    ToolsFixture::SetUp();
    services.terminal_coordinator = coordinator;
  }
  void TearDown() override {
    // The services' handle has to go first, since the wait below expects the fixture's coordinator
    // to hold the last reference to the shared state. It also waits until nothing sleeps on the
    // clock, so no background work runs on into the destruction of the members.
    services.terminal_coordinator.reset();
    coordinator.stop();
    EXPECT_TRUE(taluvo::testing::eventually(
        [&] { return coordinator.shared().use_count() == 1 && clock->sleepers() == 0; }));
  }
  // An agent caller named worker in silo alpha, tied to the given terminal. The request test sees
  // these values again as the parent, the label and "worker@alpha".
  static CallContext terminal_agent(std::string terminal) {
    CallContext c = agent_caller(CallerOrigin::Terminal, "worker", "alpha");
    c.terminal_id = std::move(terminal);
    return c;
  }
};

// Refusal for lack of rights comes before the check for a coordinator: an outside caller without
// one still gets the operator-only text, and only an admitted kind of caller learns that
// delegation is not available.
TEST_F(TerminalTools, TheGateSettlesTheCallersTerminalIdentity) {
  const std::string operator_only =
      "terminal delegation tools are operator-only: a silo cannot start or message host terminal "
      "agents";
  // A default CallContext stands for the operator; a terminal id is optional for it.
  CallContext op;
  op.terminal_id = "t-op";
  struct Case {
    std::string what;
    CallContext caller;
    bool coordinator;
    // Two layers: the outer one says admitted or refused, the inner one whether an admitted caller
    // has a terminal identity. An empty inner value is still an admission.
    std::expected<std::optional<std::string>, std::string> want;
  };
  // The chat cases sit on both sides of the limit: "chat/" takes 5 bytes, so a 59-byte name gives
  // exactly 64 and is accepted, while 60 gives 65 and is refused.
  const Case cases[] = {
      {"operator in a terminal", op, true, std::optional<std::string>("t-op")},
      {"operator elsewhere", CallContext{}, true, std::optional<std::string>()},
      {"terminal agent", terminal_agent("t-9"), true, std::optional<std::string>("t-9")},
      {"system agent", agent_caller(CallerOrigin::System), true, std::optional<std::string>()},
      {"chat agent at the limit", agent_caller(CallerOrigin::Silo, std::string(59, 'a')), true,
       std::optional<std::string>("chat/" + std::string(59, 'a'))},
      {"chat agent past the limit", agent_caller(CallerOrigin::Silo, std::string(60, 'a')), true,
       std::unexpected(std::string(
           "Local name exceeds the 59-byte limit for a chat/ address (64 bytes total)"))},
      {"outside session", agent_caller(CallerOrigin::Outside), true,
       std::unexpected(operator_only)},
      {"a silo's own key", silo_caller("alpha"), true, std::unexpected(operator_only)},
      {"outside, no coordinator", agent_caller(CallerOrigin::Outside), false,
       std::unexpected(operator_only)},
      {"operator, no coordinator", CallContext{}, false,
       std::unexpected(std::string("terminal delegation is not available in this Taluvo session"))},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that removing the coordinator for one case does not affect the cases
    // after it.
    ToolServices s = services;
    if (!c.coordinator) s.terminal_coordinator.reset();
    auto gate = terminal_delegation(s, c.caller);
    if (c.want) {
      ASSERT_TRUE(gate) << c.what << ": " << gate.error();
      EXPECT_EQ(gate->terminal, *c.want) << c.what;
    } else {
      // error() must not be read from a result that holds a value, so a caller let in by mistake
      // shows up as "admitted" in the mismatch.
      EXPECT_EQ(gate ? std::string("admitted") : gate.error(), c.want.error()) << c.what;
    }
  }
}

TEST_F(TerminalTools, RequestArgumentRules) {
  struct Case {
    std::string what;
    CallContext caller;
    TerminalAssignParams params;
    std::string want;  // an error text, or a summary of the prepared request
  };
  const CallContext op;
  const CallContext chat = agent_caller(CallerOrigin::Silo, "worker");
  const CallContext term = terminal_agent("t-1");
  // The prompt defaults to a valid one, so a case fails only on the rule it is about.
  auto p = [](std::optional<std::string> program, std::optional<std::string> agent,
              std::string prompt = "do it") {
    TerminalAssignParams r;
    r.program = std::move(program);
    r.agent = std::move(agent);
    r.prompt = std::move(prompt);
    return r;
  };
  // Takes the parameters by value and hands back the changed copy, which lets a case set one more
  // field inside the table.
  auto with = [](TerminalAssignParams r, auto set) {
    set(r);
    return r;
  };
  // Blank and empty do not mean the same for every field. A blank program or cwd counts as not
  // given, but an empty name or placement counts as given and is refused. Program, agent and
  // placement are trimmed, while a real cwd keeps its spaces (" /w "). The self-delegation check
  // ignores case, so WORKER matches worker.
  const Case cases[] = {
      {"blank program, no agent", op, p("   ", std::nullopt),
       "give 'program' to start a new agent or 'agent' to reach an existing one"},
      {"empty name without program", op, with(p(std::nullopt, "bob"), [](auto& r) { r.name = ""; }),
       "'name' and 'placement' can only be used with 'program'"},
      {"cwd with agent", op, with(p(std::nullopt, "bob"), [](auto& r) { r.cwd = "/tmp"; }),
       "'cwd' cannot be used with 'agent': an agent works in its own folder"},
      {"blank cwd with agent", op, with(p(std::nullopt, " bob "), [](auto& r) { r.cwd = "  "; }),
       "agent=bob"},
      {"blank prompt", op, p(std::nullopt, "bob", " \t"), "'prompt' cannot be empty"},
      {"chat agent names itself", chat, p(std::nullopt, "WORKER"),
       "agent WORKER cannot delegate to itself"},
      {"both", op, p("claude", "bob"), "give either 'program' or 'agent', not both"},
      {"empty placement", op, with(p("claude", std::nullopt), [](auto& r) { r.placement = ""; }),
       "unknown placement ''; use right, below or tab"},
      {"capital program", op, p("Claude", std::nullopt),
       "unknown terminal program 'Claude'; use claude, codex, agy or goose"},
      {"spaced long name", op, p(" claude_code ", std::nullopt), "program=claude"},
      {"bad child name", term, with(p("codex", std::nullopt), [](auto& r) { r.name = "Bad"; }),
       "agent name must be 1-64 characters of a-z, 0-9, '-' or '_', starting with a letter or "
       "digit"},
      {"agent gives cwd", term, with(p("codex", std::nullopt), [](auto& r) { r.cwd = "/w"; }),
       "'cwd' cannot be used with 'program' by an agent: a child works in its parent's Folder"},
      {"operator gives cwd", op, with(p("goose", std::nullopt), [](auto& r) { r.cwd = " /w "; }),
       "program=goose cwd= /w "},
      {"agent names its child", term,
       with(p("agy", std::nullopt),
            [](auto& r) {
              r.name = "helper";
              r.placement = " tab ";
            }),
       "program=agy name=helper placement=tab label=worker · alpha parent=t-1 in=worker@alpha"},
      {"operator's child stays unnamed", op,
       with(p("agy", std::nullopt), [](auto& r) { r.name = "helper"; }), "program=agy"},
  };
  for (const auto& c : cases) {
    std::vector<AuditTarget> targets;
    CallContext caller = c.caller;
    // Collects what the request reports for the audit log; the list is new for each case, so
    // counts do not add up across cases.
    caller.record_audit_target = [&](AuditTarget t) { targets.push_back(t); };
    // Every caller in this table passes the gate, so a refusal further down comes from the
    // argument rules.
    auto gate = terminal_delegation(services, caller);
    ASSERT_TRUE(gate) << c.what;
    auto r = prepare_terminal_request(caller, *gate, c.params, std::nullopt);
    std::string got;
    if (!r) {
      got = r.error();
      // A refused request must leave no audit target behind.
      EXPECT_TRUE(targets.empty()) << c.what;
    } else {
      // Indexed by the numeric value of the enum, so the order here must follow the order of
      // AgentCliProgram.
      static const char* names[] = {"claude", "codex", "agy", "goose", "copilot"};
      if (r->program) got += "program=" + std::string(names[static_cast<int>(*r->program)]);
      if (r->agent) got += "agent=" + *r->agent;
      if (r->cwd) got += " cwd=" + *r->cwd;
      if (r->name) got += " name=" + *r->name;
      if (r->placement) got += " placement=" + std::string(agent_detect::to_string(*r->placement));
      if (r->label) got += " label=" + *r->label;
      if (r->parent) got += " parent=" + *r->parent;
      if (r->parent_agent) got += " in=" + *r->parent_agent + "@" + r->parent_silo.value_or("");
      ASSERT_EQ(targets.size(), 1u) << c.what;
      // Cuts the program name out of the summary: 8 is the length of "program=", so "program=agy
      // name=helper" gives "agy". It runs for agent summaries too, where the result is not used,
      // but substr still needs at least 8 characters ("agent=bob" has 9).
      const std::string word =
          got.substr(8, got.find(' ') == std::string::npos ? std::string::npos : got.find(' ') - 8);
      const AuditTarget want = r->program
                                   ? AuditTarget{AuditTarget::Kind::TerminalProgram, word}
                                   : AuditTarget{AuditTarget::Kind::TerminalAgent, *r->agent};
      EXPECT_EQ(targets[0], want) << c.what;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// One parent with one child, and a second child whose parent p2 has no record of its own.
TEST_F(TerminalTools, ChildrenOfAParent) {
  backend->set_records({agent_detect::fake::record("p1", "codex"),
                        agent_detect::fake::record("c1", "claude", "p1"),
                        agent_detect::fake::record("c2", "codex", "p2")});
  auto one = call_p(terminal_children, TerminalChildrenParams{"p1"});
  ASSERT_TRUE(one && !one->is_error) << text_of(one);
  auto doc = base::json::parse(one->texts[0]);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["children"].size(), 1u);
  EXPECT_EQ((*doc)["parent_terminal_id"], "p1");
  // With exactly one child its id is also given at the top level, beside the list.
  EXPECT_EQ((*doc)["child_terminal_id"], "c1");

  // Without a parent the list covers the children of all parents: c1 and c2, but not p1, which has
  // none above it.
  auto all = call_p(terminal_children, TerminalChildrenParams{});
  ASSERT_TRUE(all && !all->is_error) << text_of(all);
  auto every = base::json::parse(all->texts[0]);
  ASSERT_TRUE(every);
  EXPECT_EQ((*every)["children"].size(), 2u);
  // Two children leave no single id to name, so the field is null.
  EXPECT_TRUE((*every)["child_terminal_id"].is_null());
}

// A terminal agent sees only its own descendants, never another parent's children and the texts
// queued for them.
TEST_F(TerminalTools, AnAgentListsOnlyItsOwnDescendants) {
  backend->set_records(
      {agent_detect::fake::record("p1", "codex"), agent_detect::fake::record("c1", "claude", "p1"),
       agent_detect::fake::record("p2", "codex"), agent_detect::fake::record("c2", "codex", "p2")});
  // The terminal id must equal the record p1, since the caller's place in the tree is found
  // through it.
  CallContext p1 = agent_caller(CallerOrigin::Terminal, "worker", "alpha");
  p1.terminal_id = "p1";
  // No parent means the caller's own terminal, the same as naming p1. "none" marks a permitted but
  // empty list: c1 is a descendant without children.
  struct Case {
    std::optional<std::string> parent;
    std::string child;  // empty: refused
  } cases[] = {{std::nullopt, "c1"}, {"p1", "c1"}, {"c1", "none"}, {"p2", ""}};
  for (const auto& c : cases) {
    auto listed = call_p(terminal_children, TerminalChildrenParams{c.parent}, p1);
    ASSERT_TRUE(listed) << c.parent.value_or("(own)");
    if (c.child.empty()) {
      EXPECT_TRUE(listed->is_error) << c.parent.value_or("(own)");
      EXPECT_EQ(text_of(listed),
                "error: p2 is not p1 or one of its descendants; an agent can list only its own "
                "children");
      // A refusal carries error text and no JSON, so the parsing below is skipped.
      continue;
    }
    ASSERT_FALSE(listed->is_error) << text_of(listed);
    auto doc = base::json::parse(listed->texts[0]);
    ASSERT_TRUE(doc);
    if (c.child == "none") {
      EXPECT_TRUE((*doc)["children"].empty());
    } else {
      EXPECT_EQ((*doc)["child_terminal_id"], c.child);
    }
  }
}

TEST_F(TerminalTools, SendRefusesABlankTarget) {
  EXPECT_EQ(text_of(call_p(terminal_send, TerminalSendParams{"  ", "hi"})),
            "error: 'terminal_id' cannot be empty");
  // The arguments are valid here, so the refusal can come only from who is calling.
  EXPECT_EQ(text_of(call_p(terminal_send, TerminalSendParams{"c1", "hi"},
                           agent_caller(CallerOrigin::Outside))),
            "error: terminal delegation tools are operator-only: a silo cannot start or message "
            "host terminal agents");
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
