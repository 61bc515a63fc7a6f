#pragma once

// The shell as the notification layer sees it, for tests: main-thread work runs at once on the
// posting thread, the tray line is recorded, dialogs wait for the test to answer them.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/platform/notification_shell_port.hpp"

namespace taluvo::approval_gate::testing {

class FakeShell final : public platform::NotificationShellPort {
 public:
  bool post_to_main_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
  void set_approvals_text(std::string text) override {
    std::lock_guard lock(mutex_);
    tray_.push_back(std::move(text));
  }
  std::shared_ptr<platform::DialogHandle> show_dialog(
      platform::DialogSpec spec, std::function<void(platform::DialogAnswer)> done) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(spec);
    pending_ = std::move(done);
    struct Handle : platform::DialogHandle {
      FakeShell* shell;
      explicit Handle(FakeShell* s) : shell(s) {}
      void close() override {
        std::lock_guard lock(shell->mutex_);
        ++shell->closed_;
        shell->pending_ = nullptr;
      }
    };
    return std::make_shared<Handle>(this);
  }
  bool has_display() const override { return display_; }

  // Plays the user: presses button `index` with `text` in the entry.
  bool answer(std::optional<std::size_t> index, std::string text = {}) {
    std::function<void(platform::DialogAnswer)> done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(pending_);
      pending_ = nullptr;
    }
    if (!done) return false;
    done({index, std::move(text)});
    return true;
  }
  std::vector<std::string> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  std::vector<platform::DialogSpec> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  bool display_ = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tray_;
  std::vector<platform::DialogSpec> dialogs_;
  std::function<void(platform::DialogAnswer)> pending_;
  int closed_ = 0;
};

}  // namespace taluvo::approval_gate::testing
