#pragma once
// The tray item and its menu: the user's permanent way in (open the web UI, the workspace
// folder, the intelligence switch, Quit), and the application menu's Quit item.
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/app_shell/app.hpp"

namespace taluvo::app_shell::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kOpenTaluvo = "open_taluvo";
inline constexpr std::string_view kApprovalsPending = "approvals-pending";
inline constexpr std::string_view kOpenWorkspace = "open_workspace";
inline constexpr std::string_view kAiToggle = "ai-toggle";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kUpdate = "update";

inline constexpr std::string_view kSwitchOff = "Switch Off Intelligence";
inline constexpr std::string_view kSwitchOn = "Switch On Intelligence";

struct TrayEntry {
  std::string_view id;  // empty: a separator
  std::string_view text;
};
inline constexpr std::array<TrayEntry, 8> kTrayMenu{{
    {kOpenTaluvo, "Open Taluvo"},
    {kApprovalsPending, "Approvals: 0 pending"},
    {{}, {}},
    {kOpenWorkspace, "Open Taluvo folder"},
    {{}, {}},
    {kAiToggle, kSwitchOff},
    {{}, {}},
    {kQuit, "Quit"},
}};

// The tray's items by identifier, registered when the tray is built. The shell addresses
// items by identifier, so the state holds those and the update slot.
struct TrayMenuState {
  std::string ai_toggle = std::string(kAiToggle);
  std::string open_taluvo = std::string(kOpenTaluvo);
  std::string approvals_pending = std::string(kApprovalsPending);
  std::mutex update_mutex;
  std::optional<std::string> update;  // the `update` item once inserted
};

struct QuitItemSpec {
  std::string label;
  std::string id;
  std::string accelerator;
  friend bool operator==(const QuitItemSpec&, const QuitItemSpec&) = default;
};
// ("Quit {product}", "quit", "CmdOrCtrl+Q")
QuitItemSpec app_menu_quit_item_spec(std::string_view product_name);

// "tray item {} missing" and the shell's errors.
std::expected<void, std::string> build_tray(const AppHandle& app);

// Main thread; never blocks: flows run as tasks.
void handle_tray_menu_event(const AppHandle& app, const std::string& id);

// "http://127.0.0.1:{port}/chat/#bootstrap={code}"
std::string open_url(std::uint16_t port, std::string_view code);

// "Open Taluvo" opens a page that redirects to open_url; it is removed once the code has been
// exchanged or replaced (looked at every kOpenPagePoll), at the latest after kOpenPageLifetime.
inline constexpr std::chrono::seconds kOpenPagePoll{1};
inline constexpr std::chrono::seconds kOpenPageLifetime{120};

// Quit: asks before stopping agents at work ("Stop and Quit"), closes the terminal core's gate,
// stops the owned core (asking "Quit Anyway" when that fails), sets the quit flags and asks for
// exit code 0. Cancel leaves everything running, the gate open again.
base::Awaitable<void> handle_quit(AppHandle app);

// Replaces the Quit flow (tests; by default Quit asks the terminal core port).
using QuitFlow = std::function<base::Awaitable<void>(AppHandle)>;
void set_quit_flow(QuitFlow flow);

}  // namespace taluvo::app_shell::tray
