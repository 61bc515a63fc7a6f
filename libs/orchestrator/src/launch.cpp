/*
 * Builds the pm::SessionLaunchConfig that a silo's agent process is started from: binary,
 * arguments, environment, port and probe. build_host_launch_config_with_token obtains the per-silo
 * secret first, then lets the runtime marker choose between the OpenClaw recipe and the Goose one.
 * Both recipes turn the silo's route and an InferencePath into environment variables and refuse a
 * cloud route that comes without a cloud path. The Goose recipe needs a port marker on disk;
 * prepare_runtime_markers creates it for Local silos, so it has to run before the first Goose
 * launch of such a silo. No state is held here between calls: it lives in files under data_dir and
 * the silo folder.
 */
#include "taluvo/orchestrator/launch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/goose_config.hpp"
#include "taluvo/core/settings/trust_config.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "text_helpers.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
using Layout = core::WorkspaceLayout;
namespace log = base::log;
namespace pm = process_manager;
namespace settings = core::agent_settings;
namespace goose = core::goose_config;
using core::SiloRoutingMode;

namespace {

constexpr std::string_view TARGET = "orchestrator::orchestrator::host_launch";
// Byte limit for reading token files, used for both the gateway secret and the telemetry token.
constexpr std::size_t SECRET_LIMIT = 4096;
// Compared with a strict greater-than, so a file of exactly 65536 bytes is still accepted.
constexpr std::size_t MOIM_LIMIT = 65536;
// One comma-separated value; the adjacent literals join without a separator, so the break inside
// the fourth tool name is deliberate and no comma or space may be added there.
constexpr std::string_view TOOL_DEFERRAL_ALWAYS_LOAD =
    "taluvo__silo_delegate,taluvo__silo_delegate_load,taluvo__list_silos,taluvo__get_silo_"
    "capabilities,silos__silo_delegate,silos__silo_delegate_load";

// Exits once the gateway is re-parented: to init, or to a desktop session's subreaper, so the
// parent it started under is remembered rather than only 1 compared.
constexpr std::string_view WATCHDOG_SCRIPT = R"js('use strict';
// Preloaded into the gateway: exit when the application that started it is gone.
if (process.platform !== 'win32') {
  const startParent = process.ppid;
  const timer = setInterval(() => {
    const parent = process.ppid;
    if (parent === 1 || parent !== startParent) {
      process.stderr.write(`[taluvo] orphan detected (ppid=${parent}), exiting\n`);
      process.exit(1);
    }
  }, 2000);
  timer.unref();
}
)js";

// The environment and the arguments are built as UTF-8 text while a native path is arbitrary
// bytes. A path with invalid sequences comes out altered instead of failing.
std::string path_text(const fs::path& p) {
  return base::text::decode_utf8_lossy(p.native());
}

