// Outside MCP clients: which are installed, a preview of connecting or disconnecting one, and
// applying exactly the previewed edit.

#include "routes_mcp_clients.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "routes.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {
namespace {
struct PreviewRequest {
  ClientAction action = ClientAction::Connect;
  bool create_if_missing = false;
  std::optional<std::string> agent_name;
};
// Carries the preview's before and after texts back, so the route can prove that the edit it is
// about to make is the one shown. An absent expected_before matches a plan that has no earlier
// content.
struct ApplyRequest {
  ClientAction action = ClientAction::Connect;
  std::optional<std::string> expected_before;
  std::string expected_after;
  bool create_if_missing = false;
  std::optional<std::string> agent_name;
};
}  // namespace
}  // namespace taluvo::management_server::routes

namespace taluvo::base::json {
template <>
struct Enum<management_server::routes::ClientAction> {
  using E = management_server::routes::ClientAction;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Connect, "connect"}, {E::Disconnect, "disconnect"}}};
};
template <>
struct Record<management_server::routes::PreviewRequest> {
  using R = management_server::routes::PreviewRequest;
  static constexpr std::string_view expecting = "struct PreviewRequest";
  static constexpr auto fields =
      std::tuple{field("action", &R::action),
                 field("create_if_missing", &R::create_if_missing, default_value(false)),
                 field("agent_name", &R::agent_name)};
};
template <>
struct Record<management_server::routes::ApplyRequest> {
  using R = management_server::routes::ApplyRequest;
  static constexpr std::string_view expecting = "struct ApplyRequest";
  static constexpr auto fields =
      std::tuple{field("action", &R::action), field("expected_before", &R::expected_before),
                 field("expected_after", &R::expected_after),
                 field("create_if_missing", &R::create_if_missing, default_value(false)),
                 field("agent_name", &R::agent_name)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server::routes {

namespace fs = std::filesystem;
namespace mc = core::mcp_clients;
constexpr std::string_view kTarget = "management_server::management_server::routes_mcp_clients";

// The kind alone decides the status; the client argument is unused. With no default in the switch,
// compilers can warn about an unhandled new kind, and the return after it covers values outside
// the list.
ManagementError map_client_error(const mc::ClientError& e, mc::McpClient) {
  // The client layer's texts are already the documented ones; the kind picks the status.
  switch (e.kind()) {
    case mc::ClientError::Kind::InvalidAgentName:
    case mc::ClientError::Kind::InvalidConfig:
      return ManagementError::bad_request(e.to_string());
    case mc::ClientError::Kind::NotFound:
      return ManagementError::not_found(e.to_string());
    case mc::ClientError::Kind::ReadFailed:
    case mc::ClientError::Kind::WriteFailed:
      return ManagementError::internal(e.to_string());
  }
  return ManagementError::internal(e.to_string());
}

// Works out the edit for one client without applying it; preview and apply both call it, so their
// results can be compared. The arguments are taken by value because the coroutine suspends while
// the job runs.
base::Awaitable<std::expected<mc::ConfigChange, ManagementError>> plan_change(
    std::string client_id, ClientAction action, bool create_if_missing,
    std::optional<std::string> agent_name, ManagementState s) {
  auto client = mc::client_from_id(client_id);
  if (!client)
    co_return std::unexpected(ManagementError::bad_request("unknown MCP client: " + client_id));
  const fs::path home = s.home_dir;
  const fs::path bridge = s.base_path / "scripts" / "mcp-stdio-bridge.cjs";
  const fs::path data = s.data_dir;
  // Read before the action is looked at, so an unavailable port gives the service-unavailable
  // error for a disconnect as well as a connect.
  auto port = core::read_mcp_port(data);
  if (!port)
    co_return std::unexpected(
        ManagementError::service_unavailable("MCP server port is unavailable"));
  auto job = [c = *client, action, create_if_missing, agent_name, home, bridge, data,
              p = *port]() -> mc::ClientResult<mc::ConfigChange> {
    // Disconnect returns first, so create_if_missing and agent_name have no effect on it.
    if (action == ClientAction::Disconnect) return mc::plan_disconnect(c, home);
    if (create_if_missing)
      return mc::outside::plan_connect_creating_named(c, home, bridge, data, p, agent_name);
    return mc::outside::plan_connect_named(c, home, bridge, data, p, agent_name);
  };
  std::optional<mc::ClientResult<mc::ConfigChange>> planned;
  try {
    planned = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        ManagementError::internal("MCP client preview task failed: " + std::string(e.what())));
  }
  // The optional is filled whenever this line is reached, since a throw has already returned. The
  // first dereference opens the optional, the second the client layer's result.
  if (!*planned) co_return std::unexpected(map_client_error(planned->error(), *client));
  co_return std::move(**planned);
}

base::Awaitable<std::expected<void, ManagementError>> apply_change(mc::ConfigChange change) {
  // Copied out before change is moved into the job, because the error path still needs it.
  auto client = change.client;
  auto job = [change = std::move(change)] { return mc::apply(change); };
  std::optional<mc::ClientResult<void>> applied;
  try {
    applied = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        ManagementError::internal("MCP client apply task failed: " + std::string(e.what())));
  }
  if (!*applied) co_return std::unexpected(map_client_error(applied->error(), client));
  co_return std::expected<void, ManagementError>();
}

namespace {

// Shared by preview and apply, so both report an edit in the same form.
net::Response change_response(const mc::ConfigChange& c) {
  base::json::Value v = base::json::Value::object();
  v["client"] = std::string(mc::client_id(c.client));
  v["path"] = c.path.string();
  v["before"] = c.before ? base::json::Value(*c.before) : base::json::Value(nullptr);
  v["after"] = c.after;
  // True only when earlier content exists and equals the new text: "x" to "x" is a no-op, while a
  // null before is not, even if after is empty.
  v["noop"] = c.before && *c.before == c.after;
  return net::Response::json(200, base::json::write_value(v));
}

}  // namespace

// Lists a fixed set of clients with their config paths. The file checks run on the blocking pool,
// and the job returns finished JSON text.
H mcp_clients_list(ManagementState s, net::Request&) {
  auto home = s.home_dir;
  auto job = [home] {
    base::json::Value list = base::json::Value::array();
    for (auto c : {mc::McpClient::ClaudeCode, mc::McpClient::Codex, mc::McpClient::Antigravity,
                   mc::McpClient::Goose, mc::McpClient::Cursor}) {
      auto path = mc::config_path(c, home);
      std::error_code ec;
      base::json::Value v = base::json::Value::object();
      v["id"] = std::string(mc::client_id(c));
      v["display_name"] = std::string(mc::client_display_name(c));
      v["path"] = path.string();
      // Passing ec makes a path that cannot be examined read as not present instead of throwing
      // and losing the whole list.
      v["present"] = fs::is_regular_file(path, ec);
      list.push_back(std::move(v));
    }
    return base::json::write_value(list);
  };
  std::string body;
  try {
    body = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return ManagementError::internal(e.what()).into_response();
  }
  co_return net::Response::json(200, std::move(body));
}

// Stops after planning and does not reach apply_change; the before and after it returns are what
// the client sends back to mcp_client_apply.
H mcp_client_preview(ManagementState s, net::Request& req) {
  auto client = net::path_param(req, "client");
  if (!client) co_return std::move(client.error());
  auto body = co_await net::read_json<PreviewRequest>(req);
  if (!body) co_return std::move(body.error());
  auto plan = plan_change(*client, body->action, body->create_if_missing, body->agent_name, s);
  auto planned = co_await std::move(plan);
  if (!planned) co_return std::move(planned.error()).into_response();
  co_return change_response(*planned);
}

// Plans the edit again, compares it with the preview, issues a key if a named agent is connecting,
// then applies. The key comes after the comparison, so a stale preview issues none.
H mcp_client_apply(ManagementState s, net::Request& req) {
  auto client = net::path_param(req, "client");
  if (!client) co_return std::move(client.error());
  auto body = co_await net::read_json<ApplyRequest>(req);
  if (!body) co_return std::move(body.error());
  // Declared at function scope so that, once taken for a named agent, the lock covers planning,
  // issuing, applying and any undo. Without an agent name the guard stays empty.
  core::StoreLock::Guard guard;
  if (body->agent_name) guard = co_await outside_key_mutations().lock();
  auto plan = plan_change(*client, body->action, body->create_if_missing, body->agent_name, s);
  auto planned = co_await std::move(plan);
  if (!planned) co_return std::move(planned.error()).into_response();
  // Both texts must match. If the preview showed "A" and the file now holds "B", before differs;
  // if the planned text changed, say through a new port, after differs. Either gives a conflict
  // and nothing is applied.
  if (planned->before != body->expected_before || planned->after != body->expected_after)
    co_return ManagementError::conflict(
        "client config or MCP endpoint changed since preview; preview again before applying")
        .into_response();
  bool minted = false;
  if (body->action == ClientAction::Connect && body->agent_name) {
    auto issued = issue_and_persist(s.outside_keys.get(), s.data_dir, *body->agent_name);
    if (!issued) co_return ManagementError::internal(issued.error()).into_response();
    // Remembers that this request issued a key, so the failure path revokes only in that case.
    minted = true;
  }
  // A copy is handed over because the response below still reads planned.
  auto change = *planned;
  auto apply = apply_change(std::move(change));
  auto applied = co_await std::move(apply);
  if (!applied) {
    // Takes back the key when the config edit fails, so no key stays behind for a connection that
    // was not made. A failed undo is only logged; the client still receives the apply error.
    if (minted)
      if (auto undo = revoke_and_remove(s.outside_keys.get(), s.data_dir, *body->agent_name); !undo)
        base::log::error(kTarget, "{}", undo.error());
    co_return std::move(applied.error()).into_response();
  }
  co_return change_response(*planned);
}

}  // namespace taluvo::management_server::routes
