/*
 * Puts a checked agentgateway binary on disk, then starts and stops either the gateway or the
 * direct MCP server. A gateway start provisions the binary, loads the outside session keys, binds
 * an internal loopback server, and spawns two detached coroutines: one serves that listener, the
 * other supervises the agentgateway child. Cancellation tokens carry the stop request down to
 * them, and one-shot channels carry their ends back, so a stop cancels first and then waits on the
 * channel. Work that blocks on files, hashing or the provisioning lock goes to the blocking pool.
 */
#include "taluvo/silo_lifecycle/gateway/mode.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/port_files.hpp"
#include "taluvo/silo_lifecycle/gateway/reload.hpp"

namespace taluvo::silo_lifecycle::gateway {

namespace log = base::log;
namespace asio = boost::asio;
namespace gs = core::gateway_setting;
using base::Awaitable;

// Combines two reads of the data directory: the tenant's own setting and whether the gateway is
// enabled anywhere. The first read that fails ends the call with its error, so a caller does not
// get a half-filled setting.
std::expected<GatewayModeSetting, gs::GatewaySettingError> read_setting(const fs::path& data_dir) {
  auto tenant = gs::storage::read_tenant_gateway_setting(data_dir);
  if (!tenant) return std::unexpected(tenant.error());
  auto any = gs::storage::any_gateway_enabled(data_dir);
  if (!any) return std::unexpected(any.error());
  // A tenant setting that was never stored reads as off: with no stored value and one enabled
  // gateway elsewhere the result is {false, true}.
  return GatewayModeSetting{tenant->value_or(false), *any};
}

// Fills the shared caller-key registry from disk. It reads files in the calling thread, which is
// why start_gateway runs it on the blocking pool.
void load_outside_keys(const fs::path& data_dir) {
  auto count = gateway_caller_keys()->load_outside_keys_from_dir(data_dir);
  log::info(kModeTarget, "loaded {} outside session key(s)", count);
}

// ----- provisioning --------------------------------------------------------------------------

namespace {

// symlink_status does not follow links, so a symlink at the install path counts as not installed
// even when it points to a good binary. A missing path or a failed lookup also gives false instead
// of throwing, thanks to the error_code overload.
bool is_installed_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Hex digests may differ in letter case, so "AB12" and "ab12" have to count as equal.
bool same_digest(std::string_view a, std::string_view b) {
  return base::text::to_lower(a) == base::text::to_lower(b);
}

// The provisioning lock: an exclusive whole-file lock, released by closing the descriptor.
std::expected<base::UniqueFd, std::string> take_provision_lock(const fs::path& data_dir) {
  // O_CREAT below creates the lock file but not its parent, so a first run needs the directory
  // made here.
  if (auto made = base::files::create_dir_all(data_dir, 0777); !made)
    return std::unexpected(made.error().message());
  const auto path = data_dir / ".agentgateway_provision.lock";
  // The file's content is unused; the lock sits on the open descriptor. O_CLOEXEC matters because
  // a program started meanwhile would otherwise inherit the descriptor and keep the lock held
  // after this process closes its copy.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(base::files::os_error_text(errno));
  // flock waits until the current holder lets go, and a signal can cut that wait short with EINTR.
  // Such an interruption is retried; other errors are returned as text.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(base::files::os_error_text(errno));
  }
  return fd;
}

GatewayError provisioning(std::string text) {
  return GatewayError::provisioning_failed(std::move(text));
}

}  // namespace