// Unset and non-UTF-8 values both give nullopt, which lets callers supply a default through
// value_or. A variable that is set but empty is returned as an empty string, so the default does
// not replace it.
std::optional<std::string> env_unicode(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void push(pm::SessionLaunchConfig& c, std::string name, std::string value) {
  c.env_vars.push_back(pm::EnvVar{std::move(name), std::move(value)});
}

// Maps a resolved runtime to the directory that holds its markers. The visitor needs an overload
// for each alternative of the variant, so adding a runtime kind without deciding its directory
// fails to compile.
std::optional<fs::path> marker_dir_of(const core::FolderRuntime& rt) {
  struct V {
    std::optional<fs::path> operator()(const core::FolderRuntime::System& s) const {
      return s.metadata_dir;
    }
    std::optional<fs::path> operator()(const core::FolderRuntime::OpenClaw& s) const {
      return s.metadata_dir;
    }
    std::optional<fs::path> operator()(const core::FolderRuntime::Local& s) const {
      return s.state_dir;
    }
    std::optional<fs::path> operator()(const core::FolderRuntime::Folder&) const {
      return std::nullopt;
    }
  };
  return std::visit(V{}, rt.value);
}

// Adds the system token and the MCP address, and does so just for the silo named "system" with a
// non-blank token. In other cases it returns success with nothing added. On an error the token may
// already be in the config, so the caller has to drop the config, as openclaw_recipe does.
std::expected<void, OrchestratorError> append_system_env(pm::SessionLaunchConfig& c,
                                                         std::string_view silo,
                                                         const fs::path& data_dir,
                                                         const std::optional<std::string>& token) {
  if (silo != "system" || !token) return {};
  const std::string trimmed(base::text::trim_unicode(*token));
  if (trimmed.empty()) return {};
  push(c, "TALUVO_SYSTEM_TOKEN", trimmed);
  auto plan = core::mcp_port_plan_from_env();
  if (!plan) return std::unexpected(OrchestratorError::runtime(plan.error().to_string()));
  std::uint16_t port = 8080;
  if (auto published = core::read_mcp_port(data_dir))
    port = *published;
  else if (std::holds_alternative<core::PortPlan::Exact>(plan->plan))
    return std::unexpected(OrchestratorError::runtime("mcp-port missing in dynamic-port mode"));
  push(c, "TALUVO_MCP_URL", fmt::format("http://127.0.0.1:{}/mcp", port));
  return {};
}

// Resolves the provider keys that the gateway config names by reference. An apiKey of "env:MY_KEY"
// under /models/providers makes this look up the provider's key in the store and push it as
// MY_KEY. It is best effort: an unreadable or malformed config adds nothing, and a failed lookup
// is logged without stopping the launch.
void append_provider_keys(pm::SessionLaunchConfig& c, std::string_view silo,
                          const fs::path& config_path, const LaunchSeams& seams) {
  auto text = read_regular_file_limited(config_path, GATEWAY_CONFIG_LIMIT);
  if (!text) return;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_object()) return;
  // Tested with contains() before at(), because at() throws when the pointer does not resolve.
  const auto pointer = nlohmann::ordered_json::json_pointer("/models/providers");
  if (!doc->contains(pointer)) return;
  const auto& providers = doc->at(pointer);
  if (!providers.is_object()) return;
  // Declared outside the conditional so that it outlives the reference bound on the next line; a
  // provider_keys seam takes its place when one is set.
  core::SystemProviderKeys keychain;
  core::ProviderKeyStore& store = seams.provider_keys ? *seams.provider_keys : keychain;
  for (const auto& [name, entry] : providers.items()) {
    if (!entry.is_object()) continue;
    auto key = entry.find("apiKey");
    if (key == entry.end() || !key->is_string()) continue;
    const std::string& reference = key->get_ref<const std::string&>();
    // The prefix is four characters long, so a size of 4 means a bare "env:" that would produce an
    // empty variable name.
    if (!reference.starts_with("env:") || reference.size() == 4) continue;
    const std::string variable = reference.substr(4);
    // The provider comes from the JSON key of the entry while the variable name comes from its
    // apiKey, so the two need not resemble each other. Entries under an unsupported provider name
    // are skipped without a log line.
    auto provider = core::SupportedProvider::parse(name);
    if (!provider) continue;
    // The result has three outcomes: an error when the lookup failed, an empty optional when no
    // key is stored, and the key itself. The first two leave the variable out.
    auto found = store.get(silo, *provider);
    if (!found) {
      log::warn(TARGET, "provider key lookup failed for '{}' silo '{}': {}", variable, silo,
                found.error().to_string());
    } else if (!*found) {
      log::debug(TARGET,
                 "provider key '{}' for silo '{}' not found in Keychain — env var will be unset",
                 variable, silo);
    } else {
      push(c, variable, **found);
    }
  }
}

