#include "taluvo/base/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "taluvo/base/text.hpp"

namespace taluvo::base::url {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// One part of an IPv4 address the way browsers read it: 0x.. hex, 0.. octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : part) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) return 0x100000000ull;  // too large either way
  }
  return v;
}

enum class Ipv4 { not_ipv4, invalid, ok };

// A host whose last dot-separated part is a number is an IPv4 address (or invalid).
Ipv4 parse_ipv4(std::string_view host, std::string& dotted) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool last_numeric =
      !last.empty() &&
      (last.find_first_not_of("0123456789") == std::string_view::npos ||
       ((last.starts_with("0x") || last.starts_with("0X")) &&
        last.substr(2).find_first_not_of("0123456789abcdef") == std::string_view::npos));
  if (!last_numeric) return Ipv4::not_ipv4;
  if (parts.size() > 4) return Ipv4::invalid;
  std::vector<std::uint64_t> n;
  for (auto p : parts) {
    auto v = ipv4_number(p);
    if (!v) return Ipv4::invalid;
    n.push_back(*v);
  }
  for (std::size_t i = 0; i + 1 < n.size(); ++i)
    if (n[i] > 255) return Ipv4::invalid;
  if (n.back() >= (1ull << (8 * (5 - n.size())))) return Ipv4::invalid;
  std::uint64_t address = n.back();
  for (std::size_t i = 0; i + 1 < n.size(); ++i) address += n[i] << (8 * (3 - i));
  dotted = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
  return Ipv4::ok;
}

bool forbidden_in_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view text) {
  const auto colon = text.find(':');
  auto is_scheme_char = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(std::string("relative URL without a base"));
  Url u;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0))
      return std::unexpected(std::string("relative URL without a base"));
    u.scheme.push_back(lower(text[i]));
  }
  std::string input(text);
  if (special(u.scheme)) {
    // Browsers read a backslash as a slash before the query in these schemes.
    const auto end = input.find_first_of("?#");
    for (std::size_t i = colon; i < input.size() && i < end; ++i)
      if (input[i] == '\\') input[i] = '/';
    if (input.compare(colon + 1, 2, "//") != 0) return std::unexpected(std::string("empty host"));
  }
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) {
    const auto authority = std::string_view(input).substr(colon + 1);
    if (authority.starts_with("//[")) return std::unexpected(std::string("invalid IPv6 address"));
    return std::unexpected(std::string("invalid URL"));
  }
  boost::urls::url v(*parsed);
  v.normalize_path();
  u.has_userinfo = v.has_userinfo();
  switch (v.host_type()) {
    case boost::urls::host_type::ipv6:
      u.host_kind = HostKind::ipv6;
      u.host = v.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name: {
      std::string host;
      for (char c : v.host()) host.push_back(lower(c));
      if (host.empty() && v.has_authority() && special(u.scheme))
        return std::unexpected(std::string("empty host"));
      std::string dotted;
      switch (parse_ipv4(host, dotted)) {
        case Ipv4::ok:
          u.host_kind = HostKind::ipv4;
          u.host = std::move(dotted);
          break;
        case Ipv4::invalid:
          return std::unexpected(std::string("invalid IPv4 address"));
        case Ipv4::not_ipv4:
          for (char c : host)
            if (forbidden_in_domain(c))
              return std::unexpected(std::string("invalid domain character"));
          u.host = std::move(host);
          break;
      }
      break;
    }
    default:
      return std::unexpected(std::string("invalid URL"));
  }
  if (v.has_port() && !v.port().empty()) {
    const auto digits = v.port();
    if (digits.size() > 5) return std::unexpected(std::string("invalid port number"));
    const unsigned long p = std::stoul(std::string(digits));
    if (p > 65535) return std::unexpected(std::string("invalid port number"));
    if (default_port(u.scheme) != p) u.port = static_cast<std::uint16_t>(p);
  }
  u.path = std::string(v.encoded_path());
  if (u.path.empty()) u.path = "/";
  if (v.has_query()) u.query = std::string(v.encoded_query());
  if (v.has_fragment()) u.fragment = std::string(v.encoded_fragment());
  return u;
}

std::string Url::to_string() const {
  std::string out = scheme + "://";
  out += host_kind == HostKind::ipv6 ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool is_loopback(const Url& u) {
  switch (u.host_kind) {
    case HostKind::ipv4:
      return u.host.starts_with("127.");
    case HostKind::ipv6:
      return u.host == "::1";
    case HostKind::name:
      return u.host == "localhost" || u.host.ends_with(".localhost");
  }
  return false;
}

}  // namespace taluvo::base::url
