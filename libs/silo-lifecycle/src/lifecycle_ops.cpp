/*
 * Starts and stops silos through the orchestrator, with the proxies, caller keys and tokens a
 * launch needs. A start resolves the name to an id, provisions goose for a local runtime,
 * registers an unknown silo and takes a reservation; under it the launch settles routing mode,
 * config, tokens and keys before the orchestrator is asked to start. A launch step that fails
 * after an egress proxy was started stops that proxy again, and a key minted for the launch is
 * revoked unless the start succeeds. A stop runs under the same kind of reservation, carries out
 * every cleanup step even when the orchestrator refuses, and reports the failure last. File and
 * registry work mostly goes through base::blocking, whose result is awaited before the next step.
 */
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/silo_lifecycle/config_resolution.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/silo_lifecycle/key_scrub.hpp"
#include "taluvo/silo_lifecycle/llm_endpoints.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"
#include "taluvo/silo_lifecycle/runtime_control.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace {

std::string task_error(const std::exception& e) {
  return e.what();
}

// Looks at the entry itself, so a symlink that points to a directory gives false. A missing path
// or a failed lookup gives false too, since the error code is dropped and the status is then not a
// directory.
bool is_directory_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The current OTLP token of a running goose silo, so a second start does not lock its agent out.
std::optional<std::string> current_otlp_token(const fs::path& path) {
  // Gives a token only if the file can be read within the 256 limit and its trimmed content parses
  // as a UUID. An absent, unreadable or malformed file gives nullopt, which makes
  // persist_otlp_token mint a new token instead of registering garbage.
  auto text = base::files::read_small_file_if_exists(path, 256);
  if (!text || !*text) return std::nullopt;
  auto t = std::string(base::text::trim_ascii(**text));
  if (!base::Uuid::parse(t)) return std::nullopt;
  return t;
}

}  // namespace

// A hash in the settings overrides the pin from core; an empty one means no override.
// check_goose_binary uses the result both to verify the binary and to install a replacement.
std::string LifecycleSettings::expected_goose_sha256() const {
  return goose_sha256.empty() ? core::expected_goose_sha256() : goose_sha256;
}

// For SetupIncomplete and NoRuntime, text_ holds the silo id and is set into a sentence with a
// code such as "no_runtime:" in front. The default case returns text_ as the whole message, and
// Orchestrator falls back to it when no orchestrator error is attached.
std::string LifecycleError::to_string() const {
  switch (kind_) {
    case Kind::SetupIncomplete:
      return "setup_incomplete: " + text_ +
             "'s agent is not fully set up. Remove the agent and add it again with New agent.";
    case Kind::NoRuntime:
      return "no_runtime: silo '" + text_ +
             "' has no configured agent runtime and cannot be started";
    case Kind::OrchestratorUnavailable:
      return "Orchestrator not available";
    case Kind::Orchestrator:
      return orchestrator_ ? orchestrator_->to_string() : text_;
    default:
      return text_;
  }
}

// ----- caller keys ----------------------------------------------------------------------------

MintedSiloToken::~MintedSiloToken() {
  // Only a key issued for this launch is revoked here. A token that wraps a key found live leaves
  // the registry alone, so dropping it does not lock out an agent that already uses the key.
  if (!minted_) return;
  auto& registry = mcp_server::key_registry();
  if (system_)
    registry.revoke_system_key();
  else
    registry.revoke_silo_key(silo_);
}

// Looks up an existing key without issuing one. Reserved silo names share the single system key;
// other names have a key of their own. The final false marks the token as not minted, so its
// destructor revokes nothing.
std::optional<MintedSiloToken> MintedSiloToken::live(std::string_view silo) {
  bool system = core::is_reserved_silo_name(silo);
  auto& registry = mcp_server::key_registry();
  auto key = system ? registry.system_key() : registry.silo_key(silo);
  if (!key) return std::nullopt;
  return std::optional<MintedSiloToken>(std::in_place, std::string(silo), std::move(*key), system,
                                        false);
}

