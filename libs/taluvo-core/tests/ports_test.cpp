/*
 * Checks how port numbers are found in files and in the environment, and the MCP entry built from
 * a port. The file tests write into a temporary directory and read back through the port readers,
 * with a tenant setting deciding who gets the shared MCP port. The environment tests set
 * process-wide variables and compare the resulting plan, either a candidate list or one exact
 * port. Refused overrides must return an error and also log a line.
 */
#include "taluvo/core/records/control_plane_contract/ports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "taluvo/base/log.hpp"
#include "test_support.hpp"

namespace core = taluvo::core;
namespace fs = std::filesystem;
using core::testing::TempDir;
using core::testing::write_file;

namespace {

TEST(PortFiles, Parsing) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::uint16_t> port;
  };
  // Surrounding whitespace, a plus sign and leading zeros are accepted; inner blanks, trailing
  // letters, a lone sign and a non-UTF-8 byte are not. 65535 is the largest 16-bit value, so 70000
  // gives no port instead of wrapping round.
  const Case cases[] = {{"8081\n", 8081}, {"+8081", 8081}, {" 8081 ", 8081}, {"008081", 8081},
                        {"65535", 65535}, {"8081x", {}},   {"-1", {}},       {"", {}},
                        {"70000", {}},    {"80 81", {}},   {"+", {}},        {"\xFF", {}}};
  for (const auto& c : cases) {
    write_file(dir.path() / "mcp-port", c.content);
    EXPECT_EQ(core::read_mcp_port(dir.path()), c.port) << c.content;
  }
  EXPECT_EQ(core::read_port_file(dir.path(), "absent"), std::nullopt);
  // The same content, 80, is a valid MCP port but no LLM port, while 1024 is accepted for the
  // latter. The two readers do not share one range.
  write_file(dir.path() / "mcp-port", "80");
  EXPECT_EQ(core::read_mcp_port(dir.path()), 80);
  write_file(dir.path() / "llm-port", "80");
  EXPECT_EQ(core::read_llm_port(dir.path()), std::nullopt);
  write_file(dir.path() / "llm-port", "1024");
  EXPECT_EQ(core::read_llm_port(dir.path()), 1024);
}

TEST(PortFiles, DirectAndGatewayFallBackOnTheTenantSetting) {
  TempDir dir;
  const fs::path& d = dir.path();
  write_file(d / "mcp-port", "8080");
  EXPECT_EQ(core::read_direct_mcp_port(d), 8080);
  // With no tenant setting the shared mcp-port counts as the direct port, so the gateway reader
  // must not claim it too.
  EXPECT_EQ(core::read_gateway_mcp_port(d), std::nullopt);

  // Enabling the tenant setting hands the same 8080 to the gateway and takes it from the direct
  // reader, so one port is not reported for both.
  write_file(d / "gateway-settings" / "tenant.json", R"({"enabled":true})");
  EXPECT_EQ(core::read_direct_mcp_port(d), std::nullopt);
  EXPECT_EQ(core::read_gateway_mcp_port(d), 8080);

  write_file(d / "gateway-settings" / "tenant.json", R"({"enabled":false})");
  EXPECT_EQ(core::read_direct_mcp_port(d), 8080);

  // An unreadable setting gives no fallback at all.
  for (const char* bad :
       {R"({"enabled":true,"x":1})", R"({"enabled":true,"enabled":false})", "{}", "true"}) {
    // An extra member, a repeated key, a missing member and a non-object each count as unreadable.
    write_file(d / "gateway-settings" / "tenant.json", bad);
    EXPECT_EQ(core::read_direct_mcp_port(d), std::nullopt) << bad;
    EXPECT_EQ(core::read_gateway_mcp_port(d), std::nullopt) << bad;
  }
  // tenant.json still holds the last bad text, "true", so this also proves that the dedicated
  // files win without a readable setting.
  write_file(d / "direct-mcp-port", "9001");
  write_file(d / "gateway-mcp-port", "9002");
  EXPECT_EQ(core::read_direct_mcp_port(d), 9001);
  EXPECT_EQ(core::read_gateway_mcp_port(d), 9002);
}

