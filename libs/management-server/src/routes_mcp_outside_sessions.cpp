// Outside sessions: named identities for MCP clients started outside the application, each
// with a key in the caller-key registry and a key file its bridge reads.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "routes.hpp"
#include "routes_mcp_clients.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {
namespace {
// Body of a connect call. Without `client` only the key and its file are made. `create_if_missing`
// matters only together with `client`, since it is read just once, when that client's change is
// planned.
struct ConnectRequest {
  std::string name;
  std::optional<std::string> client;
  bool create_if_missing = false;
};
}  // namespace
}  // namespace taluvo::management_server::routes

namespace taluvo::base::json {
// The specialization belongs in base::json and must be seen before read_json<ConnectRequest> is
// instantiated below, so the routes namespace is closed and reopened around it.
template <>
struct Record<management_server::routes::ConnectRequest> {
  using R = management_server::routes::ConnectRequest;
  static constexpr std::string_view expecting = "struct ConnectOutsideSessionRequest";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("client", &R::client),
                 field("create_if_missing", &R::create_if_missing, default_value(false))};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server::routes {

namespace fs = std::filesystem;
constexpr std::string_view kTarget =
    "management_server::management_server::routes_outside_sessions";
constexpr std::string_view kNoRegistry = "caller-key registry unavailable";

// The function-local static hands each caller the same lock, built on first use. issue_and_persist
// and revoke_and_remove do not take it themselves, so their callers must hold it. Otherwise a
// delete could run between the minting of a key and the write of its file, leaving a file whose
// key is already revoked.
core::StoreLock& outside_key_mutations() {
  static core::StoreLock lock;
  return lock;
}

namespace {

// agent-keys and agent-keys/outside exist and are owner-only.
std::expected<void, std::string> prepare_key_dirs(const fs::path& data_dir) {
  for (const fs::path& dir : {data_dir / "agent-keys", data_dir / "agent-keys" / "outside"}) {
    if (auto r = base::files::create_dir_all(dir, 0700); !r)
      return std::unexpected(r.error().to_string());
    // The mode given at creation does nothing for a directory that already existed, so it is set
    // again here, on every call.
    if (::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected(dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

// The path and the registry are checked before anything is minted, so a bad name or a null
// registry fails with nothing to undo. Once the key is issued, a failure has to pass through the
// rollback below.
std::expected<fs::path, std::string> issue_and_persist(OutsideSessionKeys* keys,
                                                       const fs::path& data_dir,
                                                       std::string_view name) {
  auto path = core::outside_key_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  if (!keys) return std::unexpected(std::string(kNoRegistry));
  auto key = keys->issue_outside_key(name);
  if (!key) return std::unexpected(key.error());
  // From here errors are collected in `written` instead of returned, so that a directory failure
  // and a file failure both reach the one rollback.
  std::expected<void, std::string> written = prepare_key_dirs(data_dir);
  if (written) {
    if (auto w = base::files::write_file_atomic(*path, *key, base::files::secret_file_options());
        !w)
      written = std::unexpected(w.error().to_string());
  }
  if (!written) {
    // Without this the registry would keep a key whose file the caller has just been told could
    // not be written.
    keys->revoke_outside_key(name);
    return std::unexpected("could not write the key for outside session " + std::string(name) +
                           ": " + written.error());
  }
  return *path;
}

// Revokes first and removes the file second, and tries the second step even when the first fails.
// A null registry is no error here, unlike in issue_and_persist: only the file is removed.
std::expected<void, std::string> revoke_and_remove(OutsideSessionKeys* keys,
                                                   const fs::path& data_dir,
                                                   std::string_view name) {
  auto path = core::outside_key_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  std::optional<std::string> kept;
  if (keys) {
    if (auto r = keys->try_revoke_outside_key(name); !r)
      kept = "outside session " + std::string(name) + "'s MCP key is still accepted: " + r.error();
  }
  // A file that is already gone counts as removed. `!kept` is tested last, so unlink runs in any
  // case, but a failed revocation keeps its message: a key still accepted is reported before a
  // file left behind.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && !kept)
    kept = "could not remove the key file for outside session " + std::string(name) + ": " +
           std::strerror(errno);
  if (kept) return std::unexpected(*kept);
  return {};
}

namespace {

net::Response key_error(std::string_view message) {
  return error_response(500, "agent_key_error", message);
}

// An empty result means the name may be used. Both callers ask before they wait for the lock, and
// a bad name gets a 400 here rather than the 500 that key_error would make of a path error.
std::optional<net::Response> refuse_name(std::string_view name) {
  if (auto v = core::validate_outside_session_name(name); !v)
    return ManagementError::bad_request(std::string(name) + ": " + v.error()).into_response();
  return std::nullopt;
}

}  // namespace

// `connected` says that the session's key file exists, not that a client is running. The lock is
// not taken, so a connect or delete at the same moment may or may not show. With no registry the
// answer is an empty array.
H outside_sessions_list(ManagementState s, net::Request&) {
  std::vector<std::string> names;
  if (s.outside_keys) names = s.outside_keys->outside_sessions_snapshot();
  auto data = s.data_dir;
  // The job owns copies of the names and the directory. The file checks can block, so they run
  // through base::blocking and not in the handler itself.
  auto job = [names, data] {
    base::json::Value list = base::json::Value::array();
    for (const auto& n : names) {
      bool connected = false;
      if (auto p = core::outside_key_path(data, n)) {
        // lstat does not follow links, so a symbolic link or a directory at the key path reads as
        // not connected.
        struct stat st {};
        connected = ::lstat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      base::json::Value v = base::json::Value::object();
      v["name"] = n;
      v["connected"] = connected;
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

// The order is plan, issue, apply. A plan that is refused leaves no key behind, and the client's
// configuration is changed only once the key it depends on has been written.
H outside_session_connect(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<ConnectRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refuse_name(body->name)) co_return std::move(*refusal);
  // Held until the coroutine returns, across its awaits, so no other holder of the lock can change
  // keys between the plan and its application or undo.
  auto guard = co_await outside_key_mutations().lock();
  std::optional<core::mcp_clients::ConfigChange> change;
  if (body->client) {
    auto plan =
        plan_change(*body->client, ClientAction::Connect, body->create_if_missing, body->name, s);
    auto planned = co_await std::move(plan);
    if (!planned) co_return std::move(planned.error()).into_response();
    change = std::move(*planned);
  }
  auto issued = issue_and_persist(s.outside_keys.get(), s.data_dir, body->name);
  if (!issued) co_return key_error(issued.error());
  std::optional<std::string> client_updated;
  if (change) {
    auto apply = apply_change(*change);
    auto applied = co_await std::move(apply);
    if (!applied) {
      // The caller gets the error that stopped the change. A failed undo is only logged, as it
      // would otherwise hide that cause.
      if (auto undo = revoke_and_remove(s.outside_keys.get(), s.data_dir, body->name); !undo)
        base::log::error(kTarget, "{}", undo.error());
      co_return std::move(applied.error()).into_response();
    }
    client_updated = *body->client;
  }
  base::json::Value session = base::json::Value::object();
  session["name"] = body->name;
  session["connected"] = true;
  base::json::Value v = base::json::Value::object();
  v["session"] = std::move(session);
  v["key_path"] = issued->string();
  v["env_var"] = "TALUVO_AGENT_NAME";
  // Null tells the caller that no client was named and so no configuration was touched.
  v["client_updated"] =
      client_updated ? base::json::Value(*client_updated) : base::json::Value(nullptr);
  co_return net::Response::json(200, base::json::write_value(v));
}

// Only the key and its file go; a client configuration written by a connect stays as it is. A
// missing key file does not prevent the 204.
H outside_session_delete(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (auto refusal = refuse_name(*name)) co_return std::move(*refusal);
  auto guard = co_await outside_key_mutations().lock();
  if (auto r = revoke_and_remove(s.outside_keys.get(), s.data_dir, *name); !r)
    co_return key_error(r.error());
  co_return net::Response::empty(204);
}

}  // namespace taluvo::management_server::routes