// Recipe for the OpenClaw gateway. Checks that can refuse the launch are spread through it, and
// the config is handed back once all of them have passed. Apart from the watchdog file it writes
// nothing itself, so a refused launch leaves no half-built state to undo.
std::expected<pm::SessionLaunchConfig, OrchestratorError> openclaw_recipe(
    std::string_view silo, const fs::path& silo_path, const fs::path& data_dir,
    const InferencePath& inference, const std::optional<std::string>& system_token,
    const std::string& secret, const LaunchSeams& seams) {
  auto node = pm::resolve_binary("node", data_dir);
  if (!node) return std::unexpected(OrchestratorError(node.error()));
  auto entry = pm::resolve_binary("openclaw", data_dir);
  if (!entry) return std::unexpected(OrchestratorError(entry.error()));

  // Checked before a config naming these binaries exists. A missing baseline is tolerated, since
  // otherwise a silo could not start before its baseline had been written; any other integrity
  // error ends the launch.
  if (auto checked = pm::integrity::verify(data_dir, *node, *entry); !checked) {
    if (checked.error().kind == pm::integrity::IntegrityError::Kind::BaselineNotFound)
      log::debug(TARGET,
                 "no integrity baseline found for silo '{}' — skipping check (baseline written on "
                 "first extraction)",
                 silo);
    else
      return std::unexpected(OrchestratorError::start_failed(
          fmt::format("runtime integrity check failed: {}", checked.error().to_string())));
  }

  const fs::path home = silo_path / ".home";
  // Empty when .home or .home/.openclaw exists as something other than a real directory, for
  // example a symbolic link that would lead the gateway to a config elsewhere.
  auto config_path = host_process_gateway_config_path(silo_path);
  if (!config_path)
    return std::unexpected(OrchestratorError::start_failed(
        fmt::format("host-process silo '{}' has unsafe OpenClaw config path", silo)));

  const fs::path node_dir = node->parent_path();
  // The directory of the resolved node comes first, so a child that looks up node by name finds
  // the same one. When the binary path has no directory part the prefix is dropped, because an
  // empty PATH element would mean the current directory.
  const std::string path = node_dir.empty() ? std::string(kFixedPath)
                                            : fmt::format("{}:{}", path_text(node_dir), kFixedPath);
  const SiloRoutingMode routing = silo_routing_mode(data_dir, silo_path, seams.settings);

  // The script has to exist as a file because node preloads it by path. It is written when no
  // regular file is there, and an existing one is left in place.
  const fs::path watchdog = data_dir / kWatchdogFile;
  std::error_code ec;
  if (!fs::is_regular_file(watchdog, ec)) {
    auto made = base::files::create_dir_all(watchdog.parent_path());
    // A failed mkdir is moved into the same result as a failed write, so the one warning below
    // covers both steps.
    auto written =
        made ? base::files::write_file_atomic(watchdog, WATCHDOG_SCRIPT) : std::move(made);
    if (!written)
      log::warn(TARGET, "failed to write orphan watchdog: {}", written.error().to_string());
  }
  std::string node_options = "--max-old-space-size=2048";
  // Tested again after the write attempt: node fails at startup when a --require target is
  // missing, so a failed write costs the watchdog and not the launch. The quotes keep a path with
  // spaces together when node splits NODE_OPTIONS.
  if (fs::is_regular_file(watchdog, ec))
    node_options += fmt::format(" --require=\"{}\"", path_text(watchdog));

  pm::SessionLaunchConfig c;
  push(c, "OPENCLAW_GATEWAY_TOKEN", secret);
  push(c, "OPENCLAW_HOME", path_text(home));
  push(c, "OPENCLAW_CONFIG_PATH", path_text(*config_path));
  // HOME and OPENCLAW_HOME both point into the silo, so files placed relative to the home
  // directory stay under its .home folder.
  push(c, "HOME", path_text(home));
  push(c, "PATH", path);
  push(c, "NODE_OPTIONS", node_options);
  push(c, "OPENCLAW_NO_RESPAWN", "1");
  // LANG and TERM are taken over from the application when usable. PATH above is not, so the
  // gateway's program lookup does not depend on how the application was started.
  push(c, "LANG", env_unicode("LANG").value_or("en_US.UTF-8"));
  push(c, "TERM", env_unicode("TERM").value_or("xterm-256color"));
  if (auto added = append_system_env(c, silo, data_dir, system_token); !added)
    return std::unexpected(added.error());

  // Routing says where prompts should go and the inference path says what the caller prepared.
  // They are compared on the cloud route because starting with a local path would leave the silo
  // without its proxy. On other routes the inference path is not consulted, and keys come from the
  // provider store.
  if (routing == SiloRoutingMode::TaluvoCloud) {
    const auto* cloud = std::get_if<InferencePath::CloudEgress>(&inference.value);
    if (!cloud)
      return std::unexpected(OrchestratorError::start_failed(fmt::format(
          "cloud-routed silo '{}' was launched with a local inference path — refusing rather "
          "than starting it unproxied",
          silo)));
    // Ports up to 1023 are privileged on Unix, so 1024 is the first one accepted.
    if (cloud->egress_port <= 1023)
      return std::unexpected(OrchestratorError::start_failed(
          fmt::format("cloud-routed silo '{}' has privileged egress port {} — refusing to direct "
                      "agent traffic to a system service",
                      silo, cloud->egress_port)));
    push(c, "OPENAI_API_KEY", cloud->api_key);
    push(c, "OPENAI_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", cloud->egress_port));
  } else {
    append_provider_keys(c, silo, *config_path, seams);
  }

  c.network_blackhole = core::trust_config::load_for_silo(data_dir, silo).network_blackhole;
  log::info(TARGET, "silo '{}' launch config: network_blackhole={}", silo, c.network_blackhole);

  c.binary_path = *node;
  c.args = {path_text(*entry), "gateway", "run", "--bind", "loopback", "--verbose"};
  c.silo_path = silo_path;
  c.silo_id = std::string(silo);
  c.probe_strategy = core::SupervisorProbe::HealthJson;
  // Read once and used twice, for the comparison with the config and for c.port, so both see the
  // same value.
  const auto marker = read_trusted_port_marker(data_dir, silo_path);
  if (marker) {
    // A mismatch needs both values. A config without a usable gateway.port passes and the marker
    // is used; with marker 18800, a config that says 18801 stops the launch, since the gateway and
    // the orchestrator would use different ports.
    if (auto gateway = read_gateway_port(silo_path); gateway && *gateway != *marker)
      return std::unexpected(OrchestratorError::start_failed(fmt::format(
          "silo '{}' trusted-port marker ({}) diverges from gateway.port ({}) in its OpenClaw "
          "config — refusing to start. The marker is orchestrator-owned and authoritative; "
          "re-provision the silo to reallocate both rather than editing either by hand.",
          silo, *marker, *gateway)));
  }
  // Zero means that no usable marker was found. The Goose branch of
  // build_host_launch_config_with_token refuses in that situation instead of passing zero on.
  c.port = marker.value_or(0);
  return c;
}

}  // namespace

