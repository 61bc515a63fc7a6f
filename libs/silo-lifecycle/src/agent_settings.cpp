/*
 * Reads and saves the agent settings of one silo and composes the view that a UI shows of them.
 * Both read and save resolve the typed name, check the silo's files and status, and ask the model
 * servers for their lists; save then takes the settings reservation, looks at the status again and
 * commits. The revision in a view combines the stored files with the model lists, so save can
 * refuse an update based on an older view. File work goes through base::blocking, with jobs that
 * borrow the context held in the awaiting coroutine's frame.
 */
#include "taluvo/silo_lifecycle/agent_settings.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taluvo/base/async_both.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/credentials/provider_validation.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/silo_lifecycle/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle::agent_settings {

namespace {

namespace as = core::agent_settings;
using orchestrator::SiloRuntime;
using orchestrator::SiloStatus;
// Upper limit, in bytes, on the body of a model list: 1 MiB. A longer body makes the read fail
// instead of filling memory.
constexpr std::size_t ENDPOINT_LIST_CAP = 1048576;

// An unknown name is returned as typed, not refused: file_checks validates it again and reports
// the missing folder as not_found. Malformed and ambiguous names fail here with the prefixes
// "invalid:" and "conflict:", while an inventory failure carries no prefix.
Result<std::string> resolve(const fs::path& workspace, std::string_view typed) {
  auto resolved = core::resolve_silo_name(workspace, typed);
  if (resolved) return *resolved;
  using K = core::SiloResolveError::Kind;
  switch (resolved.error().kind) {
    case K::NotFound:
      return std::string(typed);
    case K::InvalidName:
      return std::unexpected("invalid: " + resolved.error().name_error->to_string());
    case K::Ambiguous:
      return std::unexpected("conflict: " + resolved.error().to_string());
    case K::Inventory:
      return std::unexpected(resolved.error().io->to_string());
  }
  return std::string(typed);
}

// The name is validated first because the later steps build paths from it, and resolve can hand
// over a name that matched no silo. The first failing check decides the error text.
Result<void> file_checks(const LifecycleContext& ctx, const std::string& silo) {
  if (auto v = core::validate_silo_name(silo); !v)
    return std::unexpected("invalid: " + v.error().to_string());
  if (auto ready =
          core::silo_creation::journal::ensure_ready(ctx.workspace_dir, ctx.data_dir, silo);
      !ready)
    return std::unexpected(ready.error());
  auto folder = ctx.workspace_dir / "silos" / silo;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link in place of the silo folder is
  // answered with not_found even when it points to a directory. A failed lookup ends the same way,
  // since its status is not a directory.
  if (!fs::is_directory(fs::symlink_status(folder, ec)))
    return std::unexpected(std::string("not_found: silo_not_found"));
  if (orchestrator::read_agent_runtime(ctx.data_dir, folder) != core::AgentRuntime::Goose)
    return std::unexpected(std::string("invalid: agent settings require the host Goose runtime"));
  return {};
}

// Runs the file checks before asking the orchestrator, so a bad name or an unsuitable runtime is
// reported even while no orchestrator is available. The context is taken by reference and must
// stay alive until the task has been awaited.
base::Awaitable<Result<SiloRuntime>> silo_state(const LifecycleContext& ctx, std::string silo) {
  auto checks = [&ctx, silo] { return file_checks(ctx, silo); };
  if (auto ok = co_await base::blocking(std::move(checks)); !ok)
    co_return std::unexpected(ok.error());
  if (!ctx.orchestrator) co_return std::unexpected(std::string("Orchestrator not available"));
  auto op = ctx.orchestrator->get_status(silo);
  auto status = co_await std::move(op);
  if (!status) co_return std::unexpected(status.error().to_string());
  // The status is doubly wrapped: the outer level tells whether the query worked, the inner one
  // whether the orchestrator knows the silo.
  if (!*status) co_return std::unexpected(std::string("not_found: silo_not_found"));
  co_return std::move(**status);
}

// Strict mode serves a configured endpoint and rejects the whole list for one bad entry; otherwise
// bad entries are skipped. For a data array holding {"id":"a"} and {"name":"b"}, strict gives an
// error and lenient gives just "a". An empty data array is a valid, empty list in both modes.
std::expected<std::vector<std::string>, std::string> ids_of(const nlohmann::json& body,
                                                            bool strict) {
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
    return std::unexpected(std::string(
        strict ? "endpoint model list unreadable: missing field `data`" : "Invalid model list"));
  std::vector<std::string> out;
  for (const auto& e : body["data"]) {
    if (e.is_object() && e.contains("id") && e["id"].is_string()) {
      out.push_back(e["id"].get<std::string>());
    } else if (strict) {
      return std::unexpected(std::string("endpoint model list unreadable: missing field `id`"));
    }
  }
  return out;
}

// The endpoint, when present, is a URL with an optional bearer token and replaces the base address
// altogether. It is expected to contain its own version path: a configured "x/v1//" is asked at
// "x/v1/models", while a plain base "y/" is asked at "y/v1/models". The error texts name the
// endpoint when one is configured.
base::Awaitable<std::expected<std::vector<std::string>, std::string>> omlx_models(
    std::string base, std::optional<std::pair<std::string, std::optional<std::string>>> endpoint) {
  bool configured = endpoint.has_value();
  std::string url = configured ? endpoint->first : base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  net::HttpClientOptions options;
  options.total_timeout = configured ? std::chrono::seconds(3) : std::chrono::seconds(5);
  // The client lives for a single request, so there is no point in keeping an idle connection.
  options.max_idle_per_host = 0;
  net::HttpClient client(options);
  net::HttpRequest request("GET", url + (configured ? "/models" : "/v1/models"));
  if (configured && endpoint->second)
    request.headers.emplace_back("authorization", "Bearer " + *endpoint->second);
  auto op = client.send(std::move(request));
  auto response = co_await std::move(op);
  if (!response)
    co_return std::unexpected(configured ? "endpoint unreachable: " + response.error().to_string()
                                         : response.error().to_string());
  unsigned status = response->status();
  if (status < 200 || status > 299) {
    if (configured)
      co_return std::unexpected("endpoint answered " + std::to_string(status) + " " +
                                response->head().reason + " for its model list");
    co_return std::unexpected("HTTP status " + std::to_string(status));
  }
  auto read = response->read_all(ENDPOINT_LIST_CAP);
  auto body = co_await std::move(read);
  if (!body) {
    if (configured && body.error().kind == net::ClientErrorKind::TooLarge)
      co_return std::unexpected("endpoint model list exceeds " + std::to_string(ENDPOINT_LIST_CAP) +
                                " bytes");
    co_return std::unexpected(body.error().to_string());
  }
  nlohmann::json parsed;
  // The parser throws on malformed text; catching it here turns that into an error for this route,
  // so the other server's list still reaches the caller.
  try {
    parsed = nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    co_return std::unexpected(configured
                                  ? std::string("endpoint model list unreadable: ") + e.what()
                                  : std::string(e.what()));
  }
  co_return ids_of(parsed, configured);
}

// Files the outcome under the route in exactly one of the two maps. A server that answered with no
// models therefore still has an entry in models, while a failed one has none; save relies on that
// difference not at all and refuses both.
void record(ModelInventory& inv, const std::string& route,
            std::expected<std::vector<std::string>, std::string> outcome) {
  if (!outcome) {
    inv.model_errors[route] = outcome.error();
    return;
  }
  auto list = std::move(*outcome);
  // Sorting has to come first because unique removes adjacent duplicates only: "b", "a", "b"
  // becomes "a", "b". The fixed order also makes front(), the fallback model in compose and save,
  // independent of the order in which the server answered.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  inv.models[route] = std::move(list);
}

// A failed silo is treated like a stopped one: new settings wait for the next start, and there are
// no effective values to show.
bool dormant(const SiloStatus& s) {
  return s.is<SiloStatus::Stopped>() || s.is<SiloStatus::Failed>();
}
bool savable(const SiloStatus& s) {
  return s.is<SiloStatus::Running>() || dormant(s);
}

// Reads the marker folder and the launch record from disk, so both callers run it inside a
// blocking job. The inventory is passed in, which keeps network waits out of it.
Result<View> compose(const LifecycleContext& ctx, const std::string& silo,
                     const SiloRuntime& record_, const as::SettingsEnvelope& current,
                     const ModelInventory& inv) {
  auto dir = marker_dir(ctx, silo);
  if (!dir) return std::unexpected(dir.error());
  // What the live process of this boot was launched with, not merely the last launch's file.
  auto launched = orchestrator::effective_agent_settings(ctx.data_dir, silo);
  if (!launched) return std::unexpected(launched.error());
  View v;
  // A live silo with a launch record is judged by digest, not by generation. If it was launched
  // with digest A and the stored settings now give B, the answer is "restart_required"; saving
  // settings that give A again turns it back to "active". Without a record, a generation other
  // than 0 leaves the state "unknown".
  if (dormant(record_.status)) {
    v.activation = "next_start";
  } else if (!*launched) {
    v.activation = current.generation != 0 ? "unknown" : "unchanged";
  } else {
    auto digest = as::launch_digest(current);
    if (!digest) return std::unexpected(digest.error());
    v.activation = *digest == (*launched)->launch_digest ? "active" : "restart_required";
  }
  v.overrides = current.overrides;
  // The defaults are computed from a copy with the overrides cleared, so the view can show what
  // applies once an override is removed.
  auto bare = current;
  bare.overrides = {};
  auto defaults = as::values(bare);
  if (!defaults) return std::unexpected(defaults.error());
  v.defaults = *defaults;
  auto resolved = as::values(current);
  if (!resolved) return std::unexpected(resolved.error());
  v.resolved = *resolved;
  auto options = as::catalogue_choices(current.config_profile);
  if (!options) return std::unexpected(options.error());
  v.options = *options;
  auto chosen = as::choice(current);
  if (!chosen) return std::unexpected(chosen.error());
  v.current = *chosen;
  // Works out, for each selectable identity and both routes, the values that choosing it would
  // give. Options without an identity, identities that cannot be applied and combinations without
  // values are left out of the map; they do not fail the view.
  for (const auto& option : v.options) {
    if (!option.identity) continue;
    auto applied = current;
    if (!as::apply_identity(applied, as::SelectIdentity{*option.identity})) continue;
    for (const char* route : {"omlx", "ollama"}) {
      auto copy = applied;
      copy.overrides.route = route;
      // The model is picked in the order override, stored default, first listed. With neither
      // override nor default and the list "a", "b", the result is "a".
      std::optional<std::string> model;
      if (auto o = copy.overrides.model_by_route.find(route);
          o != copy.overrides.model_by_route.end())
        model = o->second;
      else if (auto d = copy.default_models.find(route); d != copy.default_models.end())
        model = d->second;
      else if (auto m = inv.models.find(route); m != inv.models.end() && !m->second.empty())
        model = m->second.front();
      if (model) copy.default_models[route] = *model;
      if (auto values = as::values(copy)) v.choice_defaults[option.identity->id][route] = *values;
    }
  }
  // Save rebuilds this value from the same two inputs and compares it with the one the client
  // sends back, so both places must combine them alike.
  auto revision = as::revision(*dir);
  if (!revision) return std::unexpected(revision.error());
  auto combined = as::inventory_revision(*revision, inv.models);
  if (!combined) return std::unexpected(combined.error());
  v.revision = *combined;
  if (!dormant(record_.status) && *launched) {
    auto effective = as::values((*launched)->snapshot);
    if (!effective) return std::unexpected(effective.error());
    v.effective = *effective;
  }
  v.models = inv.models;
  v.model_errors = inv.model_errors;
  v.silo_name = silo;
  v.can_save = savable(record_.status);
  if (!v.can_save) v.refusal = "Wait for the silo\u2019s current lifecycle operation to finish.";
  return v;
}

}  // namespace

