/*
 * Builds the tray menu and turns clicks on it into work. The tray callback passes the item id to
 * handle_tray_menu_event, which spawns a coroutine for the longer actions: quitting, updating,
 * toggling the AI services or opening the web page. Opening creates a fresh code, registers it
 * with the management service and hands it to the browser through a short-lived private page.
 * Quitting may ask the user, stops the terminal core and then requests the exit; set_quit_flow can
 * put another flow in its place.
 */
#include "taluvo/app_shell/tray.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/toggle.hpp"
#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/app_shell/tray_update.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::app_shell::tray {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "silo_lifecycle::tray";

std::mutex quit_flow_mutex;
// The object is created on first use, and both users of this function hold quit_flow_mutex while
// they touch it.
QuitFlow& quit_flow() {
  static QuitFlow flow;
  return flow;
}

base::Awaitable<std::size_t> ask(AppHandle app, std::string message, std::string confirm) {
  // The sender sits in a shared_ptr so that the dialog callback can be copied and still refer to
  // the one sender that ask is waiting on.
  auto [tx, rx] = base::one_shot<std::size_t>();
  auto sender = std::make_shared<base::OneShotSender<std::size_t>>(std::move(tx));
  platform::MessageDialog dialog{"Taluvo OS",
                                 std::move(message),
                                 platform::DialogKind::Warning,
                                 {std::move(confirm), "Cancel"}};
  app->shell.show_dialog(std::move(dialog), [sender](std::size_t i) { sender->send(i); });
  auto answer = co_await rx.receive();
  // The result is the button index, 0 for the confirming button and 1 for Cancel. A dialog that
  // ends without an answer counts as Cancel.
  co_return answer.value_or(1);
}

// A folder only this user may enter, made if missing: `folder` itself must be ours and closed
// to others once made.
std::optional<fs::path> private_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  // An existing entry is accepted here and judged by the checks below. mkdir makes one level only,
  // so the parent has to exist already.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in this place is refused even if it leads to a
  // folder of ours.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  // The mask 077 picks out the rights of group and others. Mode 0750 leaves 050 and is tightened
  // to 0700, while 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

// Where the page that hands the browser its code is written: the user's runtime folder
// (XDG_RUNTIME_DIR, when it is an absolute folder of ours closed to others), else the data
// directory.
std::optional<fs::path> open_page_folder(const std::optional<fs::path>& data_dir) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    fs::path runtime(xdg);
    struct stat st {};
    // Unlike in private_folder, a runtime folder with wider rights is passed over, not tightened,
    // since it is not ours to change; the data directory is used then.
    if (runtime.is_absolute() && ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      if (auto f = private_folder(runtime / "taluvo-os")) return f;
    }
  }
  if (data_dir) return private_folder(*data_dir / "run");
  return std::nullopt;
}

// The page redirects by refresh header and by script, with a link to click if neither works. The
// address goes in unescaped, so it must hold no quotes or angle brackets; a port number and a UUID
// meet that. Any brace added to the page text has to be doubled for fmt.
std::string open_page(std::string_view url) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Taluvo OS</title></head>\n"
      "<body><p>Opening Taluvo OS&hellip; <a href=\"{0}\">Continue</a></p>\n"
      "<script>window.location.replace(\"{0}\");</script></body></html>\n",
      url);
}

// The code never goes on a command line, which every account on the machine can read: the
// opener is given a page in a private folder that redirects to the address with the code. The
// page goes once the code has been exchanged or replaced, or after kOpenPageLifetime.
base::Awaitable<void> open_taluvo(AppHandle app, std::string code, std::uint16_t port) {
  std::optional<fs::path> data_dir;
  if (auto paths = app->shell.state<app_bootstrap::SetupPaths>()) data_dir = paths->data_dir;
  auto write = [data_dir,
                page = open_page(open_url(port, code))]() -> std::expected<fs::path, std::string> {
    auto folder = open_page_folder(data_dir);
    if (!folder) return std::unexpected(std::string("no private folder for the page"));
    // A new UUID in the name gives each opening its own page, so removing one does not touch the
    // page of another that is still in use.
    auto file = *folder / ("open-" + base::Uuid::new_v4().hyphenated() + ".html");
    if (auto r = base::files::write_file_atomic(file, page, base::files::secret_file_options()); !r)
      return std::unexpected(r.error().to_string());
    return file;
  };
  auto written = co_await base::blocking(std::move(write));
  if (!written) {
    base::log::error(kTarget, "Open Taluvo: could not write the start page: {}", written.error());
    co_return;
  }
  auto remove = [file = *written] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  // Building the address through the URL type percent-encodes the path: a folder named "a b"
  // appears as a%20b, where pasting the raw path would give an invalid address.
  boost::urls::url target;
  target.set_scheme("file");
  target.set_encoded_host("");
  target.set_path(written->string());
  if (auto r = app->shell.open_url(target.buffer()); !r) {
    co_await base::blocking(remove);
    co_return;
  }
  auto management = app->services.management;
  // The sleep comes before the check, so the browser has at least one poll interval to load the
  // page. Without a management service there is no code to watch, and the page goes after that
  // first interval.
  for (auto waited = std::chrono::seconds(0); waited < kOpenPageLifetime; waited += kOpenPagePoll) {
    co_await app->clock->sleep_for(kOpenPagePoll);
    if (!management || !management->bootstrap_code_outstanding(code)) break;
  }
  co_await base::blocking(remove);
}

}  // namespace