// For a silo named alpha this is tokens/alpha.token under data_dir. goose_otel_env reads its own
// token from the same directory, kept apart by the -otlp suffix.
fs::path silo_secret_path(const fs::path& data_dir, std::string_view silo) {
  return data_dir / "tokens" / (std::string(silo) + ".token");
}

// Returns the silo's existing secret or creates one. Creation happens solely when the file does
// not exist; a blank, oversized or unreadable file is an error, so a token already handed out is
// not silently replaced.
std::expected<std::string, OrchestratorError> ensure_silo_secret(const fs::path& data_dir,
                                                                 std::string_view silo) {
  const fs::path path = silo_secret_path(data_dir, silo);
  auto read = base::files::read_small_file(path, SECRET_LIMIT);
  if (read) {
    // Trimmed because a file ending in a newline must yield the same secret as one without. What
    // remains is checked again, so a file holding just whitespace counts as empty and is refused.
    std::string secret(base::text::trim_unicode(*read));
    if (!secret.empty() && base::text::is_valid_utf8(secret)) return secret;
    log::warn(TARGET, "ignoring unsafe or unreadable secure token path for '{}': {}", silo,
              path_text(path));
    return std::unexpected(OrchestratorError::start_failed(fmt::format(
        "silo '{}' has an empty secure token at {} — refusing to start an agent that would "
        "accept any caller",
        silo, path_text(path))));
  }
  // Not-found is the one read error that leads on to creation. Treating a permission error the
  // same way would try to overwrite a token that may still be in use.
  if (!read.error().is_not_found()) {
    log::warn(TARGET, "ignoring unsafe or unreadable secure token path for '{}': {}", silo,
              path_text(path));
    return std::unexpected(OrchestratorError::start_failed(
        fmt::format("silo '{}' has an unsafe or unreadable secure token path {} — refusing to "
                    "start: {}",
                    silo, path_text(path), read.error().message())));
  }
  std::string secret = base::Uuid::new_v4().hyphenated();
  // The directory is created with mode 0700 and the file with the options for secrets, so the
  // token is not written with ordinary file permissions.
  auto made = base::files::create_dir_all(path.parent_path(), 0700);
  auto written =
      made ? base::files::write_file_atomic(path, secret, base::files::secret_file_options())
           : std::move(made);
  // The secret is returned after it has reached the file. Returning it despite a failed write
  // would start an agent whose token no later call could read back.
  if (!written) {
    log::error(TARGET, "failed to write secure token for '{}': {}", silo,
               written.error().to_string());
    return std::unexpected(OrchestratorError::start_failed(fmt::format(
        "failed to write secure token for '{}': {}", silo, written.error().to_string())));
  }
  return secret;
}

// The view refers to a string literal, so it stays valid for the life of the program.
std::string_view orphan_watchdog_script() noexcept {
  return WATCHDOG_SCRIPT;
}

// Common entry for both runtimes. The secret comes first because each recipe needs it, so a launch
// refused later may still have created the token file. system_token reaches the OpenClaw recipe
// alone.
std::expected<pm::SessionLaunchConfig, OrchestratorError> build_host_launch_config_with_token(
    std::string_view silo, const fs::path& silo_path, const fs::path& data_dir,
    const InferencePath& inference, const std::optional<std::string>& system_token,
    const LaunchSeams& seams) {
  auto secret = ensure_silo_secret(data_dir, silo);
  if (!secret) return std::unexpected(secret.error());
  if (read_agent_runtime(data_dir, silo_path) == core::AgentRuntime::Goose) {
    // Missing and malformed markers look the same here, and both refuse the launch: the port goes
    // on the Goose command line, so there has to be a number before the process starts.
    auto port = read_trusted_port_marker(data_dir, silo_path);
    if (!port)
      return std::unexpected(OrchestratorError::no_runtime(
          fmt::format("Goose silo '{}' has no trusted-port marker — refusing to start without an "
                      "orchestrator-assigned port",
                      silo)));
    return build_goose_launch_config(silo, silo_path, data_dir, *port, *secret, inference, seams);
  }
  return openclaw_recipe(silo, silo_path, data_dir, inference, system_token, *secret, seams);
}