// A server's failure does not fail the inventory; it is recorded under its route and the other
// route keeps its list.
base::Awaitable<ModelInventory> model_inventory(LifecycleContext ctx, std::string silo) {
  ModelInventory inv;
  auto target_job = [&ctx, silo] {
    return core::llm_endpoint::folder_endpoint_probe_target(ctx.data_dir, silo, *ctx.mcp_secrets);
  };
  auto target = co_await base::blocking(std::move(target_job));
  using Listed = std::expected<std::vector<std::string>, std::string>;
  // The two model servers are asked together: one that is slow to answer does not hold up the
  // other.
  auto omlx = [](decltype(target) t, std::string base) -> base::Awaitable<Listed> {
    // An unreadable endpoint setting is an error for this route. Falling back to the base address
    // would list models of a server the folder may not use.
    if (!t)
      co_return std::unexpected("Folder inference endpoint setting unreadable: " +
                                t.error().to_string());
    auto op = omlx_models(std::move(base), std::move(*t));
    co_return co_await std::move(op);
  };
  // Captures nothing and takes the address as a parameter: parameters are kept in the coroutine
  // frame, whereas captures would stay in the lambda object.
  auto ollama = [](std::string base) -> base::Awaitable<Listed> {
    net::RemoteClientOptions options;
    options.total_timeout = std::chrono::seconds(5);
    net::RemoteClient client(options);
    auto op = core::list_ollama_models(client, base);
    auto listed = co_await std::move(op);
    if (!listed) co_return std::unexpected(listed.error().to_string());
    co_return std::move(*listed);
  };
  auto together =
      base::both(omlx(std::move(target), ctx.omlx_base_url), ollama(ctx.settings->ollama_base_url));
  auto [omlx_listed, ollama_listed] = co_await std::move(together);
  record(inv, "omlx", std::move(omlx_listed));
  record(inv, "ollama", std::move(ollama_listed));
  co_return inv;
}

