// What both shells share: the run-event sequence, state by type, the tray's menu model, the
// opener and the command table.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/platform/shell.hpp"

extern char** environ;

namespace taluvo::platform {
namespace {
constexpr std::string_view kTarget = "platform::shell";
}

// ----- commands ------------------------------------------------------------------------------

bool CommandTable::add(std::string name, Command command) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing command in place, so a duplicate name returns false and the first
  // registration stays.
  return commands_.emplace(std::move(name), std::move(command)).second;
}

// A coroutine: name and args are taken by value so that they live in its frame across suspensions.
CommandResult CommandTable::invoke(std::string name, nlohmann::json args) const {
  Command command;
  {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end()) co_return std::unexpected("unknown command " + name);
    // The command is copied out so that the mutex is released before co_await. A command may
    // therefore suspend for long, or call back into this table, without blocking others or
    // deadlocking.
    command = it->second;
  }
  std::string failure;
  try {
    co_return co_await command(std::move(args));
  } catch (const std::exception& e) {
    // Exceptions derived from std::exception become the error result; other types are not caught
    // here.
    failure = e.what();
  }
  co_return std::unexpected(std::move(failure));
}

std::vector<std::string> CommandTable::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

// ----- shell ---------------------------------------------------------------------------------

Shell::Shell(std::filesystem::path opener) : opener_(std::move(opener)) {}
Shell::~Shell() = default;

bool Shell::on_main_thread() const {
  return main_thread_.load() == std::this_thread::get_id();
}

int Shell::run(std::function<std::expected<void, std::string>()> setup, RunEventHandler on_event) {
  // Stored before anything is posted, so on_main_thread() already answers correctly inside setup.
  main_thread_.store(std::this_thread::get_id());
  on_event_ = std::move(on_event);
  // Setup is queued instead of called directly so that it runs inside the loop, where quit_loop()
  // has a running loop to end.
  post([this, setup = std::move(setup)] {
    auto r = setup();
    if (!r) {
      base::log::error(kTarget, "error while running the application: {}", r.error());
      // A failed setup ends the loop without sending ExitRequested or Exit. Setting exiting_ first
      // also makes exit requests that are still queued do nothing, so run() returns 1.
      exiting_.store(true);
      exit_code_ = 1;
      quit_loop();
    }
  });
  run_loop();
  cleanup();
  return exit_code_;
}

void Shell::request_exit(int code) {
  // Posted, so the event handler runs from the loop and not inside the caller's stack.
  post([this, code] { deliver_exit_request(code); });
}

void Shell::request_exit_without_code() {
  post([this] { deliver_exit_request(std::nullopt); });
}

// Runs the exit sequence at most once. For request_exit(3), the handler first gets ExitRequested
// with 3; if it does not prevent it, exit_code_ becomes 3, Exit is sent, the loop ends and run()
// returns 3. Without a code the result is 0.
void Shell::deliver_exit_request(std::optional<int> code) {
  if (exiting_.load()) return;
  RunEvent requested{RunEvent::Kind::ExitRequested, code};
  if (on_event_) on_event_(requested);
  // A prevented request leaves exiting_ false, so a later request asks the handler again.
  if (requested.prevented) return;
  exiting_.store(true);
  exit_code_ = code.value_or(0);
  RunEvent exit{RunEvent::Kind::Exit};
  if (on_event_) on_event_(exit);
  quit_loop();
}

// _exit skips atexit handlers, static destructors and the flushing of stdio buffers, so cleanup
// and both flushes must be done by hand before it. No exit events are sent on this path.
void Shell::exit_now(int status) {
  cleanup();
  base::log::flush();
  std::fflush(nullptr);
  _exit(status);
}

// ----- tray model ----------------------------------------------------------------------------

bool Shell::has_tray(std::string_view id) const {
  std::lock_guard lock(model_mutex_);
  return tray_id_ && *tray_id_ == id;
}

