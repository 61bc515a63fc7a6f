#pragma once

// MCP servers a session is given: reached over HTTP (`HttpMcpServer`) or started by the agent
// as a child process (`McpCommand`).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::acp {

struct HttpMcpServer {
  std::string name;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpMcpServer new_(std::string name, std::string url) {
    return HttpMcpServer{std::move(name), std::move(url), {}};
  }
  HttpMcpServer header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  // {"type": "http", "name", "url", "headers": [{"name", "value"}...]}
  base::json::Value protocol_server() const;
};

struct McpCommand {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;

  // {"name", "command", "args", "env": [{"name", "value"}...]}; nothing for an empty argv.
  std::optional<base::json::Value> protocol_server() const;
};

// "mcpServers": every command first, then every HTTP server, each in given order.
base::json::Value mcp_server_list(const std::vector<McpCommand>& commands,
                                  const std::vector<HttpMcpServer>& servers);

}  // namespace taluvo::acp
