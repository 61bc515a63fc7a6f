// POST /api/silo/configure-provider: check a provider key against the provider, keep it in the
// keychain, and put the provider into the silo's OpenClaw configuration, live through its
// gateway when it runs, else on disk.

#include <mutex>

#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/credentials/provider_validation.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {

namespace {

namespace json = base::json;
using core::SupportedProvider;
using core::ValidationError;
// The target is a fixed string and isn't derived from this file's name, so a log filter for the
// fallback warning further down must use exactly this spelling.
constexpr std::string_view kTarget = "management_server::management_server::routes_config";

// Serialises the disk path's read-merge-write of every openclaw.json.
std::mutex g_config_write_lock;

// Keeps ASCII letters, digits and - . _ ~ and writes any other byte as % and two uppercase hex
// digits. For example "a+b" becomes "a%2Bb": '+' is 0x2B, so the high half picks '2' and the low
// half, 11, picks 'B'.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would be out of range for isalnum and
  // would index before the start of the hex table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Gives "404 Not Found" when a phrase is known and the bare number otherwise, so there is no
// trailing space in the error texts built from it.
std::string status_text(unsigned status) {
  auto phrase = net::reason_phrase(static_cast<int>(status));
  return std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

// Ollama is checked by listing its models; the other providers get one GET that carries the key.
// Success is any 2xx, without looking at the body. The error kind separates a key the provider
// refused (Rejected) from a provider that gave no usable verdict (Unreachable), and a malformed
// key fails before anything is sent.
base::Awaitable<std::expected<void, ValidationError>> validate_provider_key(
    const ManagementState& s, SupportedProvider provider, const std::optional<std::string>& key) {
  using K = ValidationError::Kind;
  if (provider == SupportedProvider::Ollama) {
    auto models = co_await core::list_ollama_models(*s.remote_client, s.remote.local_ollama);
    if (!models) co_return std::unexpected(models.error());
    // A server that answers but lists no models still fails the check, with a message that says
    // how to install one.
    if (models->empty())
      co_return std::unexpected(ValidationError(
          K::Unreachable,
          "Ollama is running but has no models installed (try `ollama pull qwen3:4b`)"));
    co_return std::expected<void, ValidationError>{};
  }
  // Past the Ollama branch a key is mandatory, which is what makes the later dereferences of key
  // valid.
  if (!key) co_return std::unexpected(ValidationError(K::InvalidFormat, "API key is required"));
  if (auto p = core::validate_key_prefix(provider, *key); !p) co_return std::unexpected(p.error());
  std::string name;
  // Statuses that mean the key itself was refused. Any other status outside 2xx is reported as
  // Unreachable together with its number.
  std::vector<unsigned> rejecting = {401, 403};
  net::RemoteRequest req("GET");
  switch (provider) {
    case SupportedProvider::Anthropic:
      name = "Anthropic";
      req.url = s.remote.anthropic + "/v1/models";
      req.headers = {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}};
      break;
    case SupportedProvider::OpenAI:
      name = "OpenAI";
      req.url = s.remote.openai + "/v1/models";
      req.headers = {{"Authorization", "Bearer " + *key}};
      break;
    case SupportedProvider::Google:
      name = "Google";
      // Here the key travels in the query string, not in a header, so it must be encoded; a raw
      // '&' or '+' would change what the provider reads.
      req.url = s.remote.google + "/v1beta/models?key=" + percent_encode(*key);
      // For this provider a 400 also counts as a refused key, while the same status from another
      // one is reported as Unreachable.
      rejecting = {400, 401, 403};
      break;
    case SupportedProvider::OpenRouter:
      name = "OpenRouter";
      req.url = s.remote.openrouter + "/api/v1/key";
      req.headers = {{"Authorization", "Bearer " + *key}};
      break;
    // Already answered at the top of the function; the case just completes the switch.
    case SupportedProvider::Ollama:
      break;
  }
  req.total_timeout = std::chrono::seconds(10);
  auto r = co_await s.remote_client->request(std::move(req));
  if (!r) co_return std::unexpected(ValidationError(K::Unreachable, r.error().to_string()));
  if (r->status >= 200 && r->status <= 299) co_return std::expected<void, ValidationError>{};
  if (std::find(rejecting.begin(), rejecting.end(), r->status) != rejecting.end())
    co_return std::unexpected(ValidationError(K::Rejected, name + " rejected the API key"));
  co_return std::unexpected(
      ValidationError(K::Unreachable, name + " returned HTTP " + std::to_string(r->status)));
}

// The status is more than the code for the client: the caller reads 502 as "gateway not usable,
// write to disk instead" and returns any other status as the answer.
struct Failure {
  int status;
  std::string text;
};

// Reads the gateway's config, merges the provider entry into it, posts the result with the hash of
// what was read, then reads again to see whether the gateway finds the saved config valid.
// Transport errors, unexpected statuses and unparsable replies become 502 and so lead to the disk
// path; merge, conflict and schema failures end the request.
base::Awaitable<std::expected<void, Failure>> configure_via_gateway(const ManagementState& s,
                                                                    const std::string& silo,
                                                                    SupportedProvider provider,
                                                                    json::Value entry,
                                                                    const core::SiloRoute& route) {
  // With no registry or no known token this stays empty and the request is still sent. If the
  // gateway then refuses it, the non-2xx status becomes a 502.
  std::string token;
  if (s.proxy_registry)
    if (auto t = s.proxy_registry->get_gateway_token(silo)) token = *t;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  std::string host = route.ip.find(':') != std::string::npos ? "[" + route.ip + "]" : route.ip;
  std::string url = "http://" + host + ":" + std::to_string(route.port) + "/api/config";
  auto call = [&](std::string method, std::string body) {
    net::HttpRequest req(std::move(method), url);
    req.headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    req.total_timeout = std::chrono::seconds(10);
    return req;
  };
  auto got = co_await s.http_client->fetch(call("GET", ""), 8 * 1024 * 1024);
  if (!got)
    co_return std::unexpected(Failure{502, "Failed to reach gateway: " + got.error().to_string()});
  if (got->head.status < 200 || got->head.status > 299)
    co_return std::unexpected(
        Failure{502, "Gateway config.get returned " + status_text(got->head.status)});
  auto parsed = json::parse(got->body);
  if (!parsed)
    co_return std::unexpected(
        Failure{502, "Failed to parse gateway config: " + parsed.error().to_string()});
  // A reply without a hash or a config is not an error here: the hash stays empty and the merge
  // starts from an empty object.
  std::string hash;
  json::Value config = json::Value::object();
  if (parsed->is_object()) {
    if (auto h = parsed->find("hash"); h != parsed->end() && h->is_string())
      hash = h->get<std::string>();
    if (auto c = parsed->find("config"); c != parsed->end()) config = *c;
  }
  auto merged = core::merge_provider_into_config(std::move(config), provider, std::move(entry));
  if (!merged)
    co_return std::unexpected(Failure{500, "Config merge failed: " + merged.error().to_string()});
  json::Value patch = json::Value::object();
  patch["config"] = std::move(*merged);
  // Ties the patch to the version read above, so the gateway can answer 409 if the config has
  // changed since.
  patch["baseHash"] = hash;
  auto patched = co_await s.http_client->fetch(call("POST", json::write_value(patch)), 1024 * 1024);
  if (!patched)
    co_return std::unexpected(Failure{502, "config.patch failed: " + patched.error().to_string()});
  // Must come before the general status check, which would turn the conflict into a 502 and send
  // the caller to the disk instead of asking the client to retry.
  if (patched->head.status == 409)
    co_return std::unexpected(Failure{409, "Config was modified by another writer. Please retry."});
  if (patched->head.status < 200 || patched->head.status > 299)
    co_return std::unexpected(Failure{502, "config.patch returned " +
                                               status_text(patched->head.status) +
                                               ": [body omitted for security]"});
  auto verified = co_await s.http_client->fetch(call("GET", ""), 8 * 1024 * 1024);
  if (!verified)
    co_return std::unexpected(
        Failure{502, "Post-write verification failed: " + verified.error().to_string()});
  // The patch was accepted by now, so a non-2xx reply to the check read is still counted as
  // success.
  if (verified->head.status < 200 || verified->head.status > 299)
    co_return std::expected<void, Failure>{};
  auto v = json::parse(verified->body);
  if (!v)
    co_return std::unexpected(
        Failure{502, "Failed to parse verification response: " + v.error().to_string()});
  // Needs the JSON value true; a missing field or the string "true" falls through to the schema
  // failure.
  if (v->is_object() && v->contains("valid") && (*v)["valid"] == true)
    co_return std::expected<void, Failure>{};
  std::string issues = "unknown schema issues";
  if (v->is_object() && v->contains("issues")) issues = json::write_value((*v)["issues"]);
  // Reported as 500, so the caller passes it on and doesn't repeat the change on disk.
  co_return std::unexpected(Failure{500, "Config saved but schema validation failed: " + issues});
}

}  // namespace

