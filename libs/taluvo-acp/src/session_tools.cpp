/*
 * Lists the tools of an existing session over its own connection and reads the answer strictly.
 * list_tools_task connects, initializes, loads the session with its MCP servers, applies the model
 * policy if there is one, and then requests the list. The reply's raw text is parsed again by
 * parse_checked, because an already parsed value no longer shows repeated members, and
 * tools_from_value then checks it field by field. Failures become a ListToolsError whose kind
 * narrows down the cause and whose text has the transport token removed.
 */
#include "taluvo/acp/session_tools.hpp"

#include <fmt/format.h>

#include <set>

#include "taluvo/acp/connection.hpp"
#include "taluvo/acp/model_policy.hpp"

namespace taluvo::acp {

using base::json::Value;

namespace {
// Parses JSON text, refusing an object that names a member twice (the parser would keep one).
std::expected<Value, std::string> parse_checked(std::string_view text) {
  // Holds one set of names per open object, innermost last. Nested objects may therefore reuse a
  // name: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  Value::parser_callback_t cb = [&](int, Value::parse_event_t ev, Value& v) {
    switch (ev) {
      case Value::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Value::parse_event_t::key:
        // Parsing continues after a repeat, but only the first repeated name is kept for the
        // message.
        if (!seen.empty() && !seen.back().insert(v.get<std::string>()).second && !duplicate)
          duplicate = v.get<std::string>();
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  };
  // With exceptions turned off, malformed text comes back as a discarded value. That is tested
  // before duplicate, so broken JSON is reported as such even if a name was repeated earlier.
  Value out = Value::parse(text, cb, false);
  if (out.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return out;
}

// Gives the type words used in error messages. Signed, unsigned and floating-point values all fall
// to the default as "number".
std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "number";
  }
}

// Accepts a word on its own or as the only key of an object whose value is null: "ask_before" and
// {"ask_before": null} give the same level.
std::expected<ToolPermissionLevel, std::string> read_level(const Value& v) {
  auto from_word = [](const std::string& w) -> std::expected<ToolPermissionLevel, std::string> {
    if (w == "always_allow") return ToolPermissionLevel::always_allow;
    if (w == "ask_before") return ToolPermissionLevel::ask_before;
    if (w == "never_allow") return ToolPermissionLevel::never_allow;
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `always_allow`, `ask_before`, `never_allow`", w));
  };
  if (v.is_string()) return from_word(v.get<std::string>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return from_word(v.begin().key());
  return std::unexpected(
      fmt::format("invalid type: {}, expected enum ToolPermissionLevel", type_name(v)));
}

std::expected<ToolListItem, std::string> read_tool(const Value& v) {
  if (!v.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct ToolListItem", type_name(v)));
  ToolListItem t;
  // All four members are checked for presence first, so a missing field is reported ahead of a
  // wrong type. The lookups below depend on this, since operator[] on a const object requires the
  // key to exist.
  for (const char* name : {"name", "description", "parameters", "inputSchema"})
    if (!v.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
  // Returns the error text, or nothing on success, which is why the callers below bail out when
  // the result is set.
  auto str = [&](const char* name, std::string& out) -> std::optional<std::string> {
    const auto& m = v[name];
    if (!m.is_string()) return fmt::format("invalid type: {}, expected a string", type_name(m));
    out = m.get<std::string>();
    return std::nullopt;
  };
  if (auto e = str("name", t.name)) return std::unexpected(*e);
  if (auto e = str("description", t.description)) return std::unexpected(*e);
  const auto& params = v["parameters"];
  if (!params.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(params)));
  for (const auto& p : params) {
    if (!p.is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(p)));
    t.parameters.push_back(p.get<std::string>());
  }
  // An absent and a null permission both leave the level unset, while an unknown word rejects the
  // tool.
  if (auto it = v.find("permission"); it != v.end() && !it->is_null()) {
    auto level = read_level(*it);
    if (!level) return std::unexpected(level.error());
    t.permission = *level;
  }
  t.input_schema = v["inputSchema"];
  // A null outputSchema counts as present here, unlike a null permission.
  if (auto it = v.find("outputSchema"); it != v.end()) t.output_schema = *it;
  return t;
}

std::expected<GetToolsResponse, std::string> tools_from_value(const Value& v) {
  if (!v.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct GetToolsResponse", type_name(v)));
  auto tools = v.find("tools");
  if (tools == v.end()) return std::unexpected(std::string("missing field `tools`"));
  if (!tools->is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(*tools)));
  GetToolsResponse out;
  // One bad tool rejects the whole list; no partial result is returned.
  for (const auto& item : *tools) {
    auto t = read_tool(item);
    if (!t) return std::unexpected(t.error());
    out.tools.push_back(std::move(*t));
  }
  return out;
}

ListToolsError make(ListToolsError::Kind k, std::string text) {
  return ListToolsError{k, std::move(text)};
}
}  // namespace

// Expects the bare result object with its tools member. list_tools_task instead parses a whole
// reply frame and picks out the result itself.
std::expected<GetToolsResponse, std::string> parse_tools_response(std::string_view text) {
  auto v = parse_checked(text);
  if (!v) return std::unexpected(v.error());
  return tools_from_value(*v);
}

std::string ListToolsError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return "tools list unavailable";
    case Kind::SessionLoad:
      return "session load failed: " + text;
    case Kind::Transport:
      return "transport error: " + text;
    case Kind::Protocol:
      return "protocol error: " + text;
  }
  return text;
}