// Environment variables outlive a test, so the teardown removes the four names used here, even
// after a failed assertion. Add any new variable to that list.
class PortPlans : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"TALUVO_ISOLATED", "TALUVO_E2E_DYNAMIC_PORTS", "TALUVO_MCP_PORT",
                          "TALUVO_MANAGEMENT_PORT"})
      ::unsetenv(v);
  }
  static core::PortPlan candidates(std::vector<std::uint16_t> p) {
    return {core::PortPlan::Candidates{std::move(p)}};
  }
  static core::PortPlan exact(std::uint16_t p) { return {core::PortPlan::Exact{p}}; }
};

TEST_F(PortPlans, FromEnvironment) {
  ::setenv("TALUVO_MCP_PORT", "9999", 1);
  // The override 9999 has no effect while isolation is off; the default candidates come back.
  EXPECT_EQ(core::mcp_port_plan_from_env().value(), candidates({8080, 8081, 8082}));
  EXPECT_EQ(core::management_port_plan_from_env().value(), candidates({3333, 3334, 3335}));
  ::setenv("TALUVO_ISOLATED", "true", 1);
  ::setenv("TALUVO_E2E_DYNAMIC_PORTS", "1", 1);
  // Isolation is not switched on by "true", even with the dynamic ports variable set to 1. The
  // later step with "1" is what changes the plan.
  EXPECT_EQ(core::mcp_port_plan_from_env().value(), candidates({8080, 8081, 8082}));

  ::setenv("TALUVO_ISOLATED", "1", 1);
  ::unsetenv("TALUVO_MCP_PORT");
  // Isolated and without an override, the plan is exactly port 0, which on bind asks the system
  // for a free port.
  EXPECT_EQ(core::mcp_port_plan_from_env().value(), exact(0));
  EXPECT_EQ(core::management_port_plan_from_env().value(), exact(0));
  ::setenv("TALUVO_MANAGEMENT_PORT", "4000", 1);
  EXPECT_EQ(core::management_port_plan_from_env().value(), exact(4000));
  ::setenv("TALUVO_MANAGEMENT_PORT", "0", 1);
  EXPECT_EQ(core::management_port_plan_from_env().value(), exact(0));

  // The capture has to exist before the failing calls, since their log lines are counted below.
  taluvo::base::log::testing::Capture capture;
  // Overrides are parsed more strictly than port files: a plus sign or trailing blank is refused,
  // and an empty value is an error, not the same as unset.
  for (const char* bad : {"+4000", "4000 ", "", "abc", "70000"}) {
    ::setenv("TALUVO_MANAGEMENT_PORT", bad, 1);
    auto r = core::management_port_plan_from_env();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), std::string("invalid port override: ") + bad);
  }
  ::setenv("TALUVO_MCP_PORT", "abc", 1);
  (void)core::mcp_port_plan_from_env();
  auto lines = capture.messages("taluvo_core::control_plane_contract::ports");
  // Five refused management values plus one refused MCP value make six lines, in call order, so
  // index 5 is the MCP one.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "TALUVO_MANAGEMENT_PORT: invalid port override: +4000");
  EXPECT_EQ(lines[5], "TALUVO_MCP_PORT: invalid port override: abc");
}

// The dump is compared as text, so the order of the keys counts as well as their values.
TEST(McpEntry, Shape) {
  EXPECT_EQ(
      core::build_taluvo_mcp_entry(8080, "/app/bridge.js", "/w/.taluvo").dump(),
      R"({"command":"node","args":["/app/bridge.js"],"env":{"TALUVO_MCP_URL":"http://127.0.0.1:8080/mcp","TALUVO_DIR":"/w/.taluvo"}})");
}

}  // namespace
