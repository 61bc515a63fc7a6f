// Which MCP servers a turn's agent is handed, under which names, addresses and credentials.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/prompt/client.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_servers.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace sp = taluvo::silo_lifecycle::silo_prompt;
namespace ms = taluvo::core::mcp_servers;
namespace acp = taluvo::acp;
namespace base = taluvo::base;
namespace core = taluvo::core;
namespace fs = std::filesystem;
using taluvo::testing::TempDir;

namespace {

using taluvo::testing::write_file;

// Grants a token to exactly one pair, silo "alpha" with thread "thread-digest", and answers
// nullopt for the rest, so a test can take the grant away by changing nothing but the request's
// thread.
struct Grants : sp::ChannelFileGrants {
  std::optional<std::string> token_for(const std::string& silo,
                                       const std::string& thread) override {
    if (silo == "alpha" && thread == "thread-digest") return std::string("file-token");
    return std::nullopt;
  }
  std::string url() override { return "http://127.0.0.1:7001/mcp"; }
};

// Keeps the servers' order, so comparing the result with a literal vector pins the order of the
// entries as well as which ones are present.
std::vector<std::string> names(const std::vector<acp::HttpMcpServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

// The environment is listed with B before A, while the direct mode test expects A before B, so
// putting these pairs in order here would hide a loss of sorting. A non-empty secret_keys makes
// this a server that direct mode leaves out.
ms::McpServerSpec stdio_server(std::string name, std::vector<std::string> secret_keys = {}) {
  ms::McpServerSpec spec;
  spec.name = std::move(name);
  spec.enabled = true;
  spec.transport = ms::StdioTransport{
      "/usr/bin/tool", {"--serve"}, {{"B", "2"}, {"A", "1"}}, std::move(secret_keys)};
  return spec;
}

// With both flags false this is a streamable HTTP server without credentials. Each flag changes
// one property, so a test can tell which of the two keeps a server off the list.
ms::McpServerSpec remote_server(std::string name, bool sse, bool auth) {
  ms::McpServerSpec spec;
  spec.name = std::move(name);
  spec.enabled = true;
  ms::RemoteTransport remote{"https://tools.example/mcp", ms::StreamableHttp{}, std::nullopt};
  if (sse) remote.transport = ms::Sse{};
  if (auth) remote.auth_header = ms::RemoteAuthHeader{"Authorization", "Bearer ", "TOKEN"};
  spec.transport = remote;
  return spec;
}

// GoogleTest builds a new fixture object for each test, so the key, the list of stopped silos and
// the temporary workspace never carry over between tests. Within a test they do persist: files
// written and keys reset earlier still apply to later calls.
class TurnServerList : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace / "silos/alpha");
    // Reads the member at call time instead of holding a copy, so key.reset() in the middle of a
    // test takes effect on the next list() call.
    sources.caller_key = [this](const std::string&) { return key; };
    // The silo name is taken by value so that it lives in the coroutine frame. The captured this
    // lives in the closure instead, so sources must keep this callback until the awaitable has
    // finished.
    sources.stop_finance = [this](std::string silo) -> base::Awaitable<void> {
      stopped.push_back(silo);
      co_return;
    };
  }

  sp::TurnServerRequest request(core::TurnOrigin origin = core::TurnOrigin::Operator) {
    sp::TurnServerRequest r;
    r.data_dir = data;
    r.silo_folder = workspace / "silos/alpha";
    r.silo = "alpha";
    r.caller = "host";
    r.thread = "main";
    r.origin = origin;
    return r;
  }

  // Drives the coroutine to its end on the fixture's runtime. The request is taken by value, so a
  // test can pass the same r again after changing a field or a file.
  std::expected<sp::TurnServers, sp::PromptError> list(sp::TurnServerRequest r) {
    return taluvo::testing::run(rt, sp::turn_mcp_servers(sources, std::move(r)));
  }

  taluvo::testing::StartedRuntime rt;
  TempDir workspace{"prompt-servers-"};
  // Built from workspace, which must therefore stay declared above it: members are initialized in
  // declaration order.
  fs::path data = workspace / ".taluvo";
  sp::TurnServerSources sources;
  std::optional<std::string> key = "caller-key-1";
  std::vector<std::string> stopped;
};

}  // namespace