// Prefers the live key, so starting a silo that already runs does not replace the key its agent
// holds. Only when there is none does it issue one and mark it as minted, which ties the key to
// the token's lifetime.
LifecycleResult<MintedSiloToken> MintedSiloToken::keep_live_or_issue(const fs::path& data_dir,
                                                                     std::string_view silo) {
  if (auto live_token = live(silo)) return std::move(*live_token);
  bool system = core::is_reserved_silo_name(silo);
  auto& registry = mcp_server::key_registry();
  std::expected<std::string, mcp_server::CallerKeyError> issued;
  if (system) {
    issued = registry.issue_system_key();
  } else {
    // A silo key is issued together with the local agent name, so a name that cannot be read ends
    // the call before the registry is changed. The system key needs no agent name.
    auto agent = core::try_local_agent_name(data_dir, silo);
    if (!agent) return std::unexpected(LifecycleError::runtime(agent.error().to_string()));
    issued = registry.issue_silo_key(silo, *agent);
  }
  if (!issued)
    return std::unexpected(LifecycleError::runtime("could not issue the MCP key for '" +
                                                   std::string(silo) +
                                                   "': " + issued.error().to_string()));
  return MintedSiloToken(std::string(silo), std::move(*issued), system, true);
}

// Unlike the destructor of MintedSiloToken, this hands a failed revocation back to the caller;
// stop_silo holds that error until its cleanup is done.
std::expected<void, mcp_server::CallerKeyError> try_revoke_launch_key(std::string_view silo) {
  auto& registry = mcp_server::key_registry();
  auto revoked = core::is_reserved_silo_name(silo) ? registry.try_revoke_system_key()
                                                   : registry.try_revoke_silo_key(silo);
  if (!revoked) return std::unexpected(revoked.error());
  return {};
}

LifecycleError revoke_failed(std::string_view silo, const mcp_server::CallerKeyError& error) {
  return LifecycleError::runtime("the MCP key for '" + std::string(silo) +
                                 "' is still accepted: " + error.to_string());
}

// ----- names and proxies ----------------------------------------------------------------------

LifecycleResult<std::string> resolve_runtime_silo_id(const fs::path& workspace,
                                                     std::string_view silo) {
  // Maps a name to the silo's id for the start, stop and proxy paths. An unknown name is not an
  // error: it comes back unchanged, so the callers can go on with a silo the resolver does not
  // find. Invalid names, ambiguous names and inventory failures are errors.
  auto resolved = core::resolve_silo_name(workspace, silo);
  if (resolved) return *resolved;
  const auto& e = resolved.error();
  using K = core::SiloResolveError::Kind;
  switch (e.kind) {
    case K::NotFound:
      return std::string(silo);
    case K::InvalidName:
      return std::unexpected(LifecycleError::sandbox(e.name_error->to_string()));
    case K::Ambiguous:
      return std::unexpected(LifecycleError::runtime("conflict: " + e.to_string()));
    case K::Inventory:
      return std::unexpected(LifecycleError::io(e.io->to_string()));
  }
  // Reached only if the error kind is none of the cases above; it then gets the same treatment as
  // NotFound.
  return std::string(silo);
}

// Finds the token a silo's proxy needs, under the resolved id rather than the name passed in.
// Every failure becomes nullopt, because the caller treats the proxy as optional; only a missing
// token is logged.
base::Awaitable<std::optional<std::string>> proxy_gateway_token(LifecycleContext ctx,
                                                                std::string silo) {
  auto resolve = [ws = ctx.workspace_dir, silo] { return resolve_runtime_silo_id(ws, silo); };
  // Starts with a placeholder value, since the result is assigned inside the try block and read
  // after it.
  LifecycleResult<std::string> id = std::string(silo);
  try {
    id = co_await base::blocking(std::move(resolve));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!id) co_return std::nullopt;
  auto op4 = read_gateway_token_file(host_gateway_token_path(ctx.data_dir, *id));
  auto token = co_await std::move(op4);
  if (!token) {
    log::warn(TARGET, "no gateway token for silo '{}', skipping proxy", silo);
    co_return std::nullopt;
  }
  co_return token;
}

// Does nothing without a registry, and turns an exception into a warning, so that the cleanup
// steps after it in stop_silo still run.
base::Awaitable<void> stop_silo_proxy(LifecycleContext ctx, std::string silo) {
  if (!ctx.proxy_registry) co_return;
  auto job = [registry = ctx.proxy_registry, silo = std::move(silo)] { registry->stop_silo(silo); };
  try {
    co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(TARGET, "stopping the proxy failed: {}", e.what());
  }
}

