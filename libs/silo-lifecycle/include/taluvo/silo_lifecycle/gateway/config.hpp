/*
 * Holds the values from which the gateway's configuration is rendered, together with the error
 * type that writing it and probing ports report. A GatewayRenderInput gathers the LLM targets, the
 * MCP targets per silo, the published keys and the ports; both render functions and
 * write_gateway_config take that same input. Port probing works from a ClientPortPlan instead and
 * returns numbers, which the caller copies into the input. Secrets travel apart from the input:
 * the targets name environment variables, while a SecretMap is what gets hashed.
 */
#pragma once

// The agent gateway's one configuration file, the loopback port probes that precede a start,
// the error every gateway operation reports and the hash that tells whether the secrets the
// child was started with are stale.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"

namespace taluvo::silo_lifecycle::gateway {

namespace fs = std::filesystem;

inline constexpr std::string_view kConfigTarget =
    "silo_lifecycle::runtime_services::agentgateway::config";
inline constexpr std::string_view kBackendSecretEnv = "TALUVO_GATEWAY_BACKEND_SECRET";

// Built only through the named factories, so that the kind and the fields that go with it stay
// consistent. port() has meaning only for ReadinessTimeout and attempts() only for CrashLoop; for
// other kinds they stay 0.
class GatewayError {
 public:
  enum class Kind {
    BinaryMissing,
    ProvisioningFailed,
    ConfigWrite,
    PortInUse,
    SpawnFailed,
    ReadinessTimeout,
    CrashLoop
  };
  static GatewayError binary_missing(std::string t) { return {Kind::BinaryMissing, std::move(t)}; }
  static GatewayError provisioning_failed(std::string t) {
    return {Kind::ProvisioningFailed, std::move(t)};
  }
  static GatewayError config_write(std::string io_text) {
    return {Kind::ConfigWrite, std::move(io_text)};
  }
  static GatewayError port_in_use(std::string t) { return {Kind::PortInUse, std::move(t)}; }
  static GatewayError spawn_failed(std::string t) { return {Kind::SpawnFailed, std::move(t)}; }
  static GatewayError readiness_timeout(std::uint16_t port) {
    // The detail stays empty here because the port carries the information:
    // readiness_timeout(8080) gives port() 8080, detail() "" and attempts() 0.
    GatewayError e{Kind::ReadinessTimeout, {}};
    e.port_ = port;
    return e;
  }
  static GatewayError crash_loop(std::string last, std::uint32_t attempts) {
    GatewayError e{Kind::CrashLoop, std::move(last)};
    e.attempts_ = attempts;
    return e;
  }
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t attempts() const noexcept { return attempts_; }
  std::string to_string() const;