namespace transport::tools {

// The transport is held by reference across suspensions, so it must stay alive until this
// coroutine finishes. The other arguments are taken by value and live in the coroutine frame.
base::Awaitable<std::expected<std::vector<ToolListItem>, ListToolsError>> list_tools_task(
    const HttpTransport& transport, std::filesystem::path working_directory, std::string session_id,
    std::vector<HttpMcpServer> mcp_servers) {
  using Kind = ListToolsError::Kind;
  using Outcome = std::expected<std::vector<ToolListItem>, ListToolsError>;
  // Every return of the outer coroutine passes through here, so a new exit must do the same.
  // Unavailable is skipped because it is created without text.
  auto redact = [&](Outcome o) -> Outcome {
    if (!o && o.error().kind != Kind::Unavailable)
      o.error().text = transport::http::without_credential(o.error().text, transport.token);
    return o;
  };
  auto connector = transport.connector();
  if (!connector)
    co_return redact(std::unexpected(make(Kind::Transport, connector.error().message)));

  // Carries the listing's outcome out of the connection task, whose own return type has no room
  // for tools or an error kind. It stays empty if the task never reaches finish.
  auto slot = std::make_shared<std::optional<Outcome>>();
  const auto* policy = transport.model_policy ? &*transport.model_policy : nullptr;
  std::string cwd = working_directory.string();
  // The task borrows this coroutine's locals by reference, so it must not run after run_connection
  // has returned. Only slot is shared by value.
  ClientTask task =
      [&, slot](
          std::shared_ptr<Connection> conn) -> base::Awaitable<std::expected<void, ProtocolError>> {
    // Reports success to run_connection even for a failed listing, so the error keeps its kind
    // instead of turning into a general transport error.
    auto finish = [&](Outcome o) {
      *slot = std::move(o);
      return std::expected<void, ProtocolError>{};
    };
    auto init = co_await initialize(*conn);
    if (!init) co_return finish(std::unexpected(make(Kind::Transport, init.error().to_string())));
    Value servers = Value::array();
    for (const auto& s : mcp_servers) servers.push_back(s.protocol_server());
    std::string load_method = "session/load";
    Value load_params{{"sessionId", session_id}, {"cwd", cwd}, {"mcpServers", std::move(servers)}};
    auto load = co_await conn->request(std::move(load_method), std::move(load_params));
    if (!load) co_return finish(std::unexpected(make(Kind::SessionLoad, load.error().to_string())));
    // The policy needs the loaded session, and it must run before the list request so that the
    // tools reflect its extension changes.
    if (policy) {
      auto r = co_await model_policy::apply(*conn, session_id, *policy);
      if (!r) co_return finish(std::unexpected(make(Kind::Transport, r.error().to_string())));
    }
    std::string raw;
    std::string list_method = "_goose/unstable/tools/list";
    Value list_params{{"sessionId", session_id}};
    auto reply = co_await conn->request(std::move(list_method), std::move(list_params), &raw);
    // The session is closed before the reply is examined, so this also happens when the list
    // request failed.
    if (init->can_close) co_await close_session(*conn, session_id);
    if (!reply) {
      // Separates a peer that does not offer the method from one that offers it and fails.
      if (reply.error().code == codes::method_not_found)
        co_return finish(std::unexpected(make(Kind::Unavailable, {})));
      co_return finish(std::unexpected(make(Kind::Transport, reply.error().to_string())));
    }
    auto frame = parse_checked(raw);
    if (!frame) co_return finish(std::unexpected(make(Kind::Protocol, frame.error())));
    // A frame object without a result yields null here, which tools_from_value rejects as an
    // invalid type.
    auto parsed = tools_from_value((*frame)["result"]);
    if (!parsed) co_return finish(std::unexpected(make(Kind::Protocol, parsed.error())));
    co_return finish(std::move(parsed->tools));
  };
  auto run = co_await run_connection(*connector, Handlers{}, std::move(task));
  // A connection error takes precedence over an outcome already stored in slot.
  if (!run) co_return redact(std::unexpected(make(Kind::Transport, run.error().to_string())));
  // Covers a connection that ended without error before the task stored anything.
  if (!*slot)
    co_return redact(std::unexpected(make(Kind::Transport, "listing ended without a result")));
  co_return redact(std::move(**slot));
}

}  // namespace transport::tools
}  // namespace taluvo::acp
