#pragma once

// Small answers and checks shared by several route groups.

#include <cstdint>
#include <string>
#include <string_view>

#include "taluvo/base/json.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::management_server {

// 200-style JSON answer of a record.
template <class T>
net::Response json_response(int status, const T& record) {
  return net::Response::json(status, base::json::write(record));
}

// The JSON error object {"error": code, "message": message}.
net::Response error_response(int status, std::string_view code, std::string_view message);
// The JSON error object {"error": text}.
net::Response error_text_response(int status, std::string_view text);

// True only for an Origin of visible ASCII that is "http://127.0.0.1:" or "http://localhost:"
// followed by 3333, 3334, 3335, or the bound port when that is not 0.
bool origin_allowed(const net::Headers& headers, std::uint16_t bound_port);

// True when a Host header names the loopback interface: localhost, 127.0.0.1 or [::1], with
// or without a port. A page whose own name was rebound to 127.0.0.1 sends its own name.
bool host_is_loopback(std::string_view host);

// 404 {"error":"not_found","path":...,"hint":...}.
net::Response json_not_found(std::string_view path, std::string_view hint);

// Constant-time equality of two texts of any length (the length itself is not secret).
bool secret_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace taluvo::management_server
