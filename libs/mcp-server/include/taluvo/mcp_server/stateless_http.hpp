#pragma once

// The server side of MCP's streamable HTTP transport in its stateless form: every POST carries
// one JSON-RPC message and is answered with a plain JSON body; no sessions, no event streams,
// no pings. Initialisation announces the tools capability only; tool listing and calls go to a
// `ToolHandler`, every other request gets the protocol's default answer.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/net/router.hpp"

namespace taluvo::mcp_server {

// A JSON-RPC error answered instead of a result.
struct RpcError {
  int code = -32603;
  std::string message;
  std::optional<base::json::Value> data;
};

inline constexpr int kInvalidRequest = -32600;

// The outcome of a tool call as the agent sees it: the structured object, also written as the
// one text item, with the error flag. With `text`, the one text item is that text and no
// structured content is sent; with `texts`, those text items in order (`text` then unused). A
// `note` is a second text item after the structured one. Text that is not UTF-8 is sent decoded
// lossily.
struct ToolResult {
  base::json::Value structured;
  bool is_error = false;
  std::optional<std::string> text;
  std::optional<std::string> note;
  std::vector<std::string> texts;
};

// Put into the request's extensions when a tools/call carried no "arguments" (the handler is
// given an empty object either way).
struct CallWithoutArguments {};

class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // The "tools" array of the listing answer.
  virtual base::json::Value list_tools() const { return base::json::Value::array(); }
  // The same for one request, whose caller may see fewer tools.
  virtual base::json::Value list_tools_for(net::Request&) const { return list_tools(); }
  // The listing, or the JSON-RPC error answered instead when the request cannot be served.
  virtual std::expected<base::json::Value, RpcError> try_list_tools_for(
      net::Request& request) const {
    return list_tools_for(request);
  }
  // `arguments` is an object (an empty one when the call had none). `request` is the HTTP
  // request the call arrived on, with what the layers in front attached to it.
  virtual net::Awaitable<std::expected<ToolResult, RpcError>> call_tool(std::string name,
                                                                        base::json::Value arguments,
                                                                        net::Request& request) = 0;
};

struct StatelessHttpOptions {
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Host header values (without the port) the transport serves; others are refused 403.
  std::vector<std::string> allowed_hosts{"127.0.0.1"};
  std::string server_name = "taluvo-mcp-server";
  std::string server_version = "0.1.0";
  // Announced in the initialize answer when set.
  std::optional<std::string> instructions;
};

// The JSON-RPC answer written for a tool result: {"content":[{"type":"text","text":…}],
// "structuredContent":…,"isError":…}.
base::json::Value tool_result_json(const ToolResult& result);

// The transport as a handler for the endpoint's path: POST serves one message, other methods
// are answered 405 (stateless servers keep no stream to GET and no session to DELETE).
net::Handler stateless_http_transport(std::shared_ptr<ToolHandler> tools,
                                      StatelessHttpOptions options = {});

}  // namespace taluvo::mcp_server
