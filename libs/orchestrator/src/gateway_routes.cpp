/*
 * Works out a silo's model route from its gateway configuration. The file is read with a size
 * limit and parsed, each provider's base URL is mapped to a route by its host, and the route with
 * the highest priority wins. Anything unreadable or unrecognised ends as Unknown rather than as an
 * error.
 */
#include "gateway_routes.hpp"

#include <cstdint>
#include <string>

#include "taluvo/base/url.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "text_helpers.hpp"

namespace taluvo::orchestrator::detail {

namespace fs = std::filesystem;

namespace {

struct UrlParts {
  std::string host;  // decoded, lower-cased; IPv6 without brackets
  std::optional<std::uint16_t> port;
  bool loopback = false;
};

// Read the way browsers and resolvers read it (base::url): a host written as an IPv4
// shorthand ("127.1", "0x7f.1") is loopback too, and a name such as "127.0.0.1.evil.com" is not.
std::optional<UrlParts> parse_url(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  UrlParts out;
  out.host = parsed->host;
  out.loopback = base::url::is_loopback(*parsed);
  out.port = parsed->port;
  if (!out.port) {
    if (parsed->scheme == "http" || parsed->scheme == "ws") out.port = 80;
    if (parsed->scheme == "https" || parsed->scheme == "wss") out.port = 443;
  }
  return out;
}

core::SiloRoutingMode provider_route(std::string_view base_url, std::string_view cloud_host) {
  using M = core::SiloRoutingMode;
  auto url = parse_url(base_url);
  if (!url) return M::Unknown;
  const std::string& h = url->host;
  if (url->loopback || h == "host.docker.internal")
    return url->port == 11434 ? M::Ollama : M::Unknown;
  if (h == "api.anthropic.com") return M::DirectAnthropic;
  if (h == "api.openai.com") return M::DirectOpenAI;
  if (h == "generativelanguage.googleapis.com") return M::DirectGoogle;
  if (h == "openrouter.ai") return M::DirectOpenRouter;
  // An empty cloud_host switches this rule off.
  if (!cloud_host.empty() && h == ascii_lower_dash(cloud_host)) return M::TaluvoCloud;
  return M::Unknown;
}

}  // namespace

std::optional<base::json::Value> read_gateway_config(const fs::path& folder) {
  auto text = read_regular_file_limited(gateway_config_path(folder), GATEWAY_CONFIG_LIMIT);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

core::SiloRoutingMode route_from_gateway_config(const fs::path& folder,
                                                std::string_view cloud_host) {
  using M = core::SiloRoutingMode;
  auto doc = read_gateway_config(folder);
  if (!doc) return M::Unknown;
  const auto ptr = nlohmann::ordered_json::json_pointer("/models/providers");
  // Tested first because operator[] with a pointer would add a missing path to this non-const
  // document.
  if (!doc->contains(ptr)) return M::Unknown;
  const auto& providers = (*doc)[ptr];
  if (!providers.is_object()) return M::Unknown;
  M best = M::Unknown;
  for (const auto& [key, value] : providers.items()) {
    if (!value.is_object()) continue;
    auto it = value.find("baseUrl");
    if (it == value.end() || !it->is_string()) continue;
    M candidate = provider_route(it->get<std::string>(), cloud_host);
    // Strictly greater, so of two providers with equal priority the earlier one stays.
    if (route_priority(candidate) > route_priority(best)) best = candidate;
  }
  return best;
}

}  // namespace taluvo::orchestrator::detail
