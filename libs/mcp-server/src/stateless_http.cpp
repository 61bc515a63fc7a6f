#include "taluvo/mcp_server/stateless_http.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace taluvo::mcp_server {
namespace {

using base::json::Value;

constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

net::Response rpc_answer(const Value& id, Value result) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return net::Response::json(net::status::ok, out.dump());
}

net::Response rpc_error(const Value& id, int code, std::string message) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Value{{"code", code}, {"message", std::move(message)}};
  return net::Response::json(net::status::ok, out.dump());
}

// The host part of a Host header value: "127.0.0.1:53017" -> "127.0.0.1".
std::string_view host_of(std::string_view value) {
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos || value.find(']') != std::string_view::npos) return value;
  auto port = value.substr(colon + 1);
  if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return value;
  return value.substr(0, colon);
}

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
  return result;
}

net::Awaitable<net::Response> serve_post(ToolHandler& tools, const StatelessHttpOptions& options,
                                         net::Request& request) {
  auto body = co_await request.body.read_all(options.max_message_bytes);
  if (!body) {
    co_return net::Response::empty(body.error().kind == net::BodyError::Kind::length_limit
                                       ? net::status::payload_too_large
                                       : net::status::bad_request);
  }
  auto parsed = base::json::parse(*body);
  if (!parsed) co_return rpc_error(nullptr, -32700, "Parse error");
  const Value& message = *parsed;
  if (!message.is_object()) co_return rpc_error(nullptr, kInvalidRequest, "Invalid Request");
  auto method_it = message.find("method");
  auto id_it = message.find("id");
  // Notifications and the client's own responses need no answer.
  if (method_it == message.end() || id_it == message.end() || id_it->is_null()) {
    if (method_it == message.end() && id_it == message.end())
      co_return rpc_error(nullptr, kInvalidRequest, "Invalid Request");
    co_return net::Response::empty(net::status::accepted);
  }
  const Value id = *id_it;
  if (!method_it->is_string() || !(id.is_string() || id.is_number_integer()))
    co_return rpc_error(id.is_string() || id.is_number_integer() ? id : Value(nullptr),
                        kInvalidRequest, "Invalid Request");
  const auto method = method_it->get<std::string>();
  const Value params = message.contains("params") ? message.at("params") : Value::object();

  if (method == "initialize") co_return rpc_answer(id, initialize_result(params, options));
  if (method == "ping") co_return rpc_answer(id, Value::object());
  if (method == "tools/list") co_return rpc_answer(id, Value{{"tools", tools.list_tools()}});
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params.at("name").is_string())
      co_return rpc_error(id, -32602, "Invalid params");
    auto name = params.at("name").get<std::string>();
    Value arguments = Value::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) co_return rpc_error(id, -32602, "Invalid params");
      arguments = *it;
    }
    auto call = tools.call_tool(std::move(name), std::move(arguments), request);
    auto outcome = co_await std::move(call);
    if (!outcome) co_return rpc_error(id, outcome.error().code, outcome.error().message);
    co_return rpc_answer(id, tool_result_json(*outcome));
  }
  co_return rpc_error(id, -32601, "Method not found");
}

}  // namespace

Value tool_result_json(const ToolResult& result) {
  Value out = Value::object();
  out["content"] = Value::array({Value{{"type", "text"}, {"text", result.structured.dump()}}});
  out["structuredContent"] = result.structured;
  out["isError"] = result.is_error;
  return out;
}

net::Handler stateless_http_transport(std::shared_ptr<ToolHandler> tools,
                                      StatelessHttpOptions options) {
  auto shared = std::make_shared<StatelessHttpOptions>(std::move(options));
  return
      [tools = std::move(tools), shared](net::Request& request) -> net::Awaitable<net::Response> {
        auto host = request.headers.get("host");
        if (!host ||
            std::ranges::find(shared->allowed_hosts, host_of(*host)) == shared->allowed_hosts.end())
          co_return net::Response::text(net::status::forbidden,
                                        "Forbidden: Host header is not allowed");
        if (request.method != net::Method::post) {
          auto r = net::Response::empty(net::status::method_not_allowed);
          r.headers.set("allow", "POST");
          co_return r;
        }
        co_return co_await serve_post(*tools, *shared, request);
      };
}

}  // namespace taluvo::mcp_server
