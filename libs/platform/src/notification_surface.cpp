/*
 * Holds the markup escaping for notification bodies and a surface that displays nothing but
 * records what it is asked to show and close. A test reads the records back and plays the user
 * through respond(), which calls the registered handler directly on the calling thread. One mutex
 * guards the records, the handler and the simulated failure.
 */
#include "taluvo/platform/notification_surface.hpp"

#include <algorithm>

namespace taluvo::platform {

bool NotificationServerInfo::has(std::string_view cap) const {
  return std::find(capabilities.begin(), capabilities.end(), cap) != capabilities.end();
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// already holds an entity is escaped too: "&lt;" becomes "&amp;lt;".
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::expected<NotificationServerInfo, std::string> RecordingNotificationSurface::server_info() {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  return NotificationServerInfo{"recording", "tests", "1", "1.2", {"actions", "body"}};
}

std::expected<void, std::string> RecordingNotificationSurface::show(NotificationRequest request) {
  std::lock_guard lock(mutex_);
  // A simulated failure comes before recording, so a refused request does not appear in shown().
  if (unavailable_) return std::unexpected(*unavailable_);
  shown_.push_back(std::move(request));
  return {};
}

std::expected<void, std::string> RecordingNotificationSurface::close(std::string key) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  // The key is recorded whether or not it was ever shown.
  closed_.push_back(std::move(key));
  return {};
}

void RecordingNotificationSurface::set_response_handler(
    std::function<void(NotificationResponse)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingNotificationSurface::respond(std::string key, std::string action) {
  std::function<void(NotificationResponse)> h;
  {
    std::lock_guard lock(mutex_);
    h = handler_;
  }
  // Called after the lock is released, so the handler may call show() or close() on this surface.
  if (h) h(NotificationResponse{std::move(key), std::move(action)});
}

// The text becomes the error of server_info(), show() and close(); nullopt makes them succeed
// again.
void RecordingNotificationSurface::set_unavailable(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(why);
}

std::vector<NotificationRequest> RecordingNotificationSurface::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::string> RecordingNotificationSurface::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Keys in order of showing, without those ever closed, whatever the order of the calls. Shown a,
// b, a and closed b gives a, a: repeats are kept.
std::vector<std::string> RecordingNotificationSurface::open_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : shown_) {
    if (std::find(closed_.begin(), closed_.end(), r.key) == closed_.end()) out.push_back(r.key);
  }
  return out;
}

}  // namespace taluvo::platform
