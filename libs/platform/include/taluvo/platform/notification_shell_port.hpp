#pragma once

// What the notification and user-presence layers need of the desktop shell: running work on the
// main thread (libnotify and GTK are not thread-safe), the approvals line of the tray menu, and
// a dialog with custom buttons and an optional text field. The shell implements it; headless
// runs get a shell whose dialogs answer "dismissed" at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taluvo::platform {

struct DialogSpec {
  std::string title;    // window title, e.g. "Taluvo OS"
  std::string message;  // text above the field or buttons
  // With a value: a text entry with this placeholder.
  std::optional<std::string> entry_placeholder;
  std::vector<std::string> buttons;  // in order; the last is the default
};

struct DialogAnswer {
  // Index into DialogSpec::buttons; none when the dialog was closed another way.
  std::optional<std::size_t> button;
  std::string text;  // what the entry held
};

// A dialog on screen; close() withdraws it (its callback then reports no button).
class DialogHandle {
 public:
  virtual ~DialogHandle() = default;
  virtual void close() = 0;
};

class NotificationShellPort {
 public:
  virtual ~NotificationShellPort() = default;
  // Queues `fn` on the main thread, never running it on the caller's thread (not even before the
  // main loop runs); false when it cannot be queued (the shell is gone).
  virtual bool post_to_main_thread(std::function<void()> fn) = 0;
  // Sets the text of the tray menu's approvals line; ignored when there is no tray.
  virtual void set_approvals_text(std::string text) = 0;
  // Shows a dialog (call on the main thread); `done` runs once on the main thread.
  virtual std::shared_ptr<DialogHandle> show_dialog(DialogSpec spec,
                                                    std::function<void(DialogAnswer)> done) = 0;
  // False without a display: dialogs cannot be shown.
  virtual bool has_display() const = 0;
};

}  // namespace taluvo::platform
