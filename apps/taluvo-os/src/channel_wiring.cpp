/*
 * Starts the chat channels for one run of the application and reports which silos they need
 * started at launch. The start path takes the orchestrator handle from the runtime state, then
 * brings up Google Chat, workspace events and WhatsApp one after another; without a handle none of
 * them starts. The bindings port is separate: it needs no handle and answers from what is stored
 * under the data folder.
 */
#include "channel_wiring.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"
#include "taluvo/silo_lifecycle/channels/whatsapp.hpp"
#include "workspace_events_wiring.hpp"

namespace taluvo::app {

namespace sl = taluvo::silo_lifecycle;
namespace channels = taluvo::silo_lifecycle::channels;

namespace {

constexpr std::string_view kAutostartTarget = "silo_lifecycle::runtime_services::launch_autostart";

// A started WhatsApp channel lives until the application shuts down.
base::Awaitable<void> hold_until(base::CancellationToken token, channels::WhatsAppStopGuard) {
  // The unnamed guard parameter lives in this coroutine's frame, so it is destroyed only once the
  // wait ends. Returning sooner would drop it while the channel should still run.
  co_await token.cancelled();
}

// WhatsApp turns go through the same silo prompt adapter as Google Chat, under their own label.
channels::WhatsAppPromptFactory whatsapp_prompts(orchestrator::OrchestratorHandle handle,
                                                 std::filesystem::path data_dir,
                                                 std::filesystem::path workspace_dir) {
  // The lambda owns its handle and paths because it can be called after the function that built it
  // has returned. Each call builds a new adapter from them.
  return [handle = std::move(handle), data_dir = std::move(data_dir),
          workspace_dir = std::move(workspace_dir)](
             std::string_view label, std::shared_ptr<sl::silo_prompt::ChannelFilePorts> files)
             -> std::shared_ptr<channel_core::AgentPrompt> {
    auto adapter = channels::GoogleChatPromptAdapter(handle, data_dir, workspace_dir)
                       .with_caller_label(std::string(label));
    // `files` may be null; the adapter then goes out without channel files.
    if (files)
      return std::make_shared<channels::GoogleChatPromptAdapter>(
          adapter.with_channel_files(files->runtime()));
    return std::make_shared<channels::GoogleChatPromptAdapter>(std::move(adapter));
  };
}

base::Awaitable<void> start_all(sl::RuntimeServicesContext ctx) {
  // Empty in two cases: there is no runtime state, or the state has no handle to give yet.
  auto handle = ctx.runtime_state ? ctx.runtime_state->handle() : std::nullopt;
  if (handle) {
    channels::GoogleChatStart start;
    start.workspace_dir = ctx.workspace_dir;
    start.data_dir = ctx.data_dir;
    start.orchestrator = handle;
    start.executor = co_await boost::asio::this_coro::executor;
    start.secrets = core::keychain_secret_store();
    if (ctx.app) start.clock = ctx.app->clock;
    auto starting = channels::start_google_chat(std::move(start));
    auto supervisor = co_await std::move(starting);
    // The shell gets a copy of the supervisor because the watcher below takes it by move; swapping
    // the two steps would hand the shell a moved-from value. The watcher is spawned even when
    // there is no supervisor.
    if (supervisor && ctx.app) {
      auto replacing = channels::replace_google_chat_supervisor(ctx.app->shell, supervisor);
      co_await std::move(replacing);
    }
    channels::spawn_chat_shutdown_watcher(ctx.app, ctx.shutdown, std::move(supervisor));
  } else {
    base::log::info(channels::GOOGLE_CHAT_SETUP_TARGET,
                    "google chat: no orchestrator handle available yet — skipping bindings for "
                    "this run");
  }
  // Workspace events and WhatsApp both dereference the handle, so this return must stay ahead of
  // them.
  if (!handle) co_return;
  auto ingress = start_workspace_events(ctx, *handle);
  co_await std::move(ingress);
  channels::WhatsAppStartContext whatsapp;
  whatsapp.data_dir = ctx.data_dir;
  whatsapp.workspace_dir = ctx.workspace_dir;
  whatsapp.prompt = whatsapp_prompts(*handle, ctx.data_dir, ctx.workspace_dir);
  if (ctx.app) whatsapp.clock = ctx.app->clock;
  auto starting = channels::start_whatsapp_channel(std::move(whatsapp));
  auto guard = co_await std::move(starting);
  // A detached coroutine takes over the guard so that this function can finish while the channel
  // runs on. Left as a local, the guard would be destroyed on return. With no guard there is
  // nothing to hold.
  if (guard)
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          hold_until(ctx.shutdown, std::move(*guard)), boost::asio::detached);
}

class ChannelBindings final : public sl::ChannelBindingsPort {
 public:
  sl::AutostartBindings read_binding_files(const std::filesystem::path& data_dir,
                                           const std::vector<std::string>& known) override {
    sl::AutostartBindings b;
    b.chat_binding_silos = channels::google_chat_binding_silos(data_dir, known);
    b.whatsapp_silo = channels::whatsapp_autostart_silo(data_dir, known);
    b.ingress_target = workspace_events_autostart_silo(data_dir, known);
    return b;
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> chat_overrides(
      std::filesystem::path data_dir) override {
    return channels::google_chat_override_silos(std::move(data_dir));
  }
  // The conversations a "/silo" command switched: their target silos start at launch too.
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> lane_overrides(
      std::filesystem::path data_dir) override {
    auto path = data_dir / "google-chat-ledger.sqlite";
    // The path is captured by copy because the outer coroutine still uses it for the warning and
    // for opening the ledger.
    auto test = [path]() -> std::expected<bool, std::string> {
      std::error_code ec;
      // A missing file gives false with `ec` clear, so absence and a failed check stay distinct.
      bool there = std::filesystem::exists(path, ec);
      if (ec) return std::unexpected(ec.message());
      return there;
    };
    auto testing = base::blocking(std::move(test));
    auto exists = co_await std::move(testing);
    // A failed check is logged and counts as no overrides, whereas a failure to open or read the
    // ledger below goes back to the caller as an error.
    if (!exists) {
      base::log::warn(kAutostartTarget, "launch autostart: could not inspect {}: {}", path.string(),
                      exists.error());
      co_return std::vector<std::string>{};
    }
    // With no ledger file no conversation has been switched, so the answer is an empty list and
    // the open is never tried.
    if (!*exists) co_return std::vector<std::string>{};
    auto opening = channel_core::ChannelLedger::open(path, "whatsapp");
    auto ledger = co_await std::move(opening);
    if (!ledger) co_return std::unexpected(ledger.error().to_string());
    auto reading = ledger->all_target_silos();
    auto targets = co_await std::move(reading);
    if (!targets) co_return std::unexpected(targets.error().to_string());
    co_return std::move(*targets);
  }
};

}  // namespace

base::Awaitable<void> start_channels(const sl::RuntimeServicesContext& ctx) {
  // The context is copied into the coroutine's by-value parameter during this call, so the
  // caller's reference need not outlive the returned awaitable.
  return start_all(ctx);
}

std::shared_ptr<sl::ChannelBindingsPort> channel_bindings() {
  return std::make_shared<ChannelBindings>();
}

}  // namespace taluvo::app