// Returns the path of an agentgateway whose SHA-256 matches the expected one, downloading it if
// need be. The first check takes no lock, so the usual start with a good binary stays cheap.
// Otherwise the lock is taken, the check is repeated, and the release is fetched, installed and
// hashed. Failures come back as provisioning errors.
Awaitable<GatewayResult<fs::path>> provision_agentgateway(fs::path data_dir,
                                                          ProvisionOptions options) {
  // Empty option fields fall back to the built-in values, here and for the release address and
  // signing key below.
  const std::string expected = options.expected_sha256.empty()
                                   ? core::expected_agentgateway_sha256()
                                   : options.expected_sha256;
  const auto executable = data_dir / "runtime" / "agentgateway";
  // Hashing and installing read and write whole binaries: on the blocking pool.
  auto verify_job = [executable, expected]() -> std::optional<std::string> {
    // The job has three answers: nullopt when the installed binary verifies, an empty string when
    // nothing is installed, and the reason when a binary is there but refused. The last is logged
    // before provisioning goes on.
    if (!is_installed_file(executable)) return std::string();  // nothing installed
    auto verified = process_manager::verify_agentgateway_hash(executable, expected);
    if (verified) return std::nullopt;
    return verified.error().to_string();
  };
  auto refused = co_await base::blocking(std::move(verify_job));
  if (!refused) co_return executable;
  if (!refused->empty())
    log::warn(kModeTarget, "installed agentgateway refused, re-provisioning: {}", *refused);

  // The descriptor lives in this coroutine's frame, so the lock covers the download, the install
  // and the final hash, and is dropped on whichever return is taken.
  auto lock_job = [data_dir] { return take_provision_lock(data_dir); };
  auto lock = co_await base::blocking(std::move(lock_job));
  if (!lock) co_return std::unexpected(provisioning("provisioning lock: " + lock.error()));

  // Another process may have provisioned it while this one waited for the lock.
  auto recheck_job = [executable, expected] {
    // A digest that cannot be computed counts as a mismatch here, so the binary is fetched again
    // instead of failing the start.
    if (!is_installed_file(executable)) return false;
    auto digest = process_manager::file_sha256(executable);
    return digest && same_digest(*digest, expected);
  };
  if (co_await base::blocking(std::move(recheck_job))) co_return executable;

  net::RemoteClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(30);
  client_options.total_timeout = std::chrono::milliseconds(0);
  client_options.low_speed_time = std::chrono::seconds(60);
  net::RemoteClient client(client_options);
  const std::string base_url =
      options.releases_base_url.empty() ? core::releases_base_url() : options.releases_base_url;
  const std::string key =
      options.signing_key.empty() ? std::string(core::release_signing_key()) : options.signing_key;

  auto manifest = co_await core::fetch_release_manifest(client, base_url);
  if (!manifest) co_return std::unexpected(provisioning(manifest.error().to_string()));
  // A release can lack an agentgateway entry; this has to be caught before the entry is
  // dereferenced for the download.
  if (!manifest->agentgateway)
    co_return std::unexpected(provisioning(
        core::DownloadError::missing_entry(std::string(core::kAgentgatewayFile)).to_string()));
  core::ArtifactProgress no_progress;
  auto downloaded = co_await core::download_artifact(data_dir, std::string(core::kAgentgatewayFile),
                                                     manifest->version, no_progress, key, client,
                                                     *manifest->agentgateway, base_url);
  if (!downloaded) co_return std::unexpected(provisioning(downloaded.error().to_string()));
  // Install and hash check form one job, so an installed file that fails the check is removed
  // before the coroutine resumes.
  auto install_job = [data_dir, fetched = std::move(*downloaded),
                      expected]() -> GatewayResult<fs::path> {
    auto installed = core::install_agentgateway_binary(data_dir, fetched);
    if (!installed) return std::unexpected(provisioning(installed.error().to_string()));
    // The hash is taken from the installed file and compared with the digest this build expects,
    // not with one from the manifest. A release carrying another agentgateway build is therefore
    // refused even when its download succeeded.
    auto digest = process_manager::file_sha256(*installed);
    if (!digest) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing, so the caller still gets the
      // hashing error.
      fs::remove(*installed, ec);
      return std::unexpected(provisioning("failed to hash the fetched agentgateway at " +
                                          installed->string() + ": " + digest.error().to_string()));
    }
    if (!same_digest(*digest, expected)) {
      std::error_code ec;
      fs::remove(*installed, ec);
      return std::unexpected(provisioning("the fetched agentgateway hashes to " + *digest +
                                          ", but this build expects " + expected +
                                          "; the binary was removed"));
    }
    return *installed;
  };
  auto installing = base::blocking(std::move(install_job));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  log::info(kModeTarget, "agentgateway provisioned at {}", installed->string());
  co_return *installed;
}

