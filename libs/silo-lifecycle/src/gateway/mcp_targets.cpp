/*
 * Turns the MCP servers added to each silo into gateway configuration, and writes the rules for
 * who may call which tool. resolve_gateway_mcp_state reads the effective servers and their secrets
 * and splits them: the targets carry only the names of environment variables, while the values go
 * into a separate map. The render functions then build JSON from those targets, with references in
 * place of secrets. A silo or server that cannot be resolved is logged and left out, so the others
 * still get their routes.
 */
#include "taluvo/silo_lifecycle/gateway/mcp_targets.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/mcp_server/tool_catalog.hpp"

namespace taluvo::silo_lifecycle::gateway {

using base::json::Value;
namespace ms = core::mcp_servers;
namespace log = base::log;

// Encoding keeps the name within one path segment: a silo named "a b" gives "/silo-mcp/a%20b".
// render_silo_mcp_route matches this path exactly.
std::string silo_mcp_route_path(std::string_view silo) {
  return "/silo-mcp/" + core::percent_encode_unreserved(silo);
}

namespace {

// Error type of collect_secrets; the reason ends up in the warning for the server that is left
// out.
struct Skip {
  std::string reason;
};

// The server's secrets by key name, each with its gateway variable; a skip reason when one of
// them cannot be used.
std::expected<std::map<std::string, std::pair<std::string, std::string>>, Skip> collect_secrets(
    core::mcp_secrets::McpSecretStore& store, const ms::EffectiveMcpServer& server) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& ref : ms::secret_refs_for_spec(server.scope, server.spec)) {
    auto value = store.get(ref);
    if (!value) return std::unexpected(Skip{"secret store: " + value.error().to_string()});
    // A secret that is not stored is no error: its key is simply absent from the result, and the
    // server is still rendered without it. A failing store or an invalid value, in contrast, drops
    // the whole server.
    if (!*value) continue;
    if (auto ok = ms::validate_mcp_secret_value(ref.key, **value); !ok)
      return std::unexpected(Skip{ok.error().to_string()});
    // The pair is variable name first, value second. build_target reads only the first;
    // resolve_gateway_mcp_state moves the second into the secret map.
    out[ref.key] = {core::mcp_secrets::gateway_secret_env_var(ref), std::move(**value)};
  }
  return out;
}

McpGatewayTarget build_target(
    const ms::McpServerSpec& spec,
    const std::map<std::string, std::pair<std::string, std::string>>& recorded) {
  if (const auto* stdio = std::get_if<ms::StdioTransport>(&spec.transport)) {
    StdioMcpTarget t{spec.name, stdio->command, stdio->args, stdio->env, {}};
    // Maps the variable the server expects to the gateway variable that holds the value, so the
    // secret itself does not enter the target.
    for (const auto& [key, pair] : recorded) t.secret_env[key] = pair.first;
    return t;
  }
  const auto& remote = std::get<ms::RemoteTransport>(spec.transport);
  RemoteMcpTarget t{spec.name, remote.url, std::holds_alternative<ms::Sse>(remote.transport), {}};
  if (remote.auth_header) {
    auto found = recorded.find(remote.auth_header->secret_key);
    // With no recorded secret, auth stays unset and render_mcp_target writes no backendAuth policy
    // for this server.
    if (found != recorded.end())
      t.auth = RemoteMcpAuth{remote.auth_header->header_name, remote.auth_header->prefix,
                             found->second.first};
  }
  return t;
}

// Falls back to "/" when HOME is unset or is not valid UTF-8, since the value is placed in a JSON
// string.
std::string home_value() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !base::text::is_valid_utf8(home)) return "/";
  return home;
}

// Gives a quoted and escaped literal, so silo becomes "silo" with its quotes and can be put
// straight into a rule expression.
std::string json_string(std::string_view s) {
  return Value(std::string(s)).dump();
}

constexpr std::array<std::string_view, 4> kAgentOrigins{"silo", "outside", "terminal", "system"};

std::string json_list(std::span<const std::string_view> items) {
  Value arr = Value::array();
  for (auto i : items) arr.push_back(std::string(i));
  return arr.dump();
}