// Translates a route, a model and an inference path into the variables Goose reads. It touches no
// files and starts nothing, so the caller can run it early to find out whether the launch is
// possible. Either a complete list or an error comes back.
std::expected<EnvList, OrchestratorError> goose_inference_env(
    std::string_view silo, SiloRoutingMode routing, const std::optional<std::string>& model,
    const InferencePath& inference) {
  // At most one of the two pointers is set, because the variant holds one alternative at a time.
  // Both are null for other kinds of path, a case the Omlx branch relies on.
  const auto* cloud = std::get_if<InferencePath::CloudEgress>(&inference.value);
  const auto* gateway = std::get_if<InferencePath::Gateway>(&inference.value);
  switch (routing) {
    case SiloRoutingMode::TaluvoCloud: {
      if (!cloud)
        return std::unexpected(OrchestratorError::start_failed(
            fmt::format("cloud-routed Goose silo '{}' was given a local inference path — refusing "
                        "rather than launching it unproxied",
                        silo)));
      // Trimmed for the test alone; the model is passed on below exactly as it was given.
      if (base::text::trim_unicode(cloud->model).empty())
        return std::unexpected(OrchestratorError::start_failed(fmt::format(
            "cloud-routed Goose silo '{}' has an empty model in its launch context — the Taluvo "
            "Cloud routing table is what supplies it, so this means discovery returned nothing. "
            "Refusing to launch an agent that cannot answer.",
            silo)));
      return EnvList{{"GOOSE_MODEL", cloud->model},
                     {"GOOSE_PROVIDER", "openai"},
                     {"OPENAI_HOST", fmt::format("http://127.0.0.1:{}", cloud->egress_port)},
                     {"OPENAI_BASE_PATH", "v1/chat/completions"},
                     {"OPENAI_API_KEY", cloud->api_key}};
    }
    case SiloRoutingMode::DirectAnthropic:
    case SiloRoutingMode::DirectOpenAI:
    case SiloRoutingMode::DirectGoogle:
    case SiloRoutingMode::DirectOpenRouter:
      return std::unexpected(OrchestratorError::no_runtime(fmt::format(
          "Goose silo '{}' is routed {}, which is not yet supported for this runtime — "
          "bring-your-own-key credential injection is implemented for the incumbent runtime only. "
          "Recreate the silo on a supported route.",
          silo, core::to_string(routing))));
    case SiloRoutingMode::Ollama:
      // A model is required here, whereas the Omlx case below falls back to a fixed name.
      if (!model)
        return std::unexpected(OrchestratorError::no_runtime(fmt::format(
            "Goose silo '{}' is routed to a local Ollama but has no recorded inference model — "
            "refusing to launch an agent that cannot answer. The model is recorded at creation "
            "from what the server actually offered; a silo created before models were recorded "
            "must be recreated.",
            silo)));
      return EnvList{{"GOOSE_MODEL", *model},
                     {"GOOSE_PROVIDER", "ollama"},
                     {"OLLAMA_HOST", "http://localhost:11434"}};
    case SiloRoutingMode::Omlx: {
      const std::string chosen = model.value_or("taluvo");
      // Three inputs lead to different results on this route. A Gateway path uses its own port and
      // key, a CloudEgress path is refused as a mismatch, and anything else goes to port 8000 on
      // the loopback address without OPENAI_API_KEY.
      if (gateway) {
        // Port 1024 is the lowest accepted. The same test also catches a port of 0.
        if (gateway->llm_port < 1024)
          return std::unexpected(OrchestratorError::start_failed(
              fmt::format("omlx-routed Goose silo '{}' was given gateway LLM port {}, which is "
                          "not a usable port — refusing to launch",
                          silo, gateway->llm_port)));
        if (base::text::trim_unicode(gateway->api_key).empty())
          return std::unexpected(OrchestratorError::start_failed(fmt::format(
              "omlx-routed Goose silo '{}' has no gateway key — refusing to launch", silo)));
        return EnvList{{"GOOSE_MODEL", chosen},
                       {"GOOSE_PROVIDER", "openai"},
                       {"OPENAI_HOST", fmt::format("http://127.0.0.1:{}", gateway->llm_port)},
                       {"OPENAI_BASE_PATH", "v1/chat/completions"},
                       {"OPENAI_API_KEY", gateway->api_key}};
      }
      if (cloud)
        return std::unexpected(OrchestratorError::start_failed(fmt::format(
            "omlx-routed Goose silo '{}' was given a cloud inference path instead of the local "
            "model or the agent gateway — refusing rather than launching it on a mismatched "
            "inference route",
            silo)));
      return EnvList{{"GOOSE_MODEL", chosen},
                     {"GOOSE_PROVIDER", "openai"},
                     {"OPENAI_HOST", "http://127.0.0.1:8000"},
                     {"OPENAI_BASE_PATH", "v1/chat/completions"}};
    }
    // Leaves the switch for the shared refusal below, which also catches a value outside the named
    // enumerators.
    case SiloRoutingMode::Unknown:
      break;
  }
  return std::unexpected(OrchestratorError::no_runtime(fmt::format(
      "Goose silo '{}' has no recognised inference route — refusing to launch an agent with "
      "nowhere to send a prompt. Routing is recorded at creation from the preflight's preferred "
      "route.",
      silo)));
}