// ----- gateway and direct starts -------------------------------------------------------------

namespace {

// The endpoint function is kept in this frame for as long as its serving runs: a coroutine
// lambda's captures live in the function object, not in the coroutine.
template <class Fn, class... Args>
Awaitable<void> serve_into(Fn serve, std::shared_ptr<base::OneShotSender<ServeResult>> done,
                           Args... args) {
  auto serving = serve(std::move(args)...);
  auto result = co_await std::move(serving);
  // Reached when the endpoint returns, with success or with an error. If it throws, nothing is
  // sent, and the waiting side reports a task that ended without a result.
  done->send(std::move(result));
}

// Signals the end of the gateway task. The send comes after run_gateway_task has returned, so a
// receiver knows that the child has been dealt with and the internal server has ended. The value
// true carries no verdict; its arrival is the message.
Awaitable<void> supervise_into(std::shared_ptr<AgentgatewaySupervisor> sup,
                               base::CancellationToken token, base::CancellationToken server_token,
                               ServerDone server, std::shared_ptr<base::OneShotSender<bool>> done) {
  co_await run_gateway_task(std::move(sup), std::move(token), std::move(server_token),
                            std::move(server));
  done->send(true);
}

}  // namespace

// Returns a running task, or nullopt when there is no usable binary or no bound listener. Those
// early exits first clear the gateway port files, so clients do not pick up ports from a former
// run. A returned task does not mean that agentgateway is ready: the supervisor reports that later
// through the status subscription.
Awaitable<std::optional<GatewayTask>> start_gateway(GatewayStartContext ctx) {
  install_gateway_supervision();
  auto provisioned = co_await provision_agentgateway(ctx.data_dir, ctx.provision);
  if (!provisioned) {
    log::error(kModeTarget, "agentgateway not started: no usable binary: {}",
               provisioned.error().to_string());
    // Passing false leaves kMcpPortFile alone and removes just the gateway's MCP and LLM port
    // files.
    clear_gateway_ports(ctx.data_dir, false);
    co_return std::nullopt;
  }
  // The keys are loaded before the supervisor exists because its first config is rendered from the
  // registry's entries.
  auto load = [dir = ctx.data_dir] { load_outside_keys(dir); };
  co_await base::blocking(std::move(load));

  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free loopback port; the real number is read back from the
  // listener below, before the listener is moved into the serving coroutine.
  auto listener = net::Listener::bind_loopback(ex, 0);
  if (!listener) {
    log::error(kModeTarget, "internal MCP HTTP server failed to bind: {}",
               listener.error().to_string());
    clear_gateway_ports(ctx.data_dir, false);
    co_return std::nullopt;
  }
  const auto internal_port = listener->port();
  if (internal_port == 0) {
    log::error(kModeTarget, "internal MCP HTTP server has no local address: {}",
               "the listener reports no port");
    clear_gateway_ports(ctx.data_dir, false);
    co_return std::nullopt;
  }
  log::info(kModeTarget, "internal MCP HTTP server bound to 127.0.0.1:{}", internal_port);

  // The same secret goes to the internal server and, through the supervisor, into the child's
  // environment, so both ends of that connection hold one value.
  const auto secret = generate_gateway_secret();
  // The tokens are nested: shutdown, then task, then server. Cancelling the task reaches the
  // server too, while run_gateway_task can cancel the server alone when supervision gives up.
  auto task_token = ctx.shutdown.child();
  auto server_token = task_token.child();

  auto [server_tx, server_rx] = base::one_shot<ServeResult>();
  auto server_done = std::make_shared<base::OneShotSender<ServeResult>>(std::move(server_tx));
  if (ctx.endpoints.serve_gateway) {
    asio::co_spawn(ex,
                   serve_into(ctx.endpoints.serve_gateway, server_done, std::move(*listener),
                              ctx.operator_token, secret, ctx.data_dir, server_token),
                   asio::detached);
  } else {
    // With no endpoint to run, the failure is sent at once. Without it, run_gateway_task would
    // wait for a server result that nobody produces.
    server_done->send(std::unexpected(std::string("no host MCP server to serve")));
  }

  // The with_ methods work on an rvalue and hand the supervisor back by move, hence the std::move
  // around the temporary. The shared slot replaces the private one made by the constructor, so
  // config changes sent through the gateway port reach this supervisor.
  auto sup = std::make_shared<AgentgatewaySupervisor>(
      std::move(AgentgatewaySupervisor(ctx.data_dir, *provisioned, ctx.plan, internal_port, secret,
                                       hash_api_key(ctx.operator_token), ctx.timings))
          .with_reload_slot(shared_reload_slot())
          .with_secret_store(
              std::make_shared<core::mcp_secrets::KeychainMcpSecretStore>(ctx.data_dir.string())));
  // Must be set before the task is spawned, since publishing and clearing the port files depend on
  // it.
  sup->set_serves_mcp_port(ctx.serves_mcp_port);

  auto [done_tx, done_rx] = base::one_shot<bool>();
  // The status subscription is made before the supervisor task is spawned, so it already exists
  // when the first status is set.
  GatewayTask task{task_token, sup->subscribe(),
                   std::make_shared<base::OneShotReceiver<bool>>(std::move(done_rx)),
                   ctx.serves_mcp_port};
  auto done = std::make_shared<base::OneShotSender<bool>>(std::move(done_tx));
  asio::co_spawn(ex, supervise_into(sup, task_token, server_token, std::move(server_rx), done),
                 [](std::exception_ptr e) {
                   // The handler also runs after a normal end, with a null pointer. An exception
                   // is logged here, and since done was not sent then, stop_gateway_task sees a
                   // missing result.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& failure) {
                     log::error(kModeTarget, "agentgateway task failed: {}", failure.what());
                   } catch (...) {
                     log::error(kModeTarget, "agentgateway task failed: {}", "unknown failure");
                   }
                 });
  co_return task;
}

