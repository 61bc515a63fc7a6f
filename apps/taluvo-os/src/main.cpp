// taluvo-os: the command line, the log and crash report, the shell and its event loop, and the
// wiring of the services onto it.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "services.hpp"
#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/tray.hpp"
#include "taluvo/app_shell/tray_update.hpp"
#include "taluvo/base/crash.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"

namespace {

namespace sl = taluvo::silo_lifecycle;
namespace app_shell = taluvo::app_shell;
namespace log = taluvo::base::log;
constexpr std::string_view kTarget = "taluvo_os_lib";

// A command's decision as the web UI receives it: JSON null, or the error text.
taluvo::base::Awaitable<std::expected<nlohmann::json, std::string>> resolved(
    taluvo::base::Awaitable<std::expected<void, std::string>> action) {
  auto r = co_await std::move(action);
  if (!r) co_return std::unexpected(r.error());
  co_return nlohmann::json(nullptr);
}

void register_commands(const sl::AppHandle& app) {
  auto gate = app->services.approval_gate;
  app->shell.commands().add("approval_approve", [gate](nlohmann::json args) {
    return resolved(gate->approve(args.dump()));
  });
  app->shell.commands().add("approval_deny_default", [gate](nlohmann::json args) {
    return resolved(gate->deny_default(args.dump()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Taluvo OS: hosts and supervises your AI agents", "taluvo-os"};
  bool headless = false;
  cli.add_flag("--headless", headless, "Run without a display: no tray, dialogs answer Cancel");
  cli.set_version_flag("--version", std::string("Taluvo OS ") + TALUVO_VERSION);
  CLI11_PARSE(cli, argc, argv);

  if (auto r = log::init(log::default_folder()); !r)
    std::fprintf(stderr, "taluvo-os: logging to standard output only: %s\n",
                 r.error().to_string().c_str());
  taluvo::base::crash::install();
  app_shell::tray_update::set_program_arguments(std::vector<std::string>(argv + 1, argv + argc));

  // Signals are taken by the signal watcher, on the async runtime: no thread dies of them.
  taluvo::base::Runtime runtime;
  runtime.start();
  auto shell = taluvo::platform::make_shell({.headless = headless});
  auto app = std::make_shared<sl::App>(
      sl::App{*shell, runtime, taluvo::app::compose(runtime, *shell, TALUVO_VERSION).services,
              TALUVO_VERSION, TALUVO_UPDATE_ENDPOINT_SETTING, TALUVO_UPDATE_PUBLIC_KEY_SETTING});
  app->shell.manage(std::make_shared<sl::AppServices>(app->services));
  register_commands(app);
  app_shell::app_bootstrap::spawn_signal_watcher(app);
  // No menu bar on the desktops we run on: the application menu's Quit item is the tray's.
  (void)app_shell::tray::app_menu_quit_item_spec("Taluvo OS");

  int code = shell->run(
      [&]() -> std::expected<void, std::string> {
        return app_shell::app_bootstrap::setup_app(app);
      },
      [&](taluvo::platform::RunEvent& e) { app_shell::app_exit::handle_run_event(app, e); });
  log::flush();
  // Tasks still parked on the runtime hold the handle; the process ends here.
  std::fflush(nullptr);
  _exit(code);
}