// The order matters: the name and provider are checked, the silo is resolved, the key is tried
// against the provider, and only then is anything stored. A key that fails its check therefore
// reaches neither the keychain nor the configuration.
H configure_provider(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<core::ConfigureProviderRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto v = core::validate_silo_name(body->name); !v)
    co_return net::Response::text(400, v.error().to_string());
  auto provider = SupportedProvider::parse(body->provider);
  if (!provider) co_return net::Response::text(400, "Unsupported provider: " + body->provider);
  std::optional<std::string> key;
  if (body->api_key) key = std::string(base::text::trim_unicode(*body->api_key));
  auto ws = s.base_path;
  auto name = body->name;
  auto resolve = [ws, name] { return resolve_configure_provider_silo(ws, name); };
  // The resolved silo, not the name in the request, is used for the keychain, the route lookup and
  // the folder from here on.
  auto silo = co_await base::blocking(std::move(resolve));
  if (!silo) co_return net::Response::text(silo.error().status, silo.error().message);

  if (auto v = co_await validate_provider_key(s, *provider, key); !v)
    co_return net::Response::text(400, v.error().to_string());
  if (key) {
    auto silo_name = *silo;
    auto p = *provider;
    auto k = *key;
    auto store = [silo_name, p, k]() -> std::expected<void, std::string> {
      auto r = core::provider_keys::store(silo_name, p, k);
      if (!r) return std::unexpected(r.error().to_string());
      return {};
    };
    std::expected<void, std::string> stored;
    try {
      stored = co_await base::blocking(std::move(store));
    } catch (const std::exception& e) {
      co_return net::Response::text(500, "Task join: " + std::string(e.what()));
    }
    if (!stored) co_return net::Response::text(500, stored.error());
  }
  // Built once for both paths. The gateway call gets a copy, because the disk path still needs the
  // entry if that call fails.
  auto entry = core::build_provider_config(*provider, s.remote.local_ollama);

  std::optional<core::SiloRoute> route;
  if (auto orch = s.orchestrator(); orch && orch->route_table()) {
    auto table = orch->route_table()->load();
    // The route is copied out because the table snapshot ends with this block, while the route is
    // used across the awaits that follow.
    if (const auto* r = table->lookup(*silo)) route = *r;
  }
  bool done = false;
  if (route) {
    auto live = co_await configure_via_gateway(s, *silo, *provider, entry, *route);
    if (live) {
      done = true;
    } else if (live.error().status != 502) {
      co_return net::Response::text(live.error().status, live.error().text);
    } else {
      base::log::warn(kTarget,
                      "gateway config API unavailable for '{}', falling back to disk write: {}",
                      *silo, live.error().text);
    }
  }
  if (!done) {
    auto folder = s.base_path / "silos" / *silo / ".home/.openclaw";
    auto silo_name = *silo;
    auto p = *provider;
    auto write = [folder, silo_name, p, entry]() -> std::expected<void, std::string> {
      // Held from the read to the write, so two requests can't both read the same file and have
      // the second write drop the first one's provider. It is taken inside the blocking job, so no
      // coroutine suspends while holding it. One lock covers every silo.
      std::lock_guard lock(g_config_write_lock);
      auto config = core::read_openclaw_config(folder);
      if (!config) return std::unexpected(config.error().to_string());
      auto merged = core::merge_provider_into_config(std::move(*config), p, entry);
      if (!merged)
        return std::unexpected("Config merge failed for '" + silo_name +
                               "': " + merged.error().to_string());
      if (auto w = core::atomic_config_write(folder, *merged); !w)
        return std::unexpected(w.error().to_string());
      return {};
    };
    std::expected<void, std::string> written;
    try {
      written = co_await base::blocking(std::move(write));
    } catch (const std::exception& e) {
      co_return net::Response::text(500, "Task join error: " + std::string(e.what()));
    }
    if (!written) co_return net::Response::text(500, written.error());
  }
  json::Value out = json::Value::object();
  out["status"] = "ok";
  // Echoes the client's own spelling of the provider, while "silo" is the resolved name.
  out["provider"] = body->provider;
  out["silo"] = *silo;
  co_return net::Response::json(200, json::write_value(out));
}

}  // namespace taluvo::management_server::routes
