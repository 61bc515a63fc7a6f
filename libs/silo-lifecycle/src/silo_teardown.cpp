/*
 * Deletes a silo by moving it to Trash. run_silo_delete checks the name, resolves the id and
 * reserves the settings, then starts silo_delete_task detached and waits for its reply. The task
 * stops the agent, revokes its launch key, stops its services, scrubs stored keys, moves the
 * files, and then clears runtime files, parks the provider keys and tells the orchestrator to
 * forget the silo. Up to the move a failed stop or revoke ends the deletion; after it, trouble
 * with keys or orchestrator is logged, because the silo is already gone from the workspace.
 */
#include "taluvo/silo_lifecycle/silo_teardown.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/silo_lifecycle/key_scrub.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace {

// Key clearing covers just these providers, so a provider that can hold a silo key must be listed
// here or its key outlives the silo.
constexpr std::array<core::SupportedProvider, 4> KEYED = {
    core::SupportedProvider::Anthropic, core::SupportedProvider::OpenAI,
    core::SupportedProvider::Google, core::SupportedProvider::OpenRouter};

// Best effort: errors are dropped, and a file that does not exist is no problem. Removal does not
// follow links.
void remove_runtime_files(const fs::path& data_dir, const std::string& silo) {
  std::error_code ec;
  fs::remove(data_dir / "tokens" / (silo + ".token"), ec);
  fs::remove(data_dir / "sandbox-profiles" / (silo + ".sb"), ec);
  (void)base::files::remove_all_no_follow(data_dir / "logs" / silo);
  (void)base::files::remove_all_no_follow(data_dir / "acp_sessions" / silo);
  // Session folders lie at two depths, acp_sessions/<silo> and acp_sessions/<folder>/<silo>. The
  // first is removed above, the second in this loop.
  fs::directory_iterator it(data_dir / "acp_sessions", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link to a directory is skipped and nothing
    // behind it is removed.
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    (void)base::files::remove_all_no_follow(it->path() / silo);
  }
}

// All that the detached task needs, held by value or shared ownership, since the caller may be
// gone before it ends. `reservation` is not read by the task; carrying it keeps the settings
// reserved for as long as the input lives.
struct TaskInput {
  LifecycleContext ctx;
  std::string silo;
  std::vector<base::json::Value> agents;
  std::shared_ptr<core::ProviderKeyStore> keys;
  std::shared_ptr<core::agent_settings::SettingsReservation> reservation;
};

// `in` is a by-value parameter and so lives in the coroutine frame, which keeps the references
// below valid across suspensions. The result is the Trash entry id, or an empty string if there
// was nothing to move.
base::Awaitable<LifecycleResult<std::string>> silo_delete_task(TaskInput in) {
  const auto& ctx = in.ctx;
  const auto& silo = in.silo;

  // The silo may only leave the workspace once its agent is known not to run any more:
  // moved away while running, it would live on untracked. The agent is stopped before its MCP
  // key and finance service go, so a stop that fails leaves a silo that still works whole.
  if (ctx.orchestrator) {
    auto op78 = ctx.orchestrator->stop(core::SiloId(silo));
    auto stopped = co_await std::move(op78);
    if (stopped) {
      // Reported only for a stop that succeeded, not when the orchestrator had no process to stop.
      prompt_port()->confirmed_silo_stop(core::SiloId(silo));
    } else if (stopped.error().to_string().find("no active process") != std::string::npos) {
      log::warn(TARGET, "delete_silo: orchestrator stop failed (continuing): {}",
                stopped.error().to_string());
    } else {
      log::warn(TARGET, "delete_silo: orchestrator stop failed: {}", stopped.error().to_string());
      co_return std::unexpected(LifecycleError::runtime(
          "failed to move silo to trash: the silo's agent could not be stopped: " +
          stopped.error().to_string()));
    }
  }
  // Comes after the stop, so a refusal here leaves the silo in the workspace with its agent
  // stopped.
  if (auto revoked = try_revoke_launch_key(silo); !revoked)
    co_return std::unexpected(revoke_failed(silo, revoked.error()));
  auto op77 = app_proxy::registry().stop_silo(silo);
  co_await std::move(op77);

  auto op79 = stop_silo_proxy(ctx, silo);
  co_await std::move(op79);
  auto op80 = stop_silo_egress_proxy(ctx, silo);
  co_await std::move(op80);
  // Both scrubs are given the workspace and the silo's name and run before the move, while the
  // silo is still in place.
  auto op81 = scrub_config_backups(ctx.workspace_dir, silo);
  co_await std::move(op81);
  auto op82 = scrub_resolved_keys(ctx.workspace_dir, silo);
  co_await std::move(op82);

  auto move = [ws = ctx.workspace_dir, data = ctx.data_dir, silo,
               agents = in.agents]() mutable -> std::expected<std::string, std::string> {
    auto moved = core::silo_trash::ops::move_to_trash(ws, data, silo, std::move(agents));
    if (moved) return *moved;
    // A silo with no files to move is not an error. The empty id that stands for it lets the later
    // cleanup run and makes move_blocking clear the keys instead of parking them.
    if (moved.error().kind == core::silo_trash::SiloTrashError::Kind::NotFound)
      return std::string();
    return std::unexpected(moved.error().to_string());
  };
  std::expected<std::string, std::string> entry = std::unexpected(std::string());
  try {
    entry = co_await base::blocking(std::move(move));
  } catch (const std::exception& e) {
    // An exception is folded into the same error path as a refused move, so the check below
    // handles both.
    entry = std::unexpected(std::string("trash move task failed: ") + e.what());
  }
  if (!entry)
    co_return std::unexpected(
        LifecycleError::runtime("failed to move silo to trash: " + entry.error()));

  // Only a silo that left the workspace loses its runtime files: a failed move keeps a silo
  // that can still start.
  auto cleanup = [data = ctx.data_dir, silo] { remove_runtime_files(data, silo); };
  co_await base::blocking(std::move(cleanup));

  if (in.keys) {
    auto park = [keys = in.keys, silo, id = *entry] { trash_keys::move_blocking(*keys, silo, id); };
    // The files are already in Trash, so a failure to park the keys must not turn the deletion
    // into an error.
    try {
      co_await base::blocking(std::move(park));
    } catch (const std::exception& e) {
      log::warn(trash_keys::TARGET, "delete_silo: provider key task failed: {}", e.what());
    }
  }
  if (ctx.orchestrator) {
    // The silo is forgotten before the reconcile, so the reconcile works from a state without it.
    auto forget_op = ctx.orchestrator->forget(core::SiloId(silo));
    if (auto forgot = co_await std::move(forget_op); !forgot)
      log::warn(TARGET, "delete_silo: forget failed: {}", forgot.error().to_string());
    if (auto reconciled = co_await ctx.orchestrator->reconcile(); !reconciled)
      log::warn(TARGET, "delete_silo: reconcile failed: {}", reconciled.error().to_string());
  }
  co_return *entry;
}

}  // namespace