TEST_F(TurnServerList, HostToolsNeedTheirPortAndKey) {
  auto r = request();
  r.host_tools = true;
  auto missing_port = list(r);
  ASSERT_FALSE(missing_port);
  EXPECT_EQ(missing_port.error().to_string(),
            "silo 'alpha' was granted the host tool surface, but the host tool endpoint, which no "
            "mcp-port file records could not be resolved");

  // The same request now succeeds, so the port file is looked up on each call, and its content
  // 4711 becomes the port in the URL below.
  write_file(data / "direct-mcp-port", "4711");
  auto servers = list(r);
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(names(servers->http), std::vector<std::string>{"taluvo"});
  EXPECT_EQ(servers->http[0].url, "http://127.0.0.1:4711/mcp");
  EXPECT_EQ(
      servers->http[0].headers,
      (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer caller-key-1"}}));

  // The port file is still in place, so this failure can only come from the missing key.
  key.reset();
  auto keyless = list(r);
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().to_string().find("its tool token, which no launch of it has issued"),
            std::string::npos);
}

TEST_F(TurnServerList, HostToolsMarkerAndExplicitChoice) {
  auto folder = workspace / "silos/alpha";
  write_file(data / "silo_metadata/alpha/agent-runtime", "openclaw");
  write_file(data / "silo_metadata/alpha/host-tools", "true");
  EXPECT_TRUE(sp::resolve_turn_host_tools(data, folder, std::nullopt));
  // An explicit choice wins over the marker file, which still says "true" here.
  EXPECT_FALSE(sp::resolve_turn_host_tools(data, folder, false));
  // A marker with an unknown value counts as no grant and does not raise an error.
  write_file(data / "silo_metadata/alpha/host-tools", "maybe");
  EXPECT_FALSE(sp::resolve_turn_host_tools(data, folder, std::nullopt));
  fs::remove(data / "silo_metadata/alpha/host-tools");
  EXPECT_FALSE(sp::resolve_turn_host_tools(data, folder, std::nullopt));  // not a local agent
}

TEST_F(TurnServerList, DirectModeAttachesOnlyServersThatNeedNoGateway) {
  // Of the five servers two survive: "secretive" drops out for its secret key, "sse" for its
  // transport and "authed" for its auth header.
  ASSERT_TRUE(ms::storage::write_silo_servers(
      data, "alpha",
      {stdio_server("plain"), stdio_server("secretive", {"API_KEY"}),
       remote_server("open", false, false), remote_server("sse", true, false),
       remote_server("authed", false, true)}));
  auto servers = list(request());
  ASSERT_TRUE(servers) << servers.error().to_string();
  EXPECT_EQ(names(servers->http), std::vector<std::string>{"open"});
  ASSERT_EQ(servers->stdio.size(), 1u);
  EXPECT_EQ(servers->stdio[0].name, "plain");
  EXPECT_EQ(servers->stdio[0].argv, (std::vector<std::string>{"/usr/bin/tool", "--serve"}));
  EXPECT_EQ(servers->stdio[0].env,
            (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));

  // Delegates and channel conversations get no added servers.
  auto delegated = list(request(core::TurnOrigin::Delegate));
  ASSERT_TRUE(delegated);
  EXPECT_TRUE(delegated->http.empty());
  EXPECT_TRUE(delegated->stdio.empty());
}

TEST_F(TurnServerList, GatewayModeReachesAddedServersThroughOneRoute) {
  auto r = request(core::TurnOrigin::Browser);
  r.gateway = true;
  auto none = list(r);  // no added server: no entry and no port needed
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->http.empty());

  ASSERT_TRUE(ms::storage::write_silo_servers(data, "alpha", {stdio_server("plain")}));
  // Once a server is stored, the missing port is an error; the added server is not silently left
  // out.
  auto unrouted = list(r);
  ASSERT_FALSE(unrouted);
  EXPECT_NE(unrouted.error().to_string().find(
                "the added MCP server endpoint, which no gateway-mcp-port file records"),
            std::string::npos);
  write_file(data / "gateway-mcp-port", "4800");
  auto routed = list(r);
  ASSERT_TRUE(routed);
  ASSERT_EQ(names(routed->http), std::vector<std::string>{"mcp"});
  EXPECT_EQ(routed->http[0].url, "http://127.0.0.1:4800/silo-mcp/alpha");
  // The stdio server "plain" is not handed over directly: the single "mcp" entry, whose path ends
  // in the silo name, stands in for it.
  EXPECT_TRUE(routed->stdio.empty());
}