// For the origin silo and the tools a and b the rule reads: apiKey.origin == "silo" &&
// mcp.tool.name in ["a","b"].
std::string origin_tool_rule(std::string_view origin, std::span<const std::string_view> tools) {
  return "apiKey.origin == " + json_string(origin) + " && mcp.tool.name in " + json_list(tools);
}

}  // namespace

GatewayMcpState resolve_gateway_mcp_state(const fs::path& data_dir,
                                          core::mcp_secrets::McpSecretStore& store,
                                          std::vector<std::string> silos) {
  // Sorting makes the result independent of the caller's order, and unique needs equal names side
  // by side to drop them. A repeated name would otherwise yield two entries with the same route
  // path.
  std::sort(silos.begin(), silos.end());
  silos.erase(std::unique(silos.begin(), silos.end()), silos.end());
  GatewayMcpState state;
  for (const auto& silo : silos) {
    auto profile = ms::silo_config_profile(data_dir, silo);
    auto servers =
        profile
            ? ms::effective_silo_servers(data_dir, silo, *profile)
            : ms::McpResult<std::vector<ms::EffectiveMcpServer>>(std::unexpected(profile.error()));
    // A profile that cannot be read was turned into the same error type above, so both failures
    // end in this one warning and skip only this silo.
    if (!servers) {
      log::warn(kMcpTargetsTarget, "added MCP servers of silo {} skipped: {}", silo,
                servers.error().to_string());
      continue;
    }
    SiloMcpTargets entry{silo, {}};
    for (const auto& server : *servers) {
      auto recorded = collect_secrets(store, server);
      if (!recorded) {
        log::warn(kMcpTargetsTarget, "added MCP server {} of silo {} skipped: {}", server.spec.name,
                  silo, recorded.error().reason);
        continue;
      }
      entry.targets.push_back(build_target(server.spec, *recorded));
      for (auto& [key, pair] : *recorded) state.secrets[pair.first] = pair.second;
    }
    // A silo without usable servers gets no entry and therefore no route to render.
    if (!entry.targets.empty()) state.silos.push_back(std::move(entry));
  }
  // Hashed after the last silo so that it covers the whole map. The targets hold only variable
  // names, so a changed secret value would not show in them.
  state.secrets_hash = secret_map_hash(state.secrets);
  return state;
}

Value render_mcp_target(const McpGatewayTarget& target) {
  Value out = Value::object();
  if (const auto* stdio = std::get_if<StdioMcpTarget>(&target)) {
    out["name"] = stdio->name;
    // Later writes win in this map: the HOME and PATH defaults come first, the server's own env
    // may replace them, and secrets replace both. A server that sets PATH to "/x" therefore runs
    // with "/x".
    std::map<std::string, std::string> env;
    env["HOME"] = escape_shellexpand_dollars(home_value());
    env["PATH"] = escape_shellexpand_dollars(
        "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin");
    for (const auto& [k, v] : stdio->env) env[k] = escape_shellexpand_dollars(v);
    // Literal values have their dollar signs escaped so that they are not expanded. Secrets take
    // the other way: env_reference writes a reference that must stay unescaped to be resolved.
    for (const auto& [k, var] : stdio->secret_env) env[k] = env_reference(var);
    Value args = Value::array();
    for (const auto& a : stdio->args) args.push_back(escape_shellexpand_dollars(a));
    Value env_obj = Value::object();
    for (auto& [k, v] : env) env_obj[k] = std::move(v);
    Value s = Value::object();
    s["cmd"] = escape_shellexpand_dollars(stdio->command);
    s["args"] = std::move(args);
    s["env"] = std::move(env_obj);
    // The environment is cleared for the child, so the variables it needs have to be listed in env
    // above.
    s["clear_env"] = true;
    out["stdio"] = std::move(s);
    return out;
  }
  const auto& remote = std::get<RemoteMcpTarget>(target);
  out["name"] = remote.name;
  Value host = Value::object();
  host["host"] = escape_shellexpand_dollars(remote.url);
  // The transport is expressed by the key itself: the same host object goes under "sse" or under
  // "mcp".
  out[remote.sse ? "sse" : "mcp"] = std::move(host);
  // The result nests as policies.backendAuth.key, with the secret reference in value and the
  // header name and optional prefix in location.header.
  if (remote.auth) {
    Value header = Value::object();
    header["name"] = escape_shellexpand_dollars(remote.auth->header_name);
    if (remote.auth->prefix) header["prefix"] = escape_shellexpand_dollars(*remote.auth->prefix);
    Value location = Value::object();
    location["header"] = std::move(header);
    Value key = Value::object();
    key["value"] = env_reference(remote.auth->env);
    key["location"] = std::move(location);
    Value backend_auth = Value::object();
    backend_auth["key"] = std::move(key);
    Value policies = Value::object();
    policies["backendAuth"] = std::move(backend_auth);
    out["policies"] = std::move(policies);
  }
  return out;
}

