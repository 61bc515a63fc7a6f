/*
 * Applies a change of profile, routing mode, model or developer shell to a silo that is stopped or
 * failed. set_silo_config takes the settings reservation first, then checks readiness, status and
 * the requested fields, and asks the omlx server for its models if the resulting route needs it.
 * The accepted change goes to one of two stores: separate marker files when the silo has no
 * settings envelope, or one commit through the reservation when it has one.
 */
#include "taluvo/silo_lifecycle/silo_config.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/goose_config.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/status.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle {

namespace {

using Text = std::expected<void, std::string>;

// Distinguishes three outcomes: an error, no marker file, and a marker's trimmed text, which is an
// empty string for a file that holds only whitespace.
std::expected<std::optional<std::string>, std::string> read_marker(const fs::path& dir,
                                                                   std::string_view name) {
  auto text = base::files::read_small_file_if_exists(dir / std::string(name), 4096);
  if (!text)
    return std::unexpected("failed to read " + std::string(name) + ": " + text.error().to_string());
  if (!*text) return std::nullopt;
  return std::string(base::text::trim_ascii(**text));
}

}  // namespace

// Succeeds only if the server lists exactly this model id. Trailing slashes are dropped first, so
// a base of "host//" is queried as "host/v1/models".
base::Awaitable<Text> check_omlx_model(std::string base_url, std::string model) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  net::HttpClientOptions options;
  // The caller holds the settings reservation during this request, so the time limit also bounds
  // how long a silent server can block other changes. The client serves one request and keeps no
  // idle connection.
  options.total_timeout = std::chrono::seconds(5);
  options.max_idle_per_host = 0;
  net::HttpClient client(options);
  net::HttpRequest request("GET", base_url + "/v1/models");
  // Caps the body at 8 MiB, which is 8,388,608 bytes.
  auto op = client.fetch(std::move(request), 8 * 1024 * 1024);
  auto got = co_await std::move(op);
  auto unreachable = [](std::string text) { return "invalid: omlx is unreachable: " + text; };
  if (!got)
    co_return std::unexpected(unreachable("omlx not reachable: " + got.error().to_string()));
  if (got->head.status < 200 || got->head.status > 299)
    co_return std::unexpected(
        unreachable("omlx returned HTTP " + std::to_string(got->head.status)));
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(got->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        unreachable(std::string("omlx returned an invalid model list: ") + e.what()));
  }
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
    co_return std::unexpected(
        unreachable("omlx returned an invalid model list: missing field `data`"));
  // Entries are checked in order and the search stops at the match, so a malformed entry fails the
  // check only if it comes before the wanted id. An empty list ends in the error below.
  for (const auto& entry : body["data"]) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
      co_return std::unexpected(
          unreachable("omlx returned an invalid model list: missing field `id`"));
    if (entry["id"] == model) co_return Text{};
  }
  co_return std::unexpected("invalid: omlx does not serve model '" + model + "'");
}

