// MCP servers a user added to a silo or a goose profile. Every success answers the owner's
// whole list, freshly read; secret values never leave the lifecycle.

#include <string>

#include "routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {

// The category of an error travels as a prefix of its text. The match is exact, with case and
// colon: "conflict: name in use" gives 409, while "Conflict: name in use" or a text with no known
// prefix gives 500. Rewording a prefix where an error is made therefore changes the status.
int mcp_failure_status(std::string_view text) {
  if (text.starts_with("invalid:")) return 422;
  if (text.starts_with("not_found:")) return 404;
  if (text.starts_with("conflict:")) return 409;
  if (text.starts_with("unavailable:")) return 503;
  return 500;
}

namespace {

namespace mcp = core::mcp_servers;
using View = core::silo_controller::Result<mcp::McpServerListView>;

// The text is passed on whole, so the prefix that chose the status is handed over with it.
net::Response failure(std::string_view text) {
  return error_text_response(mcp_failure_status(text), text);
}

// The list, upsert and remove calls share one result type, the owner's list, so all six handlers
// end here and a change needs no second read.
net::Response answer(const View& r) {
  if (!r) return failure(r.error());
  return json_response(200, *r);
}

constexpr std::string_view kNoOps = "mcp servers unavailable";

// The body must name the server of the path, and pass the server checks.
std::optional<std::string> checked(const mcp::McpServerUpsertRequest& body,
                                   std::string_view server) {
  // With path server "a" and a body naming "b", the text starts with "invalid:" and so becomes a
  // 422. Without this test the upsert would store under the body's name, whatever the path said.
  if (body.spec.name != server)
    return "invalid: server name '" + body.spec.name + "' does not match the path";
  // This text goes through mcp_failure_status as well, so its own prefix decides the status.
  if (auto v = mcp::validate_mcp_server_upsert(body); !v) return v.error().to_string();
  return std::nullopt;
}

}  // namespace

H mcp_silo_list(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return failure(kNoOps);
  auto ops = s.silo_ops;
  // A local of the handler, so it outlives the await below even if the call keeps a reference to
  // it.
  core::SiloId silo(*name);
  auto call = ops->list_silo_mcp_servers(silo);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Path, body and checks come before the test of `silo_ops`, so a malformed request gets its own
// error even when the operations are absent. Nothing is changed until the upsert call.
H mcp_silo_put(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto server = net::path_param(req, "server");
  if (!server) co_return std::move(server.error());
  auto body = co_await net::read_json<mcp::McpServerUpsertRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refusal = checked(*body, *server)) co_return failure(*refusal);
  if (!s.silo_ops) co_return failure(kNoOps);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  // The body is given away here, so whatever needs it, such as `checked`, has to run earlier.
  auto call = ops->upsert_silo_mcp_server(silo, std::move(*body));
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Whether the server exists is not tested here: a "not_found:" error from the operation becomes
// the 404.
H mcp_silo_delete(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto server = net::path_param(req, "server");
  if (!server) co_return std::move(server.error());
  if (!s.silo_ops) co_return failure(kNoOps);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->remove_silo_mcp_server(silo, *server);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Follows the silo route, but the profile goes on as the plain path text, with no wrapper type and
// no check of its own here.
H mcp_profile_list(ManagementState s, net::Request& req) {
  auto profile = net::path_param(req, "profile");
  if (!profile) co_return std::move(profile.error());
  if (!s.silo_ops) co_return failure(kNoOps);
  auto ops = s.silo_ops;
  auto call = ops->list_profile_mcp_servers(*profile);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Applies the same `checked` rules as the silo route, so a server definition refused for a silo is
// refused for a profile too.
H mcp_profile_put(ManagementState s, net::Request& req) {
  auto profile = net::path_param(req, "profile");
  if (!profile) co_return std::move(profile.error());
  auto server = net::path_param(req, "server");
  if (!server) co_return std::move(server.error());
  auto body = co_await net::read_json<mcp::McpServerUpsertRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refusal = checked(*body, *server)) co_return failure(*refusal);
  if (!s.silo_ops) co_return failure(kNoOps);
  auto ops = s.silo_ops;
  auto call = ops->upsert_profile_mcp_server(*profile, std::move(*body));
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Reads no body; the two path parameters alone pick the entry, and the answer is the list the
// removal returns.
H mcp_profile_delete(ManagementState s, net::Request& req) {
  auto profile = net::path_param(req, "profile");
  if (!profile) co_return std::move(profile.error());
  auto server = net::path_param(req, "server");
  if (!server) co_return std::move(server.error());
  if (!s.silo_ops) co_return failure(kNoOps);
  auto ops = s.silo_ops;
  auto call = ops->remove_profile_mcp_server(*profile, *server);
  auto r = co_await std::move(call);
  co_return answer(r);
}

}  // namespace taluvo::management_server::routes
