#pragma once

// The dialogs of the notification layer (the approval-code entry, the fingerprint prompt) as
// GTK 3 windows. A shell that implements NotificationShellPort::show_dialog with GTK can use
// this; call on the GTK main thread, after gtk_init.

#include <functional>
#include <memory>

#include "taluvo/platform/notification_shell_port.hpp"

namespace taluvo::platform {

std::shared_ptr<DialogHandle> show_gtk_dialog(DialogSpec spec,
                                              std::function<void(DialogAnswer)> done);

}  // namespace taluvo::platform