// Cancels and then waits for the whole wind-down: the child stopped, its ports withdrawn and the
// internal server ended. The stop grace of the supervisor therefore adds to the time spent here.
Awaitable<void> stop_gateway_task(GatewayTask task) {
  task.token.cancel();
  auto ended = co_await task.done->receive();
  if (!ended)
    log::error(kModeTarget, "agentgateway task failed: {}", "the task ended without a result");
}

// Serves MCP without agentgateway on a listener that the caller has already bound. It does not
// wait: the returned token, port and receiver are what stop_direct and the caller work with later.
// A listener without a port gives nullopt and nothing is spawned.
std::optional<DirectMcpServer> start_direct(boost::asio::any_io_executor ex,
                                            const GatewayStartContext& ctx,
                                            net::Listener listener) {
  // Read before the listener is moved into the serving coroutine.
  const auto port = listener.port();
  if (port == 0) {
    log::error(kModeTarget, "direct MCP HTTP server has no local address: {}",
               "the listener reports no port");
    return std::nullopt;
  }
  DirectMcpServer server;
  server.token = ctx.shutdown.child();
  server.port = port;
  auto [tx, rx] = base::one_shot<ServeResult>();
  server.done = std::make_shared<base::OneShotReceiver<ServeResult>>(std::move(rx));
  auto done = std::make_shared<base::OneShotSender<ServeResult>>(std::move(tx));
  if (ctx.endpoints.serve_direct) {
    asio::co_spawn(ex,
                   serve_into(ctx.endpoints.serve_direct, done, std::move(listener),
                              ctx.operator_token, ctx.data_dir, server.token),
                   asio::detached);
  } else {
    // The result is ready at once, so a later stop_direct does not hang although nothing was
    // spawned.
    done->send(std::unexpected(std::string("no host MCP server to serve")));
  }
  log::info(kModeTarget, "direct MCP HTTP server bound to 127.0.0.1:{}", port);
  return server;
}

// Cancels the token handed to the serving coroutine, then waits until that coroutine has reported,
// so the caller can go on knowing that serving is over.
Awaitable<void> stop_direct(DirectMcpServer server) {
  server.token.cancel();
  auto ended = co_await server.done->receive();
  if (!ended)
    log::error(kModeTarget, "direct MCP HTTP server task failed: {}",
               "the task ended without a result");
}

}  // namespace taluvo::silo_lifecycle::gateway
