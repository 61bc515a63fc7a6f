#pragma once

// Plain HTTP types that handlers and layers see: methods, headers, requests with a lazily read
// body, responses with a whole or streamed body. No Beast in here.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "taluvo/base/cancellation.hpp"

namespace taluvo::net {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

enum class Method { get, head, post, put, patch, delete_, options, connect, trace, other };

// Upper-case name ("GET", "DELETE", ...); "OTHER" for other.
std::string_view to_string(Method m) noexcept;
// Exact, case-sensitive method token; other tokens give Method::other.
Method parse_method(std::string_view token) noexcept;

namespace status {
inline constexpr int switching_protocols = 101;
inline constexpr int ok = 200;
inline constexpr int created = 201;
inline constexpr int accepted = 202;
inline constexpr int no_content = 204;
inline constexpr int moved_permanently = 301;
inline constexpr int found = 302;
inline constexpr int see_other = 303;
inline constexpr int not_modified = 304;
inline constexpr int temporary_redirect = 307;
inline constexpr int bad_request = 400;
inline constexpr int unauthorized = 401;
inline constexpr int forbidden = 403;
inline constexpr int not_found = 404;
inline constexpr int method_not_allowed = 405;
inline constexpr int request_timeout = 408;
inline constexpr int conflict = 409;
inline constexpr int gone = 410;
inline constexpr int length_required = 411;
inline constexpr int payload_too_large = 413;
inline constexpr int uri_too_long = 414;
inline constexpr int unsupported_media_type = 415;
inline constexpr int unprocessable_entity = 422;
inline constexpr int upgrade_required = 426;
inline constexpr int too_many_requests = 429;
inline constexpr int request_header_fields_too_large = 431;
inline constexpr int internal_server_error = 500;
inline constexpr int not_implemented = 501;
inline constexpr int bad_gateway = 502;
inline constexpr int service_unavailable = 503;
inline constexpr int gateway_timeout = 504;
}  // namespace status

// "OK", "Not Found", ...; "" for unknown codes.
std::string_view reason_phrase(int status) noexcept;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a comma-separated header value holds `token` (case-insensitive), as in
// "Connection: keep-alive, Upgrade".
bool has_token(std::string_view header_value, std::string_view token) noexcept;

// The token of an `Authorization` value "Bearer <token>": the prefix exactly (capital B, one
// space), the rest untrimmed; empty when the header is absent, holds anything but visible ASCII
// and tabs, or has another form.
std::string_view bearer_token(const Headers& headers);

struct BodyError {
  enum class Kind { length_limit, io };
  Kind kind = Kind::io;
  std::string reason;  // "length limit exceeded" for length_limit
  const std::string& to_string() const { return reason; }
};

// The source of a request body (the connection, or a fixed string in tests).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of at most `max` bytes; an empty optional at the end.
  virtual Awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max) = 0;
  // From Content-Length, when the client sent one.
  virtual std::optional<std::uint64_t> length() const = 0;
};

// A request body, read when the handler asks for it.
class RequestBody {
 public:
  RequestBody();  // empty
  explicit RequestBody(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}
  static RequestBody from_string(std::string bytes);

  // Pieces as they arrive; an empty optional at the end.
  Awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(
      std::size_t max = 64 * 1024);
  // The whole body; longer than `limit` is a length_limit error (refused from Content-Length
  // before reading when possible).
  Awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit);
  std::optional<std::uint64_t> length() const { return source_ ? source_->length() : 0; }

 private:
  std::shared_ptr<BodySource> source_;
};

// Values layers attach to a request for later layers and handlers, one per type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    map_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* get() const {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

inline constexpr std::size_t default_body_limit = 2097152;

struct Request {
  Method method = Method::get;
  std::string method_token;  // as received, e.g. "GET" or "PROPFIND"
  std::string target;        // as received: path and query, still percent-encoded
  std::string path;          // target without the query ("/" when empty)
  std::string query;         // after '?', still encoded; empty when there is none
  bool has_query = false;
  Headers headers;
  RequestBody body;
  unsigned version = 11;  // 10 or 11
  std::string remote_address;
  std::uint16_t remote_port = 0;

  // Set by the router for the matched route.
  std::vector<std::pair<std::string, std::string>> path_params;  // raw (still encoded) values
  std::string matched_route;                                     // e.g. "/silos/{name}/logs"
  std::size_t body_limit = default_body_limit;
  // Cancelled when the connection closes or the server stops; long handlers and streams watch it.
  base::CancellationToken connection_cancel;
  Extensions extensions;

  // Path below the prefix of the router nesting this one (equal to `path` at the top).
  std::string nested_path;
};

using BodyStream = std::function<Awaitable<std::optional<std::string>>()>;

// Thrown by a BodyStream whose source failed part-way (an upstream cut or timed out): the server
// then closes the connection without the body's final chunk, so the client sees a cut body and
// never a complete-looking one.
class BodyStreamAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebSocketUpgrade;  // websocket.hpp

struct Response {
  int status = status::ok;
  Headers headers;
  std::string body;
  // When set, the body is produced piece by piece (chunked on the wire) until it returns an
  // empty optional or the client goes away; `body` is ignored. A producer that throws (for
  // instance BodyStreamAborted) ends the connection without the final chunk.
  BodyStream stream;
  // Set by websocket upgrade(): the server switches protocols and runs it.
  std::shared_ptr<WebSocketUpgrade> upgrade;

  static Response empty(int status);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response json(int status, std::string body);  // application/json
  static Response html(int status, std::string body);  // text/html; charset=utf-8
  static Response redirect(int status, std::string location);
  static Response streaming(int status, std::string content_type, BodyStream stream);
};

}  // namespace taluvo::net
