#include "gateway_routes.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdint>
#include <string>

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

// Parsed by the standard URL grammar; a host written as an IPv4 shorthand ("127.1", "0x7f.1")
// is read the way resolvers read it, so such a host is loopback too.
std::optional<UrlParts> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  UrlParts out;
  for (char c : u.host())
    out.host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  if (out.host.empty()) return std::nullopt;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
    out.loopback = u.host_ipv6_address().is_loopback();
  } else if (u.host_type() == boost::urls::host_type::ipv4) {
    out.loopback = (u.host_ipv4_address().to_uint() >> 24) == 127;
  } else {
    in_addr addr{};
    if (::inet_aton(out.host.c_str(), &addr) != 0) out.loopback = (ntohl(addr.s_addr) >> 24) == 127;
    out.loopback = out.loopback || out.host == "localhost";
  }
  const std::string scheme = ascii_lower_dash(u.scheme());
  if (u.has_port()) {
    const auto text = u.port();
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
  } else if (scheme == "http" || scheme == "ws") {
    out.port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    out.port = 443;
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
  if (!doc->contains(ptr)) return M::Unknown;
  const auto& providers = (*doc)[ptr];
  if (!providers.is_object()) return M::Unknown;
  M best = M::Unknown;
  for (const auto& [key, value] : providers.items()) {
    if (!value.is_object()) continue;
    auto it = value.find("baseUrl");
    if (it == value.end() || !it->is_string()) continue;
    M candidate = provider_route(it->get<std::string>(), cloud_host);
    if (route_priority(candidate) > route_priority(best)) best = candidate;
  }
  return best;
}

}  // namespace taluvo::orchestrator::detail
