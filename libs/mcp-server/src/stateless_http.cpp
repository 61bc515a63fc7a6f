/*
 * Answers MCP messages sent as HTTP POST requests, one JSON-RPC message per request, with no
 * session kept between them. The handler built by stateless_http_transport checks the Host header,
 * then the HTTP method, and passes the request to serve_post, which reads and parses the body and
 * dispatches on the method name. Tool listings and tool calls go to the shared ToolHandler, while
 * the remaining methods are answered here. Refusals before parsing become HTTP status codes; from
 * parsing on, errors travel as JSON-RPC error objects inside a 200 response.
 */
#include "taluvo/mcp_server/stateless_http.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "taluvo/base/text.hpp"

namespace taluvo::mcp_server {
namespace {

using base::json::Value;

// The order matters: the first entry is also the version that initialize_result offers when it
// cannot use the client's own.
constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

net::Response rpc_answer(const Value& id, Value result) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return net::Response::json(net::status::ok, out.dump());
}

// The HTTP status stays 200 because the error object itself carries the failure. Callers pass a
// null `id` when the message gave no usable one, and `data` is left out of the object altogether
// when it is not given.
net::Response rpc_error(const Value& id, int code, std::string message,
                        std::optional<Value> data = std::nullopt) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Value{{"code", code}, {"message", std::move(message)}};
  if (data) out["error"]["data"] = std::move(*data);
  return net::Response::json(net::status::ok, out.dump());
}

// The host part of a Host header value, without the port: "127.0.0.1:53017" -> "127.0.0.1",
// "[::1]:8080" -> "::1". None when the value is no host[:port].
std::optional<std::string> host_of(std::string_view value) {
  // Empty input counts as not numeric, so a value with a bare trailing colon such as "localhost:"
  // is refused.
  auto digits = [](std::string_view p) {
    return !p.empty() && std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (value.empty()) return std::nullopt;
  // An IPv6 literal contains colons itself, so it is cut at the closing bracket and not at the
  // first colon. "[]" puts the bracket at index 1 and is refused as an empty host.
  if (value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    auto rest = value.substr(close + 1);
    // Only nothing or a numeric port may follow the bracket: "[::1]:8080" leaves ":8080" and
    // passes, "[::1]x" does not.
    if (!rest.empty() && !(rest.front() == ':' && digits(rest.substr(1)))) return std::nullopt;
    return std::string(value.substr(1, close - 1));
  }
  // Without a colon, `colon` is npos and substr takes the whole value. An IPv6 address without
  // brackets fails the port test: "::1" splits at index 0 and leaves ":1", which is not all
  // digits.
  auto colon = value.find(':');
  std::string_view host = value.substr(0, colon);
  if (colon != std::string_view::npos && !digits(value.substr(colon + 1))) return std::nullopt;
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Blanks, control characters and URL delimiters mean the value holds more than a host, as in
    // "user@host" or "host/path". Bytes above 0x7f pass.
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '@' || c == '?' || c == '#') return std::nullopt;
  }
  // Host names compare without regard to case, but the look-up in allowed_hosts is an exact match,
  // so entries there must be in lower case to be found.
  std::string lower(host);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Echoes the client's protocol version when it is in the list and otherwise offers the first one:
// "2024-11-05" comes back unchanged, while "2023-01-01", a non-string or missing params give
// "2025-06-18".
Value initialize_result(const Value& params, const StatelessHttpOptions& options) {
  std::string version(kProtocolVersions.front());
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string() &&
        std::ranges::find(kProtocolVersions, it->get<std::string>()) != kProtocolVersions.end())
      version = it->get<std::string>();
  }
  Value result = Value::object();
  result["protocolVersion"] = version;
  result["capabilities"] = Value{{"tools", Value::object()}};
  result["serverInfo"] = Value{{"name", options.server_name}, {"version", options.server_version}};
  if (options.instructions) result["instructions"] = *options.instructions;
  return result;
}

