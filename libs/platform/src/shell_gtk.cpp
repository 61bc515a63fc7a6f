// The shell on a desktop: GTK 3 on the main thread, the tray item as an Ayatana AppIndicator
// (StatusNotifierItem with a D-Bus menu), message dialogs with custom buttons.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::platform {
namespace {

constexpr std::string_view kTarget = "platform::shell";

// Takes ownership of the function that post() allocated and frees it after the call.
// G_SOURCE_REMOVE makes the source run once; keeping it would call again with a freed pointer.
gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

// The data behind one menu item's signal. It holds its own copy of the id, because the model's
// entries may move or change while the item is on screen.
struct ClickData {
  Shell* shell;
  std::string id;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::filesystem::path opener) : Shell(std::move(opener)) {}

  ~GtkShell() override {
    if (icon_dir_) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::filesystem::remove_all(*icon_dir_, ec);
    }
  }

  bool headless() const override { return false; }

  bool post(std::function<void()> fn) override {
    // Once the loop has returned, nothing would run the function, so it is refused. A true result
    // means queued, not yet run.
    if (ended_.load()) return false;
    auto* heap = new std::function<void()>(std::move(fn));  // owned by run_posted
    // GLib allows this call from any thread, which is how work reaches the GTK thread.
    // G_PRIORITY_DEFAULT ranks above the usual idle priority, so posted work does not wait behind
    // redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, nullptr);
    return true;
  }

  std::expected<void, std::string> create_tray(const TrayIconSpec& icon,
                                               std::vector<MenuEntry> menu,
                                               MenuClickHandler on_click) override {
    {
      std::lock_guard lock(model_mutex_);
      if (tray_id_) return std::unexpected("tray " + *tray_id_ + " exists already");
      menu_ = std::move(menu);
      on_click_ = std::move(on_click);
    }
    auto name = write_icon(icon.png);
    if (!name) return std::unexpected(name.error());
    indicator_ = app_indicator_new(icon.id.c_str(), name->c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("the tray item could not be created"));
    // The indicator gets a bare picture name, so it needs this folder to find the matching .png.
    // write_icon() has set icon_dir_ by the time it succeeds.
    app_indicator_set_icon_theme_path(indicator_, icon_dir_->c_str());
    app_indicator_set_icon_full(indicator_, name->c_str(), icon.tooltip.c_str());
    app_indicator_set_title(indicator_, icon.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    {
      std::lock_guard lock(model_mutex_);
      // Set only once the indicator exists. Until then has_tray() is false and insert_item() and
      // set_tray_icon() refuse; after a failure above, create_tray() can be tried again.
      tray_id_ = icon.id;
    }
    rebuild_menu();
    return {};
  }

  void show_dialog(MessageDialog dialog, DialogButtonHandler answer) override {
    // Returns at once: the dialog is built on the GTK thread, and the answer arrives later through
    // on_response().
    post([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
      open_dialog(std::move(dialog), std::move(answer));
    });
  }

 protected:
  void run_loop() override {
    gtk_main();
    ended_.store(true);
  }

  void quit_loop() override { gtk_main_quit(); }

  // The menu is rebuilt from the main loop, never inside the emission of one of its own items'
  // signals: a click that changes the menu would otherwise destroy the item it came from.
  void menu_changed() override {
    // Merges bursts of changes: ten edits before the loop gets its turn lead to one rebuild, which
    // reads the newest model.
    if (rebuild_pending_.exchange(true)) return;
    if (!post([this] {
          // Cleared before the rebuild, not after, so that a change arriving meanwhile queues
          // another one instead of being lost.
          rebuild_pending_.store(false);
          rebuild_menu();
        }))
      rebuild_pending_.store(false);
  }

  std::expected<void, std::string> icon_changed(std::string_view png, bool) override {
    // Earlier pictures stay in the folder until the destructor removes it.
    auto name = write_icon(png);
    if (!name) return std::unexpected(name.error());
    if (indicator_) app_indicator_set_icon_full(indicator_, name->c_str(), "Taluvo OS");
    return {};
  }

  void cleanup() override {
    // Resetting the pointer makes a second cleanup harmless, and a later rebuild_menu() or
    // icon_changed() finds no indicator to touch.
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
  }

 private:
  // AppIndicator loads pictures by name from a theme folder: each picture gets a new name, so
  // the desktop sees the change instead of a cached copy.
  std::expected<std::string, std::string> write_icon(std::string_view png) {
    // The folder is made on the first picture and reused afterwards. An unset or empty
    // XDG_RUNTIME_DIR falls back to the temporary directory.
    if (!icon_dir_) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::filesystem::path base = runtime && *runtime ? std::filesystem::path(runtime)
                                                       : std::filesystem::temp_directory_path();
      auto made = base::files::create_private_dir(base, "taluvo-os-tray-");
      if (!made) return std::unexpected(std::string("no folder for the tray picture"));
      icon_dir_ = std::move(*made);
    }
    // The serial gives taluvo-tray-0, then taluvo-tray-1, and so on; the number is used up even if
    // the write fails.
    std::string name = "taluvo-tray-" + std::to_string(icon_serial_++);
    auto w = base::files::write_file_atomic(*icon_dir_ / (name + ".png"), png);
    if (!w) return std::unexpected(w.error().to_string());
    return name;
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    // Copied first: what the click does may rebuild the menu and free `data`.
    const auto* click = static_cast<const ClickData*>(data);
    Shell* shell = click->shell;
    std::string id = click->id;
    shell->click(id);
  }

  void rebuild_menu() {
    // A posted rebuild can run before the tray exists or after cleanup(), and then has nothing to
    // do.
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    // `this->` is needed because the local variable `menu` hides the method. The copy it returns
    // means no lock is held during the GTK calls.
    for (const auto& entry : this->menu()) {
      GtkWidget* item = nullptr;
      if (entry.separator()) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        // Owned by the signal connection: the lambda below deletes it when the closure goes away,
        // which happens when the item is destroyed.
        auto* data = new ClickData{this, entry.id};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_activate), data,
            [](gpointer d, GClosure*) { delete static_cast<ClickData*>(d); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

  struct DialogData {
    DialogButtonHandler answer;
    std::size_t last = 0;
  };

  static void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogData> d(static_cast<DialogData*>(data));
    // The dialog is closed before the answer is delivered, so the handler does not run with it
    // still on screen. `d` frees the data on return.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Button responses are indexes from 0, while GTK's own are negative. With three buttons,
    // closing the window gives GTK_RESPONSE_DELETE_EVENT (-4), which becomes 2, the last button.
    std::size_t pick = response >= 0 ? static_cast<std::size_t>(response) : d->last;
    if (d->answer) d->answer(pick);
  }

  void open_dialog(MessageDialog dialog, DialogButtonHandler answer) {
    // Guarantees at least one button; with none, size() - 1 below would wrap around to a huge
    // index.
    if (dialog.buttons.empty()) dialog.buttons.push_back("OK");
    // The message goes in as an argument to "%s", so percent signs in it are shown as they are and
    // not read as format codes.
    GtkWidget* w = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL,
        dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(w), dialog.buttons[i].c_str(), static_cast<gint>(i));
    // The last button (Cancel) is what Escape and closing the window mean.
    gtk_dialog_set_default_response(GTK_DIALOG(w), static_cast<gint>(dialog.buttons.size() - 1));
    // Ownership passes to on_response(), which frees it at the first response.
    auto* data = new DialogData{std::move(answer), dialog.buttons.size() - 1};
    g_signal_connect(w, "response", G_CALLBACK(on_response), data);
    gtk_widget_show_all(w);
    gtk_window_present(GTK_WINDOW(w));
  }

  AppIndicator* indicator_ = nullptr;
  std::optional<std::filesystem::path> icon_dir_;
  int icon_serial_ = 0;
  // Atomic because post() and menu_changed() can be called from threads other than the one running
  // GTK.
  std::atomic<bool> ended_{false};
  std::atomic<bool> rebuild_pending_{false};
};

}  // namespace

// Falls back to the headless shell in three steps: when asked for, when no display is named, and
// when GTK cannot open the one that is.
std::unique_ptr<Shell> make_shell(const ShellOptions& options) {
  if (options.headless) {
    base::log::info(kTarget, "headless: no tray, dialogs answer their safe button");
    return make_headless_shell(options);
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display; either X11 or Wayland is enough.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    base::log::info(kTarget, "no display: running headless");
    return make_headless_shell(options);
  }
  // Must succeed before a GtkShell is built. Unlike gtk_init, this variant returns false instead
  // of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    base::log::warn(kTarget, "GTK could not start on this display: running headless");
    return make_headless_shell(options);
  }
  return std::make_unique<GtkShell>(options.opener);
}

}  // namespace taluvo::platform
