/*
 * Creates silos by two paths: a direct request goes straight to the scaffolding, while an intent
 * goes through a journaled transaction that is begun and then published. Both provision the
 * runtime before the scaffold call or the publish, try the diagnostics plug-in install afterwards,
 * and deal with the orchestrator last, if there is one. Blocking file and process work is handed
 * to base::blocking so that the coroutines do not hold up their thread. Failures come back as
 * unexpected values, except that a failed plug-in install is only logged.
 */
#include "taluvo/silo_lifecycle/create.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <expected>
#include <system_error>

#include "taluvo/app_proxy/finance_config.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/transaction.hpp"
#include "taluvo/core/credentials/provider_validation.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/core/records/silo_grants.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"
#include "taluvo/silo_lifecycle/runtime_control.hpp"

namespace taluvo::silo_lifecycle {

namespace log = base::log;

namespace {

// symlink_status looks at the entry itself, so a symbolic link to a file does not count. A missing
// path or a failed lookup gives false too, because the error goes to ec instead of being thrown.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}
bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Options and client live in this coroutine's frame, so they last until the awaited query is done.
// The ten seconds cover the whole exchange.
base::Awaitable<std::optional<std::string>> default_ollama_model(const LifecycleContext& ctx) {
  net::RemoteClientOptions options;
  options.total_timeout = std::chrono::seconds(10);
  net::RemoteClient client(options);
  auto op = core::default_ollama_model(client, ctx.settings->ollama_base_url);
  co_return co_await std::move(op);
}

// A fresh folder of the app's own, closed to others, below the data directory.
std::expected<fs::path, std::string> private_scratch(const fs::path& data_dir) {
  auto parent = data_dir / "tmp";
  if (auto made = base::files::create_dir_all(parent, 0700); !made)
    return std::unexpected(made.error().to_string());
  auto made = base::files::create_private_dir(parent, "plugin-install-");
  if (!made)
    return std::unexpected("could not create " + made.error().path.string() + ": " +
                           made.error().message());
  return std::move(*made);
}

// Deletes the scratch folder at the end of the scope, on a normal return and on an exception
// alike. Keep it a single object: a copy would delete the folder as soon as the copy is destroyed.
struct ScratchRemoval {
  fs::path path;
  ~ScratchRemoval() { (void)base::files::remove_all_no_follow(path); }
};

// The app runs the install itself, not the agent, so the agent's sandbox does not apply: the
// command needs the machine's package client, which the agent may not run. OpenClaw's installer
// has the package client skip install scripts, so nothing downloaded runs here; the gateway that
// later loads the plug-in runs confined.
void install_plugin_blocking(const fs::path& data_dir, const fs::path& folder,
                             const std::string& name) {
  auto node = data_dir / "runtime" / "node";
  auto launcher = data_dir / "runtime" / "node_modules" / ".bin" / "openclaw";
  auto home = folder / ".home";
  // Checked before the scratch folder is made, so a skipped install has nothing to clean up. The
  // skip is no error for the caller.
  if (!regular(node) || !regular(launcher) || !directory(home)) {
    log::info(TARGET,
              "skipping diagnostics-otel plugin install for '{}': runtime or .home not ready",
              name);
    return;
  }
  // The installer and the package client close the temporary folder they are given to other
  // users; without one of their own that would be the machine's /tmp.
  auto scratch = private_scratch(data_dir);
  if (!scratch) {
    log::warn(TARGET, "diagnostics-otel plugin install spawn failed for '{}': {}", name,
              scratch.error());
    return;
  }
  // Declared before the run, so the folder outlives the child process that uses it as TMPDIR.
  ScratchRemoval removal{*scratch};
  base::process::SpawnOptions spawn;
  spawn.program = node;
  spawn.args = {launcher.string(), "plugins", "install",
                "@openclaw/diagnostics-otel@" + core::bundled_openclaw_version()};
  // HOME is the silo's own .home, so what the installer stores per user belongs to this silo and
  // not to the person running the app.
  spawn.env = {
      {"HOME", home.string()}, {"PATH", "/usr/bin:/usr/local/bin"}, {"TMPDIR", scratch->string()}};
  spawn.cwd = folder;
  spawn.stdout_mode = base::process::Stdio::Pipe;
  // The text on stderr is needed for the failure warning below.
  spawn.stderr_mode = base::process::Stdio::Pipe;
  spawn.kill_on_drop = true;
  // Three outcomes: the process could not be run, it succeeded, or it ended otherwise. None is
  // passed on, so a silo without the plug-in still counts as created.
  auto ran = base::process::run(std::move(spawn));
  if (!ran) {
    log::warn(TARGET, "diagnostics-otel plugin install spawn failed for '{}': {}", name,
              ran.error().to_string());
  } else if (ran->status.success()) {
    log::info(TARGET, "installed diagnostics-otel plugin for silo '{}'", name);
  } else {
    log::warn(TARGET, "diagnostics-otel plugin install failed for '{}': {}", name,
              base::text::decode_utf8_lossy(ran->stderr_data));
  }
}

// An explicit runtime wins if it is a known marker; an unknown one is no error but falls through
// to the engine. So an unknown runtime with engine "docker" gives "openclaw", and with no engine
// at all it gives "goose".
std::string provisioning_runtime(const std::optional<std::string>& runtime,
                                 const std::optional<std::string>& engine) {
  if (runtime && core::agent_runtime_from_marker(*runtime)) return *runtime;
  if (engine && *engine == "docker") return "openclaw";
  return "goose";
}

}  // namespace

// Arguments are taken by value because the coroutine suspends and references could outlive what
// they point to. Standard exceptions are caught inside the job, so a throwing install does not
// fail the creation that awaits it.
base::Awaitable<void> install_diagnostics_otel_plugin(fs::path data_dir, fs::path workspace,
                                                      std::string name) {
  auto job = [data_dir, folder = workspace / "silos" / name, name] {
    try {
      install_plugin_blocking(data_dir, folder, name);
    } catch (const std::exception& e) {
      log::warn(TARGET, "diagnostics-otel plugin install join failed for '{}': {}", name, e.what());
    }
  };
  co_await base::blocking(std::move(job));
}

// The checks on grants, finance settings, name and scaffolding come before the steps that create
// something. An orchestrator error comes after the scaffold call has succeeded, so it does not
// mean that no silo was made.
base::Awaitable<LifecycleResult<void>> create_silo_with_grants(
    LifecycleContext ctx, std::shared_ptr<SiloScaffolding> scaffolding,
    SiloScaffolding::DirectRequest request) {
  if (auto grants = core::validate_grants(request.grants); !grants)
    co_return std::unexpected(LifecycleError::runtime(grants.error().to_string()));
  // The loaded settings are dropped; the point is to refuse a silo with grants when they cannot be
  // read. Without grants the load is skipped.
  if (!request.grants.empty()) {
    auto load = [data = ctx.data_dir] { return app_proxy::FinanceConfig::load(data); };
    auto finance = co_await base::blocking(std::move(load));
    if (!finance) co_return std::unexpected(LifecycleError::runtime(finance.error().to_string()));
  }
  auto check = [ws = ctx.workspace_dir, name = request.name] {
    return validate_new_name(ws, name);
  };
  auto named = co_await base::blocking(std::move(check));
  if (!named) co_return std::unexpected(named.error());
  if (!scaffolding)
    co_return std::unexpected(
        LifecycleError::runtime("unavailable: silo scaffolding is not running"));

  // The model found on the server replaces whatever the request carried, and no answer leaves it
  // empty. Creation goes on even then, whereas create_silo_intent refuses that case if an agent
  // was asked for.
  if (request.routing_mode == core::SiloRoutingMode::Ollama) {
    auto op = default_ollama_model(ctx);
    request.model = co_await std::move(op);
    // The 10 in the warning repeats the timeout set in default_ollama_model; change both together.
    if (request.model)
      log::info(TARGET, "silo '{}': using installed Ollama model '{}'", request.name,
                *request.model);
    else
      log::warn(TARGET,
                "silo '{}': Ollama has no installed model to serve with (or did not answer within "
                "{}s)",
                request.name, 10);
  }
  auto runtime = provisioning_runtime(request.runtime, request.engine);
  auto provision = provision_goose_before_create(ctx, runtime);
  auto provisioned = co_await std::move(provision);
  if (!provisioned) co_return std::unexpected(provisioned.error());

  // The request is copied only now, so the scaffolding sees the model chosen above. The original
  // stays here because its name is needed below.
  auto scaffold = [scaffolding, ws = ctx.workspace_dir, data = ctx.data_dir, request] {
    return scaffolding->create_silo_with_grants(ws, data, request);
  };
  auto created = co_await base::blocking(std::move(scaffold));
  if (!created) co_return std::unexpected(LifecycleError::sandbox(created.error()));

  // The install works inside the silo's folder and needs its .home, so it has to follow the
  // scaffold call.
  auto plugin = install_diagnostics_otel_plugin(ctx.data_dir, ctx.workspace_dir, request.name);
  co_await std::move(plugin);
  if (ctx.orchestrator) {
    auto reg = ctx.orchestrator->register_silo(request.name);
    auto registered = co_await std::move(reg);
    if (!registered) co_return std::unexpected(LifecycleError::orchestrator(registered.error()));
  }
  co_return LifecycleResult<void>{};
}

// Can meet an intent that was already carried out: if the journal is at Phase::Ready, the runtime,
// model and plug-in steps are skipped and publish still supplies the receipt. An error starting
// with creation_outcome_unknown means that the silo may exist, so a caller must not take it for a
// plain refusal.
base::Awaitable<std::expected<core::silo_creation::CreationReceipt, std::string>>
create_silo_intent(LifecycleContext ctx, std::shared_ptr<SiloScaffolding> scaffolding,
                   core::silo_creation::CreationIntent intent) {
  namespace sc = core::silo_creation;
  using Tx = std::shared_ptr<sc::CreationTransaction>;
  if (!scaffolding)
    co_return std::unexpected(std::string("unavailable: silo scaffolding is not running"));
  // The management route hands a new request over with an empty context. Resolve it from the
  // request's engine and runtime here, as the MCP tool does, so that the agent the caller asked
  // for is not dropped for a bare folder.
  if (intent.context.is_folder_only() && (intent.request.engine || intent.request.runtime)) {
    std::optional<core::SiloRoutingMode> route;
    if (intent.request.cloud.value_or(false)) route = core::SiloRoutingMode::TaluvoCloud;
    auto resolved =
        sc::CreationContext::resolve(intent.request.engine, intent.request.runtime, route);
    if (!resolved) co_return std::unexpected(resolved.error());
    // The agent is resolved against the new context, so this has to come before that context is
    // moved into the intent.
    auto agent = sc::resolve_agent(intent.authority, *resolved, intent.request.agent);
    if (!agent) co_return std::unexpected(agent.error());
    intent.context = std::move(*resolved);
    intent.agent = std::move(*agent);
  }
  auto begin = [ws = ctx.workspace_dir, data = ctx.data_dir, intent,
                scaffolding]() -> std::expected<Tx, std::string> {
    // An exception may strike after something was written, hence the unknown outcome; an error
    // that begin returns is passed on unchanged.
    try {
      auto tx = sc::CreationTransaction::begin(ws, data, intent, scaffolding);
      if (!tx) return std::unexpected(tx.error());
      return std::make_shared<sc::CreationTransaction>(std::move(*tx));
    } catch (const std::exception& e) {
      return std::unexpected(std::string("creation_outcome_unknown: ") + e.what());
    }
  };
  auto tx = co_await base::blocking(std::move(begin));
  if (!tx) co_return std::unexpected(tx.error());
  // From here on the journal's intent counts, not the argument. Treat journal and copy as
  // references into the transaction and do not read them after the reset below.
  const auto& journal = (*tx)->journal();
  // Taken before publish runs, so that the plug-in step can still tell whether the silo was ready
  // beforehand.
  bool published = journal.phase == sc::Phase::Ready;
  const auto& copy = journal.intent;
  bool has_runtime = !copy.context.runtime.empty();
  std::optional<std::string> model;
  if (!published && has_runtime) {
    if (!copy.grants.empty()) {
      auto load = [data = ctx.data_dir] { return app_proxy::FinanceConfig::load(data); };
      auto finance = co_await base::blocking(std::move(load));
      if (!finance) co_return std::unexpected(finance.error().to_string());
    }
    auto provision = provision_goose_before_create(ctx, copy.context.runtime);
    auto provisioned = co_await std::move(provision);
    if (!provisioned) co_return std::unexpected(provisioned.error().to_string());
    // Omlx gets a fixed model name and Ollama is asked for one; other routing modes leave the
    // model empty.
    if (copy.context.routing_mode == core::SiloRoutingMode::Omlx) {
      model = "taluvo";
    } else if (copy.context.routing_mode == core::SiloRoutingMode::Ollama) {
      auto op = default_ollama_model(ctx);
      model = co_await std::move(op);
      if (!model && copy.agent)
        co_return std::unexpected(std::string("invalid: no installed Ollama model"));
    }
  }
  auto publish = [tx = *tx, model]() -> std::expected<sc::CreationReceipt, std::string> {
    try {
      return tx->publish(model);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("creation_outcome_unknown: ") + e.what());
    }
  };
  // The job is moved, not copied: a copy left in this frame would hold a second share of the
  // transaction and keep it alive past the reset below.
  auto receipt = co_await base::blocking(std::move(publish));
  if (!receipt) co_return std::unexpected(receipt.error());
  std::string name = receipt->name;
  tx->reset();  // the name's settings lock goes with the transaction
  if (!published && has_runtime) {
    auto plugin = install_diagnostics_otel_plugin(ctx.data_dir, ctx.workspace_dir, name);
    co_await std::move(plugin);
  }
  if (ctx.orchestrator) {
    // A repeated call may find the silo registered already, so it is registered only if the
    // orchestrator has no status for it. The silo is published by now, which is why failures here
    // report an unknown outcome.
    auto status_op = ctx.orchestrator->get_status(name);
    auto status = co_await std::move(status_op);
    if (!status)
      co_return std::unexpected("creation_outcome_unknown: " + status.error().to_string());
    if (!*status) {
      auto reg = ctx.orchestrator->register_silo(name);
      auto registered = co_await std::move(reg);
      if (!registered)
        co_return std::unexpected("creation_outcome_unknown: " + registered.error().to_string());
    }
  }
  co_return std::move(*receipt);
}

}  // namespace taluvo::silo_lifecycle