// Parks the silo's provider keys under a name made from the Trash entry id, or clears them if that
// is not possible. It returns nothing and reports failures in the log. An empty entry id goes
// straight to the clearing at the end.
void trash_keys::move_blocking(core::ProviderKeyStore& store, std::string_view silo,
                               std::string_view entry) {
  if (!entry.empty()) {
    auto pseudo = core::silo_trash::keys::pseudo_name(entry);
    // The wrapper stands between the move and the store to tell whether the move had got as far as
    // clearing the source, which decides how a failure is handled.
    SourceClears wrapper(store, std::string(silo));
    auto moved = core::move_silo_keys(wrapper, silo, pseudo);
    if (moved) return;
    // The copies under the Trash entry are complete at this point, so they are kept and nothing
    // more is cleared.
    if (wrapper.source_cleared()) {
      log::warn(TARGET,
                "delete_silo: provider keys of '{}' copied to Trash entry {} but not cleared, left "
                "for launch recovery: {}",
                silo, entry, moved.error().to_string());
      return;
    }
    log::warn(TARGET,
              "delete_silo: provider keys of '{}' not moved to Trash entry {}, clearing them: {}",
              silo, entry, moved.error().to_string());
    // The move failed earlier, so the entry may hold some of the keys. Those are removed first,
    // and control then falls through to clear the silo's own keys as well.
    if (auto cleared = core::clear_keys(store, pseudo, KEYED); !cleared)
      log::warn(TARGET, "delete_silo: partial provider keys of Trash entry {} not cleared: {}",
                entry, cleared.error().to_string());
  }
  if (auto cleared = core::clear_keys(store, silo, KEYED); !cleared)
    log::warn(TARGET,
              "delete_silo: provider keys of '{}' not cleared, left for launch recovery: {}", silo,
              cleared.error().to_string());
}

base::Awaitable<LifecycleResult<std::string>> run_silo_delete(DeleteRequest request) {
  // The syntax check comes before the lookup, so a malformed name is refused before it reaches the
  // file system.
  if (auto valid = core::validate_silo_name(request.silo); !valid)
    co_return std::unexpected(LifecycleError::runtime(valid.error().to_string()));
  if (core::is_reserved_silo_name(request.silo))
    co_return std::unexpected(
        LifecycleError::runtime("Cannot delete protected silo '" + request.silo + "'"));
  auto resolve = [ws = request.ctx.workspace_dir, silo = request.silo] {
    return resolve_runtime_silo_id(ws, silo);
  };
  auto id = co_await base::blocking(std::move(resolve));
  if (!id) co_return std::unexpected(id.error());
  // The reservation is made for the resolved id, not for the name as requested, since the task
  // works on that id.
  auto reserve = [&request, name = *id] { return reservation(request.ctx, name); };
  auto held = co_await base::blocking(std::move(reserve));
  if (!held) co_return std::unexpected(LifecycleError::runtime(held.error()));

  TaskInput input{request.ctx, *id, std::move(request.agents), request.provider_keys,
                  std::make_shared<core::agent_settings::SettingsReservation>(std::move(*held))};
  // A detached task, so a caller that goes away does not cut the deletion short; its result
  // comes back over a one-shot channel.
  auto [tx, rx] = base::one_shot<LifecycleResult<std::string>>();
  // The lambda captures nothing and takes its data as parameters, which are moved into the
  // coroutine frame. Captures would live in the lambda object, which can be gone before the
  // detached task is.
  auto task = [](TaskInput in,
                 base::OneShotSender<LifecycleResult<std::string>> reply) -> base::Awaitable<void> {
    // The catch turns an exception into an ordinary result, so the waiting caller gets a reply
    // with the reason.
    LifecycleResult<std::string> result = std::unexpected(LifecycleError::runtime(""));
    try {
      auto op83 = silo_delete_task(std::move(in));
      result = co_await std::move(op83);
    } catch (const std::exception& e) {
      result =
          std::unexpected(LifecycleError::runtime(std::string("delete task failed: ") + e.what()));
    }
    reply.send(std::move(result));
  };
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, task(std::move(input), std::move(tx)), boost::asio::detached);
  auto got = co_await rx.receive();
  // An empty receive means the sender went away without a reply, which is different from a
  // deletion that answered with an error.
  if (!got)
    co_return std::unexpected(LifecycleError::runtime("delete task failed: the task was dropped"));
  co_return std::move(*got);
}

}  // namespace taluvo::silo_lifecycle
