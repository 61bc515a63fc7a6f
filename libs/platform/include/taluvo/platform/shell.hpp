#pragma once
// The desktop shell the application runs on: a main-thread event loop with a dispatch queue,
// run events and an exit code, state kept by type for the life of the process, the tray item
// and its menu, message dialogs with custom buttons, an opener for URLs and folders, and the
// table of commands the web UI may call.
//
// Two implementations: `GtkShell` (GTK 3 on the main thread, an Ayatana AppIndicator, message
// dialogs, `xdg-open`) and `HeadlessShell` (the same loop without a display: the tray is a
// logged model and every dialog answers its second button, the safe one). `make_shell` picks
// one; both give the same handle, so every service runs the same way on a server.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

namespace taluvo::platform {

// ----- run events ----------------------------------------------------------------------------

struct RunEvent {
  enum class Kind {
    // An exit was asked for: with a code by the application, without one by the shell itself
    // (its last window closed). The handler may prevent it.
    ExitRequested,
    // The application is ending: the handler's shutdown runs to completion, then run() returns.
    Exit,
  };
  Kind kind = Kind::Exit;
  std::optional<int> code;  // ExitRequested only
  bool prevented = false;   // set by the handler to keep the application running

  void prevent_exit() { prevented = true; }
};
using RunEventHandler = std::function<void(RunEvent&)>;

// ----- tray ----------------------------------------------------------------------------------

// One entry of a menu: an item (identifier and text) or, with an empty identifier, a separator.
struct MenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator() const { return id.empty(); }
};

struct TrayIconSpec {
  std::string id;              // "main-tray"
  std::string_view png;        // the picture, PNG bytes
  bool template_image = true;  // monochrome, tinted by the desktop where it can
  bool menu_on_left_click = true;
  std::string tooltip;
};

// Called on the main thread with the clicked item's identifier.
using MenuClickHandler = std::function<void(const std::string& id)>;

// ----- dialogs -------------------------------------------------------------------------------

enum class DialogKind { Info, Warning };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Warning;
  // Button texts, the confirming one first. Empty: one "OK" button.
  std::vector<std::string> buttons;
};

// Receives the index of the pressed button; dismissing the dialog answers the last button.
using DialogButtonHandler = std::function<void(std::size_t button)>;

// ----- commands ------------------------------------------------------------------------------

// A command the web UI may call with named JSON arguments.
// A command resolves with a JSON value or rejects with an error text once its work is done;
// the caller awaits it on the async runtime, never on the main thread the work may need.
using CommandResult = boost::asio::awaitable<std::expected<nlohmann::json, std::string>>;
using Command = std::function<CommandResult(nlohmann::json args)>;

class CommandTable {
 public:
  // A second registration of a name is refused (false).
  bool add(std::string name, Command command);
  // "unknown command {name}" for a name nobody registered.
  CommandResult invoke(std::string name, nlohmann::json args) const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Command, std::less<>> commands_;
};

// ----- the shell -----------------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  virtual bool headless() const = 0;

  // --- main thread and loop ---
  // Runs `fn` on the main thread, after what is queued already. False (and `fn` dropped) once
  // the loop has ended. Safe from any thread.
  virtual bool post(std::function<void()> fn) = 0;
  bool on_main_thread() const;
  // Runs the loop on the calling thread, which becomes the main thread: `setup` runs first on
  // it; a set-up error ends the loop at once with exit code 1 (no exit event). Returns the
  // exit code once the Exit event has been handled.
  int run(std::function<std::expected<void, std::string>()> setup, RunEventHandler on_event);
  // Asks for the exit with a code (any thread). The handler sees ExitRequested, then, unless
  // it prevents it, Exit.
  void request_exit(int code);
  // The shell's own exit request (no code): what a closed last window does.
  void request_exit_without_code();
  // Ends the process at once with `status`, after the shell's own clean-up (tray removed,
  // logger flushed), without any run event. Main thread.
  [[noreturn]] void exit_now(int status);

  // --- state by type: the first object registered for a type stays ---
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // --- tray (main thread) ---
  virtual std::expected<void, std::string> create_tray(const TrayIconSpec& icon,
                                                       std::vector<MenuEntry> menu,
                                                       MenuClickHandler on_click) = 0;
  bool has_tray(std::string_view id) const;
  // Item operations by identifier; an unknown identifier is an error "no menu item {id}".
  std::expected<void, std::string> set_item_text(std::string_view id, std::string text);
  std::expected<void, std::string> set_item_enabled(std::string_view id, bool enabled);
  // Inserts an item at `position` (clamped to the end); a taken identifier is an error.
  std::expected<void, std::string> insert_item(std::size_t position, MenuEntry entry);
  std::expected<void, std::string> set_tray_icon(std::string_view png, bool template_image);
  // The menu as it stands (for the headless log, tests and the UI's debug view).
  std::vector<MenuEntry> menu() const;
  // Delivers a click as if the user had chosen the item (main thread).
  void click(const std::string& id);

  // --- dialogs ---
  // Shows the dialog (posted to the main thread); `answer` runs on the main thread.
  virtual void show_dialog(MessageDialog dialog, DialogButtonHandler answer) = 0;

  // --- opener ---
  // Opens a URL with the user's default handler (`xdg-open`), without waiting for it.
  std::expected<void, std::string> open_url(std::string_view url);
  // Shows a folder (or the folder holding a file) in the file manager.
  std::expected<void, std::string> reveal(const std::filesystem::path& path);

  // --- web UI ---
  CommandTable& commands() { return commands_; }
  // Events for the web UI; no window shows one, so they are logged at debug level.
  void emit(std::string_view event, const nlohmann::json& payload);

 protected:
  explicit Shell(std::filesystem::path opener);

  // The loop of the implementation: runs until quit_loop().
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Mirrors a model change onto the desktop (main thread). Default: nothing.
  virtual void menu_changed() {}
  virtual std::expected<void, std::string> icon_changed(std::string_view png, bool template_image);
  virtual void cleanup() {}

  // The model behind the tray, guarded by model_mutex_.
  mutable std::mutex model_mutex_;
  std::optional<std::string> tray_id_;
  std::vector<MenuEntry> menu_;
  MenuClickHandler on_click_;

 private:
  void deliver_exit_request(std::optional<int> code);
  std::expected<void, std::string> open_with_opener(std::string target);

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  CommandTable commands_;
  RunEventHandler on_event_;
  std::atomic<std::thread::id> main_thread_{};
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;
  std::filesystem::path opener_;
};

struct ShellOptions {
  bool headless = false;  // --headless: never try a display
  // The program that opens URLs and folders; looked up in PATH.
  std::filesystem::path opener = "xdg-open";
};

// The two tray pictures of ours (88 x 88 monochrome PNGs): intelligence on and off.
namespace shell_icons {
extern const std::string_view shell_tray_on;
extern const std::string_view shell_tray_off;
}  // namespace shell_icons

// GTK when a display is there and GTK starts, else headless (and says why in the log).
std::unique_ptr<Shell> make_shell(const ShellOptions& options);
std::unique_ptr<Shell> make_headless_shell(const ShellOptions& options = {});

}  // namespace taluvo::platform
