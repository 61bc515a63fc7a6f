#pragma once

// Reading parts of a request, with the server's standard rejections: a failure comes back as
// the ready-made response to return.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/net/http.hpp"

namespace taluvo::net {

// 400 with a plain-text body (text/plain; charset=utf-8).
Response plain_rejection(int status, std::string body);

// A path parameter, percent-decoded. Not valid UTF-8 after decoding, or absent:
// 400 "Invalid URL: ...".
std::expected<std::string, Response> path_param(const Request& req, std::string_view name);

// A path parameter parsed as an integer: 400 "Invalid URL: Cannot parse `name` with value
// `"v"` to a `u64`" (type names u8…u64, i8…i64).
std::expected<std::uint64_t, Response> path_param_u64(const Request& req, std::string_view name);
std::expected<std::int64_t, Response> path_param_i64(const Request& req, std::string_view name);
std::expected<std::uint32_t, Response> path_param_u32(const Request& req, std::string_view name);

// Query pairs, form-decoded ('+' is a space), in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req);
// 400 "Failed to deserialize query string: " + reason.
Response query_rejection(std::string_view reason);

// True for application/json and any type ending in "+json" (parameters ignored).
bool is_json_content_type(const Request& req);
// 415 "Expected request with `Content-Type: application/json`".
Response json_content_type_rejection();
// 413 / 400 "Failed to buffer the request body: <reason>".
Response body_rejection(const BodyError& e);

// The whole body within Request::body_limit.
Awaitable<std::expected<std::string, Response>> read_body(Request& req);
// The whole body as UTF-8 text: 400 "Request body didn't contain valid UTF-8: <error>".
Awaitable<std::expected<std::string, Response>> read_text(Request& req);

// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from
// index 3"; empty when `bytes` is valid UTF-8.
std::string utf8_error_text(std::string_view bytes);

}  // namespace taluvo::net