// Telemetry is optional, so this returns an empty list where other steps return an error: a
// missing or malformed otlp-port file means no export, and the launch goes on.
EnvList goose_otel_env(std::string_view silo, const fs::path& data_dir) {
  auto text = read_regular_file_limited(data_dir / "otlp-port", MARKER_LIMIT);
  if (!text) return {};
  // Uses the port rules of the marker files, so 0 or 70000 in the file switches export off.
  auto port = parse_trusted_port(base::text::trim_unicode(*text));
  if (!port) return {};
  EnvList env{{"OTEL_EXPORTER_OTLP_ENDPOINT", fmt::format("http://127.0.0.1:{}", *port)},
              {"OTEL_SERVICE_NAME", std::string(silo)},
              {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "32"}};
  const fs::path token_file = data_dir / "tokens" / (std::string(silo) + "-otlp.token");
  if (auto token = read_regular_file_limited(token_file, SECRET_LIMIT)) {
    const std::string trimmed(base::text::trim_unicode(*token));
    // The endpoint is exported even without a token. The header is left out in that case, because
    // a Bearer value with nothing behind it would still be sent.
    if (!trimmed.empty())
      env.emplace_back("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer " + trimmed);
  }
  return env;
}

// Finds the optional message file, or nothing if it cannot be used; the caller then leaves the
// variable out. The path is made absolute so that it does not depend on the working directory of
// the process that reads it.
std::optional<fs::path> moim_message_file(const fs::path& marker_dir) {
  const fs::path file = marker_dir / "top-of-mind.md";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a symbolic link is rejected even when it points
  // to a regular file.
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > MOIM_LIMIT) return std::nullopt;
  auto absolute = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  return absolute;
}

