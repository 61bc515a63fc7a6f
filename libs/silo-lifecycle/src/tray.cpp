/*
 * Builds the tray icon and its menu and turns each click into an action on the app, matched by
 * item id. build_tray registers the menu state and a callback, which passes clicks to
 * handle_tray_menu_event. Longer work such as quitting, updating or toggling AI is spawned on the
 * app, while opening a page or folder goes straight to the shell. The quit flow is a process-wide
 * hook behind a mutex; plain_quit stands in while none is set.
 */
#include "taluvo/silo_lifecycle/tray.hpp"

#include <fmt/format.h>

#include <map>

#include "taluvo/base/log.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/app_exit.hpp"
#include "taluvo/silo_lifecycle/toggle.hpp"
#include "taluvo/silo_lifecycle/tray_update.hpp"

namespace taluvo::silo_lifecycle::tray {
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::tray";

std::mutex quit_flow_mutex;
QuitFlow& quit_flow() {
  static QuitFlow flow;
  return flow;
}

// Without the terminal helper's flow: nothing can be busy and no core is owned, so Quit goes
// straight to the exit with the tray's flag set.
base::Awaitable<void> plain_quit(AppHandle app) {
  // Both flags are stored before the exit is requested, so exit handling that reads them with
  // acquire ordering sees this quit's values.
  app_exit::QUIT_STOP_FAILED.store(false, std::memory_order_release);
  app_exit::TRAY_QUIT_REQUESTED.store(true, std::memory_order_release);
  app->shell.request_exit(0);
  co_return;
}

}  // namespace

// Carries the same kQuit id that the tray handler maps to quitting.
QuitItemSpec app_menu_quit_item_spec(std::string_view product_name) {
  return {fmt::format("Quit {}", product_name), std::string(kQuit), "CmdOrCtrl+Q"};
}

// The code goes in the URL fragment, which browsers do not send in the HTTP request. Port 4000 and
// code abc give an ending of :4000/chat/#bootstrap=abc.
std::string open_url(std::uint16_t port, std::string_view code) {
  return fmt::format("http://127.0.0.1:{}/chat/#bootstrap={}", port, code);
}

void set_quit_flow(QuitFlow flow) {
  std::lock_guard lock(quit_flow_mutex);
  quit_flow() = std::move(flow);
}

std::expected<void, std::string> build_tray(const AppHandle& app) {
  std::vector<platform::MenuEntry> entries;
  std::map<std::string, bool, std::less<>> lookup;
  for (const auto& e : kTrayMenu) {
    entries.push_back({std::string(e.id), std::string(e.text), true});
    // Entries without an id still appear in the menu but cannot be looked up.
    if (!e.id.empty()) lookup[std::string(e.id)] = true;
  }
  for (auto id : {kAiToggle, kApprovalsPending, kOpenTaluvo})
    if (!lookup.contains(id)) return std::unexpected(fmt::format("tray item {} missing", id));
  app->shell.manage(std::make_shared<TrayMenuState>());
  // The shell belongs to the app and keeps this callback, so a strong pointer here would form a
  // cycle and the app would not be freed.
  std::weak_ptr<App> weak = app;
  return app->shell.create_tray({.id = std::string(kTrayId),
                                 .png = platform::shell_icons::shell_tray_on,
                                 .template_image = true,
                                 .menu_on_left_click = true,
                                 .tooltip = "Taluvo OS"},
                                std::move(entries), [weak](const std::string& id) {
                                  if (auto live = weak.lock()) handle_tray_menu_event(live, id);
                                });
}

void handle_tray_menu_event(const AppHandle& app, const std::string& id) {
  if (id == kQuit) {
    QuitFlow flow;
    {
      std::lock_guard lock(quit_flow_mutex);
      // Copied out so the flow is called without the lock; a flow that calls set_quit_flow would
      // otherwise deadlock.
      flow = quit_flow();
    }
    app->spawn(flow ? flow(app) : plain_quit(app));
  } else if (id == kUpdate) {
    app->spawn(tray_update::restart_to_update(app));
  } else if (id == kAiToggle) {
    // Disabled before the toggle is spawned, so a second click cannot start another one alongside
    // it.
    if (app->shell.state<TrayMenuState>()) (void)app->shell.set_item_enabled(kAiToggle, false);
    app->spawn(toggle::toggle_ai(app));
  } else if (id == kOpenTaluvo) {
    auto holder = app->shell.state<BootstrapCodeHolder>();
    if (!holder) return;
    auto code = base::Uuid::new_v4().hyphenated();
    {
      // Stored before the page opens, so the code is already in place when the page presents it.
      // Each click replaces the previous code.
      std::lock_guard lock(holder->mutex);
      holder->code = code;
    }
    // Used when no port holder has been registered.
    std::uint16_t port = 3333;
    if (auto p = app->shell.state<ManagementPortHolder>()) port = p->port.load();
    (void)app->shell.open_url(open_url(port, code));
  } else if (id == kOpenWorkspace) {
    if (auto ws = app->shell.state<WorkspaceDir>()) (void)app->shell.reveal(ws->value);
  } else if (id == kApprovalsPending) {
    base::log::debug(kTarget, "approvals-pending menu item clicked (v1 no-op)");
  }
}

}  // namespace taluvo::silo_lifecycle::tray
