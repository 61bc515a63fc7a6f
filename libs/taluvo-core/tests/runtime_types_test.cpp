/*
 * Covers the small runtime types that other records build on: marker and origin parsing, audit
 * names, error texts, the route table and the silo id. Parsers are fed near misses in case and
 * spacing, because they differ in what they forgive. The route table test follows one reader
 * across a swap, so its steps must stay in order.
 */
#include "taluvo/core/records/runtime_types.hpp"

#include <gtest/gtest.h>

#include "taluvo/core/records/types.hpp"

namespace core = taluvo::core;

namespace {

TEST(RuntimeTypes, AgentRuntimeFromMarker) {
  struct Case {
    const char* text;
    std::optional<core::AgentRuntime> expected;
  };
  // Blanks around the marker are trimmed, Unicode ones included, but the name itself must match
  // exactly in lower case.
  const Case cases[] = {
      {"  goose\n", core::AgentRuntime::Goose},
      {"Goose", std::nullopt},
      {"openclaw ", core::AgentRuntime::OpenClaw},
      {"\xE2\x80\x83openclaw\xC2\xA0", core::AgentRuntime::OpenClaw},  // Unicode spaces
      {"", std::nullopt},
      {"goose openclaw", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::agent_runtime_from_marker(c.text), c.expected) << c.text;
  // One value has two spellings, the lower-case one that markers use and the capitalised
  // enumerator name; they are not interchangeable.
  EXPECT_EQ(core::marker_spelling(core::AgentRuntime::OpenClaw), "openclaw");
  EXPECT_EQ(core::debug_spelling(core::AgentRuntime::OpenClaw), "OpenClaw");
  EXPECT_EQ(core::debug_spelling(core::EngineType::HostProcess), "HostProcess");
}

TEST(RuntimeTypes, CallerOriginAndAuditNames) {
  EXPECT_EQ(core::caller_origin_parse("silo"), core::CallerOrigin::Silo);
  EXPECT_EQ(core::caller_origin_parse("system"), core::CallerOrigin::System);
  // Unlike the runtime marker, an origin is not trimmed, so a leading blank is refused just like a
  // capital.
  EXPECT_EQ(core::caller_origin_parse("Silo"), std::nullopt);
  EXPECT_EQ(core::caller_origin_parse(" silo"), std::nullopt);

  struct Case {
    core::McpCaller caller;
    const char* audit;
  };
  // The origin decides the audit name: silo "alpha" is audited as alpha when the origin is Silo,
  // but as "host" when it is Terminal. The first argument of stamped does not appear in any result
  // here.
  const Case cases[] = {
      {core::McpCaller::operator_on_host(), "host"},
      {core::McpCaller::named("bob"), "bob"},
      {core::McpCaller::stamped("a", "alpha", core::CallerOrigin::Silo), "alpha"},
      {core::McpCaller::stamped("a", "alpha", core::CallerOrigin::Terminal), "host"},
      {core::McpCaller::stamped("a", "outside", core::CallerOrigin::Outside), "outside"},
      {core::McpCaller::stamped("a", "system", core::CallerOrigin::System), "system"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.caller.audit_name(), c.audit);
}

TEST(RuntimeTypes, Texts) {
  EXPECT_EQ(core::AdapterError::connection_failed("refused").to_string(),
            "connection failed: refused");
  EXPECT_EQ(core::AdapterError::timeout().to_string(), "adapter timeout");
  EXPECT_EQ(core::AdapterError::internal("x").to_string(), "internal error: x");
  EXPECT_EQ(core::omlx_runtime_refusal(core::AgentRuntime::OpenClaw),
            "the omlx inference route is available to Goose silos only; runtime 'openclaw' "
            "cannot use it");
}

// Readers take a snapshot with load, and store replaces the table as a whole instead of editing
// it. An empty table answers null for any name.
TEST(RuntimeTypes, RouteTableIsCaseSensitiveAndSwappedWhole) {
  core::SharedRouteTable shared;
  EXPECT_EQ(shared.load()->lookup("alpha"), nullptr);
  shared.store(core::RouteTable({{"alpha", {"127.0.0.1", 4100}}}));
  auto snapshot = shared.load();
  ASSERT_NE(snapshot->lookup("alpha"), nullptr);
  EXPECT_EQ(snapshot->lookup("alpha")->port, 4100);
  EXPECT_EQ(snapshot->lookup("Alpha"), nullptr);
  // Storing an empty table drops the route for later loads, while the snapshot taken above must
  // keep answering.
  shared.store(core::RouteTable{});
  // A reader keeps its snapshot after the swap.
  EXPECT_NE(snapshot->lookup("alpha"), nullptr);
  EXPECT_EQ(shared.load()->lookup("alpha"), nullptr);
}

TEST(SiloIdJson, PlainString) {
  namespace json = taluvo::base::json;
  // Blanks and capitals in an id are written as they are, with no normalising.
  EXPECT_EQ(json::write(core::SiloId("My Silo")), R"("My Silo")");
  EXPECT_EQ(json::read<core::SiloId>(R"("a")").value().to_string(), "a");
  EXPECT_FALSE(json::read<core::SiloId>(R"({"name":"a"})"));
}

}  // namespace
