/*
 * Works out which silos use an inference endpoint of their own, renders the gateway's LLM section
 * from that, and picks the LLM port. Resolving yields targets, their secrets and a list of handled
 * silos; rendering turns each target into a model bound to one silo and leaves the local default
 * to silos not on the list. A refused silo is on the list without a target, so its requests do not
 * fall through to the default model.
 */
#include "taluvo/silo_lifecycle/gateway/llm_targets.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"

namespace taluvo::silo_lifecycle::gateway {

using base::json::Value;
namespace le = core::llm_endpoint;
namespace log = base::log;

namespace {
constexpr std::uint16_t kLlmPorts[] = {18081, 18082, 18083};
// Shared start of the model rules. It names the same two origins as model_origin in
// render_llm_gateway_section, so change both together.
constexpr std::string_view kBothOrigins =
    R"((apiKey.origin == "silo" || apiKey.origin == "system"))";

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Value completions_provider() {
  Value format = Value::object();
  format["type"] = "completions";
  Value custom = Value::object();
  custom["formats"] = Value::array({std::move(format)});
  Value provider = Value::object();
  provider["custom"] = std::move(custom);
  return provider;
}

// Entries all carry the name "*", so they are told apart by their authorization rule and not by
// the model name a client asks for.
Value model(std::string id, Value params, std::string rule) {
  Value authorization = Value::object();
  authorization["rules"] = Value::array({std::move(rule)});
  Value m = Value::object();
  m["id"] = std::move(id);
  m["name"] = "*";
  m["provider"] = completions_provider();
  m["params"] = std::move(params);
  m["authorization"] = std::move(authorization);
  return m;
}
}  // namespace

// Tries the preferred port first if asked to, then the fixed ones in order: with 19000 preferred
// but busy and 18081 free, the result is 18081. The error text repeats kLlmPorts by hand and must
// follow any change to it.
GatewayResult<std::uint16_t> allocate_llm_port(bool try_preferred, std::uint16_t preferred) {
  std::vector<std::uint16_t> candidates;
  if (try_preferred) candidates.push_back(preferred);
  candidates.insert(candidates.end(), std::begin(kLlmPorts), std::end(kLlmPorts));
  for (auto port : candidates)
    if (auto p = probe_loopback_port(port)) return *p;
  return std::unexpected(
      GatewayError::port_in_use("all LLM ports [18081, 18082, 18083] are in use on 127.0.0.1"));
}

// A preferred port of 0 means no preference. Then a plan with a list uses the fixed ports, and a
// single-port plan takes whatever the kernel offers.
GatewayResult<std::uint16_t> launch_llm_port(const ClientPortPlan& plan, std::uint16_t preferred) {
  if (preferred != 0) return allocate_llm_port(true, preferred);
  if (!plan.is_single()) return allocate_llm_port(false, 0);
  if (auto p = probe_loopback_port(0)) return *p;
  return std::unexpected(GatewayError::port_in_use("no ephemeral LLM port on 127.0.0.1"));
}

std::expected<std::string, std::string> llm_virtual_key_for(std::string_view silo) {
  if (auto key = gateway_caller_keys()->silo_key(silo)) return *key;
  return std::unexpected("no gateway key is issued for '" + std::string(silo) +
                         "'; start the Folder again");
}

// Holds the settings lock in shared mode for the whole read, so no holder of the exclusive lock
// can change settings halfway. A caller that already has the lock must use the _locked variant, as
// locking again on the same thread is not allowed.
std::expected<GatewayLlmState, std::string> resolve_gateway_llm_state(
    const fs::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
    const std::vector<std::string>& silos) {
  std::shared_lock lock(endpoint_settings_lock());
  return resolve_gateway_llm_state_locked(data_dir, secrets, silos);
}

// Only a failure to list the configured silos fails the call. Trouble with one silo's setting, URL
// or key refuses that silo and leaves the others working.
std::expected<GatewayLlmState, std::string> resolve_gateway_llm_state_locked(
    const fs::path& data_dir, core::mcp_secrets::McpSecretStore& store,
    const std::vector<std::string>& silos) {
  auto configured = le::storage::list_configured_llm_endpoint_silos(data_dir);
  if (!configured) return std::unexpected(configured.error().to_string());
  std::vector<std::string> names = std::move(*configured);
  names.insert(names.end(), silos.begin(), silos.end());
  sort_unique(names);

  GatewayLlmState state;
  for (const auto& silo : names) {
    auto refuse = [&](const std::string& reason) {
      // Encoded because the fallback rule compares this list with the silo name in the key
      // metadata, which is encoded as well.
      state.handled_silos.push_back(core::percent_encode_unreserved(silo));
      log::warn(kLlmTargetsTarget, "inference endpoint of silo {} refused: {}", silo, reason);
    };
    auto setting = le::storage::read_silo_llm_endpoint(data_dir, silo);
    if (!setting) {
      refuse(setting.error().to_string());
      continue;
    }
    // No setting means the silo is not handled, so it keeps the default model.
    if (!*setting) continue;
    auto base_url = le::validate_endpoint_config(**setting);
    if (!base_url) {
      refuse(base_url.error().to_string());
      continue;
    }
    const auto ref = le::llm_endpoint_secret_ref(silo);
    auto key = store.get(ref);
    if (!key) {
      refuse("secret store: " + key.error().to_string());
      continue;
    }
    LlmGatewayTarget target{silo, std::move(*base_url), std::nullopt};
    // An endpoint without a stored key is accepted and rendered without apiKey; only an unreadable
    // store or an invalid value leads to a refusal.
    if (*key) {
      if (auto ok = core::mcp_servers::validate_mcp_secret_value(ref.key, **key); !ok) {
        refuse(ok.error().to_string());
        continue;
      }
      auto var = core::mcp_secrets::gateway_secret_env_var(ref);
      state.secrets[var] = std::move(**key);
      target.api_key_env = std::move(var);
    }
    state.targets.push_back(std::move(target));
    state.handled_silos.push_back(core::percent_encode_unreserved(silo));
  }
  state.secrets_hash = secret_map_hash(state.secrets);
  return state;
}

GatewayLlmState resolve_llm_state_or_refuse_all(const fs::path& data_dir,
                                                core::mcp_secrets::McpSecretStore& secrets,
                                                const std::vector<std::string>& silos) {
  auto state = resolve_gateway_llm_state(data_dir, secrets, silos);
  if (state) return std::move(*state);
  log::warn(kLlmTargetsTarget, "inference endpoint settings unreadable; every Folder refused: {}",
            state.error());
  // Without readable settings nobody can tell which silos had their own endpoint, so none may use
  // the default: the "*" entry makes the renderer write "false" as the fallback rule, and there
  // are no targets.
  GatewayLlmState refused;
  refused.handled_silos = silos;
  refused.handled_silos.push_back("*");
  sort_unique(refused.handled_silos);
  return refused;
}

CombinedGatewayState resolve_combined_gateway_state(const fs::path& data_dir,
                                                    core::mcp_secrets::McpSecretStore& secrets,
                                                    const std::vector<std::string>& silos) {
  CombinedGatewayState combined;
  combined.mcp = resolve_gateway_mcp_state(data_dir, secrets, silos);
  combined.llm = resolve_llm_state_or_refuse_all(data_dir, secrets, silos);
  combined.secrets = combined.mcp.secrets;
  // Both sets end up in one map, and on an equal variable name the LLM value wins.
  for (const auto& [k, v] : combined.llm.secrets) combined.secrets[k] = v;
  return combined;
}

// The first 6 bytes of the SHA-256 digest as 12 hex digits, which keeps model ids short and plain
// whatever characters the silo name has.
std::string silo_model_suffix(std::string_view silo) {
  auto digest = base::crypto::sha256(silo);
  return base::crypto::to_hex(std::span<const std::uint8_t>(digest.data(), 6));
}

Value render_llm_gateway_section(const GatewayRenderInput& input) {
  Value keys = Value::array();
  for (const auto& k : input.keys) {
    const bool model_origin =
        k.origin == core::CallerOrigin::Silo || k.origin == core::CallerOrigin::System;
    // Other keys are left out of this section, so the strict key policy does not know them here.
    if (model_origin && k.llm_route_admitted)
      keys.push_back(key_entry(k.key_hash, k.agent, k.silo, origin_text(k.origin)));
  }
  Value policies = Value::object();
  policies["apiKey"] = api_key_policy(std::move(keys));

  Value models = Value::array();
  for (const auto& t : input.llm_targets) {
    Value params = Value::object();
    params["baseUrl"] = escape_shellexpand_dollars(t.base_url);
    if (t.api_key_env) params["apiKey"] = env_reference(*t.api_key_env);
    // For "my silo" the rule ends in apiKey.silo == "my%20silo". The encoding leaves no quote in
    // the name that could end the string early.
    models.push_back(model("silo-" + silo_model_suffix(t.silo), std::move(params),
                           std::string(kBothOrigins) + " && apiKey.silo == \"" +
                               core::percent_encode_unreserved(t.silo) + "\""));
  }
  // Decides who may use the default model: every silo or system caller if nothing is handled,
  // nobody if "*" is listed, and otherwise those not listed. Handled silos a and b add the
  // condition !(apiKey.silo in ["a","b"]), where the JSON array serves as the list literal.
  std::string fallback_rule;
  const auto& handled = input.llm_handled_silos;
  if (handled.empty()) {
    fallback_rule = kBothOrigins;
  } else if (std::find(handled.begin(), handled.end(), "*") != handled.end()) {
    fallback_rule = "false";
  } else {
    Value list = Value::array();
    for (const auto& h : handled) list.push_back(h);
    fallback_rule = std::string(kBothOrigins) + " && !(apiKey.silo in " +
                    list.dump(-1, ' ', false, Value::error_handler_t::replace) + ")";
  }
  Value params = Value::object();
  params["baseUrl"] = "http://127.0.0.1:8000/v1";
  models.push_back(
      model("default-omlx", std::move(params), escape_shellexpand_dollars(fallback_rule)));

  Value llm = Value::object();
  llm["gateways"] = Value::array({"llmgw"});
  llm["policies"] = std::move(policies);
  llm["models"] = std::move(models);
  return llm;
}

}  // namespace taluvo::silo_lifecycle::gateway