 private:
  // Not explicit on purpose of the factories above: their braced returns convert through this
  // constructor and would stop compiling if it were explicit.
  GatewayError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  std::uint16_t port_ = 0;
  std::uint32_t attempts_ = 0;
};

template <class T>
using GatewayResult = std::expected<T, GatewayError>;

// One caller key as the registry publishes it. The two admission flags are the registry's
// answers for this caller, taken under its own lock when it hands the list over.
struct GatewayKey {
  std::string key_hash;
  std::string agent;
  std::string silo;
  core::CallerOrigin origin = core::CallerOrigin::Silo;
  // Both flags start as true, so a publisher that refuses a route has to set false itself. They
  // also count in the comparison, so two keys that differ only in admission are unequal.
  bool llm_route_admitted = true;
  bool silo_mcp_route_admitted = true;
  friend bool operator==(const GatewayKey&, const GatewayKey&) = default;
};

struct LlmGatewayTarget {
  std::string silo;
  std::string base_url;
  // The name of an environment variable, not the key itself; none when the target has no such
  // variable.
  std::optional<std::string> api_key_env;
  friend bool operator==(const LlmGatewayTarget&, const LlmGatewayTarget&) = default;
};

struct StdioMcpTarget {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secret_env;  // variable -> gateway variable
  friend bool operator==(const StdioMcpTarget&, const StdioMcpTarget&) = default;
};

struct RemoteMcpAuth {
  std::string header_name;
  std::optional<std::string> prefix;
  std::string env;
  friend bool operator==(const RemoteMcpAuth&, const RemoteMcpAuth&) = default;
};

struct RemoteMcpTarget {
  std::string name;
  std::string url;
  bool sse = false;
  std::optional<RemoteMcpAuth> auth;
  friend bool operator==(const RemoteMcpTarget&, const RemoteMcpTarget&) = default;
};

using McpGatewayTarget = std::variant<StdioMcpTarget, RemoteMcpTarget>;

struct SiloMcpTargets {
  std::string silo;
  std::vector<McpGatewayTarget> targets;
  friend bool operator==(const SiloMcpTargets&, const SiloMcpTargets&) = default;
};

struct GatewayRenderInput {
  std::vector<LlmGatewayTarget> llm_targets;
  std::vector<std::string> llm_handled_silos;
  std::vector<SiloMcpTargets> silo_mcp_targets;
  // The variable's name, not the secret. The explicit std::string is needed because a string_view
  // does not convert implicitly.
  std::string backend_secret_env = std::string(kBackendSecretEnv);
  std::string host_key_hash;
  std::vector<GatewayKey> keys;
  // This port and the four below start at 0, which only means that the caller has not filled them
  // in yet.
  std::uint16_t llm_port = 0;
  std::uint16_t mcp_port = 0;
  std::uint16_t host_mcp_port = 0;
  std::uint16_t stats_port = 0;
  std::uint16_t readiness_port = 0;
};

struct ClientPortPlan {
  std::variant<std::uint16_t, std::vector<std::uint16_t>> ports;
  static ClientPortPlan single(std::uint16_t port) { return {port}; }
  static ClientPortPlan list(std::vector<std::uint16_t> ports) { return {std::move(ports)}; }
  // Depends on the order of the variant's alternatives: index 0 is the single port, index 1 the
  // list. A list with one entry is still not single.
  bool is_single() const noexcept { return ports.index() == 0; }
  // The is_single() test must come first, since std::get<0> throws on a list. single(0) gives
  // true, single(8080) and list({0}) give false.
  bool is_any_port() const noexcept { return is_single() && std::get<0>(ports) == 0; }
};

using SecretMap = std::map<std::string, std::string>;

// A caller origin as the gateway document writes it ("silo", "terminal", ...).
using mcp_server::origin_text;
std::string escape_shellexpand_dollars(std::string_view text);
std::string env_reference(std::string_view name);  // "${NAME}"
// {"keyHash": ..., "metadata": {"agent", "silo", "origin"}} with percent-encoded names.
base::json::Value key_entry(std::string_view key_hash, std::string_view agent,
                            std::string_view silo, std::string_view origin);
// The apiKey policy object ("strict", Authorization "Bearer ") around the given keys.
base::json::Value api_key_policy(base::json::Value keys);

base::json::Value render_gateway_document(const GatewayRenderInput& input);
std::string render_gateway_config(const GatewayRenderInput& input);
fs::path gateway_dir(const fs::path& data_dir);
fs::path gateway_config_path(const fs::path& data_dir);
// Blocking.
GatewayResult<fs::path> write_gateway_config(const fs::path& data_dir,
                                             const GatewayRenderInput& input);

// SecretMap is ordered by name, so equal sets of secrets are walked in the same order however they
// were inserted.
std::string secret_map_hash(const SecretMap& secrets);

// Gives an optional rather than a GatewayError, so a caller that needs an error has to build it.
std::optional<std::uint16_t> probe_loopback_port(std::uint16_t port);
GatewayResult<std::uint16_t> probe_client_port(const ClientPortPlan& plan);
GatewayResult<std::pair<std::uint16_t, std::uint16_t>> allocate_aux_ports(
    const ClientPortPlan& plan);

}  // namespace taluvo::silo_lifecycle::gateway