net::Awaitable<net::Response> serve_post(ToolHandler& tools, const StatelessHttpOptions& options,
                                         net::Request& request) {
  // The size cap applies while reading, before any JSON work. No id is known yet at this point, so
  // failures are bare HTTP statuses: 413 for a body over the limit, 400 for other read errors.
  auto body = co_await request.body.read_all(options.max_message_bytes);
  if (!body) {
    co_return net::Response::empty(body.error().kind == net::BodyError::Kind::length_limit
                                       ? net::status::payload_too_large
                                       : net::status::bad_request);
  }
  auto parsed = base::json::parse(*body);
  if (!parsed) co_return rpc_error(nullptr, -32700, "Parse error");
  const Value& message = *parsed;
  // A JSON array ends up here too, so batches are turned down as a whole.
  if (!message.is_object()) co_return rpc_error(nullptr, kInvalidRequest, "Invalid Request");
  auto method_it = message.find("method");
  auto id_it = message.find("id");
  // Notifications and the client's own responses need no answer.
  if (method_it == message.end() || id_it == message.end() || id_it->is_null()) {
    // A method without an id is a notification and an id without a method is a client response;
    // both get 202 with no body. Only a message that has neither key is an error. An explicit null
    // id counts as no id for a message with a method.
    if (method_it == message.end() && id_it == message.end())
      co_return rpc_error(nullptr, kInvalidRequest, "Invalid Request");
    co_return net::Response::empty(net::status::accepted);
  }
  const Value id = *id_it;
  // Only strings and integers are accepted as ids. A fraction, boolean or object is not echoed,
  // and the error goes out with a null id instead.
  if (!method_it->is_string() || !(id.is_string() || id.is_number_integer()))
    co_return rpc_error(id.is_string() || id.is_number_integer() ? id : Value(nullptr),
                        kInvalidRequest, "Invalid Request");
  const auto method = method_it->get<std::string>();
  // Missing params become an empty object, but a value of another type is kept, and it is up to
  // the method: initialize ignores it, tools/call rejects it.
  const Value params = message.contains("params") ? message.at("params") : Value::object();

  if (method == "initialize") co_return rpc_answer(id, initialize_result(params, options));
  if (method == "ping") co_return rpc_answer(id, Value::object());
  if (method == "tools/list") {
    auto listing = tools.try_list_tools_for(request);
    if (!listing)
      co_return rpc_error(id, listing.error().code, std::move(listing.error().message),
                          std::move(listing.error().data));
    co_return rpc_answer(id, Value{{"tools", std::move(*listing)}});
  }
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params.at("name").is_string())
      co_return rpc_error(id, -32602, "Invalid params");
    auto name = params.at("name").get<std::string>();
    Value arguments = Value::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) co_return rpc_error(id, -32602, "Invalid params");
      arguments = *it;
    } else {
      // Omitted or null arguments reach call_tool as an empty object, just like an explicit {}.
      // This marker is what tells them apart, so it must be in place before the call.
      request.extensions.insert(CallWithoutArguments{});
    }
    auto call = tools.call_tool(std::move(name), std::move(arguments), request);
    auto outcome = co_await std::move(call);
    if (!outcome)
      co_return rpc_error(id, outcome.error().code, outcome.error().message, outcome.error().data);
    // A tool that ran and reported failure still comes back as a result, with isError set; only an
    // outcome without a ToolResult becomes a JSON-RPC error.
    co_return rpc_answer(id, tool_result_json(*outcome));
  }
  co_return rpc_error(id, -32601, "Method not found");
}

}  // namespace

// Picks the first shape that applies: a non-empty list of texts, then a single text, then the
// structured value. When a text form is present, `structured` and `note` are not sent.
Value tool_result_json(const ToolResult& result) {
  Value out = Value::object();
  auto item = [](const std::string& text) {
    // JSON text has to be UTF-8, so tool output with invalid bytes is decoded lossily instead of
    // making the whole answer unusable.
    return Value{
        {"type", "text"},
        {"text", base::text::is_valid_utf8(text) ? text : base::text::decode_utf8_lossy(text)}};
  };
  if (!result.texts.empty()) {
    out["content"] = Value::array();
    for (const auto& text : result.texts) out["content"].push_back(item(text));
    out["isError"] = result.is_error;
    return out;
  }
  if (result.text) {
    out["content"] = Value::array({item(*result.text)});
    out["isError"] = result.is_error;
    return out;
  }
  // The structured value goes out twice, as serialized text for clients that read only `content`
  // and as an object in structuredContent. A note becomes a second content item after it.
  out["content"] = Value::array({Value{{"type", "text"}, {"text", result.structured.dump()}}});
  if (result.note) out["content"].push_back(item(*result.note));
  out["structuredContent"] = result.structured;
  out["isError"] = result.is_error;
  return out;
}

// The captured pointers live in the returned handler and not in the coroutine frame, so the
// handler must stay alive until the responses it has started are finished.
net::Handler stateless_http_transport(std::shared_ptr<ToolHandler> tools,
                                      StatelessHttpOptions options) {
  auto shared = std::make_shared<StatelessHttpOptions>(std::move(options));
  return [tools = std::move(tools),
          shared](net::Request& request) -> net::Awaitable<net::Response> {
    // The host is settled before the method and the body, so a request for an unlisted host is
    // refused without its body being read.
    auto host = request.headers.get("host");
    if (!host)
      co_return net::Response::text(net::status::bad_request, "Bad Request: missing Host header");
    if (!base::text::is_valid_utf8(*host))
      co_return net::Response::text(net::status::bad_request,
                                    "Bad Request: Invalid Host header encoding");
    auto name = host_of(*host);
    if (!name)
      co_return net::Response::text(net::status::bad_request, "Bad Request: Invalid Host header");
    if (std::ranges::find(shared->allowed_hosts, *name) == shared->allowed_hosts.end())
      co_return net::Response::text(net::status::forbidden,
                                    "Forbidden: Host header is not allowed");
    // HTTP requires a 405 answer to list the permitted methods in its Allow header.
    if (request.method != net::Method::post) {
      auto r = net::Response::empty(net::status::method_not_allowed);
      r.headers.set("allow", "POST");
      co_return r;
    }
    co_return co_await serve_post(*tools, *shared, request);
  };
}

}  // namespace taluvo::mcp_server
