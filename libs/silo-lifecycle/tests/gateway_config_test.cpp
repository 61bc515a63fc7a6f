/*
 * Checks how the gateway's configuration is rendered and stored, how its ports are chosen and how
 * they are published as files. Render tests start from sample_input and mostly inspect the parsed
 * document. Port tests occupy real loopback ports through HeldPort to force conflicts, and skip
 * when another program already has a fixed port. The port-file tests follow the order publish,
 * withdraw, clear and check whose port a file names before it may disappear.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/silo_lifecycle/gateway/llm_targets.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_targets.hpp"
#include "taluvo/silo_lifecycle/gateway/port_files.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace gw = taluvo::silo_lifecycle::gateway;
namespace fs = std::filesystem;
using taluvo::core::CallerOrigin;
using Value = taluvo::base::json::Value;

namespace {

// Every port differs, so a value rendered into the wrong place shows up. No client keys or silo
// targets are set; tests add their own.
gw::GatewayRenderInput sample_input() {
  gw::GatewayRenderInput in;
  in.host_key_hash = "sha256:host";
  in.llm_port = 18081;
  in.mcp_port = 8080;
  in.host_mcp_port = 40000;
  in.stats_port = 15020;
  in.readiness_port = 15021;
  return in;
}

// A parse failure marks the test as failed and yields a null value, so the caller's own checks
// still run.
Value doc(const gw::GatewayRenderInput& in) {
  auto parsed = taluvo::base::json::parse(gw::render_gateway_config(in));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : Value();
}

// A listener that holds a loopback port for the test's duration.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  // With 0 the system picks a free port. If the port cannot be taken, fd stays -1 and port 0, so
  // users of a fixed port must check fd before relying on it.
  explicit HeldPort(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // After a bind to 0 the real number is known only to the socket, so it is read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(GatewayConfig, DocumentWithoutSiloRoutesHasFourMembersAndTheHostRoute) {
  auto in = sample_input();
  const auto text = gw::render_gateway_config(in);
  EXPECT_NE(text.back(), '\n');
  auto d = doc(in);
  std::vector<std::string> members;
  for (auto& [k, v] : d.items()) members.push_back(k);
  // Without silo targets the routes member is left out entirely and not rendered empty.
  EXPECT_EQ(members, (std::vector<std::string>{"config", "gateways", "llm", "mcp"}));
  EXPECT_EQ(d["config"]["statsAddr"], "127.0.0.1:15020");
  EXPECT_EQ(d["config"]["readinessAddr"], "127.0.0.1:15021");
  EXPECT_EQ(d["config"]["adminAddr"], "off");
  EXPECT_EQ(d["gateways"]["mcpgw"]["port"], 8080);
  EXPECT_EQ(d["gateways"]["llmgw"]["port"], 18081);
  const auto& policies = d["mcp"]["policies"];
  ASSERT_EQ(policies["apiKey"]["keys"].size(), 1u);
  EXPECT_EQ(policies["apiKey"]["keys"][0]["keyHash"], "sha256:host");
  EXPECT_EQ(policies["apiKey"]["keys"][0]["metadata"]["origin"], "outside");
  EXPECT_EQ(policies["apiKey"]["location"]["header"]["prefix"], "Bearer ");
  // The text holds a reference to an environment variable, not the secret itself.
  EXPECT_EQ(policies["requestHeaderModifier"]["set"]["x-taluvo-gateway-secret"],
            "${TALUVO_GATEWAY_BACKEND_SECRET}");
  // Agent, silo and origin reach the backend as one header value, joined by vertical bars in this
  // order.
  EXPECT_EQ(policies["transformations"]["request"]["set"]["x-taluvo-caller"],
            R"(apiKey.agent + "|" + apiKey.silo + "|" + apiKey.origin)");
  EXPECT_EQ(policies["mcpAuthorization"]["rules"].size(), 6u);
  EXPECT_EQ(d["mcp"]["targets"][0]["mcp"]["host"], "http://127.0.0.1:40000/mcp");
  // Pretty form: two spaces per level, "name": value.
  EXPECT_NE(text.find("{\n  \"config\": {\n    \"adminAddr\": \"off\","), std::string::npos);
}

TEST(GatewayConfig, KeysAreEncodedAndFreeFormValuesEscapedButReferencesKept) {
  auto in = sample_input();
  // The host key stays at index 0, so this one is rendered at index 1.
  in.keys.push_back({"sha256:k1", "my agent", "alpha", CallerOrigin::Terminal});
  // The two maps are treated differently: the first holds literal values, the second maps a
  // variable to the name of the environment entry that supplies it.
  gw::StdioMcpTarget stdio{"echo",
                           "echo",
                           {"$HOME", "plain"},
                           {{"TOKEN_HINT", "a$b"}},
                           {{"API_TOKEN", "TALUVO_MCP_SECRET_ABC"}}};
  in.silo_mcp_targets.push_back({"alpha", {stdio}});
  auto d = doc(in);
  const auto& keys = d["mcp"]["policies"]["apiKey"]["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1]["metadata"]["agent"], "my%20agent");
  EXPECT_EQ(keys[1]["metadata"]["origin"], "terminal");
  const auto& target = d["routes"][0]["backends"][0]["mcp"]["targets"][0]["stdio"];
  // A literal dollar sign is doubled so that it is not taken for a reference: $HOME becomes
  // $$HOME, and a$b becomes a$$b. Only the secret mapping yields a real ${...} reference.
  EXPECT_EQ(target["args"][0], "$$HOME");
  EXPECT_EQ(target["env"]["TOKEN_HINT"], "a$$b");
  EXPECT_EQ(target["env"]["API_TOKEN"], "${TALUVO_MCP_SECRET_ABC}");
  EXPECT_EQ(target["clear_env"], true);
}

TEST(GatewayConfig, SecretMapHashSeparatesKeysFromValues) {
  EXPECT_EQ(gw::secret_map_hash({}), taluvo::base::crypto::sha256_hex(""));
  // Without a separator both maps would feed the same characters to the hash. The NUL after each
  // name and each value keeps the boundary.
  EXPECT_NE(gw::secret_map_hash({{"A", "b"}}), gw::secret_map_hash({{"Ab", ""}}));
  // The length 4 is given because the text contains NULs, and a plain C string would end after the
  // A.
  EXPECT_EQ(gw::secret_map_hash({{"A", "b"}}),
            taluvo::base::crypto::sha256_hex(std::string("A\0b\0", 4)));
  // The entries are hashed in name order, so B before A in the input makes no difference. The
  // literal is split because \0 directly followed by a digit would be read as a longer octal
  // escape.
  EXPECT_EQ(gw::secret_map_hash({{"B", "2"}, {"A", "1"}}),
            taluvo::base::crypto::sha256_hex(std::string("A\0"
                                                         "1\0B\0"
                                                         "2\0",
                                                         8)));
}

TEST(GatewayConfig, ErrorTexts) {
  struct Case {
    gw::GatewayError error;
    std::string text;
  };
  const Case cases[] = {
      {gw::GatewayError::binary_missing("x"), "gateway binary missing: x"},
      {gw::GatewayError::provisioning_failed("x"), "gateway provisioning failed: x"},
      {gw::GatewayError::config_write("x"), "gateway config write failed: x"},
      {gw::GatewayError::port_in_use("x"), "gateway port in use: x"},
      {gw::GatewayError::spawn_failed("x"), "gateway spawn failed: x"},
      {gw::GatewayError::readiness_timeout(15021), "gateway readiness timed out on 15021"},
      {gw::GatewayError::crash_loop("boom", 5), "gateway crash loop after 5 attempts: boom"},
  };
  // For the crash loop the attempt count comes before the reason in the text, the reverse of the
  // argument order.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(GatewayConfig, WriteIsPrivateAndReportsAnUnwritableFolder) {
  taluvo::testing::TempDir dir("gwcfg");
  auto written = gw::write_gateway_config(dir.path(), sample_input());
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // The file is named yaml although the renderer emits JSON, which YAML parsers also accept.
  EXPECT_EQ(*written, dir / "agentgateway/config.yaml");
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "agentgateway").c_str(), &st), 0);
  // The folder is private as well, not just the file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  taluvo::testing::TempDir blocked("gwcfg");
  // A regular file occupies the folder's name, so the folder cannot be created whatever rights the
  // test runs with.
  std::ofstream(blocked / "agentgateway") << "not a folder";
  auto refused = gw::write_gateway_config(blocked.path(), sample_input());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), gw::GatewayError::Kind::ConfigWrite);
  EXPECT_TRUE(refused.error().to_string().starts_with("gateway config write failed: "));
}

TEST(GatewayConfig, ClientPortProbes) {
  HeldPort a, b;
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  // Both candidates are held, so the probe fails and its text lists every port it tried.
  auto busy = gw::probe_client_port(gw::ClientPortPlan::list({a.port, b.port}));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().to_string(), "gateway port in use: all client ports [" +
                                          std::to_string(a.port) + ", " + std::to_string(b.port) +
                                          "] are in use on 127.0.0.1");
  // The held port is passed over and the next candidate tried. A candidate of 0 asks the system
  // for a free port, and the real number is returned, not 0.
  auto next = gw::probe_client_port(gw::ClientPortPlan::list({a.port, 0}));
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, 0);

  auto any = gw::probe_client_port(gw::ClientPortPlan::single(0));
  ASSERT_TRUE(any.has_value());
  EXPECT_NE(*any, 0);
  auto aux = gw::allocate_aux_ports(gw::ClientPortPlan::single(0));
  ASSERT_TRUE(aux.has_value());
  EXPECT_NE(aux->first, 0);
  // The two auxiliary ports are chosen together and must not coincide.
  EXPECT_NE(aux->first, aux->second);
}

TEST(GatewayConfig, AuxiliaryPortsFallBackWhenTheStatsPortIsTaken) {
  HeldPort stats(15020);
  // If another program has the port, the test cannot control when it is released, so it skips.
  if (stats.fd < 0) GTEST_SKIP() << "port 15020 is held by another program";
  auto aux = gw::allocate_aux_ports(gw::ClientPortPlan::list({8080}));
  ASSERT_TRUE(aux.has_value());
  // The usual stats port is held above, so a different, real port has to be returned and not an
  // error.
  EXPECT_NE(aux->first, 15020);
  EXPECT_NE(aux->first, 0);
}

TEST(GatewayLlmPort, PreferredPortFirstAndExhaustionText) {
  auto any = gw::launch_llm_port(gw::ClientPortPlan::single(0), 0);
  ASSERT_TRUE(any.has_value());
  HeldPort preferred;
  const auto wanted = preferred.port;
  ::close(preferred.fd);
  // The held socket served only to find a free number. Resetting fd keeps the destructor from
  // closing a descriptor number that may have been reused since.
  preferred.fd = -1;
  // The second argument is the preferred port; as it is free again, it wins over the fixed LLM
  // ports.
  auto kept = gw::launch_llm_port(gw::ClientPortPlan::list({8080}), wanted);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, wanted);

  HeldPort p1(18081), p2(18082), p3(18083);
  if (p1.fd < 0 || p2.fd < 0 || p3.fd < 0) GTEST_SKIP() << "LLM ports held by another program";
  // A preferred port of 0 means no preference, which leaves the three fixed ports, all held here.
  auto none = gw::launch_llm_port(gw::ClientPortPlan::list({8080}), 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "gateway port in use: all LLM ports [18081, 18082, 18083] are in use on 127.0.0.1");
}

// ----- port files ----------------------------------------------------------------------------

namespace {
// Returns nullopt for a file that cannot be opened, so a removed file differs from an empty one.
std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(GatewayPortFiles, RemoveIfPublishedOnlyForItsOwnPort) {
  struct Case {
    std::string content;
    std::uint16_t port;
    bool removed;
  };
  // Surrounding whitespace and a single leading plus are accepted, so those spellings of 8080
  // match and the file goes. Text that is not a port number, or names another port, leaves the
  // file in place.
  const Case cases[] = {
      {"8080", 0, false},     {"8081", 8080, false}, {"  8080\n", 8080, true},
      {"+8080", 8080, true},  {"abc", 8080, false},  {"++8080", 8080, false},
      {"-8080", 8080, false}, {"8080", 8080, true},
  };
  for (const auto& c : cases) {
    taluvo::testing::TempDir dir("gwports");
    std::ofstream(dir / "mcp-port") << c.content;
    gw::remove_if_published(dir.path(), gw::kMcpPortFile, c.port);
    EXPECT_EQ(!fs::exists(dir / "mcp-port"), c.removed) << c.content << " / " << c.port;
  }
}

TEST(GatewayPortFiles, PublishAndWithdraw) {
  taluvo::testing::TempDir dir("gwports");
  // Stands for a port that another listener published. With the flag false, publishing writes the
  // two gateway files and leaves this one at 7000.
  std::ofstream(dir / "mcp-port") << "7000";
  gw::publish_gateway_ports(dir.path(), false, 8080, 18081);
  EXPECT_EQ(read(dir / "gateway-mcp-port"), "8080");
  EXPECT_EQ(read(dir / "llm-port"), "18081");
  EXPECT_EQ(read(dir / "mcp-port"), "7000");

  // With the flag true the gateway takes over mcp-port too, replacing the old number.
  gw::publish_gateway_ports(dir.path(), true, 8080, 18081);
  EXPECT_EQ(read(dir / "mcp-port"), "8080");
  gw::withdraw_gateway_ports(dir.path(), true, 8080, 18081);
  EXPECT_FALSE(fs::exists(dir / "mcp-port"));
  EXPECT_FALSE(fs::exists(dir / "gateway-mcp-port"));
  EXPECT_FALSE(fs::exists(dir / "llm-port"));

  gw::publish_gateway_ports(dir.path(), true, 8080, 18081);
  gw::persist(dir.path(), gw::kMcpPortFile, 9090);  // a newer listener took it over
  // Withdrawing compares the content first: the file now says 9090 and not 8080, so it stays.
  gw::withdraw_gateway_ports(dir.path(), true, 8080, 18081);
  EXPECT_EQ(read(dir / "mcp-port"), "9090");

  gw::clear_gateway_ports(dir.path(), false);
  EXPECT_EQ(read(dir / "mcp-port"), "9090");
  // Clearing compares no port, so even the foreign 9090 goes; the flag alone decides whether
  // mcp-port is included.
  gw::clear_gateway_ports(dir.path(), true);
  EXPECT_FALSE(fs::exists(dir / "mcp-port"));
}