// Recipe for Goose. It settles identity, route and model first, then the binary, the directories
// and the profile, and last the arguments. Environment entries are collected in a list that the
// prepared profile turns into the final set, so a variable added here must go into that list
// before environment() is called.
std::expected<pm::SessionLaunchConfig, OrchestratorError> build_goose_launch_config(
    std::string_view silo_arg, const fs::path& silo_path, const fs::path& data_dir,
    std::uint16_t trusted_port, std::string_view secret, const InferencePath& inference,
    const LaunchSeams& seams) {
  (void)silo_arg;
  // The folder name is the identity, not the silo argument. /w/silos/alpha gives alpha, while a
  // path with a trailing slash has an empty filename and is refused below.
  const std::string silo = silo_path.filename().native();
  if (silo.empty() || !base::text::is_valid_utf8(silo))
    return std::unexpected(OrchestratorError::runtime("Goose silo path has no name"));
  auto runtime = core::resolve_folder_runtime(data_dir, silo);
  if (!runtime) return std::unexpected(OrchestratorError::runtime(runtime.error().to_string()));
  auto marker_dir = marker_dir_of(*runtime);
  if (!marker_dir)
    return std::unexpected(
        OrchestratorError::no_runtime(fmt::format("silo '{}' has no runtime", silo)));

  // There are two levels of result: an error when the settings cannot be read, which ends the
  // launch, and an empty optional when there are none, which hands the choice to the markers.
  auto envelope = settings::read_optional(*marker_dir);
  if (!envelope) return std::unexpected(OrchestratorError::runtime(envelope.error()));

  SiloRoutingMode routing;
  std::optional<std::string> model;
  // With a settings envelope, an override beats the default route, and an unparseable route is an
  // error. The model marker is consulted here just when the envelope has no model.
  if (*envelope) {
    const auto& env = **envelope;
    const std::string route = env.overrides.route.value_or(env.default_route);
    auto parsed = parse_routing_mode_marker(route);
    if (!parsed) return std::unexpected(OrchestratorError::runtime("invalid managed route"));
    routing = *parsed;
    model = env.model();
    if (!model) model = read_inference_model_marker(data_dir, silo_path, seams.settings);
  } else {
    routing = silo_routing_mode(data_dir, silo_path, seams.settings);
    model = read_inference_model_marker(data_dir, silo_path, seams.settings);
  }

  // Done before any directory is created, so a route that Goose cannot serve is refused without
  // leaving isolation folders behind.
  auto inference_env = goose_inference_env(silo, routing, model, inference);
  if (!inference_env) return std::unexpected(inference_env.error());

  auto binary = pm::resolve_binary("goose", data_dir);
  if (!binary) return std::unexpected(OrchestratorError(binary.error()));

  for (const char* sub : {".goose", ".home", ".cache", ".tmp"}) {
    const fs::path dir = silo_path / sub;
    if (auto made = base::files::create_dir_all(dir); !made)
      log::warn(TARGET, "failed to create Goose isolation dir {}: {}", path_text(dir),
                made.error().message());
  }
  std::error_code ec;
  // Must be absolute, so a failure ends the launch. The other directories further down fall back
  // to silo_path as it was given.
  const fs::path root = fs::absolute(silo_path / ".goose", ec);
  if (ec)
    return std::unexpected(OrchestratorError::runtime(fmt::format(
        "cannot resolve an absolute GOOSE_PATH_ROOT for silo '{}': {}", silo, ec.message())));

  // With an envelope a missing override means the shell is allowed. Without one the marker reader
  // decides, and it has its own rules for absent and unreadable files.
  const bool shell_allowed = *envelope
                                 ? (*envelope)->overrides.developer_shell.value_or(true)
                                 : read_developer_shell_marker(data_dir, silo_path, seams.settings);
  auto prepared = goose::prepare_silo_goose_config(silo_path, *marker_dir, shell_allowed);
  if (!prepared) return std::unexpected(OrchestratorError::runtime(prepared.error().to_string()));

  const fs::path abs_silo = fs::absolute(silo_path, ec);
  const fs::path base_dir = ec ? silo_path : abs_silo;
  EnvList env{{"GOOSE_PATH_ROOT", path_text(root)},
              {"HOME", path_text(base_dir / ".home")},
              {"XDG_CACHE_HOME", path_text(base_dir / ".cache")},
              {"TMPDIR", path_text(base_dir / ".tmp")},
              {"GOOSE_DISABLE_KEYRING", "1"},
              {"GOOSE_SERVER__SECRET_KEY", std::string(secret)},
              {"PATH", std::string(kFixedPath)},
              {"LANG", "en_GB.UTF-8"},
              {"GOOSE_DISABLE_SESSION_NAMING", "false"}};
  if (auto moim = moim_message_file(*marker_dir))
    env.emplace_back("GOOSE_MOIM_MESSAGE_FILE", path_text(*moim));
  if (*envelope) {
    // Present just for silos with an envelope. It ties the running process to the settings it was
    // launched with, so the value has to come from the same envelope that was used above.
    auto digest = settings::launch_digest(**envelope);
    if (!digest) return std::unexpected(OrchestratorError::runtime(digest.error()));
    env.emplace_back("TALUVO_AGENT_SETTINGS_REVISION", *digest);
  }
  for (auto& kv : goose_otel_env(silo, data_dir)) env.push_back(std::move(kv));
  for (auto& kv : *inference_env) env.push_back(std::move(kv));
  env.emplace_back("GOOSE_TOOL_DEFERRAL", "lookup");
  env.emplace_back("GOOSE_TOOL_DEFERRAL_ALWAYS_LOAD", std::string(TOOL_DEFERRAL_ALWAYS_LOAD));

  // This is the name the profile is asked for, which can differ from GOOSE_PROVIDER: Omlx is
  // "omlx" here but "openai" in the environment, because it is reached through an OpenAI-style
  // API.
  std::string_view provider;
  switch (routing) {
    case SiloRoutingMode::TaluvoCloud:
      provider = "taluvo-cloud";
      break;
    case SiloRoutingMode::Ollama:
      provider = "ollama";
      break;
    case SiloRoutingMode::Omlx:
      provider = "omlx";
      break;
    // goose_inference_env has already refused the remaining routes. A route added there needs a
    // case here too, or it ends in this error.
    default:
      return std::unexpected(OrchestratorError::runtime("unsupported Goose inference route"));
  }
  auto final_env = prepared->environment(provider, env);
  if (!final_env) return std::unexpected(OrchestratorError::runtime(final_env.error().to_string()));

  const auto& launch = prepared->launch;
  if (launch.builtins.empty())
    return std::unexpected(
        OrchestratorError::runtime("portable Goose profile must explicitly select its builtins"));
  // Joined with commas and without a leading one: developer and memory become "developer,memory".
  std::string builtins;
  for (const auto& b : launch.builtins) builtins += (builtins.empty() ? "" : ",") + b;

  pm::SessionLaunchConfig c;
  // The port appears in the arguments and again in c.port. Both come from trusted_port, so the
  // process listens where the supervisor is told to look.
  c.binary_path = *binary;
  c.args = {"serve",          "--host", "127.0.0.1", "--port", std::to_string(trusted_port),
            "--with-builtin", builtins};
  if (launch.enable_scheduler) c.args.emplace_back("--enable-scheduler");
  // Moves the strings out of final_env, so that list must not be read after this loop.
  for (auto& [name, value] : *final_env) push(c, std::move(name), std::move(value));
  c.silo_path = silo_path;
  c.port = trusted_port;
  c.silo_id = silo;
  // Both sides have to agree: the silo's settings must allow the shell, and the chosen profile
  // must enable the developer extension.
  c.developer_shell = shell_allowed && prepared->profile_enables_developer();
  c.probe_strategy = core::SupervisorProbe::AcpIdentity;

  // Absent, blank and unrecognised markers all count as no opt-in. After a valid opt-in, a gog
  // binary that cannot be resolved stops the launch.
  if (read_google_workspace_marker(data_dir, silo_path).value_or(false)) {
    // The configured path, else `gog` on the application's PATH, held to where Linux installs
    // programs; the sandbox then lets the agent run exactly that file.
    const char* path_env = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    auto gog = core::resolve_gog_path(
        seams.gog_path, path_env ? std::optional<std::string_view>(path_env) : std::nullopt,
        home ? std::optional<fs::path>(home) : std::nullopt);
    if (!gog)
      return std::unexpected(OrchestratorError::start_failed(fmt::format(
          "silo '{}' opted in to Google Workspace access but its `gog` binary could not be "
          "resolved to a canonical Homebrew Cellar path — refusing to launch rather than starting "
          "without the sandbox exec allowance this opt-in requires: {}",
          silo, gog.error().to_string())));
    c.google_workspace_gog_path = *gog;
  }
  c.network_blackhole = core::trust_config::load_for_silo(data_dir, silo).network_blackhole;
  return c;
}

