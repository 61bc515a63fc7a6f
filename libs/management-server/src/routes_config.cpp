// Compliance, diagnostics sync, erasure, telemetry export, workspace path and the Pub/Sub
// credential. Ledger work runs on the blocking pool and holds the shared connection's lock for
// the whole sequence of a route.

#include <cerrno>
#include <cstring>
#include <fstream>

#include "routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/pubsub_credential.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/parquet_export.hpp"
#include "taluvo/observability/telemetry_sync.hpp"
#include "taluvo/orchestrator/workspace_location.hpp"

namespace taluvo::management_server {
namespace {
struct PutComplianceRequest {
  // Kept as raw JSON because the framework names are checked at run time against the ledger's own
  // policy rows. compliance_put turns down anything but a map before it uses this.
  base::json::Value frameworks;
};
struct DiagnosticsSyncPutRequest {
  bool enabled = false;
};
struct TelemetryExportRequest {
  bool force_export_all = false;
};
struct WorkspaceSetRequest {
  std::string workspace;
};
}  // namespace
}  // namespace taluvo::management_server

namespace taluvo::base::json {
template <>
struct Record<management_server::PutComplianceRequest> {
  static constexpr std::string_view expecting = "struct PutComplianceRequest";
  static constexpr auto fields =
      std::tuple{field("frameworks", &management_server::PutComplianceRequest::frameworks)};
};
template <>
struct Record<management_server::DiagnosticsSyncPutRequest> {
  static constexpr std::string_view expecting = "struct DiagnosticsSyncPutRequest";
  static constexpr auto fields =
      std::tuple{field("enabled", &management_server::DiagnosticsSyncPutRequest::enabled)};
};
template <>
struct Record<management_server::TelemetryExportRequest> {
  static constexpr std::string_view expecting = "struct TelemetryExportRequest";
  // The default lets a caller send a body without force_export_all, which then reads as false.
  static constexpr auto fields = std::tuple{
      field("force_export_all", &management_server::TelemetryExportRequest::force_export_all,
            default_value(false))};
};
template <>
struct Record<management_server::WorkspaceSetRequest> {
  static constexpr std::string_view expecting = "struct WorkspaceSetRequest";
  static constexpr auto fields =
      std::tuple{field("workspace", &management_server::WorkspaceSetRequest::workspace)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server::routes {

namespace {

namespace json = base::json;
namespace obs = observability;
constexpr std::string_view kTarget = "management_server::management_server::routes_config";
// Log target used by the Pub/Sub credential route alone, so a filter on kTarget does not show that
// route's lines.
constexpr std::string_view kChannels = "management_server::management_server::routes_channels";

// Runs f on the blocking pool and folds a thrown std::exception into an empty optional, which
// callers answer as 500. The exception's text is dropped here, so a job that wants its failure
// logged must do so itself and return a value. f is taken by value, so the coroutine owns it while
// suspended.
template <class F>
base::Awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(F f) {
  try {
    co_return co_await base::blocking(std::move(f));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Builds the body shared by the compliance read and update routes. It queries conn three more
// times for the effective settings, so the caller must still hold the ledger's lock.
std::string compliance_answer(base::sqlite::Connection& conn,
                              const std::vector<obs::CompliancePolicy>& policies,
                              std::uint64_t drops) {
  json::Value list = json::Value::array();
  for (const auto& p : policies) {
    json::Value v = json::Value::object();
    v["framework"] = p.framework;
    v["enabled"] = p.enabled;
    v["retention_days"] = p.retention_days;
    v["pii_mode"] = p.pii_mode;
    v["integrity_mode"] = p.integrity_mode;
    list.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["policies"] = std::move(list);
  // Each effective setting has its own fallback when its query yields no value: 7 days, "raw" and
  // "append_only". A gap in one therefore does not stop the answer.
  out["effective_retention_days"] = obs::get_effective_retention_days(conn).value_or(7);
  out["effective_pii_mode"] = obs::get_effective_pii_mode(conn).value_or("raw");
  out["effective_integrity_mode"] = obs::get_effective_integrity_mode(conn).value_or("append_only");
  out["drop_count"] = drops;
  return json::write_value(out);
}

// A missing registry counts as zero, so a drop_count of 0 in the answer can also mean that no
// egress proxy registry is set.
std::uint64_t drop_count(const ManagementState& s) {
  return s.egress_proxy_registry ? s.egress_proxy_registry->dropped_events() : 0;
}

net::Response not_configured() {
  base::log::warn(kTarget, "observability_conn not configured");
  return net::Response::empty(503);
}

// {status, body} computed on the blocking pool.
struct Answer {
  // Starts at 500, so an Answer that nobody fills in reads as a failure.
  int status = 500;
  std::string body;
};
// Picks one of three shapes. No Answer means the job threw and gives a bare 500; an Answer with an
// empty body gives its status alone, as {400, {}} does for an unknown framework; any other body is
// sent as JSON with its status.
net::Response to_response(std::optional<Answer> a) {
  if (!a) return net::Response::empty(500);
  if (a->body.empty()) return net::Response::empty(a->status);
  return net::Response::json(a->status, std::move(a->body));
}

// The diagnostics sync status; the caller holds the ledger's lock.
Answer sync_status_answer(obs::telemetry_sync::SharedLedger& ledger) {
  auto st = obs::telemetry_sync::get_sync_status(ledger.conn);
  if (!st) {
    base::log::error(kTarget, "sync status error: {}", st.error().to_string());
    return {500, {}};
  }
  return {200, st->to_json()};
}

}  // namespace

// Reads the drop counter before going to the pool and passes the number in, so the job needs only
// the ledger handle it captured.
H compliance_get(ManagementState s, net::Request&) {
  if (!s.observability_conn) co_return not_configured();
  auto ledger = s.observability_conn;
  auto drops = drop_count(s);
  auto job = [ledger, drops]() -> Answer {
    // The lock is taken inside the job, on the pool thread, and released when the job returns, so
    // it is not held across a co_await.
    std::lock_guard lock(ledger->mutex);
    auto policies = obs::get_all_compliance_policies(ledger->conn);
    if (!policies) {
      base::log::error(kTarget, "failed to query compliance policies: {}",
                       policies.error().to_string());
      return {500, {}};
    }
    return {200, compliance_answer(ledger->conn, *policies, drops)};
  };
  co_return to_response(co_await on_pool(job));
}

// Switches frameworks on or off from a map of name to flag. Checks run in order: a readable body,
// a configured ledger (503), then a map. Names left out of the map are not updated, and the answer
// lists the policies as read back after the commit.
H compliance_put(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<PutComplianceRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!s.observability_conn) co_return not_configured();
  if (!body->frameworks.is_object())
    co_return net::json_rejection(
        json::Error{json::Category::data, "invalid type: expected a map", "frameworks", 0, 0});
  auto ledger = s.observability_conn;
  auto drops = drop_count(s);
  auto flag = s.integrity_changed;
  auto frameworks = std::move(body->frameworks);
  auto job = [ledger, drops, flag, frameworks]() -> Answer {
    // One lock spans validation, transaction and the read back, so other code that takes this
    // mutex cannot change the policies between those steps.
    std::lock_guard lock(ledger->mutex);
    auto& conn = ledger->conn;
    auto policies = obs::get_all_compliance_policies(conn);
    if (!policies) {
      base::log::error(kTarget, "failed to read compliance policies for validation: {}",
                       policies.error().to_string());
      return {500, {}};
    }
    // Every name is checked before the transaction begins, so one unknown name rejects the whole
    // request with 400 and leaves the known ones untouched. An empty map passes, since there is
    // nothing to check.
    for (const auto& [name, value] : frameworks.items()) {
      bool known = std::any_of(policies->begin(), policies->end(),
                               [&](const obs::CompliancePolicy& p) { return p.framework == name; });
      if (!known) {
        base::log::warn(kTarget, "unknown compliance framework: '{}'", name);
        return {400, {}};
      }
    }
    auto tx = conn.begin();
    if (!tx) {
      base::log::error(kTarget, "failed to begin compliance transaction: {}",
                       tx.error().to_string());
      return {500, {}};
    }
    for (const auto& [name, value] : frameworks.items()) {
      // Only a JSON true enables a framework. Any other value, such as false, null, 1 or "true",
      // disables it instead of being rejected.
      bool on = value.is_boolean() && value.get<bool>();
      if (auto u = obs::update_compliance_framework(conn, name, on); !u) {
        base::log::error(kTarget, "compliance update failed for '{}': {}", name,
                         u.error().to_string());
        return {500, {}};  // the transaction rolls back as it goes out of scope
      }
    }
    if (auto c = tx->commit(); !c) {
      base::log::error(kTarget, "failed to commit compliance transaction: {}",
                       c.error().to_string());
      return {500, {}};
    }
    // Set only after the commit succeeds, so a failed or rolled back update does not signal a
    // change. It is set for any committed request, even one with an empty map or values equal to
    // the stored ones.
    flag->store(true);
    // The change is already committed here, so a 500 from this read concerns the answer and not
    // the update.
    auto after = obs::get_all_compliance_policies(conn);
    if (!after) {
      base::log::error(kTarget, "failed to query compliance policies after update: {}",
                       after.error().to_string());
      return {500, {}};
    }
    return {200, compliance_answer(conn, *after, drops)};
  };
  co_return to_response(co_await on_pool(job));
}

H diagnostics_get(ManagementState s, net::Request&) {
  if (!s.observability_conn) co_return not_configured();
  auto ledger = s.observability_conn;
  auto job = [ledger]() -> Answer {
    std::lock_guard lock(ledger->mutex);
    return sync_status_answer(*ledger);
  };
  co_return to_response(co_await on_pool(job));
}

// Stores the switch and answers with the status read back under the same lock, so the reply has
// the same form as diagnostics_get and reflects the ledger rather than the request.
H diagnostics_put(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<DiagnosticsSyncPutRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!s.observability_conn) co_return not_configured();
  auto ledger = s.observability_conn;
  bool enabled = body->enabled;
  auto job = [ledger, enabled]() -> Answer {
    std::lock_guard lock(ledger->mutex);
    // Runs on each update ahead of the write. If it fails the job ends with 500 and the setting is
    // not touched.
    if (auto e = obs::telemetry_sync::ensure_schema(ledger->conn); !e) {
      base::log::error(kTarget, "sync schema error: {}", e.error().to_string());
      return {500, {}};
    }
    if (auto e = obs::telemetry_sync::set_sync_enabled(ledger->conn, enabled); !e) {
      base::log::error(kTarget, "set sync enabled error: {}", e.error().to_string());
      return {500, {}};
    }
    return sync_status_answer(*ledger);
  };
  co_return to_response(co_await on_pool(job));
}

// Erases one actor's records and reports how many were affected. Unlike the routes around it, its
// failures carry a text body, so it awaits the pool directly instead of through on_pool, which
// would lose the exception's message.
H erasure(ManagementState s, net::Request& req) {
  auto actor = net::path_param(req, "actor_id");
  if (!actor) co_return std::move(actor.error());
  if (!s.observability_conn) {
    base::log::error(kTarget, "observability not initialized");
    co_return net::Response::text(503, "observability not initialized");
  }
  auto ledger = s.observability_conn;
  auto id = *actor;
  auto job = [ledger, id] {
    std::lock_guard lock(ledger->mutex);
    return obs::erase_actor(ledger->conn, id);
  };
  // Declared outside the try so the result outlives it. The initial value is a success holding 0,
  // but it is not read: the await either overwrites it or the catch returns.
  std::expected<std::uint64_t, core::AppError> r;
  try {
    r = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return net::Response::text(500, "task join: " + std::string(e.what()));
  }
  if (!r) {
    base::log::error(kTarget, "erasure failed for actor '{}': {}", id, r.error().to_string());
    co_return net::Response::text(500, "erasure failed: " + r.error().to_string());
  }
  json::Value out = json::Value::object();
  out["status"] = "erased";
  out["actor_id"] = id;
  out["affected_records"] = *r;
  co_return net::Response::json(200, json::write_value(out));
}

// Exports ledger rows to Parquet files and answers with row counts per kind and the paths written.
// The ledger's lock is held for the whole export, so other routes that need the ledger wait until
// it ends.
H telemetry_export(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<TelemetryExportRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!s.observability_conn) {
    base::log::error(kTarget, "observability not initialized");
    co_return net::Response::empty(503);
  }
  auto ledger = s.observability_conn;
  obs::parquet_export::ParquetExportOptions options;
  // The folder is fixed under the data directory and the request cannot choose it; the caller
  // controls only force_export_all.
  options.output_dir = s.data_dir / "telemetry";
  options.force_export_all = body->force_export_all;
  auto job = [ledger, options]() -> Answer {
    std::lock_guard lock(ledger->mutex);
    auto r = obs::parquet_export::materialize_to_parquet(ledger->conn, options);
    if (!r) {
      base::log::error(kTarget, "parquet export failed: {}", r.error());
      return {500, {}};
    }
    json::Value rows = json::Value::object();
    rows["inference_events"] = r->inference_events;
    rows["tool_events"] = r->tool_events;
    rows["system_snapshots"] = r->system_snapshots;
    json::Value paths = json::Value::array();
    for (const auto& p : r->export_paths) paths.push_back(p.string());
    json::Value out = json::Value::object();
    out["status"] = "success";
    out["exported_rows"] = std::move(rows);
    out["export_paths"] = std::move(paths);
    return {200, json::write_value(out)};
  };
  co_return to_response(co_await on_pool(job));
}

// Records a new workspace folder for the next launch. The path is validated first, then the app
// data folder is located, and only then does a second pool job touch the disk, so a rejected path
// or a missing app folder leaves nothing created.
H workspace_set(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<WorkspaceSetRequest>(req);
  if (!body) co_return std::move(body.error());
  std::filesystem::path ws(body->workspace);
  auto home = s.home_dir;
  auto check = [ws, home] { return orchestrator::validate_workspace_path(ws, home); };
  auto checked = co_await on_pool(check);
  // Two layers are unpacked here. An empty optional means the check threw and gives 500; a present
  // result holding an error means the path was refused and gives 400.
  if (!checked) co_return net::Response::empty(500);
  if (!*checked) {
    base::log::warn(kTarget, "workspace set rejected: {}", checked->error().to_string());
    co_return net::Response::empty(400);
  }
  if (!s.app_handle) co_return net::Response::empty(500);
  auto app_dir = s.app_handle->app_data_dir();
  // A relative folder would be taken from wherever this process runs, where start-up never
  // looks: the choice would be reported recorded and then ignored.
  if (!app_dir || !app_dir->is_absolute()) co_return net::Response::empty(500);
  auto folder = *app_dir / ".taluvo";
  // The folder is created before the choice is recorded, so a refused folder leaves the
  // previous choice in place.
  auto job = [ws, folder]() -> int {
    std::error_code ec;
    // The error_code overload reports no error when the directory already exists, so choosing an
    // existing folder works.
    std::filesystem::create_directories(ws, ec);
    if (ec) {
      base::log::error(kTarget, "failed to create workspace dir \"{}\": {}", ws.string(),
                       ec.message());
      return 400;
    }
    if (auto w = orchestrator::write_workspace_path(folder, ws); !w) {
      base::log::error(kTarget, "failed to write workspace path: {}", w.error().to_string());
      return 500;
    }
    auto marker = ws / ".metadata_never_index";
    // Opening the stream would truncate an existing file, so the marker is written only when
    // absent. The choice is already recorded by now, so a failure here is logged as a warning and
    // the status stays 200. The name is the one macOS Spotlight uses for its indexing opt-out.
    if (!std::filesystem::exists(marker, ec)) {
      std::ofstream out(marker);
      if (!out)
        base::log::warn(kTarget, "failed to create .metadata_never_index: {}",
                        std::strerror(errno));
    }
    return 200;
  };
  auto status = co_await on_pool(job);
  if (!status) co_return net::Response::empty(500);
  if (*status != 200) co_return net::Response::empty(*status);
  base::log::info(kTarget, "workspace path updated to \"{}\" — takes effect on next launch",
                  ws.string());
  json::Value out = json::Value::object();
  // Echoes the text the client sent, not a normalised form of the path.
  out["workspace"] = body->workspace;
  out["requires_restart"] = true;
  co_return net::Response::json(200, json::write_value(out));
}

// Validates the credential before looking for a store, so malformed JSON gets 400 even where no
// store is configured. Success is a bare 204, and the credential is neither echoed nor logged.
H pubsub_credential(ManagementState s, net::Request& req) {
  auto text = co_await net::read_text(req);
  if (!text) co_return std::move(text.error());
  if (auto v = core::validate_service_account_json(*text); !v)
    co_return error_text_response(400, v.error().to_string());
  if (!s.pubsub_credential_store)
    co_return error_text_response(503, "pubsub credential store not configured");
  auto store = s.pubsub_credential_store;
  auto credential = std::move(*text);
  // Reduces the store's result to a bool, so the reason for a failure goes neither to the log line
  // nor to the client.
  auto job = [store, credential] { return store->store(credential).has_value(); };
  auto stored = co_await on_pool(job);
  // The order matters: an empty optional, meaning the job threw, must be ruled out before it is
  // dereferenced.
  if (!stored || !*stored) {
    base::log::warn(kChannels, "could not store the pubsub credential");
    co_return error_text_response(500, "could not store the credential");
  }
  base::log::info(kChannels, "pubsub credential stored");
  co_return net::Response::empty(204);
}

}  // namespace taluvo::management_server::routes