std::expected<void, std::string> Shell::set_item_text(std::string_view id, std::string text) {
  {
    std::lock_guard lock(model_mutex_);
    auto it = std::ranges::find(menu_, id, &MenuEntry::id);
    // An empty id never matches: insert_item lets several entries have one, so it does not
    // identify a single item.
    if (id.empty() || it == menu_.end()) return std::unexpected("no menu item " + std::string(id));
    // Unchanged text returns early and spares a menu rebuild.
    if (it->text == text) return {};
    it->text = std::move(text);
  }
  // Called after the lock is released, because rebuilding the menu reads the model through menu(),
  // which takes model_mutex_ again.
  menu_changed();
  return {};
}

std::expected<void, std::string> Shell::set_item_enabled(std::string_view id, bool enabled) {
  {
    std::lock_guard lock(model_mutex_);
    auto it = std::ranges::find(menu_, id, &MenuEntry::id);
    if (id.empty() || it == menu_.end()) return std::unexpected("no menu item " + std::string(id));
    if (it->enabled == enabled) return {};
    it->enabled = enabled;
  }
  menu_changed();
  return {};
}

std::expected<void, std::string> Shell::insert_item(std::size_t position, MenuEntry entry) {
  {
    std::lock_guard lock(model_mutex_);
    if (!tray_id_) return std::unexpected(std::string("no tray"));
    if (!entry.id.empty() && std::ranges::find(menu_, entry.id, &MenuEntry::id) != menu_.end())
      return std::unexpected("menu item " + entry.id + " exists already");
    // A position past the end means append: 10 in a menu of 3 entries becomes 3.
    position = std::min(position, menu_.size());
    menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  }
  menu_changed();
  return {};
}

std::expected<void, std::string> Shell::set_tray_icon(std::string_view png, bool template_image) {
  {
    std::lock_guard lock(model_mutex_);
    if (!tray_id_) return std::unexpected(std::string("no tray"));
  }
  return icon_changed(png, template_image);
}

std::expected<void, std::string> Shell::icon_changed(std::string_view, bool) {
  return {};
}

// Hands out a copy, so callers can walk the entries without holding model_mutex_.
std::vector<MenuEntry> Shell::menu() const {
  std::lock_guard lock(model_mutex_);
  return menu_;
}

void Shell::click(const std::string& id) {
  MenuClickHandler handler;
  {
    std::lock_guard lock(model_mutex_);
    auto it = std::ranges::find(menu_, id, &MenuEntry::id);
    // A greyed item can't be chosen; the desktop enforces it, the model does too.
    if (it == menu_.end() || !it->enabled) return;
    // The handler is copied and called outside the lock, since it may well change the menu, and
    // those methods take the same mutex.
    handler = on_click_;
  }
  if (handler) handler(id);
}

// ----- opener --------------------------------------------------------------------------------

std::expected<void, std::string> Shell::open_with_opener(std::string target) {
  base::process::SpawnOptions spawn;
  spawn.program = opener_;
  spawn.args = {std::move(target)};
  // The opener needs the desktop session's environment (display, D-Bus, browser choice).
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=' only, so "A=b=c" gives name "A" and value "b=c"; entries without one
    // are skipped.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    spawn.env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  spawn.new_session = true;
  auto child = base::process::spawn(spawn);
  if (!child) {
    base::log::error(kTarget, "could not start {}: {}", opener_.string(),
                     child.error().to_string());
    return std::unexpected(child.error().to_string());
  }
  // Reaped on a thread of its own: an opener that hands over to a browser returns at once,
  // one that is the browser may live long.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

std::expected<void, std::string> Shell::open_url(std::string_view url) {
  return open_with_opener(std::string(url));
}

std::expected<void, std::string> Shell::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  // If the path is missing or cannot be examined, is_directory gives false and the parent is
  // opened: "/a/b.txt" opens "/a".
  auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return open_with_opener(folder.string());
}

// This base version only writes the event to the debug log.
void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  base::log::debug(kTarget, "event {} for the web UI: {}", event, payload.dump());
}

}  // namespace taluvo::platform