// Readies a silo's marker directory for launch and returns it. For a Local silo it also assigns a
// port when no marker exists, and it keeps one that does, so the port stays the same from launch
// to launch.
std::expected<fs::path, OrchestratorError> prepare_runtime_markers(const fs::path& data_dir,
                                                                   std::string_view silo) {
  auto runtime = core::resolve_folder_runtime(data_dir, silo);
  if (!runtime) return std::unexpected(OrchestratorError::runtime(runtime.error().to_string()));
  if (std::holds_alternative<core::FolderRuntime::Folder>(runtime->value))
    return std::unexpected(
        OrchestratorError::no_runtime(fmt::format("silo '{}' has no runtime", silo)));
  if (const auto* local = std::get_if<core::FolderRuntime::Local>(&runtime->value)) {
    const fs::path marker = local->state_dir / Layout::kTrustedPortMarker;
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as present and is not
    // replaced by a new port. Errors other than ENOENT are reported, since the marker may exist
    // without being visible.
    const int err = ::lstat(marker.c_str(), &st) == 0 ? 0 : errno;
    if (err != 0 && err != ENOENT)
      return std::unexpected(OrchestratorError::no_runtime(
          fmt::format("cannot read trusted-port for '{}': {}", silo,
                      base::files::os_error(err, marker, "").message())));
    if (err == ENOENT) {
      auto port = pm::allocate_ephemeral_port();
      if (!port) return std::unexpected(OrchestratorError::runtime(port.error().to_string()));
      if (auto written = goose::write_marker_atomically(
              local->state_dir, Layout::kTrustedPortMarker, std::to_string(*port));
          !written)
        return std::unexpected(OrchestratorError::runtime(written.error()));
    }
  }
  // Folder, the alternative for which marker_dir_of answers nullopt, was turned away above, so
  // there is a directory to return.
  auto dir = marker_dir_of(*runtime);
  return *dir;
}

}  // namespace taluvo::orchestrator
