/*
 * Builds the gateway's configuration from a render input, writes it below the data directory, and
 * finds loopback ports for the gateway. The document joins the host MCP route made here with the
 * LLM section and the silo routes that other functions render, and is dumped as JSON into
 * config.yaml, which works because YAML accepts JSON. Backend secrets appear as variable
 * references, so the gateway process needs those variables in its environment. The probes close
 * their sockets before they return, so a port they report is a finding and not a reservation.
 */
#include "taluvo/silo_lifecycle/gateway/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/silo_lifecycle/gateway/llm_targets.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_targets.hpp"

namespace taluvo::silo_lifecycle::gateway {

using base::json::Value;

std::string GatewayError::to_string() const {
  // There is no default label, so the compiler can warn when a new Kind has no case here.
  switch (kind_) {
    case Kind::BinaryMissing:
      return "gateway binary missing: " + detail_;
    case Kind::ProvisioningFailed:
      return "gateway provisioning failed: " + detail_;
    case Kind::ConfigWrite:
      return "gateway config write failed: " + detail_;
    case Kind::PortInUse:
      return "gateway port in use: " + detail_;
    case Kind::SpawnFailed:
      return "gateway spawn failed: " + detail_;
    case Kind::ReadinessTimeout:
      return "gateway readiness timed out on " + std::to_string(port_);
    case Kind::CrashLoop:
      return "gateway crash loop after " + std::to_string(attempts_) + " attempts: " + detail_;
  }
  return detail_;
}

// Doubles each dollar sign so that the gateway's variable expansion gives back a single one: a$b
// becomes a$$b. Do not pass the result of env_reference through here, since ${NAME} would become
// $${NAME} and no longer refer to the variable.
std::string escape_shellexpand_dollars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string env_reference(std::string_view name) {
  return "${" + std::string(name) + "}";
}

// Only the key's hash is written, not the key. Agent and silo are percent-encoded, so rules that
// compare them must use the encoded form: "my silo" is stored as my%20silo. The encoding also
// keeps the "|" that separates the fields of the caller header out of the names.
Value key_entry(std::string_view key_hash, std::string_view agent, std::string_view silo,
                std::string_view origin) {
  Value metadata = Value::object();
  metadata["agent"] = core::percent_encode_unreserved(agent);
  metadata["silo"] = core::percent_encode_unreserved(silo);
  metadata["origin"] = std::string(origin);
  Value entry = Value::object();
  entry["keyHash"] = std::string(key_hash);
  entry["metadata"] = std::move(metadata);
  return entry;
}

// Used by both the host MCP route and the LLM section, so callers present their key the same way
// to both: in the Authorization header, after "Bearer ".
Value api_key_policy(Value keys) {
  Value header = Value::object();
  header["name"] = "Authorization";
  header["prefix"] = "Bearer ";
  Value location = Value::object();
  location["header"] = std::move(header);
  Value policy = Value::object();
  policy["mode"] = "strict";
  policy["location"] = std::move(location);
  policy["keys"] = std::move(keys);
  return policy;
}

namespace {

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

Value listener(std::uint16_t port) {
  Value v = Value::object();
  v["bindAddress"] = "127.0.0.1";
  v["port"] = port;
  return v;
}

Value host_mcp_route(const GatewayRenderInput& input) {
  Value keys = Value::array();
  // The host's own key has fixed metadata and comes first. The published keys follow whatever
  // their origin, whereas the LLM section admits only some of them.
  keys.push_back(key_entry(input.host_key_hash, "unnamed", "outside", "outside"));
  for (const auto& k : input.keys)
    keys.push_back(key_entry(k.key_hash, k.agent, k.silo, origin_text(k.origin)));

  Value policies = Value::object();
  policies["apiKey"] = api_key_policy(std::move(keys));
  // The value is an expression for the gateway to evaluate, not plain text. It joins the metadata
  // of the key that matched: agent a, silo s and origin silo give a|s|silo.
  Value set_caller = Value::object();
  set_caller["x-taluvo-caller"] = R"(apiKey.agent + "|" + apiKey.silo + "|" + apiKey.origin)";
  Value request = Value::object();
  request["set"] = std::move(set_caller);
  Value transformations = Value::object();
  transformations["request"] = std::move(request);
  policies["transformations"] = std::move(transformations);
  Value set_secret = Value::object();
  // Not run through escape_shellexpand_dollars, because this dollar sign is meant to be expanded.
  set_secret["x-taluvo-gateway-secret"] = env_reference(input.backend_secret_env);
  Value modifier = Value::object();
  modifier["set"] = std::move(set_secret);
  policies["requestHeaderModifier"] = std::move(modifier);
  policies["mcpAuthorization"] = mcp_authorization_policy();

  Value target_mcp = Value::object();
  target_mcp["host"] = escape_shellexpand_dollars(
      "http://127.0.0.1:" + std::to_string(input.host_mcp_port) + "/mcp");
  Value target = Value::object();
  target["name"] = "taluvo";
  target["mcp"] = std::move(target_mcp);

  Value mcp = Value::object();
  mcp["gateways"] = Value::array({"mcpgw"});
  mcp["statefulMode"] = "stateless";
  mcp["prefixMode"] = "never";
  mcp["policies"] = std::move(policies);
  mcp["targets"] = Value::array({std::move(target)});
  return mcp;
}

}  // namespace

Value render_gateway_document(const GatewayRenderInput& input) {
  Value config = Value::object();
  config["adminAddr"] = "off";
  config["statsAddr"] = escape_shellexpand_dollars(loopback(input.stats_port));
  config["readinessAddr"] = escape_shellexpand_dollars(loopback(input.readiness_port));
  Value session = Value::object();
  session["key"] = "disabled";
  config["session"] = std::move(session);

  // These two names tie the document together: host_mcp_route refers to mcpgw and
  // render_llm_gateway_section to llmgw, so a rename has to be made there too.
  Value gateways = Value::object();
  gateways["mcpgw"] = listener(input.mcp_port);
  gateways["llmgw"] = listener(input.llm_port);

  Value doc = Value::object();
  doc["config"] = std::move(config);
  doc["gateways"] = std::move(gateways);
  doc["llm"] = render_llm_gateway_section(input);
  doc["mcp"] = host_mcp_route(input);
  // With no silo targets the routes key is left out altogether instead of being written as an
  // empty list.
  if (!input.silo_mcp_targets.empty()) {
    Value routes = Value::array();
    for (const auto& silo : input.silo_mcp_targets)
      routes.push_back(render_silo_mcp_route(silo, input));
    doc["routes"] = std::move(routes);
  }
  return doc;
}

std::string render_gateway_config(const GatewayRenderInput& input) {
  // Names are percent-encoded and the free-form values come from validated settings, but a
  // stray invalid byte must not abort the write: it becomes U+FFFD.
  return render_gateway_document(input).dump(2, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
}

fs::path gateway_dir(const fs::path& data_dir) {
  return data_dir / "agentgateway";
}
fs::path gateway_config_path(const fs::path& data_dir) {
  return gateway_dir(data_dir) / "config.yaml";
}

GatewayResult<fs::path> write_gateway_config(const fs::path& data_dir,
                                             const GatewayRenderInput& input) {
  const auto dir = gateway_dir(data_dir);
  if (auto made = base::files::create_dir_all(dir, 0777); !made)
    return std::unexpected(GatewayError::config_write(made.error().message()));
  // Sets the final mode whatever the umask was, and also narrows a directory that existed before.
  // It comes before the write so that the config is not placed in a directory still open to other
  // users.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(GatewayError::config_write(base::files::os_error_text(errno)));
  const auto path = dir / "config.yaml";
  auto written = base::files::write_file_atomic(path, render_gateway_config(input),
                                                base::files::secret_file_options());
  if (!written) return std::unexpected(GatewayError::config_write(written.error().message()));
  return path;
}

// Fingerprint of a set of secrets. The zero byte after each name and value keeps neighbours apart:
// without it, name ab with value c and name a with value bc would both be hashed as abc. The
// digest depends on iteration order, so equal maps must iterate alike to give equal hashes.
std::string secret_map_hash(const SecretMap& secrets) {
  base::crypto::Sha256 h;
  static constexpr char zero = '\0';
  for (const auto& [k, v] : secrets) {
    h.update(k);
    h.update(std::string_view(&zero, 1));
    h.update(v);
    h.update(std::string_view(&zero, 1));
  }
  auto digest = h.finish();
  return base::crypto::to_hex(digest);
}

namespace {

// If fd is empty, error holds the errno of the step that failed; otherwise it is 0.
struct Bound {
  base::UniqueFd fd;
  int error = 0;
};

// Port 0 lets the kernel choose a free port. On failure errno is copied into the result before the
// destructor of fd closes the socket, which could change it.
Bound bind_loopback(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, errno};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return {{}, errno};
  // Listening makes the probe hold the port exactly as the gateway will.
  if (::listen(fd.get(), 1) != 0) return {{}, errno};
  return {std::move(fd), 0};
}

// Asks the kernel for the bound port, which is how the number becomes known after binding port 0.
std::expected<std::uint16_t, int> local_port(const base::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(errno);
  return ntohs(addr.sin_port);
}

std::string port_list(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

}  // namespace

// Gives back the port asked for, or the kernel's choice for 0. Every failure becomes nullopt, not
// just a busy port, so a caller that needs the cause cannot use this.
std::optional<std::uint16_t> probe_loopback_port(std::uint16_t port) {
  auto b = bind_loopback(port);
  if (!b.fd) return std::nullopt;
  auto p = local_port(b.fd);
  if (!p) return std::nullopt;
  return *p;
}

// Returns the first port of the plan that can be bound. With 8001 and 8002 as candidates and 8001
// busy, the result is 8002; with both busy, the error lists [8001, 8002].
GatewayResult<std::uint16_t> probe_client_port(const ClientPortPlan& plan) {
  std::vector<std::uint16_t> candidates;
  if (plan.is_single())
    candidates.push_back(std::get<0>(plan.ports));
  else
    candidates = std::get<1>(plan.ports);
  for (auto port : candidates) {
    auto b = bind_loopback(port);
    if (!b.fd) {
      // Only a busy port leads on to the next candidate. Another error, such as a missing
      // permission, ends the search and is reported with its own text.
      if (b.error == EADDRINUSE) {
        base::log::info(kConfigTarget, "agentgateway client port {} is in use, trying next", port);
        continue;
      }
      return std::unexpected(
          GatewayError::port_in_use(loopback(port) + ": " + base::files::os_error_text(b.error)));
    }
    auto p = local_port(b.fd);
    if (!p)
      return std::unexpected(
          GatewayError::port_in_use(loopback(port) + ": " + base::files::os_error_text(p.error())));
    return *p;
  }
  return std::unexpected(GatewayError::port_in_use("all client ports " + port_list(candidates) +
                                                   " are in use on 127.0.0.1"));
}

// A plan with a list of ports first tries 15020 and 15021; a single-port plan goes straight to
// ports chosen by the kernel.
GatewayResult<std::pair<std::uint16_t, std::uint16_t>> allocate_aux_ports(
    const ClientPortPlan& plan) {
  const std::uint16_t wanted[2] = {static_cast<std::uint16_t>(plan.is_single() ? 0 : 15020),
                                   static_cast<std::uint16_t>(plan.is_single() ? 0 : 15021)};
  // Both sockets stay open until both numbers have been read. If the first were closed early, the
  // kernel could hand out the same port again for the second.
  base::UniqueFd held[2];
  for (int i = 0; i < 2; ++i) {
    auto b = bind_loopback(wanted[i]);
    // A preferred port that fails for whatever reason is replaced by a free one, so with 15020
    // taken the pair is some other port and 15021. A failure on port 0 is final.
    if (!b.fd && wanted[i] != 0) b = bind_loopback(0);
    if (!b.fd)
      return std::unexpected(GatewayError::port_in_use("auxiliary port on 127.0.0.1: " +
                                                       base::files::os_error_text(b.error)));
    held[i] = std::move(b.fd);
  }
  std::uint16_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto p = local_port(held[i]);
    if (!p)
      return std::unexpected(GatewayError::port_in_use("auxiliary port on 127.0.0.1: " +
                                                       base::files::os_error_text(p.error())));
    ports[i] = *p;
  }
  return std::pair{ports[0], ports[1]};
}

}  // namespace taluvo::silo_lifecycle::gateway