// Follows the same rule as stop_silo_proxy: an exception is only logged. launch_silo calls it on
// its failure paths whatever the routing mode, so the caller's own error is the one that gets
// returned.
base::Awaitable<void> stop_silo_egress_proxy(LifecycleContext ctx, std::string silo) {
  if (!ctx.egress_proxy_registry) co_return;
  auto job = [registry = ctx.egress_proxy_registry, silo = std::move(silo)] {
    registry->stop_proxy(silo);
  };
  try {
    co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(TARGET, "stopping the egress proxy failed: {}", e.what());
  }
}

// For the silo "alpha" this gives tokens/alpha-otlp.token under the data directory. Reading and
// writing the token both go through this path, so a changed name would make running silos lose
// their stored token.
fs::path otlp_token_path(const fs::path& data_dir, std::string_view silo) {
  return data_dir / "tokens" / (std::string(silo) + "-otlp.token");
}

// ----- start ----------------------------------------------------------------------------------

std::optional<std::string> stderr_tail(const fs::path& path, std::size_t max_lines) {
  // Returns up to max_lines lines from the end of a log, taken from its last 16384 bytes at most.
  // A file that cannot be opened or read gives nullopt, while an empty file gives an empty string;
  // emit_silo_start_failed reports the two differently.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::int64_t>(in.tellg());
  if (size < 0) return std::nullopt;
  // A file of 20000 bytes is read from offset 3616. The cut can fall inside a line or a multi-byte
  // character, so the first line may be partial, and the lossy decoding below has to cope with a
  // broken sequence.
  auto start = size > 16384 ? size - 16384 : 0;
  in.seekg(start);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in && !in.eof()) return std::nullopt;
  // Keeps only the bytes that were really read, in case the file became shorter after its size was
  // taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto text = base::text::decode_utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // The views in lines point into text, which must outlive them. A final newline adds no empty
  // last line: "a\nb\n" gives "a" and "b", and with max_lines 1 the result is "b". A carriage
  // return is dropped only in front of a newline.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Sends the failure with the end of the silo's stderr log as a telemetry event. It is best effort:
// without a channel nothing happens, and the result of try_send is ignored, so reporting cannot
// change the outcome of a start.
void emit_silo_start_failed(const LifecycleContext& ctx, std::string_view silo,
                            const LifecycleError& error) {
  if (!ctx.telemetry_tx) return;
  auto tail = stderr_tail(ctx.data_dir / "logs" / std::string(silo) / "stderr.log");
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["reason"] = error.to_string();
  // A log that could not be read becomes JSON null, an empty log an empty string. The replace
  // handler in the dump below matters because the default handler throws on invalid UTF-8.
  detail["stderr_tail"] = tail ? nlohmann::ordered_json(*tail) : nlohmann::ordered_json(nullptr);
  (void)ctx.telemetry_tx->try_send(core::LifecycleEvent{
      std::string(silo), "host", "silo_start_failed",
      detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

namespace {

// Step 2 of the launch: the goose binary must match the pin; a wrong one is repaired first,
// waiting for a repair that runs elsewhere.
base::Awaitable<LifecycleResult<void>> check_goose_binary(LifecycleContext ctx) {
  // Returns at once when the hash matches. Otherwise it takes the provisioning lock, installs the
  // expected build and lets the launch go on, or returns an error that joins the original refusal
  // with the reason the repair failed.
  std::string expected = ctx.settings->expected_goose_sha256();
  auto path = goose_binary_path(ctx.data_dir);
  auto verify = [path, expected] { return process_manager::verify_goose_hash(path, expected); };
  auto verified = co_await base::blocking(std::move(verify));
  if (verified) co_return LifecycleResult<void>{};
  std::error_code ec;
  // Built before the repair so that both failure paths below can begin with it. A dangling symlink
  // counts as present, because the check does not follow links, and then gets the verifier's
  // message instead of the one for an absent binary.
  std::string refusal =
      fs::exists(fs::symlink_status(path, ec))
          ? verified.error().to_string()
          : "the Goose binary does not match the build this release was published against: the "
            "binary is absent, expected " +
                expected + ". Refusing to launch it.";
  // The true asks to wait for a provisioning that holds the lock, so the launch does not fail
  // merely because another one is under way.
  auto take = [data = ctx.data_dir] { return acquire_goose_provision_lock_with_wait(data, true); };
  LifecycleResult<base::UniqueFd> lock = std::unexpected(LifecycleError::runtime(""));
  try {
    lock = co_await base::blocking(std::move(take));
  } catch (const std::exception& e) {
    lock = std::unexpected(
        LifecycleError::runtime("Goose provisioning lock task failed: " + task_error(e)));
  }
  if (!lock)
    co_return std::unexpected(
        LifecycleError::runtime(refusal + " Goose repair failed: " + lock.error().to_string()));
  auto op5 = install_goose_from_release(ctx, expected);
  auto installed = co_await std::move(op5);
  // Gives up the lock as soon as the install has ended, before its result is examined, so that
  // waiting provisioners are held up no longer than needed on success or failure.
  lock->reset();
  if (!installed)
    co_return std::unexpected(LifecycleError::runtime(
        refusal + " Goose repair failed: " + installed.error().to_string()));
  if (installed->refetched)
    log::info(TARGET, "goose runtime: repaired to {} before launch", installed->sha256);
  co_return LifecycleResult<void>{};
}

LifecycleResult<core::SiloRoutingMode> launch_routing_mode(const LifecycleContext& ctx,
                                                           const std::string& silo) {
  // A mode in the stored settings envelope wins; the orchestrator derives one from the silo's
  // folder only when the envelope has none. A runtime or settings record that cannot be read stops
  // the launch, so a cloud-routed silo does not quietly start with another mode.
  auto runtime = core::resolve_folder_runtime(ctx.data_dir, silo);
  if (!runtime) return std::unexpected(LifecycleError::runtime(runtime.error().to_string()));
  auto stored = read_stored_settings(*runtime);
  if (!stored) return std::unexpected(LifecycleError::runtime(stored.error()));
  if (auto mode = envelope_routing_mode(*stored)) return *mode;
  return orchestrator::silo_routing_mode(ctx.data_dir, ctx.workspace_dir / "silos" / silo,
                                         orchestrator::no_active_settings());
}

// Writes the goose OTLP token owner-only; a running silo keeps the token it was launched with.
LifecycleResult<void> persist_otlp_token(const LifecycleContext& ctx, const std::string& silo,
                                         bool running) {
  // Registers the token under the silo in the OTLP registry and keeps it on disk for a later
  // start. A silo that is not running gets a new token each time; a running one gets a new token
  // only if its file holds no usable one.
  auto path = otlp_token_path(ctx.data_dir, silo);
  std::error_code ec;
  fs::create_directories(ctx.data_dir / "tokens", ec);
  if (ec)
    return std::unexpected(LifecycleError::io(
        "resolve_goose_otlp_token: failed to create tokens dir: " + ec.message()));
  if (running) {
    if (auto current = current_otlp_token(path)) {
      ctx.otlp_registry->register_token(*current, silo);
      return {};
    }
  }
  std::string token = base::Uuid::new_v4().hyphenated();
  ctx.otlp_registry->register_token(token, silo);
  auto written = base::files::write_file_atomic(path, token, base::files::secret_file_options());
  if (!written)
    return std::unexpected(
        LifecycleError::io("resolve_goose_otlp_token: failed to persist token for '" + silo +
                           "': " + written.error().to_string()));
  log::info(TARGET, "resolve_goose_otlp_token: minted and registered OTLP token for '{}'", silo);
  return {};
}

}  // namespace

// Carries out the launch for an id that start_silo has already resolved, reserved and checked. The
// order matters: the inference path must be known before the config is resolved, and config,
// tokens and keys must be in place before orch.start runs the agent.
base::Awaitable<LifecycleResult<void>> launch_silo(LifecycleContext ctx, std::string silo) {
  if (!ctx.orchestrator) co_return std::unexpected(LifecycleError::orchestrator_unavailable());
  const auto& orch = *ctx.orchestrator;
  auto folder = ctx.workspace_dir / "silos" / silo;
  auto runtime_job = [data = ctx.data_dir, folder] {
    return orchestrator::read_agent_runtime(data, folder);
  };
  auto agent_runtime = co_await base::blocking(std::move(runtime_job));
  bool goose = agent_runtime == core::AgentRuntime::Goose;

  if (goose) {
    auto op6 = check_goose_binary(ctx);
    auto checked = co_await std::move(op6);
    if (!checked) co_return std::unexpected(checked.error());
  }

  // The job borrows ctx, which lives in this coroutine's frame; the frame waits for the job on the
  // next line, so the reference stays valid. The other jobs here that capture &ctx rely on the
  // same rule.
  auto mode_job = [&ctx, silo] { return launch_routing_mode(ctx, silo); };
  auto mode = co_await base::blocking(std::move(mode_job));
  if (!mode) co_return std::unexpected(mode.error());
  // Starts as Local and is replaced for cloud routing here or for the gateway further down.
  // resolve_openclaw_config therefore sees Local or CloudEgress, while orch.start can also receive
  // Gateway.
  orchestrator::InferencePath path{orchestrator::InferencePath::Local{}};
  std::optional<app_proxy::RoutingTable> table;

  // A silo started again while it runs keeps its OTLP token, so its agent stays accepted.
  bool running = false;
  // A failed status query counts as not running, and so does an unknown silo; the launch goes on
  // in both cases.
  auto status_op = orch.get_status(silo);
  if (auto status = co_await std::move(status_op); status && *status)
    running = (*status)->status.is<orchestrator::SiloStatus::Running>();

  // Cloud routing needs its egress proxy first, because the routing table is fetched through it
  // and the inference path carries its port and key. Without a registry the launch is refused
  // instead of falling back to another path.
  if (*mode == core::SiloRoutingMode::TaluvoCloud) {
    if (!ctx.egress_proxy_registry)
      co_return std::unexpected(LifecycleError::proxy(
          "cloud-routed silo '" + silo + "' requires an egress proxy registry; refusing to start"));
    // Stays empty without a telemetry channel, since the callback needs one to report a revoked
    // session.
    app_proxy::SessionRevokedCallback on_revoked;
    if (ctx.telemetry_tx)
      on_revoked =
          app_proxy::create_session_revoked_callback(silo, orch.sender(), *ctx.telemetry_tx);
    // The environment variable, when set, takes precedence over the upstream from the settings.
    const char* env = std::getenv("TALUVO_CLOUD_UPSTREAM");
    std::string upstream = env ? std::string(env) : ctx.settings->cloud_upstream;
    auto start_job = [registry = ctx.egress_proxy_registry, silo, upstream,
                      on_revoked = std::move(on_revoked)] {
      return registry->start_proxy(silo, upstream, app_proxy::KeychainTokenProvider::create(),
                                   on_revoked);
    };
    std::expected<app_proxy::EgressProxyStart, core::AppError> started =
        std::unexpected(core::AppError(""));
    try {
      started = co_await base::blocking(std::move(start_job));
    } catch (const std::exception& e) {
      co_return std::unexpected(
          LifecycleError::proxy("egress proxy start join error: " + task_error(e)));
    }
    if (!started) co_return std::unexpected(LifecycleError::proxy(started.error().to_string()));
    // The request goes to the proxy just started on the loopback address, with the key it handed
    // out. If it fails, the proxy has no silo to serve and is stopped before the error is
    // returned.
    auto op7 = app_proxy::fetch_routing_table("http://127.0.0.1:" + std::to_string(started->port),
                                              started->key, silo, "host", ctx.telemetry_tx);
    auto fetched = co_await std::move(op7);
    if (!fetched) {
      auto op8 = stop_silo_egress_proxy(ctx, silo);
      co_await std::move(op8);
      co_return std::unexpected(LifecycleError::app(fetched.error().user_message()));
    }
    // The default id must be read before the table is moved from on the next statement.
    path = orchestrator::InferencePath{
        orchestrator::InferencePath::CloudEgress{started->key, fetched->default_id, started->port}};
    table = std::move(*fetched);
  }

  // From here on the failure paths that can follow a cloud setup stop the egress proxy before
  // returning; a new step that can fail has to do the same.
  auto op9 = resolve_openclaw_config(ctx, silo, table, path, running);
  auto configured = co_await std::move(op9);
  if (!configured) {
    auto op10 = stop_silo_egress_proxy(ctx, silo);
    co_await std::move(op10);
    co_return std::unexpected(configured.error());
  }

  // Only goose silos get an OTLP token, and only when there is a registry to accept it. A token
  // that cannot be stored ends the launch.
  if (goose && ctx.otlp_registry) {
    auto token_job = [&ctx, silo, running] { return persist_otlp_token(ctx, silo, running); };
    LifecycleResult<void> token = {};
    try {
      token = co_await base::blocking(std::move(token_job));
    } catch (const std::exception&) {
      token = std::unexpected(LifecycleError::io(
          "resolve_goose_otlp_token: failed to create tokens dir: background task failed"));
    }
    if (!token) {
      auto op11 = stop_silo_egress_proxy(ctx, silo);
      co_await std::move(op11);
      co_return std::unexpected(token.error());
    }
  }

  auto op12 = scrub_resolved_keys(ctx.workspace_dir, silo);
  co_await std::move(op12);
  auto op13 = app_proxy::registry().stop_silo(silo);
  co_await std::move(op13);

  // Must be read before keep_live_or_issue, after which a key would be live in any case. The
  // temporary token is not a minted one, so its destruction here does not revoke the key.
  bool key_live = MintedSiloToken::live(silo).has_value();
  auto gateway_job = [data = ctx.data_dir, silo, key_live] {
    return register_gateway_mode(data, silo, key_live);
  };
  auto gateway = co_await base::blocking(std::move(gateway_job));
  if (!gateway) {
    auto op14 = stop_silo_egress_proxy(ctx, silo);
    co_await std::move(op14);
    co_return std::unexpected(gateway.error());
  }

  // From here the token owns a newly minted key: any return before token->keep() destroys it and
  // revokes that key, while a key that was already live survives.
  auto key_job = [data = ctx.data_dir, silo] {
    return MintedSiloToken::keep_live_or_issue(data, silo);
  };
  auto token = co_await base::blocking(std::move(key_job));
  if (!token) {
    auto op15 = stop_silo_egress_proxy(ctx, silo);
    co_await std::move(op15);
    co_return std::unexpected(token.error());
  }

  // This branch returns without stopping an egress proxy because its mode is Omlx and one is
  // started only for TaluvoCloud. The endpoint value is not used further; reading it makes an
  // unreadable setting refuse the start here.
  if (*mode == core::SiloRoutingMode::Omlx && goose && *gateway) {
    auto endpoint_job = [data = ctx.data_dir, silo] {
      return core::llm_endpoint::storage::read_silo_llm_endpoint(data, silo);
    };
    auto endpoint = co_await base::blocking(std::move(endpoint_job));
    if (!endpoint)
      co_return std::unexpected(
          LifecycleError::config("the Folder's inference endpoint setting cannot be read, so '" +
                                 silo + "' will not start: " + endpoint.error().to_string()));
    auto virtual_key = gateway_port()->llm_virtual_key_for(silo);
    if (!virtual_key) co_return std::unexpected(LifecycleError::runtime(virtual_key.error()));
    auto& clock = *ctx.settings->clock;
    auto deadline = clock.steady_now() + ctx.settings->llm_port_wait;
    std::optional<std::uint16_t> port;
    // Polls for the port and tests the deadline only after a read, so even a wait of zero reads
    // once. With a wait of 250 ms and instant reads, the port is read at 0, 100, 200 and 250 ms,
    // the last step being cut to the 50 ms left, and then the launch fails.
    while (true) {
      auto read_port = [data = ctx.data_dir] { return core::read_llm_port(data); };
      port = co_await base::blocking(std::move(read_port));
      if (port) break;
      auto now = clock.steady_now();
      if (now >= deadline)
        co_return std::unexpected(LifecycleError::runtime(
            "the agent gateway has not published its LLM port, so '" + silo +
            "' cannot reach a model; check that the gateway is running"));
      auto step = std::min<base::time::Duration>(std::chrono::milliseconds(100), deadline - now);
      auto op16 = clock.sleep_until(now + step);
      co_await std::move(op16);
    }
    path = orchestrator::InferencePath{orchestrator::InferencePath::Gateway{*virtual_key, *port}};
  }

  // Only a reserved silo has its key passed to the orchestrator here; for other silos the argument
  // stays empty.
  std::optional<std::string> system_token;
  if (core::is_reserved_silo_name(silo)) system_token = token->key();
  auto op17 = orch.start(core::SiloId(silo), system_token, path);
  auto started = co_await std::move(op17);
  if (!started) {
    auto op18 = stop_silo_egress_proxy(ctx, silo);
    co_await std::move(op18);
    co_return std::unexpected(LifecycleError::orchestrator(started.error()));
  }
  // The silo now runs with this key, so the token must no longer revoke it when this coroutine
  // ends. Called any earlier, a failed start would leave a freshly minted key accepted.
  token->keep();

  // The silo has already started, so a failed reconcile or a proxy that does not come up below is
  // logged and the launch still counts as a success.
  if (auto reconciled = co_await orch.reconcile(); !reconciled)
    log::warn(TARGET, "silo_start: post-start reconcile failed for '{}': {}", silo,
              reconciled.error().to_string());

  // A silo that already has a proxy port keeps its proxy, which lets a second start leave existing
  // connections' endpoint unchanged. Without a gateway token no proxy is started.
  if (ctx.proxy_registry && !ctx.proxy_registry->get_port(silo)) {
    auto op19 = proxy_gateway_token(ctx, silo);
    auto gateway_token = co_await std::move(op19);
    if (gateway_token) {
      auto proxy_job = [registry = ctx.proxy_registry, silo, t = *gateway_token, orch] {
        app_proxy::SiloProxySpec spec{silo, t, orch.route_table(), orch.sender()};
        return registry->start_silo_rt(spec, 0);
      };
      auto proxy = co_await base::blocking(std::move(proxy_job));
      if (proxy)
        log::info(TARGET, "started proxy for silo '{}': port {}", silo, *proxy);
      else
        log::warn(TARGET, "failed to start proxy for silo '{}': {}", silo,
                  proxy.error().to_string());
    }
  }
  co_return LifecycleResult<void>{};
}

// Prepares a silo and then hands over to launch_silo. Provisioning and registration come before
// the reservation; the readiness checks and the launch run while it is held. Failures inside
// launch_silo are also sent as telemetry, earlier ones are only returned.
base::Awaitable<LifecycleResult<void>> start_silo(LifecycleContext ctx, std::string silo) {
  struct Resolved {
    std::string id;
    bool local = false;
  };
  auto resolve_job = [&ctx, silo]() -> LifecycleResult<Resolved> {
    auto id = resolve_runtime_silo_id(ctx.workspace_dir, silo);
    if (!id) return std::unexpected(id.error());
    auto runtime = core::resolve_folder_runtime(ctx.data_dir, *id);
    if (!runtime) return std::unexpected(LifecycleError::runtime(runtime.error().to_string()));
    return Resolved{*id, std::holds_alternative<core::FolderRuntime::Local>(runtime->value)};
  };
  LifecycleResult<Resolved> resolved = std::unexpected(LifecycleError::runtime(""));
  try {
    resolved = co_await base::blocking(std::move(resolve_job));
  } catch (const std::exception& e) {
    co_return std::unexpected(LifecycleError::runtime(task_error(e)));
  }
  if (!resolved) co_return std::unexpected(resolved.error());
  std::string id = resolved->id;

  if (resolved->local) {
    // A start waits for a provisioning that runs elsewhere rather than failing at once.
    auto op20 = provision_goose_before_create(ctx, std::string("goose"), true);
    auto provisioned = co_await std::move(op20);
    if (!provisioned) co_return std::unexpected(provisioned.error());
  }

  if (ctx.orchestrator) {
    auto op21 = ctx.orchestrator->get_status(id);
    auto status = co_await std::move(op21);
    if (!status) co_return std::unexpected(LifecycleError::orchestrator(status.error()));
    // An empty status means the orchestrator does not know the silo yet, so it is registered
    // before the launch asks for its start.
    if (!*status) {
      auto op22 = ctx.orchestrator->register_silo(id);
      auto registered = co_await std::move(op22);
      if (!registered) co_return std::unexpected(LifecycleError::orchestrator(registered.error()));
    }
  }

  // Provisioning and registration can take a while, and the name may resolve differently by now.
  // The id is looked up again right before the reservation so that the reservation, the checks and
  // the launch all use the same one.
  auto second = [ws = ctx.workspace_dir, id] { return resolve_runtime_silo_id(ws, id); };
  auto again = co_await base::blocking(std::move(second));
  if (!again) co_return std::unexpected(again.error());
  id = *again;

  // held must stay in scope to the end of the coroutine, since the reservation covers both the
  // checks and the whole launch.
  auto reserve = [&ctx, id] { return reservation(ctx, id); };
  auto held = co_await base::blocking(std::move(reserve));
  if (!held) co_return std::unexpected(LifecycleError::runtime(held.error()));

  auto checks = [&ctx, id]() -> LifecycleResult<void> {
    if (auto ready =
            core::silo_creation::journal::ensure_ready(ctx.workspace_dir, ctx.data_dir, id);
        !ready)
      return std::unexpected(LifecycleError::runtime(ready.error()));
    auto folder = ctx.workspace_dir / "silos" / id;
    // Refuses only a real silo directory that has no runtime. A missing folder or a symlink passes
    // this test and is left to the later steps.
    if (is_directory_no_follow(folder) && !orchestrator::silo_has_runtime(ctx.data_dir, folder))
      return std::unexpected(LifecycleError::no_runtime(id));
    return {};
  };
  auto checked = co_await base::blocking(std::move(checks));
  if (!checked) co_return std::unexpected(checked.error());

  auto op23 = launch_silo(ctx, id);
  auto launched = co_await std::move(op23);
  if (!launched) {
    const auto& error = launched.error();
    // The event is sent before the error is translated below, so telemetry carries the
    // orchestrator's own reason. The job borrows the error from launched, which outlives the
    // await.
    auto emit = [&ctx, id, &error] { emit_silo_start_failed(ctx, id, error); };
    co_await base::blocking(std::move(emit));
    const auto* orch_error = error.orchestrator_error();
    // The orchestrator's NoRuntime is turned into setup_incomplete, whose text tells the user to
    // remove the agent and add it again. Other errors go back unchanged.
    if (orch_error && orch_error->is<orchestrator::OrchestratorError::NoRuntime>())
      co_return std::unexpected(LifecycleError::setup_incomplete(id));
    co_return std::unexpected(error);
  }
  co_return LifecycleResult<void>{};
}

// ----- stop -----------------------------------------------------------------------------------

base::Awaitable<LifecycleResult<void>> stop_silo(LifecycleContext ctx, std::string silo) {
  // Stops a silo and then cleans up whatever the orchestrator answered. A name that cannot be
  // resolved or a reservation that is refused ends the call before anything is touched.
  auto resolve = [ws = ctx.workspace_dir, silo] { return resolve_runtime_silo_id(ws, silo); };
  auto id = co_await base::blocking(std::move(resolve));
  if (!id) co_return std::unexpected(id.error());

  auto reserve = [&ctx, name = *id] { return reservation(ctx, name); };
  auto held = co_await base::blocking(std::move(reserve));
  if (!held) co_return std::unexpected(LifecycleError::runtime(held.error()));

  // Starts as unavailable, so a missing orchestrator is reported as an error at the end, yet the
  // key, the proxies and the config files are still dealt with.
  LifecycleResult<void> outcome = std::unexpected(LifecycleError::orchestrator_unavailable());
  if (ctx.orchestrator) {
    auto op24 = ctx.orchestrator->stop(core::SiloId(*id));
    auto stopped = co_await std::move(op24);
    if (stopped) {
      outcome = {};
      // The prompt port is told only after the orchestrator has confirmed the stop, because after
      // a failed stop the silo may still be running.
      prompt_port()->confirmed_silo_stop(core::SiloId(*id));
    } else {
      outcome = std::unexpected(LifecycleError::orchestrator(stopped.error()));
    }
  }
  if (!outcome)
    log::warn(TARGET, "stop_silo: orchestrator stop failed (continuing cleanup): {}",
              outcome.error().to_string());

  // The result is kept rather than returned at once, so that a failed revocation does not skip the
  // proxy and scrub steps below.
  auto revocation = try_revoke_launch_key(*id);
  auto op25 = app_proxy::registry().stop_silo(*id);
  co_await std::move(op25);
  auto op26 = stop_silo_proxy(ctx, *id);
  co_await std::move(op26);
  auto op27 = stop_silo_egress_proxy(ctx, *id);
  co_await std::move(op27);
  auto op28 = scrub_config_backups(ctx.workspace_dir, *id);
  co_await std::move(op28);
  auto op29 = scrub_resolved_keys(ctx.workspace_dir, *id);
  co_await std::move(op29);

  // A failed stop takes precedence over a failed revocation, so when both occur the caller sees
  // only the stop error. Success means that the orchestrator stopped the silo and its key was
  // revoked.
  if (!outcome) co_return outcome;
  if (!revocation) co_return std::unexpected(revoke_failed(*id, revocation.error()));
  co_return LifecycleResult<void>{};
}

}  // namespace taluvo::silo_lifecycle