Value render_silo_mcp_route(const SiloMcpTargets& silo, const GatewayRenderInput& input) {
  // The silo named "system" has an origin of its own. The same origin picks the keys and appears
  // in the rule below, so the two must not be derived separately.
  const auto origin = silo.silo == "system" ? core::CallerOrigin::System : core::CallerOrigin::Silo;
  const auto word = origin_text(origin);
  const auto encoded = core::percent_encode_unreserved(silo.silo);

  Value keys = Value::array();
  // A key is listed only if its origin and silo match and it is admitted to this route; the
  // authorization rule then checks origin and silo again.
  for (const auto& k : input.keys)
    if (k.origin == origin && k.silo == silo.silo && k.silo_mcp_route_admitted)
      keys.push_back(key_entry(k.key_hash, k.agent, silo.silo, word));

  Value path = Value::object();
  path["exact"] = silo_mcp_route_path(silo.silo);
  Value match = Value::object();
  match["path"] = std::move(path);

  Value authorization = Value::object();
  // The rule compares the encoded name, so a silo named "a b" is checked against "a%20b". Encoding
  // also turns a quote in a name into an escape, which keeps it from ending the string literal.
  // The key entries must carry the silo in the same form.
  authorization["rules"] = Value::array(
      {"apiKey.origin == \"" + std::string(word) + "\" && apiKey.silo == \"" + encoded + "\""});
  Value policies = Value::object();
  policies["apiKey"] = api_key_policy(std::move(keys));
  policies["authorization"] = std::move(authorization);

  Value targets = Value::array();
  for (const auto& t : silo.targets) targets.push_back(render_mcp_target(t));
  Value mcp = Value::object();
  mcp["statefulMode"] = "stateless";
  mcp["prefixMode"] = "always";
  mcp["failureMode"] = "failOpen";
  mcp["targets"] = std::move(targets);
  Value backend = Value::object();
  backend["mcp"] = std::move(mcp);

  Value route = Value::object();
  route["gateways"] = Value::array({"mcpgw"});
  route["matches"] = Value::array({std::move(match)});
  route["policies"] = std::move(policies);
  route["backends"] = Value::array({std::move(backend)});
  return route;
}

// Silo and terminal callers share one tool list, while outside and system callers have their own.
// The diagnostic rule covers the four agent origins and also requires the method tools/call, so it
// does not match other methods. The last rule names no tool and matches on origin alone.
std::vector<std::string> mcp_authorization_rules() {
  return {
      origin_tool_rule("silo", mcp_server::agent_tool_names()),
      origin_tool_rule("outside", mcp_server::outside_tool_names()),
      origin_tool_rule("terminal", mcp_server::agent_tool_names()),
      origin_tool_rule("system", mcp_server::system_tool_names()),
      "apiKey.origin in " + json_list(kAgentOrigins) +
          R"( && mcp.methodName == "tools/call" && mcp.tool.name in )" +
          json_list(mcp_server::diagnostic_tool_names()),
      R"(apiKey.origin == "operator_retired")",
  };
}

Value mcp_authorization_policy() {
  Value rules = Value::array();
  // The loop keeps the returned temporary vector alive until it ends, so its strings can be moved
  // out.
  for (auto& r : mcp_authorization_rules()) rules.push_back(std::move(r));
  Value policy = Value::object();
  policy["rules"] = std::move(rules);
  return policy;
}

}  // namespace taluvo::silo_lifecycle::gateway
