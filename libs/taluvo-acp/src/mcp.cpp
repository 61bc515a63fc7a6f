/*
 * Turns configured MCP servers, local commands and HTTP endpoints alike, into the JSON entries
 * that a session request carries.
 */
#include "taluvo/acp/mcp.hpp"

namespace taluvo::acp {

using base::json::Value;

namespace {
// An array of name/value objects, unlike a single JSON object, keeps the list's order and any
// repeated names.
Value pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  Value out = Value::array();
  for (const auto& [name, value] : list) out.push_back(Value{{"name", name}, {"value", value}});
  return out;
}
}  // namespace

Value HttpMcpServer::protocol_server() const {
  return Value{{"type", "http"}, {"name", name}, {"url", url}, {"headers", pairs(headers)}};
}

// An empty argv yields no entry. With argv {"tool", "-v", "x"} the command is "tool" and args is
// ["-v", "x"].
std::optional<Value> McpCommand::protocol_server() const {
  if (argv.empty()) return std::nullopt;
  Value args = Value::array();
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
  return Value{
      {"name", name}, {"command", argv[0]}, {"args", std::move(args)}, {"env", pairs(env)}};
}

// Commands come before HTTP servers, and commands without an argv are dropped.
Value mcp_server_list(const std::vector<McpCommand>& commands,
                      const std::vector<HttpMcpServer>& servers) {
  Value out = Value::array();
  for (const auto& c : commands)
    if (auto entry = c.protocol_server()) out.push_back(std::move(*entry));
  for (const auto& s : servers) out.push_back(s.protocol_server());
  return out;
}

}  // namespace taluvo::acp