// The shutdown repeats the core stop when the user quits after a failed one.
base::Awaitable<void> handle_quit(AppHandle app) {
  auto core = app->services.terminal_core;
  if (!core) {  // nothing to ask and no core to stop
    app_exit::QUIT_STOP_FAILED.store(false, std::memory_order_release);
    app_exit::TRAY_QUIT_REQUESTED.store(true, std::memory_order_release);
    app->shell.request_exit(0);
    co_return;
  }
  if (auto paths = app->shell.state<app_bootstrap::SetupPaths>()) {
    auto probe = core->agents_busy(paths->data_dir);
    if (co_await std::move(probe)) {
      auto question = ask(app, "Agents are still working. Stop them and quit?", "Stop and Quit");
      // Nothing has been closed or stopped yet, so a cancelled quit can simply return.
      if (co_await std::move(question) != 0) co_return;
    }
  }
  // From here on the gate is closed, so a path that gives up the quit has to reopen it, as the
  // Cancel branch below does.
  auto closing = core->close_quit_gate();
  co_await std::move(closing);
  auto stopping = core->stop_owned_core_on_quit();
  auto stopped = co_await std::move(stopping);
  if (stopped) {
    app_exit::QUIT_STOP_FAILED.store(false, std::memory_order_release);
  } else {
    auto question = ask(app, quit_stop_failed_message(stopped.error()), "Quit Anyway");
    if (co_await std::move(question) != 0) {
      core->reopen_quit_gate();
      co_return;
    }
    app_exit::QUIT_STOP_FAILED.store(true, std::memory_order_release);
  }
  // The stop result is stored before this flag, and both use release order, so a thread that reads
  // the flag with acquire and sees true also sees the matching QUIT_STOP_FAILED.
  app_exit::TRAY_QUIT_REQUESTED.store(true, std::memory_order_release);
  app->shell.request_exit(0);
}

QuitItemSpec app_menu_quit_item_spec(std::string_view product_name) {
  return {fmt::format("Quit {}", product_name), std::string(kQuit), "CmdOrCtrl+Q"};
}

// The code stands after the #, and browsers do not send that part of an address to the server, so
// it stays out of the page request.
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
    if (!e.id.empty()) lookup[std::string(e.id)] = true;
  }
  // These three items must be in the menu table. The check runs before any state or tray is
  // created, so a failure leaves nothing behind.
  for (auto id : {kAiToggle, kApprovalsPending, kOpenTaluvo})
    if (!lookup.contains(id)) return std::unexpected(fmt::format("tray item {} missing", id));
  app->shell.manage(std::make_shared<TrayMenuState>());
  // The shell belongs to the app and keeps this callback, so a strong reference in it could keep
  // the app alive through its own tray.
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
    // The flow is copied under the lock and called after its release, so a flow may itself call
    // set_quit_flow without blocking. An empty flow means handle_quit.
    QuitFlow flow;
    {
      std::lock_guard lock(quit_flow_mutex);
      flow = quit_flow();
    }
    app->spawn(flow ? flow(app) : handle_quit(app));
  } else if (id == kUpdate) {
    app->spawn(tray_update::restart_to_update(app));
  } else if (id == kAiToggle) {
    // The item is disabled at the click itself, before the spawned toggle has claimed the
    // transition, which keeps further clicks out early.
    if (app->shell.state<TrayMenuState>()) (void)app->shell.set_item_enabled(kAiToggle, false);
    app->spawn(toggle::toggle_ai(app));
  } else if (id == kOpenTaluvo) {
    auto holder = app->shell.state<BootstrapCodeHolder>();
    if (!holder) return;
    auto code = base::Uuid::new_v4().hyphenated();
    {
      // The code is stored here and given to the management service before open_taluvo is spawned,
      // so the browser cannot arrive with a code that is not yet known.
      std::lock_guard lock(holder->mutex);
      holder->code = code;
    }
    if (app->services.management) app->services.management->set_bootstrap_code(code);
    // Used only when no ManagementPortHolder is registered; otherwise the holder's current value
    // replaces it.
    std::uint16_t port = 3333;
    if (auto p = app->shell.state<ManagementPortHolder>()) port = p->port.load();
    app->spawn(open_taluvo(app, std::move(code), port));
  } else if (id == kOpenWorkspace) {
    if (auto ws = app->shell.state<WorkspaceDir>()) (void)app->shell.reveal(ws->value);
  } else if (id == kApprovalsPending) {
    base::log::debug(kTarget, "approvals-pending menu item clicked (v1 no-op)");
  }
}

}  // namespace taluvo::app_shell::tray