// Reading takes no settings lock (its inputs are written atomically and a save checks the
// revision), so a UI that polls the view never makes a start fail as busy.
base::Awaitable<Result<View>> read(LifecycleContext ctx, std::string silo) {
  auto resolve_job = [ws = ctx.workspace_dir, silo] { return resolve(ws, silo); };
  auto name = co_await base::blocking(std::move(resolve_job));
  if (!name) co_return std::unexpected(name.error());
  auto state_op = silo_state(ctx, *name);
  auto record_ = co_await std::move(state_op);
  if (!record_) co_return std::unexpected(record_.error());
  auto inv_op = model_inventory(ctx, *name);
  auto inv = co_await std::move(inv_op);
  // The settings are read only after the model servers have answered, so a change made during that
  // wait is still included in the view.
  auto job = [&ctx, n = *name, r = *record_, inv]() -> Result<View> {
    auto dir = marker_dir(ctx, n);
    if (!dir) return std::unexpected(dir.error());
    auto current = as::read(*dir);
    if (!current) return std::unexpected("invalid_current_config: " + current.error());
    return compose(ctx, n, r, *current, inv);
  };
  co_return co_await base::blocking(std::move(job));
}

// The slow model queries run before the reservation is taken, so the reservation is not held while
// a server is slow to answer. The status is read twice: first to reject an unusable silo early,
// then under the reservation, because it may have changed in between.
base::Awaitable<Result<View>> save(LifecycleContext ctx, std::string silo,
                                   as::SettingsUpdate update,
                                   std::shared_ptr<GatewayReloadSlot> slot) {
  auto resolve_job = [ws = ctx.workspace_dir, silo] { return resolve(ws, silo); };
  auto name = co_await base::blocking(std::move(resolve_job));
  if (!name) co_return std::unexpected(name.error());
  // Remembered to decide at the end whether the gateway needs a sync. A profile that cannot be
  // read becomes an empty string.
  auto profile_job = [&ctx, n = *name] {
    auto p = core::mcp_servers::silo_config_profile(ctx.data_dir, n);
    return p ? *p : std::string();
  };
  auto profile_before = co_await base::blocking(std::move(profile_job));
  auto first_op = silo_state(ctx, *name);
  if (auto first = co_await std::move(first_op); !first) co_return std::unexpected(first.error());
  auto inv_op = model_inventory(ctx, *name);
  auto inv = co_await std::move(inv_op);
  auto reserve = [&ctx, n = *name] { return reservation(ctx, n); };
  auto held = co_await base::blocking(std::move(reserve));
  if (!held) co_return std::unexpected(held.error());
  auto again_op = silo_state(ctx, *name);
  auto record_ = co_await std::move(again_op);
  if (!record_) co_return std::unexpected(record_.error());
  if (!savable(record_->status)) co_return std::unexpected(std::string("conflict: lifecycle_busy"));
  // The job holds a plain pointer into held, so held must keep its value until the job has been
  // awaited.
  auto job = [&ctx, n = *name, r = *record_, inv, update, reservation_ = &*held]() -> Result<View> {
    auto dir = marker_dir(ctx, n);
    if (!dir) return std::unexpected(dir.error());
    auto current = as::read(*dir);
    if (!current) return std::unexpected("invalid_current_config: " + current.error());
    auto envelope = *current;
    // Only gaps are filled. With a stored default "b" for ollama and a first listed model "m1" for
    // omlx, the result is ollama "b" and omlx "m1".
    std::map<std::string, std::string> defaults = envelope.default_models;
    for (const auto& [route, list] : inv.models)
      if (!list.empty() && !defaults.contains(route)) defaults[route] = list.front();
    envelope.default_models = defaults;
    if (auto applied = as::apply_identity(envelope, update.identity_action); !applied)
      return std::unexpected(applied.error());
    // The update's overrides replace the old ones as a whole: a field the client leaves out is
    // cleared, not kept.
    envelope.overrides = update.overrides;
    if (auto ok = as::resolve(envelope); !ok) return std::unexpected("invalid: " + ok.error());
    auto model = envelope.model();
    if (!model) return std::unexpected(std::string("invalid: no model selected"));
    const std::string route = envelope.overrides.route.value_or(envelope.default_route);
    // The model must be in the list just fetched for the selected route. While that route's server
    // cannot be reached there is no list, so the save is refused even if the model itself did not
    // change.
    auto listed = inv.models.find(route);
    if (listed == inv.models.end() ||
        std::find(listed->second.begin(), listed->second.end(), *model) == listed->second.end())
      return std::unexpected(
          std::string("invalid: selected model is unavailable; refresh the model list"));
    auto revision = as::revision(*dir);
    if (!revision) return std::unexpected(revision.error());
    auto combined = as::inventory_revision(*revision, inv.models);
    if (!combined) return std::unexpected(combined.error());
    if (*combined != update.expected_revision)
      return std::unexpected(std::string("conflict: stale_revision"));
    // The envelope above served for validation only; the commit gets the update itself and the
    // completed defaults. Its revision is swapped for that of the stored files alone, because the
    // client's value also covers the model lists.
    auto commit = update;
    commit.expected_revision = *revision;
    auto committed = reservation_->commit_with_defaults(commit, defaults);
    if (!committed) return std::unexpected(committed.error());
    return compose(ctx, n, r, *committed, inv);
  };
  auto saved = co_await base::blocking(std::move(job));
  held = std::unexpected(std::string());  // release the reservation before the sync
  if (saved) {
    auto after_job = [&ctx, n = *name] {
      auto p = core::mcp_servers::silo_config_profile(ctx.data_dir, n);
      return p ? *p : std::string();
    };
    auto profile_after = co_await base::blocking(std::move(after_job));
    // An unreadable profile counts as changed, so the sync runs even if it was empty before as
    // well. The outcome of the sync does not affect the result: the settings are already
    // committed.
    if (profile_after.empty() || profile_after != profile_before) {
      auto sync = sync_gateway_mcp_servers(ctx.data_dir, ctx.mcp_secrets, slot);
      co_await std::move(sync);
    }
  }
  co_return saved;
}

}  // namespace taluvo::silo_lifecycle::agent_settings
