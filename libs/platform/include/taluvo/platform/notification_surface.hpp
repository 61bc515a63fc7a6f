#pragma once

// Desktop notifications with action buttons over the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, through libnotify). One notification per
// key: showing a key again replaces its notification. Every libnotify call runs on the main
// thread through the shell port; answers come back on the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/platform/notification_shell_port.hpp"

namespace taluvo::platform {

struct NotificationAction {
  std::string id;     // "DENY", "APPROVE", ...
  std::string title;  // the button's label
};

struct NotificationRequest {
  std::string key;  // our identifier of the notification
  std::string title;
  std::string body;  // plain text; escaped for servers that read markup
  std::vector<NotificationAction> actions;
  bool critical = false;  // urgency critical and never expiring
};

struct NotificationServerInfo {
  std::string name, vendor, version, spec_version;
  std::vector<std::string> capabilities;
  bool has(std::string_view cap) const;
};

// What the user did with a notification: an action id, "default" (the body was clicked) or
// "dismiss" (closed by the user).
struct NotificationResponse {
  std::string key;
  std::string action;
};

class NotificationSurface {
 public:
  virtual ~NotificationSurface() = default;
  // Asks the server who it is and what it can (the equivalent of an authorisation check);
  // an error text when no server answers on the session bus.
  virtual std::expected<NotificationServerInfo, std::string> server_info() = 0;
  // Queues the notification; errors of the server are logged when they happen.
  virtual std::expected<void, std::string> show(NotificationRequest request) = 0;
  // Withdraws the notification of `key` (nothing when there is none).
  virtual std::expected<void, std::string> close(std::string key) = 0;
  // Receives every response; called on the main thread.
  virtual void set_response_handler(std::function<void(NotificationResponse)> handler) = 0;
};

// libnotify on the session bus; `app_name` is what the server shows as the sender.
std::shared_ptr<NotificationSurface> make_libnotify_surface(
    std::shared_ptr<NotificationShellPort> shell, std::string app_name = "Taluvo OS");

// Escapes &, <, > and quotes for servers that read the body as markup.
std::string escape_notification_markup(std::string_view text);

// A surface for tests and headless runs: records what was shown and closed; respond() plays the
// user.
class RecordingNotificationSurface final : public NotificationSurface {
 public:
  std::expected<NotificationServerInfo, std::string> server_info() override;
  std::expected<void, std::string> show(NotificationRequest request) override;
  std::expected<void, std::string> close(std::string key) override;
  void set_response_handler(std::function<void(NotificationResponse)> handler) override;

  void respond(std::string key, std::string action);
  void set_unavailable(std::optional<std::string> why);
  std::vector<NotificationRequest> shown() const;
  std::vector<std::string> closed() const;
  std::vector<std::string> open_keys() const;  // shown and not closed

 private:
  mutable std::mutex mutex_;
  std::vector<NotificationRequest> shown_;
  std::vector<std::string> closed_;
  std::optional<std::string> unavailable_;
  std::function<void(NotificationResponse)> handler_;
};

}  // namespace taluvo::platform
