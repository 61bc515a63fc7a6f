/*
 * Small helpers shared by the HTTP handlers: JSON error answers, checks on the Origin and Host
 * headers, and secret comparison. The header checks accept only loopback names, and anything
 * malformed is refused rather than repaired.
 */
#include "taluvo/management_server/common.hpp"

#include <cctype>
#include <charconv>

#include "taluvo/base/crypto.hpp"

namespace taluvo::management_server {

namespace json = base::json;

net::Response error_response(int status, std::string_view code, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return net::Response::json(status, json::write_value(body));
}

net::Response error_text_response(int status, std::string_view text) {
  json::Value body = json::Value::object();
  body["error"] = std::string(text);
  return net::Response::json(status, json::write_value(body));
}

bool origin_allowed(const net::Headers& headers, std::uint16_t bound_port) {
  auto origin = headers.get("origin");
  if (!origin) return false;
  for (unsigned char c : *origin)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  std::string_view rest;
  for (std::string_view prefix :
       {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (origin->starts_with(prefix)) rest = origin->substr(prefix.size());
  }
  if (rest.empty()) return false;
  for (std::string_view p : {"3333", "3334", "3335"})
    if (rest == p) return true;
  return bound_port != 0 && rest == std::to_string(bound_port);
}

bool host_is_loopback(std::string_view host) {
  // Accepts the bare name or the name with a port. The limit of 6 is a colon plus five digits, so
  // "localhost:65535" passes, "localhost:65536" fails the range test, and "localhost:" is too
  // short.
  auto strip_port = [](std::string_view h, std::string_view name) -> bool {
    if (h.size() < name.size()) return false;
    std::string_view head = h.substr(0, name.size());
    bool same = head.size() == name.size();
    for (std::size_t i = 0; same && i < head.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(head[i])) == name[i];
    if (!same) return false;
    std::string_view rest = h.substr(name.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    unsigned port = 0;
    // The end pointer must reach the end of the text, or "localhost:80x" would pass as port 80.
    auto [p, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    return ec == std::errc() && p == rest.data() + rest.size() && port <= 65535;
  };
  return strip_port(host, "localhost") || strip_port(host, "127.0.0.1") ||
         strip_port(host, "[::1]");
}

net::Response json_not_found(std::string_view path, std::string_view hint) {
  json::Value body = json::Value::object();
  body["error"] = "not_found";
  body["path"] = std::string(path.empty() ? std::string_view("/") : path);
  body["hint"] = std::string(hint);
  return net::Response::json(404, json::write_value(body));
}

// The constant-time comparison runs only on inputs of equal length.
bool secret_equals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && base::crypto::constant_time_equals(a, b);
}

}  // namespace taluvo::management_server
