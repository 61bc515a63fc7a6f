#pragma once

// Absolute URLs as a browser reads them, parsed with Boost.URL: scheme and host lower-cased,
// backslashes taken as slashes in http(s) and ws(s) URLs, percent-encoded host names decoded,
// every IPv4 spelling (127.1, 0x7f.0.0.1, 2130706433) turned into dotted decimal, IPv6
// addresses in their canonical form, the scheme's default port left out and dot segments
// removed from the path. Checks that depend on the host (is it loopback?) look at this form,
// never at the text as written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::base::url {

enum class HostKind { name, ipv4, ipv6 };

struct Url {
  std::string scheme;  // lower-case
  bool has_userinfo = false;
  HostKind host_kind = HostKind::name;
  std::string host;                   // lower-case; dotted decimal for IPv4; IPv6 without brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/" when the URL has none
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // scheme://[host]:port/path?query#fragment (user info is never written back).
  std::string to_string() const;
};

// Errors: "relative URL without a base", "empty host", "invalid IPv6 address", "invalid IPv4
// address", "invalid port number", "invalid domain character", "invalid URL".
std::expected<Url, std::string> parse(std::string_view text);

// 127.0.0.0/8, ::1, "localhost" and names below ".localhost".
bool is_loopback(const Url& u);

}  // namespace taluvo::base::url
