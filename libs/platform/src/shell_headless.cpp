// The shell without a display: the same main-thread loop over a queue; the tray is a model whose
// changes are logged, and every dialog answers its second button (Cancel, the safe default).
#include <condition_variable>
#include <deque>

#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::platform {
namespace {

constexpr std::string_view kTarget = "platform::shell";

std::string describe(const std::vector<MenuEntry>& menu) {
  std::string out;
  for (const auto& e : menu) {
    if (!out.empty()) out += " | ";
    if (e.separator()) {
      out += "---";
      continue;
    }
    out += e.text;
    if (!e.enabled) out += " (greyed)";
  }
  return out;
}

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::filesystem::path opener) : Shell(std::move(opener)) {}

  bool headless() const override { return true; }

  bool post(std::function<void()> fn) override {
    // Notified under the lock: once the loop can take the call, it may run it, end and have the
    // shell destroyed, condition variable and all, before an unlocked notify would come.
    std::lock_guard lock(queue_mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  std::expected<void, std::string> create_tray(const TrayIconSpec& icon,
                                               std::vector<MenuEntry> menu,
                                               MenuClickHandler on_click) override {
    std::string text;
    {
      std::lock_guard lock(model_mutex_);
      if (tray_id_) return std::unexpected("tray " + *tray_id_ + " exists already");
      tray_id_ = icon.id;
      menu_ = std::move(menu);
      on_click_ = std::move(on_click);
      text = describe(menu_);
    }
    base::log::info(kTarget, "tray {} (no display): {}", icon.id, text);
    return {};
  }

  void show_dialog(MessageDialog dialog, DialogButtonHandler answer) override {
    std::size_t pick = dialog.buttons.size() >= 2 ? 1 : 0;
    std::string label = dialog.buttons.empty() ? "OK" : dialog.buttons[pick];
    base::log::info(kTarget, "dialog \"{}\" (no display) answered \"{}\"", dialog.message, label);
    post([answer = std::move(answer), pick] {
      if (answer) answer(pick);
    });
  }

 protected:
  void run_loop() override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(queue_mutex_);
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    queue_.clear();
  }

  void quit_loop() override {
    std::lock_guard lock(queue_mutex_);
    quit_ = true;
    cv_.notify_one();
  }

  void menu_changed() override { base::log::info(kTarget, "tray menu: {}", describe(menu())); }

  std::expected<void, std::string> icon_changed(std::string_view png, bool) override {
    base::log::debug(kTarget, "tray picture changed ({} bytes)", png.size());
    return {};
  }

 private:
  std::mutex queue_mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(const ShellOptions& options) {
  return std::make_unique<HeadlessShell>(options.opener);
}

}  // namespace taluvo::platform
