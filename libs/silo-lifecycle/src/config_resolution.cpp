/*
 * Rewrites a silo's gateway config with current values: the OTLP endpoint and token, the update
 * channel, the cloud provider's local address, key and models, and references to keys in the
 * environment. The blocking function parses the file, applies each step to one in-memory document
 * and replaces the file once at the end, so an error in an earlier step leaves the file as it was.
 * A missing folder or file, or JSON that is not an object, counts as success with nothing to do.
 * The coroutine form hands the same work to base::blocking.
 */
#include "taluvo/silo_lifecycle/config_resolution.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "exclusive_write.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/silo_lifecycle/key_scrub.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace {

using Json = nlohmann::ordered_json;

// Accepts a whole decimal number with optional surrounding blanks and one leading plus, which
// from_chars would not take itself. "+4318" followed by a newline gives 4318; "4318x" fails
// because text is left over, and "70000" because it does not fit 16 bits. A read error looks the
// same as a missing file: no port, and so no OTLP step.
std::optional<std::uint16_t> read_otlp_port(const fs::path& data_dir) {
  auto text = base::files::read_small_file_if_exists(data_dir / "otlp-port", 64);
  if (!text || !*text) return std::nullopt;
  auto t = base::text::trim_ascii(**text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return port;
}

// The OTLP token the running agent was configured with.
std::optional<std::string> current_bearer(const Json& doc) {
  // Goes down one key at a time and gives up at the first level that is missing or not an object,
  // so a config of another shape yields no token instead of an exception.
  const Json* v = &doc;
  for (const char* k : {"diagnostics", "otel", "headers", "Authorization"}) {
    if (!v->is_object()) return std::nullopt;
    auto it = v->find(k);
    if (it == v->end()) return std::nullopt;
    v = &*it;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_ref<const std::string&>();
  if (!s.starts_with("Bearer ")) return std::nullopt;
  s.remove_prefix(7);
  // Only a UUID, the form this code generates, is taken over; any other bearer value makes the
  // caller create a new token.
  if (!base::Uuid::parse(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

LifecycleResult<void> resolve_openclaw_config_blocking(
    const LifecycleContext& ctx, const std::string& silo,
    const std::optional<app_proxy::RoutingTable>& table, const orchestrator::InferencePath& path,
    bool running) {
  auto folder = ctx.workspace_dir / "silos" / silo;
  auto mode =
      orchestrator::silo_routing_mode(ctx.data_dir, folder, orchestrator::no_active_settings());
  auto config_path = orchestrator::host_process_gateway_config_path(folder);
  if (!config_path)
    return std::unexpected(LifecycleError::config(
        "resolve_openclaw_config: unsafe host-process OpenClaw config path for '" + silo + "'"));
  std::error_code ec;
  auto croot = fs::canonical(folder, ec);
  if (ec) return {};
  // canonical resolves symlinks, so a config that links out of the silo folder is refused here. If
  // the file does not exist, canonical sets ec, the check is skipped and the read below finds
  // nothing.
  auto cconfig = fs::canonical(*config_path, ec);
  if (!ec && !path_within(croot, cconfig))
    return std::unexpected(LifecycleError::config(
        "resolve_openclaw_config: config path escapes silo boundary: " + cconfig.string()));

  auto text =
      base::files::read_small_file_if_exists(*config_path, orchestrator::GATEWAY_CONFIG_LIMIT);
  if (!text)
    return std::unexpected(LifecycleError::config(
        "resolve_openclaw_config: failed to read config: " + text.error().to_string()));
  if (!*text) return {};
  Json doc;
  try {
    doc = Json::parse(**text);
  } catch (const std::exception& e) {
    return std::unexpected(LifecycleError::config(
        std::string("resolve_openclaw_config: unparseable config: ") + e.what()));
  }
  if (!doc.is_object()) return {};

  bool changed = false;
  if (auto port = read_otlp_port(ctx.data_dir)) {
    std::string token;
    // A running agent already holds its token, so a new one in the file would not match what it
    // sends. If the agent is not running, or no usable token is found, a fresh UUID is made.
    if (running) token = current_bearer(doc).value_or("");
    if (token.empty()) token = base::Uuid::new_v4().hyphenated();
    if (ctx.otlp_registry) ctx.otlp_registry->register_token(token, silo);
    Json otel = Json::object();
    otel["enabled"] = true;
    otel["endpoint"] = "http://127.0.0.1:" + std::to_string(*port);
    otel["traces"] = true;
    otel["sampleRate"] = 1.0;
    otel["serviceName"] = silo;
    otel["headers"] = Json{{"Authorization", "Bearer " + token}};
    // Replaces the whole diagnostics object, so other settings in it are lost, whereas the plugin
    // lists below are only added to.
    doc["diagnostics"] = Json{{"enabled", true}, {"otel", std::move(otel)}};
    if (!doc.contains("plugins")) doc["plugins"] = Json::object();
    auto& plugins = doc["plugins"];
    if (plugins.is_object()) {
      if (!plugins.contains("entries")) plugins["entries"] = Json::object();
      auto& entries = plugins["entries"];
      // An existing entry is kept, even one that disables the plugin. ordered_json stores members
      // in a vector, so adding "allow" below may move them, and entries must not be used after
      // that.
      if (entries.is_object() && !entries.contains("diagnostics-otel"))
        entries["diagnostics-otel"] = Json{{"enabled", true}};
      if (!plugins.contains("allow")) plugins["allow"] = Json::array();
      auto& allow = plugins["allow"];
      if (allow.is_array()) {
        bool present = false;
        for (const auto& v : allow) present = present || (v.is_string() && v == "diagnostics-otel");
        if (!present) allow.push_back("diagnostics-otel");
      }
    }
    log::info(TARGET, "resolve_openclaw_config: injected OTLP diagnostics for '{}' (port {})", silo,
              *port);
    changed = true;
  }

  {
    std::optional<std::string> current;
    if (auto u = doc.find("update"); u != doc.end() && u->is_object()) {
      if (auto c = u->find("channel"); c != u->end() && c->is_string())
        current = c->get<std::string>();
    }
    // An empty optional also compares unequal, so a missing channel is pinned too. Other members
    // of an update object are kept; an update value that is not an object is replaced.
    if (current != "extended-stable") {
      auto u = doc.find("update");
      if (u == doc.end() || !u->is_object())
        doc["update"] = Json{{"channel", "extended-stable"}};
      else
        (*u)["channel"] = "extended-stable";
      log::info(TARGET, "resolve_openclaw_config: pinned update.channel='extended-stable' for '{}'",
                silo);
      changed = true;
    }
  }

  // Carries the default out of the provider block. Adding "agents" to doc can move its members and
  // invalidate the models and providers iterators, so that step waits until they are no longer
  // used.
  std::optional<std::string> default_model;
  auto models = doc.find("models");
  if (models != doc.end() && models->is_object()) {
    auto providers = models->find("providers");
    if (providers != models->end() && providers->is_object()) {
      const auto* egress = std::get_if<orchestrator::InferencePath::CloudEgress>(&path.value);
      if (mode == core::SiloRoutingMode::TaluvoCloud) {
        if (!egress)
          return std::unexpected(LifecycleError::config(
              "cloud-routed silo given a local inference path — refusing to resolve"));
        if (!providers->contains("taluvo-cloud"))
          return std::unexpected(LifecycleError::config(
              "cloud-routed silo '" + silo +
              "' has no 'taluvo-cloud' provider in openclaw.json — refusing to resolve"));
      }
      // Depends on the inference path and not on the routing mode: a silo in another mode that has
      // this provider entry gets the address and key too. Without a table its model list and the
      // default model stay as they are.
      if (auto cloud = providers->find("taluvo-cloud"); cloud != providers->end() && egress) {
        if (cloud->is_object()) {
          (*cloud)["baseUrl"] = "http://127.0.0.1:" + std::to_string(egress->egress_port) + "/v1";
          (*cloud)["apiKey"] = egress->api_key;
          log::info(TARGET, "resolve_openclaw_config: resolved taluvo-cloud provider for '{}'",
                    silo);
          if (table) {
            Json list = Json::array();
            for (const auto& m : table->models) list.push_back(Json{{"id", m.id}, {"name", m.id}});
            (*cloud)["models"] = std::move(list);
            default_model = table->default_id;
            log::info(
                TARGET,
                "resolve_openclaw_config: wrote {} routing-table models for '{}'; default='{}'",
                table->models.size(), silo, table->default_id);
          }
          changed = true;
        }
      }
      for (auto& [name, provider] : providers->items()) {
        if (name == "taluvo-cloud" || !provider.is_object()) continue;
        auto key = provider.find("apiKey");
        if (key == provider.end() || !key->is_string()) continue;
        // k refers into the string being replaced, so substr has to copy the name before the
        // assignment takes effect. "env:MY_KEY" becomes an object with source "env", provider
        // "default" and id "MY_KEY". On the next run the key is no longer a string and is skipped.
        const auto& k = key->get_ref<const std::string&>();
        if (k.size() <= 3 || !k.starts_with("env:")) continue;
        *key = Json{{"source", "env"}, {"provider", "default"}, {"id", k.substr(4)}};
        log::info(TARGET, "resolve_openclaw_config: resolved env ref for provider '{}' in '{}'",
                  name, silo);
        changed = true;
      }
    }
  }

  if (default_model) {
    if (!doc.contains("agents")) doc["agents"] = Json::object();
    auto& agents = doc["agents"];
    if (!agents.is_object())
      return std::unexpected(
          LifecycleError::config("resolve_openclaw_config: agents not an object"));
    if (!agents.contains("defaults")) agents["defaults"] = Json::object();
    auto& defaults = agents["defaults"];
    if (!defaults.is_object())
      return std::unexpected(
          LifecycleError::config("resolve_openclaw_config: agents.defaults not an object"));
    if (!defaults.contains("model")) defaults["model"] = Json::object();
    auto& model = defaults["model"];
    if (!model.is_object())
      return std::unexpected(
          LifecycleError::config("resolve_openclaw_config: agents.defaults.model not an object"));
    // Overwrites an earlier choice of primary model, while other members of model are kept.
    model["primary"] = "taluvo-cloud/" + *default_model;
    log::info(
        TARGET,
        "resolve_openclaw_config: set agents.defaults.model.primary='taluvo-cloud/{}' for '{}'",
        *default_model, silo);
    changed = true;
  }
  if (!changed) return {};

  std::string out;
  try {
    // dump throws on strings that are not valid UTF-8, which is reported as a config error before
    // the file is touched.
    out = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(LifecycleError::config(
        std::string("resolve_openclaw_config: serialization failed: ") + e.what()));
  }
  // The temporary name sits beside the config, "x.json" giving "x.json.tmp", because a rename
  // cannot cross file systems.
  auto temp = *config_path;
  temp.replace_extension("json.tmp");
  bool renamed = false;
  // The file carries this run's keys: owner-only from creation.
  auto written = detail::replace_exclusive(*config_path, temp, out, renamed, 0600);
  if (!written) {
    // Removal is best effort: its error code is ignored so that the write error is the one
    // returned.
    std::error_code rm;
    fs::remove(temp, rm);
    return std::unexpected(
        LifecycleError::io(std::string(renamed ? "resolve_openclaw_config: atomic rename failed: "
                                               : "resolve_openclaw_config: atomic write failed: ") +
                           written.error()));
  }
  return {};
}

// Takes its arguments by value because a coroutine can outlive the caller's objects; the job then
// holds its own copies. Exceptions that escape the job come back as an io error, so callers have
// one way to see failure.
base::Awaitable<LifecycleResult<void>> resolve_openclaw_config(
    LifecycleContext ctx, std::string silo, std::optional<app_proxy::RoutingTable> table,
    orchestrator::InferencePath path, bool running) {
  auto job = [ctx, silo = std::move(silo), table = std::move(table), path = std::move(path),
              running] {
    return resolve_openclaw_config_blocking(ctx, silo, table, path, running);
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(LifecycleError::io(
        std::string("resolve_openclaw_config: atomic write failed: ") + e.what()));
  }
}

}  // namespace taluvo::silo_lifecycle
