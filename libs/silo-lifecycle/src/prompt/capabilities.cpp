/*
 * Builds the capability report of a silo: settings read from marker files, then the tools a
 * running agent lists. The marker part is read first and survives later failures, so a stopped
 * silo or a failed probe still yields a report, with the reason why tools are absent. The probe
 * reuses one remembered session per configuration, under a thread name derived from the silo's
 * files, and opens a new one only when none loads. File work goes through blocking calls, and a
 * lock per silo keeps probes from overlapping.
 */
#include "taluvo/silo_lifecycle/prompt/capabilities.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/goose_config.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace {

constexpr std::size_t kMarkerLimit = 256;
constexpr std::size_t kProbeInputLimit = 65536;
constexpr auto kProbeBound = std::chrono::seconds(30);

// Keeps a-z, 0-9 and underscore after lowercasing and turns each other byte into a dash, so "My
// Profile.v2" becomes "my-profile-v2". Distinct profiles can share a slug, as "a.b" and "a-b" do.
std::string profile_slug(std::string_view profile) {
  std::string out;
  for (char c : base::text::to_lower(profile)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? c : '-');
  }
  return out;
}

// The report without live data. Blocking.
std::expected<core::SiloCapabilityReport, std::string> markers(const PromptDeps& deps,
                                                               const fs::path& folder,
                                                               const std::string& silo,
                                                               base::time::Clock& clock) {
  auto runtime = core::resolve_folder_runtime(deps.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  core::SiloCapabilityReport report;
  report.silo = silo;
  // A runtime without a settings folder leaves the profile unset; the remaining markers are still
  // read.
  if (auto dir = core::runtime_settings_dir(*runtime))
    report.profile = read_marker_text(*dir, "config-profile");
  const auto& data = deps.data_dir;
  auto settings = orchestrator::SettingsLookup(orchestrator::effective_agent_settings);
  report.sandbox_posture = orchestrator::read_sandbox_posture(data, folder);
  report.host_tools = orchestrator::read_host_tools_marker(data, folder);
  report.developer_shell = orchestrator::read_developer_shell_marker(data, folder, settings);
  report.may_delegate = orchestrator::read_may_delegate_marker(data, folder, settings);
  if (auto mode = orchestrator::read_routing_mode_marker(data, folder))
    report.routing_mode = std::string(core::marker_spelling(*mode));
  report.inference_model = orchestrator::read_inference_model_marker(data, folder, settings);
  report.timestamp = base::time::format_rfc3339(clock.now());
  return report;
}

std::expected<void, std::string> validate_recipe(const PromptDeps& deps, const std::string& silo) {
  auto runtime = core::resolve_folder_runtime(deps.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto dir = core::runtime_settings_dir(*runtime);
  // No settings folder means there is no recipe to check, which counts as valid.
  if (!dir) return {};
  if (auto recipe = core::goose_config::read_silo_recipe(*dir); !recipe)
    return std::unexpected("invalid recipe: " + recipe.error().to_string());
  return {};
}

// The model policy of a runtime with stored settings, none for one without. Blocking.
std::expected<std::optional<acp::ModelPolicy>, std::string> probe_policy(const PromptDeps& deps,
                                                                         const std::string& silo) {
  auto runtime = core::resolve_folder_runtime(deps.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto dir = core::runtime_settings_dir(*runtime);
  if (!dir) return std::nullopt;
  auto envelope = core::agent_settings::read_optional(*dir);
  if (!envelope) return std::unexpected(envelope.error());
  // Nothing stored means no policy, and the probe runs without one. Once settings are stored, each
  // later gap is an error instead, so the probe never silently drops a policy that should apply.
  if (!*envelope) return std::nullopt;
  auto active = orchestrator::effective_agent_settings(deps.data_dir, silo);
  if (!active) return std::unexpected(active.error());
  if (!*active) return std::unexpected(std::string(acp::kRunningSettingsUnconfirmed));
  const auto& settings = (*active)->snapshot;
  auto extensions = core::agent_settings::session_extensions(settings);
  if (!extensions) return std::unexpected(extensions.error());
  // An override wins over the default route. Below, "ollama" stays as it is and any other route is
  // passed on as "openai".
  const auto& route = settings.overrides.route ? *settings.overrides.route : settings.default_route;
  auto model = settings.model();
  if (!model) return std::unexpected(std::string(acp::kActiveModelMissing));
  return acp::ModelPolicy{route == "ollama" ? "ollama" : "openai", *model, std::move(*extensions)};
}

base::Awaitable<ProbeOutcome> probe_silo_tools(std::shared_ptr<TurnEnvironment> env,
                                               PromptDeps deps, std::string silo, fs::path folder,
                                               std::uint16_t port, std::string secret) {
  // The lambdas here capture by reference. That holds because each is awaited before the coroutine
  // moves on, so its locals outlive the blocking work.
  auto thread_fn = [&] { return probe_thread(deps, silo); };
  auto thread = co_await base::blocking(std::move(thread_fn));
  if (!thread) co_return std::unexpected(ProbeFailure{true, thread.error()});

  // Held until the coroutine ends. Without it, two probes of one silo could both find no
  // remembered session and each open its own.
  auto lock = probe_lock(silo);
  auto guard = co_await lock->write();

  auto transport = acp::HttpTransport::loopback(port, secret);
  auto policy_fn = [&] { return probe_policy(deps, silo); };
  auto policy = co_await base::blocking(std::move(policy_fn));
  if (!policy) co_return std::unexpected(ProbeFailure{true, policy.error()});
  if (*policy) transport = std::move(transport).with_model_policy(std::move(**policy));

  // Stays empty if the gateway mode or the server list fails. The probe then goes on with a
  // warning, as the agent can still list the tools it has without these servers.
  std::vector<acp::HttpMcpServer> servers;
  {
    auto tools_fn = [&] { return env->host_tools(deps.data_dir, folder, std::nullopt); };
    bool host_tools = co_await base::blocking(std::move(tools_fn));
    auto mode_fn = [&] { return env->gateway_mode(deps.data_dir, silo); };
    auto gateway = co_await base::blocking(std::move(mode_fn));
    std::optional<std::string> problem;
    if (!gateway) {
      problem = gateway.error().to_string();
    } else {
      TurnServerRequest request{deps.data_dir, folder,     silo,     std::string(PROBE_CALLER),
                                *thread,       host_tools, *gateway, core::TurnOrigin::Operator,
                                std::nullopt,  nullptr};
      auto listed = co_await env->turn_servers(std::move(request));
      if (listed)
        servers = std::move(listed->http);  // the agent-started commands are not offered here
      else
        problem = listed.error().to_string();
    }
    if (problem)
      base::log::warn(CAPABILITIES_TARGET, "capability probe for {} declares no tool servers: {}",
                      silo, *problem);
  }

  auto remembered_fn = [&] {
    return remembered_session(deps.data_dir, silo, PROBE_CALLER, *thread);
  };
  if (auto remembered = co_await base::blocking(std::move(remembered_fn))) {
    auto listed = co_await env->list_tools(transport, folder, *remembered, servers);
    if (listed) co_return std::move(*listed);
    // Only a session that no longer loads is forgotten and replaced below. Any other error ends
    // the probe and keeps the remembered session for the next one.
    if (listed.error().kind != acp::ListToolsError::Kind::SessionLoad)
      co_return std::unexpected(failure(listed.error()));
    auto forget_fn = [&] { forget_session(deps.data_dir, silo, PROBE_CALLER, *thread); };
    co_await base::blocking(std::move(forget_fn));
  }

  // Checked only when a new session is needed; a remembered session that still lists its tools
  // returns before this. The failure says running, since a bad recipe is no sign that the agent is
  // down.
  auto recipe_fn = [&] { return validate_recipe(deps, silo); };
  if (auto valid = co_await base::blocking(std::move(recipe_fn)); !valid)
    co_return std::unexpected(ProbeFailure{true, valid.error()});

  auto request = acp::DriverRequest::enumerate(folder.string());
  request.http_servers = servers;
  request.clock = env->clock;
  auto run =
      co_await env->drive(transport, std::move(request), {}, acp::transport::accumulating_sink());
  // A run without an error but with an empty session id also counts as failed, because there is
  // nothing to list tools from.
  if (!run.error && !run.session_id.empty()) {
    // Remembered before listing, so a failed listing does not cost the next probe another new
    // session.
    auto remember_fn = [&] {
      remember_session(deps.data_dir, silo, PROBE_CALLER, *thread, run.session_id);
    };
    co_await base::blocking(std::move(remember_fn));
    auto listed = co_await env->list_tools(transport, folder, run.session_id, servers);
    if (listed) co_return std::move(*listed);
    co_return std::unexpected(failure(listed.error()));
  }
  std::string why = run.error ? run.error->message : std::string("no session was issued");
  co_return std::unexpected(ProbeFailure{false, "agent unreachable: " + why});
}

}  // namespace

// Groups by the text before the first double underscore and keeps the full name: "files__read"
// goes under "files", "a__b__c" under "a", and "search" under "other". Groups come out sorted,
// while tools keep their listing order within a group.
std::map<std::string, std::vector<std::string>> group_by_extension(
    const std::vector<acp::ToolListItem>& tools) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& tool : tools) {
    auto cut = tool.name.find("__");
    out[cut == std::string::npos ? std::string("other") : tool.name.substr(0, cut)].push_back(
        tool.name);
  }
  return out;
}