TEST_F(TurnServerList, ChannelConversationGetsItsFilesButNoHostTools) {
  write_file(data / "direct-mcp-port", "4711");
  auto r = request(core::TurnOrigin::Channel);
  // Host tools are requested and both port and key are available, so the absence of "taluvo" from
  // the result is due to the Channel origin.
  r.host_tools = true;
  r.thread = "thread-digest";
  r.channel_files = std::make_shared<Grants>();
  r.silos_server = acp::HttpMcpServer::new_("silos", "http://127.0.0.1:7002/mcp");
  auto servers = list(r);
  ASSERT_TRUE(servers);
  EXPECT_EQ(names(servers->http), (std::vector<std::string>{"channel-files", "silos"}));
  EXPECT_EQ(servers->http[0].headers[0].second, "Bearer file-token");

  // Without a token the channel-files entry is dropped and the call still succeeds, leaving
  // "silos" untouched.
  r.thread = "other";
  auto ungranted = list(r);
  ASSERT_TRUE(ungranted);
  EXPECT_EQ(names(ungranted->http), std::vector<std::string>{"silos"});
}

TEST_F(TurnServerList, FinanceGrantDecidesTheFinanceTools) {
  auto none = list(request());
  ASSERT_TRUE(none);
  EXPECT_EQ(stopped, std::vector<std::string>{"alpha"});  // not granted: its service stops

  write_file(data / "silo_metadata/alpha/grants", R"(["finance"])");
  // The grant is valid and the key is present, but the fixture supplies no process identity, so
  // listing fails as a whole.
  auto unidentified = list(request());
  ASSERT_FALSE(unidentified);
  EXPECT_EQ(unidentified.error().to_string(),
            "finance tools for silo 'alpha' are unavailable: missing live process identity");
  // Now both key and identity are missing, and the error names the credential, which shows that it
  // is checked first.
  key.reset();
  auto keyless = list(request());
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().to_string(),
            "finance tools for silo 'alpha' are unavailable: missing launch credential");

  // One unknown entry spoils the whole grant, even beside a valid "finance". The key is still
  // unset, yet the grant is what gets reported, so it is checked before the credential.
  write_file(data / "silo_metadata/alpha/grants", R"(["finance", "everything"])");
  auto invalid = list(request());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "finance tools for silo 'alpha' are unavailable: invalid host grant");
}

TEST_F(TurnServerList, GoogleWorkspaceCommand) {
  TempDir cellar("prompt-gog-");
  auto binary = cellar / "Cellar/gogcli/1.2.0/bin/gog";
  write_file(binary, "#!/bin/sh\n");
  fs::create_directories(cellar / "opt/gogcli/bin");
  // The candidate path is a symlink to a binary in a versioned directory, so resolving the command
  // has to cope with a link.
  fs::create_symlink(binary, cellar / "opt/gogcli/bin/gog");
  sources.gog_candidate = cellar / "opt/gogcli/bin/gog";
  auto plain = sp::google_workspace_mcp_servers(sources, "alpha", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].name, "gog-workspace");
  // Without an account, "--allow-write" ends the command line; a chosen account adds its two
  // arguments at the end, as checked below.
  EXPECT_EQ((*plain)[0].argv.back(), "--allow-write");
  EXPECT_EQ((*plain)[0].env.back(),
            (std::pair<std::string, std::string>{"GOG_KEYRING_BACKEND", "keychain"}));
  auto chosen = sp::google_workspace_mcp_servers(sources, "alpha", "me@example.com");
  ASSERT_TRUE(chosen);
  auto argv = (*chosen)[0].argv;
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"--account", "me@example.com"}));

  sources.gog_candidate = cellar / "missing/gog";
  auto missing = sp::google_workspace_mcp_servers(sources, "alpha", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), sp::PromptError::Kind::GoogleWorkspaceUnresolved);
}