// The checks run before the first write, so a change refused by one of them leaves the stored
// settings as they were.
base::Awaitable<Text> set_silo_config(LifecycleContext ctx, std::string silo,
                                      SiloConfigChange change) {
  auto resolve = [ws = ctx.workspace_dir, silo]() -> std::expected<std::string, std::string> {
    auto resolved = core::resolve_silo_name(ws, silo);
    if (resolved) return *resolved;
    using K = core::SiloResolveError::Kind;
    switch (resolved.error().kind) {
      case K::NotFound:
        // An unmatched name goes on as typed, and the readiness or status check below reports it.
        return silo;
      case K::InvalidName:
        return std::unexpected("invalid: invalid silo name '" + silo + "'");
      case K::Ambiguous:
        return std::unexpected("conflict: " + resolved.error().to_string());
      case K::Inventory:
        return std::unexpected(resolved.error().io->to_string());
    }
    return silo;
  };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  // Taken before the status is read and kept in this frame to the end, so the checks and the write
  // happen under one reservation.
  auto reserve = [&ctx, n = *name] { return reservation(ctx, n); };
  auto held = co_await base::blocking(std::move(reserve));
  if (!held) co_return std::unexpected(held.error());
  auto ready = [&ctx, n = *name] {
    return core::silo_creation::journal::ensure_ready(ctx.workspace_dir, ctx.data_dir, n);
  };
  if (auto r = co_await base::blocking(std::move(ready)); !r) co_return std::unexpected(r.error());
  if (!ctx.orchestrator) co_return std::unexpected(std::string("Orchestrator not available"));
  auto status_op = ctx.orchestrator->get_status(*name);
  auto status = co_await std::move(status_op);
  if (!status) co_return std::unexpected(status.error().to_string());
  if (!*status) co_return std::unexpected("invalid: silo '" + *name + "' not found");
  const auto& st = (*status)->status;
  // A paused silo is refused as well, because nothing but Stopped and Failed passes.
  if (!st.is<orchestrator::SiloStatus::Stopped>() && !st.is<orchestrator::SiloStatus::Failed>())
    co_return std::unexpected("conflict: silo '" + *name +
                              "' must be stopped; status: " + orchestrator::debug_string(st));

  auto folder = ctx.workspace_dir / "silos" / *name;
  auto runtime_job = [data = ctx.data_dir, folder] {
    return orchestrator::read_agent_runtime(data, folder);
  };
  bool goose = co_await base::blocking(std::move(runtime_job)) == core::AgentRuntime::Goose;
  if (change.profile) {
    if (!goose)
      co_return std::unexpected(std::string(
          "invalid: goose profiles apply to Goose silos only; runtime 'openclaw' cannot use them"));
    // The package is loaded just to prove that the profile can be used; the result is then
    // discarded.
    if (auto package = core::goose_config::GooseConfig::bundled(*change.profile); !package)
      co_return std::unexpected("invalid: invalid profile '" + *change.profile +
                                "': " + package.error().to_string());
  }
  // Tests whether the field is present, not its value, so even a request for "off" is refused for
  // another runtime.
  if (change.developer_shell && !goose)
    co_return std::unexpected(std::string("invalid: developer_shell applies to Goose silos only"));
  std::optional<core::SiloRoutingMode> route;
  if (change.routing_mode) {
    route = orchestrator::parse_routing_mode_marker(*change.routing_mode);
    // Text that parses to Unknown is refused like text that does not parse, which keeps it out of
    // the stored route.
    if (!route || *route == core::SiloRoutingMode::Unknown)
      co_return std::unexpected("invalid: invalid routing_mode '" + *change.routing_mode + "'");
  }
  auto dir_job = [&ctx, n = *name]()
      -> std::expected<std::pair<fs::path, std::optional<core::agent_settings::SettingsEnvelope>>,
                       std::string> {
    auto dir = marker_dir(ctx, n);
    if (!dir) return std::unexpected(dir.error());
    auto envelope = core::agent_settings::read_optional(*dir);
    if (!envelope) return std::unexpected(envelope.error());
    return std::pair{*dir, std::move(*envelope)};
  };
  auto found = co_await base::blocking(std::move(dir_job));
  if (!found) co_return std::unexpected(found.error());
  const auto& [dir, envelope] = *found;

  // A change of profile or shell alone skips this block, so it does not depend on the omlx server
  // being up.
  if (change.routing_mode || change.inference_model) {
    // The route is settled in order: the requested one, then the envelope's override, then its
    // default, and with no envelope the routing-mode marker. The text is kept beside the parsed
    // mode because the envelope's model maps are keyed by it.
    std::optional<core::SiloRoutingMode> effective = route;
    std::optional<std::string> route_text = change.routing_mode;
    if (!effective && envelope) {
      route_text = envelope->overrides.route.value_or(envelope->default_route);
      effective = orchestrator::parse_routing_mode_marker(*route_text);
    } else if (!effective) {
      auto marker = read_marker(dir, "routing-mode");
      if (!marker) co_return std::unexpected(marker.error());
      if (*marker) {
        route_text = **marker;
        effective = orchestrator::parse_routing_mode_marker(**marker);
      }
    }
    if (effective == core::SiloRoutingMode::Omlx) {
      if (!goose)
        co_return std::unexpected("invalid: " +
                                  core::omlx_runtime_refusal(core::AgentRuntime::OpenClaw));
      // The model follows the same order for the settled route: requested, override, default, or
      // the inference-model marker when there is no envelope. If none is found, "taluvo" is
      // checked. Moving to an Omlx route without naming a model therefore tests the model already
      // stored for that route.
      std::optional<std::string> model = change.inference_model;
      if (!model && envelope && route_text) {
        auto o = envelope->overrides.model_by_route.find(*route_text);
        if (o != envelope->overrides.model_by_route.end()) {
          model = o->second;
        } else if (auto d = envelope->default_models.find(*route_text);
                   d != envelope->default_models.end()) {
          model = d->second;
        }
      } else if (!model) {
        auto marker = read_marker(dir, "inference-model");
        if (!marker) co_return std::unexpected(marker.error());
        // An empty marker counts as unset and leaves the fallback name in force.
        if (*marker && !(*marker)->empty()) model = **marker;
      }
      auto check = check_omlx_model(ctx.omlx_base_url, model.value_or("taluvo"));
      if (auto ok = co_await std::move(check); !ok) co_return std::unexpected(ok.error());
    }
  }

  if (!envelope) {
    // Each marker is replaced atomically by itself, in this order. The first failure ends the job,
    // and markers written before it keep their new values.
    auto write = [dir, change]() -> Text {
      auto put = [&](std::string_view marker, const std::string& value) -> Text {
        auto done = core::goose_config::write_marker_atomically(dir, marker, value);
        if (!done)
          return std::unexpected("failed to write " + std::string(marker) + ": " + done.error());
        return {};
      };
      if (change.profile)
        if (auto r = put("config-profile", *change.profile); !r) return r;
      if (change.routing_mode)
        if (auto r = put("routing-mode", *change.routing_mode); !r) return r;
      if (change.inference_model)
        if (auto r = put("inference-model", *change.inference_model); !r) return r;
      if (change.developer_shell)
        if (auto r = put("developer-shell", *change.developer_shell ? "on" : "off"); !r) return r;
      return {};
    };
    co_return co_await base::blocking(std::move(write));
  }
  // Naming the profile that the envelope already holds is accepted as no change; a different one
  // is a conflict, since this path does not alter it.
  if (change.profile && *change.profile != envelope->config_profile)
    co_return std::unexpected(
        std::string("conflict: managed agent settings own the launch profile"));
  auto commit = [dir, envelope = *envelope, change, reservation = &*held]() -> Text {
    core::agent_settings::SettingsUpdate update;
    // Starting from the stored overrides keeps the settings that this change does not mention.
    update.overrides = envelope.overrides;
    if (change.routing_mode) update.overrides.route = *change.routing_mode;
    if (change.inference_model) {
      // A model is stored per route, so the key is the new route if one is given, otherwise the
      // one in force. With default route "a" and no override, setting model "m" alone writes "a"
      // to "m"; moving to "b" in the same change writes "b" to "m" instead.
      std::string key = change.routing_mode
                            ? *change.routing_mode
                            : envelope.overrides.route.value_or(envelope.default_route);
      update.overrides.model_by_route[key] = *change.inference_model;
    }
    if (change.developer_shell) update.overrides.developer_shell = *change.developer_shell;
    // The request carries no revision of its own, so the current one is read here, under the
    // reservation, to satisfy the check that commit makes.
    auto revision = core::agent_settings::revision(dir);
    if (!revision) return std::unexpected(revision.error());
    update.expected_revision = *revision;
    update.identity_action = core::agent_settings::KeepIdentity{};
    auto committed = reservation->commit(update);
    if (!committed) return std::unexpected(committed.error());
    return {};
  };
  co_return co_await base::blocking(std::move(commit));
}

}  // namespace taluvo::silo_lifecycle
