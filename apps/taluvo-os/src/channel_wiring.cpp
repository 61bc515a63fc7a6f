#include "channel_wiring.hpp"

#include <boost/asio/this_coro.hpp>

#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"

namespace taluvo::app {

namespace sl = taluvo::silo_lifecycle;
namespace channels = taluvo::silo_lifecycle::channels;

namespace {

base::Awaitable<void> start_all(sl::RuntimeServicesContext ctx) {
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
  // Workspace Events ingress: start_workspace_events_ingress(ctx, handle);
  // WhatsApp: start_whatsapp_channel(ctx, handle);
  co_return;
}

class ChannelBindings final : public sl::ChannelBindingsPort {
 public:
  sl::AutostartBindings read_binding_files(const std::filesystem::path& data_dir,
                                           const std::vector<std::string>& known) override {
    sl::AutostartBindings b;
    b.chat_binding_silos = channels::google_chat_binding_silos(data_dir, known);
    // WhatsApp's bound silo and the Workspace Events ingress target are read by their own
    // wiring: read_whatsapp_binding(data_dir, known, b); read_ingress_target(data_dir, known, b);
    return b;
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> chat_overrides(
      std::filesystem::path data_dir) override {
    return channels::google_chat_override_silos(std::move(data_dir));
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> lane_overrides(
      std::filesystem::path) override {
    // The channel ledger's conversation targets belong to the Workspace Events wiring.
    co_return std::vector<std::string>{};
  }
};

}  // namespace

base::Awaitable<void> start_channels(const sl::RuntimeServicesContext& ctx) {
  return start_all(ctx);
}

std::shared_ptr<sl::ChannelBindingsPort> channel_bindings() {
  return std::make_shared<ChannelBindings>();
}

}  // namespace taluvo::app
