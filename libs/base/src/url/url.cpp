/*
 * Turns the text of an absolute URL into normalised parts, writes such parts back as text and
 * tells whether the host is a loopback one. The parser splits the authority by hand, lets
 * Boost.URL check everything but a host name, and then decodes and classifies that name itself.
 * Lower-casing, IPv4 rewriting and IPv6 formatting happen there, and the loopback test relies on
 * them because it compares plain strings. Writing back escapes again what decoding the host undid.
 */
#include "taluvo/base/url.hpp"

#include <algorithm>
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
  // An empty part fails, so 1..2 is no address. 010 reads as 8, 08 fails on its second digit and a
  // bare 0x counts as 0. Hex digits must be lower case, which parse sees to.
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
    // Stopping here keeps `v` from overflowing on long input. The value returned fails every limit
    // in parse_ipv4, even that of a one-part host, which is exactly 2^32.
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
  // One trailing dot is allowed, so 127.0.0.1. still is an address. The size check leaves a lone
  // empty part in place, so back() has an element even for an empty host.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  // The last part alone decides: 1.2.3.x is a name, while foo.1 counts as numeric and then fails
  // on foo.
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
  // The last part fills the bytes the others leave: with four parts it may reach 255, with two it
  // has 24 bits. For 127.1 the sum below is 1 + (127 << 24), written as 127.0.0.1.
  if (n.back() >= (1ull << (8 * (5 - n.size())))) return Ipv4::invalid;
  std::uint64_t address = n.back();
  for (std::size_t i = 0; i + 1 < n.size(); ++i) address += n[i] << (8 * (3 - i));
  dotted = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
  return Ipv4::ok;
}

bool forbidden_in_domain(char c) {
  // Without the cast, non-ASCII bytes would be negative where char is signed and fall under the
  // control-character test.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A host name as written (unreserved characters, sub-delimiters, percent escapes), decoded.
bool decode_reg_name(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (reg_name_char(text[i])) {
      out.push_back(text[i]);
    } else {
      return false;
    }
  }
  return true;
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
  // Only URLs with an authority: what is accepted must be written back as the same URL.
  if (input.compare(colon + 1, 2, "//") != 0) return std::unexpected(std::string("invalid URL"));

  // The authority ends at the first '/', '?' or '#'. It is split here rather than by Boost.URL,
  // whose host rule stops early and hands the rest to the path ("127.0.0.1.evil.com" read as
  // 127.0.0.1 with the path ".evil.com", "api:example.com" as "api" with an empty port).
  const std::size_t auth_begin = colon + 3;
  const std::size_t auth_end = std::min(input.find_first_of("/?#", auth_begin), input.size());
  // The views from here on point into `input`, so it must not be modified below.
  const std::string_view authority =
      std::string_view(input).substr(auth_begin, auth_end - auth_begin);
  // The last @ ends the user info, so in a@b@c the host part is c.
  const std::size_t at = authority.rfind('@');
  const std::string_view userinfo =
      at == std::string_view::npos ? std::string_view{} : authority.substr(0, at + 1);
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host_text = host_port;
  std::string_view port_rest;
  const bool bracketed = host_port.starts_with('[');
  if (bracketed) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    host_text = host_port.substr(0, close + 1);
    port_rest = host_port.substr(close + 1);
  } else if (const std::size_t c = host_port.find(':'); c != std::string_view::npos) {
    host_text = host_port.substr(0, c);
    port_rest = host_port.substr(c);
  }
  // Set only when a colon was written, so an empty port, as in host:, is told apart from no port
  // and refused.
  std::optional<std::string_view> port_digits;
  if (!port_rest.empty()) {
    if (port_rest.front() != ':') return std::unexpected(std::string("invalid URL"));
    port_digits = port_rest.substr(1);
    if (port_digits->empty() ||
        port_digits->find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected(std::string("invalid port number"));
  }

  // Boost.URL reads the user info, an IPv6 literal, the path, query and fragment; a plain
  // placeholder stands in for a host name, which is read below.
  std::string rebuilt = input.substr(0, auth_begin);
  rebuilt += userinfo;
  rebuilt += bracketed ? host_text : std::string_view("h");
  if (port_digits) {
    rebuilt += ':';
    rebuilt += *port_digits;
  }
  rebuilt += std::string_view(input).substr(auth_end);
  auto parsed = boost::urls::parse_uri(rebuilt);
  if (!parsed) {
    if (bracketed) return std::unexpected(std::string("invalid IPv6 address"));
    return std::unexpected(std::string("invalid URL"));
  }
  boost::urls::url v(*parsed);
  // Confirms that Boost.URL took the same stretch as the authority and gave none of it to the
  // path. For h:80 after an http scheme, with path /a, 4 + 7 + 2 matches the 13 characters
  // rebuilt.
  if (v.encoded_authority().size() + auth_begin + (input.size() - auth_end) != rebuilt.size())
    return std::unexpected(std::string("invalid URL"));
  // The stored path is read from `v` later, so /a/../b is kept as /b.
  v.normalize_path();
  // Only the presence of user info is recorded; its text goes no further, and to_string writes
  // none.
  u.has_userinfo = v.has_userinfo();
  if (bracketed) {
    // Brackets may also hold the IPvFuture form, which is refused here. The address is then
    // formatted in short form, so 0:0:0:0:0:0:0:1 is stored as ::1.
    if (v.host_type() != boost::urls::host_type::ipv6)
      return std::unexpected(std::string("invalid IPv6 address"));
    u.host_kind = HostKind::ipv6;
    u.host = v.host_ipv6_address().to_string();
  } else {
    std::string host;
    if (!decode_reg_name(host_text, host)) return std::unexpected(std::string("invalid URL"));
    // Runs after decoding, so that %41 ends up as a, and before parse_ipv4, which reads lower-case
    // hex digits only.
    for (char& c : host) c = lower(c);
    if (host.empty() && special(u.scheme)) return std::unexpected(std::string("empty host"));
    std::string dotted;
    switch (parse_ipv4(host, dotted)) {
      case Ipv4::ok:
        u.host_kind = HostKind::ipv4;
        u.host = std::move(dotted);
        break;
      case Ipv4::invalid:
        return std::unexpected(std::string("invalid IPv4 address"));
      case Ipv4::not_ipv4:
        // These characters can come only from percent escapes, since decode_reg_name refuses them
        // as written; a %2F is caught here.
        for (char c : host)
          if (forbidden_in_domain(c))
            return std::unexpected(std::string("invalid domain character"));
        u.host = std::move(host);
        break;
    }
  }
  if (port_digits) {
    // The length limit comes first, so stoul cannot overflow. Leading zeros count: 00080 is port
    // 80, 000080 is refused.
    if (port_digits->size() > 5) return std::unexpected(std::string("invalid port number"));
    const unsigned long p = std::stoul(std::string(*port_digits));
    if (p > 65535) return std::unexpected(std::string("invalid port number"));
    // A scheme without a default compares unequal to any number, so its port is kept; 443 on https
    // is dropped.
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
  if (host_kind == HostKind::ipv6) {
    out += "[" + host + "]";
  } else {
    // A decoded name may hold bytes a host name cannot carry as written (non-ASCII, quotes).
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : host) {
      if (reg_name_char(c)) {
        out.push_back(c);
      } else {
        // Unsigned, so that the shift gives an index from 0 to 15: byte 0xC3 becomes %C3.
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
  }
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