// Missing support for tool listing still reports the silo as running; each other kind of error
// reports it as not running.
ProbeFailure failure(const acp::ListToolsError& error) {
  if (error.kind == acp::ListToolsError::Kind::Unavailable)
    return ProbeFailure{true, "agent does not support tool listing"};
  return ProbeFailure{false, "agent unreachable: " + error.to_string()};
}

// A missing, unreadable or blank marker gives nullopt alike, so callers cannot tell these cases
// apart.
std::optional<std::string> read_marker_text(const fs::path& folder, std::string_view name) {
  auto text = base::files::read_small_file_if_exists(folder / std::string(name), kMarkerLimit);
  if (!text || !*text) return std::nullopt;
  auto trimmed = base::text::trim_unicode(**text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Returns nullopt only for a file that does not exist. Any other trouble returns the label in
// place of the content, so an unreadable file still counts as input to the thread digest and
// differs from an absent one.
std::optional<std::string> read_probe_input(const fs::path& folder, std::string_view name,
                                            std::string_view label) {
  auto path = folder / std::string(name);
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below and yields
  // the label. A file of exactly 65536 bytes passes the size test; one of 65537 does not.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<std::string>(label);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kProbeInputLimit)
    return std::string(label);
  auto bytes = base::files::read_small_file(path, kProbeInputLimit);
  if (!bytes) return std::string(label);
  return std::move(*bytes);
}

// Derives the thread name from the configuration, so a changed package, overlay or recipe leads to
// a new session instead of one opened under the old setup. The name is the probe caller, the
// profile slug and the first 8 hex digits of a BLAKE3 digest, joined by dashes. The slug is not
// part of the digest.
std::expected<std::string, std::string> probe_thread(const PromptDeps& deps,
                                                     const std::string& silo) {
  auto runtime = core::resolve_folder_runtime(deps.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto dir = core::runtime_settings_dir(*runtime);
  if (!dir) return std::string(PROBE_CALLER);
  auto profile = profile_slug(read_marker_text(*dir, "config-profile").value_or(""));
  auto package = read_marker_text(*dir, "config-package");
  auto overlay = read_probe_input(*dir, "profile-overlay.json", "unreadable-overlay");
  auto recipe = read_probe_input(*dir, "recipe.json", "unreadable-recipe");
  // A profile alone does not change the thread; without the other three inputs the plain caller
  // name is used.
  if (!package && !overlay && !recipe) return std::string(PROBE_CALLER);
  std::string input = package.value_or("");
  using namespace std::string_literals;
  // The s suffix matters: it makes a std::string that keeps the zero bytes, whereas a plain
  // literal would end at the leading zero and append nothing. The tags keep the same text in an
  // overlay and in a recipe from giving the same input.
  if (overlay) input += "\0profile-overlay\0"s + *overlay;
  if (recipe) input += "\0recipe\0"s + *recipe;
  auto digest = base::crypto::to_hex(base::crypto::blake3(input));
  return std::string(PROBE_CALLER) + "-" + profile + "-" + digest.substr(0, 8);
}

// Gives every caller with the same silo name the same lock, created on first use. The static mutex
// covers just the map lookup and is never held while waiting for the silo's lock. Entries are not
// removed, so the map grows by one per distinct name.
std::shared_ptr<base::AsyncRwLock> probe_lock(const std::string& silo) {
  static std::mutex mutex;
  static auto* locks = new std::unordered_map<std::string, std::shared_ptr<base::AsyncRwLock>>();
  std::lock_guard guard(mutex);
  auto& lock = (*locks)[silo];
  if (!lock) lock = std::make_shared<base::AsyncRwLock>();
  return lock;
}

// Goes from cheap to costly: resolve the name, read the markers, check route, secret and folder,
// then probe. Failures in the first two steps are errors; from the route check on, they become a
// report with a reason.
base::Awaitable<core::silo_controller::Result<core::SiloCapabilityReport>> silo_capabilities(
    SiloPromptClient& client, PromptDeps deps, std::string silo) {
  auto env = client.environment_ptr();
  auto resolve = [&]() -> std::expected<std::string, std::string> {
    auto resolved = core::resolve_silo_name(deps.workspace_dir, silo);
    if (resolved) return std::move(*resolved);
    // An unknown name is kept as given, and reading the markers then decides whether it is an
    // error.
    if (resolved.error().kind == core::SiloResolveError::Kind::NotFound) return silo;
    return std::unexpected(resolved.error().to_string());
  };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  auto folder = deps.workspace_dir / "silos" / *name;
  auto read = [&] { return markers(deps, folder, *name, *env->clock); };
  auto report = co_await base::blocking(std::move(read));
  if (!report) co_return std::unexpected(report.error());

  // Moves the report out, so its result must be returned at once and the report not touched again.
  auto stopped = [&](std::string_view why) {
    report->running = false;
    report->tools_absent_reason = std::string(why);
    return std::move(*report);
  };
  auto table = deps.routes ? deps.routes->load() : nullptr;
  const core::SiloRoute* route = table ? table->lookup(*name) : nullptr;
  if (!route) co_return stopped("silo is stopped");
  // The route points into the loaded table; copying the port means the probe needs neither.
  const std::uint16_t port = route->port;
  auto secret_fn = [&] { return read_silo_secret(deps.data_dir, *name); };
  auto secret = co_await base::blocking(std::move(secret_fn));
  if (!secret) co_return stopped("no credential available for silo");
  auto dir_fn = [&] {
    std::error_code ec;
    return fs::is_directory(folder, ec);
  };
  if (!co_await base::blocking(std::move(dir_fn)))
    co_return stopped("silo working directory is missing");

  auto probe = probe_silo_tools(env, deps, *name, folder, port, *secret);
  // The limit covers the whole probe, including the wait for the silo's lock, so a queued probe
  // can time out before it contacts the agent.
  auto outcome = co_await base::time::with_timeout(*env->clock, std::move(probe), kProbeBound);
  if (!outcome) co_return stopped("tools query timed out");
  // Two layers: the outer one is empty on timeout, the inner one holds the probe's own failure.
  // That failure may still say running, for example when the agent cannot list tools.
  if (!*outcome) {
    report->running = outcome->error().running;
    report->tools_absent_reason = outcome->error().text;
    co_return std::move(*report);
  }
  report->running = true;
  report->tools = group_by_extension(**outcome);
  co_return std::move(*report);
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
