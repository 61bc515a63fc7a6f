/*
 * Shows desktop notifications through libnotify and passes the user's reactions to a response
 * handler. show() and close() may come from other threads: they post to the main thread, where the
 * private *_on_main methods do the libnotify work and keep live_, the notifications on screen by
 * key. Signals come back through on_action and on_closed, which reach the surface by a weak
 * reference. The mutex guards just the handler and the cached capabilities, which server_info()
 * fills over D-Bus on its caller's thread.
 */
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <map>

#include "taluvo/base/log.hpp"
#include "taluvo/platform/notification_surface.hpp"

namespace taluvo::platform {

namespace {

constexpr std::string_view kTarget = "platform::notification";
constexpr int kCallTimeoutMs = 5000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

class LibnotifySurface final : public NotificationSurface,
                               public std::enable_shared_from_this<LibnotifySurface> {
 public:
  LibnotifySurface(std::shared_ptr<NotificationShellPort> shell, std::string app_name)
      : shell_(std::move(shell)), app_name_(std::move(app_name)) {}

  ~LibnotifySurface() override {
    // The notifications stay on screen; only our references go, on the main thread.
    auto live = std::move(live_);
    if (!live.empty()) {
      shell_->post_to_main_thread([live = std::move(live)] {
        for (auto& [key, n] : live) {
          g_signal_handlers_disconnect_matched(n, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                               nullptr);
          g_object_unref(n);
        }
      });
    }
  }

  // Blocks on the session bus, up to kCallTimeoutMs for each of the two calls. Without an answer
  // to GetServerInformation the result is an error; if just GetCapabilities fails, the info is
  // still returned, with an empty capability list.
  std::expected<NotificationServerInfo, std::string> server_info() override {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr err(raw);
    if (!bus) return std::unexpected("no session bus: " + std::string(err->message));
    NotificationServerInfo info;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    err.reset(raw);
    if (!r) {
      g_object_unref(bus);
      return std::unexpected("no notification server on the session bus: " +
                             std::string(err->message));
    }
    const char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    // The & formats lend pointers into r, so r is released after the fields have been filled.
    g_variant_get(r, "(&s&s&s&s)", &name, &vendor, &version, &spec);
    info.name = name;
    info.vendor = vendor;
    info.version = version;
    info.spec_version = spec;
    g_variant_unref(r);
    raw = nullptr;
    r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    err.reset(raw);
    if (r) {
      GVariantIter* iter = nullptr;
      g_variant_get(r, "(as)", &iter);
      const char* cap = nullptr;
      while (g_variant_iter_next(iter, "&s", &cap)) info.capabilities.emplace_back(cap);
      g_variant_iter_free(iter);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    {
      // Locked after the D-Bus calls, so that a slow server does not hold up respond() or
      // set_response_handler().
      std::lock_guard lock(mutex_);
      caps_ = info.capabilities;
    }
    return info;
  }

  // Success means that the request was queued. What goes wrong later on the main thread, such as a
  // refusal by the server, is logged and does not reach the caller. The weak reference lets the
  // surface go away while the request waits; the request is then dropped.
  std::expected<void, std::string> show(NotificationRequest request) override {
    std::weak_ptr<LibnotifySurface> weak = weak_from_this();
    if (!shell_->post_to_main_thread([weak, request = std::move(request)]() mutable {
          if (auto self = weak.lock()) self->show_on_main(std::move(request));
        })) {
      return std::unexpected(std::string("could not post to the main thread"));
    }
    return {};
  }

  std::expected<void, std::string> close(std::string key) override {
    std::weak_ptr<LibnotifySurface> weak = weak_from_this();
    if (!shell_->post_to_main_thread([weak, key = std::move(key)] {
          if (auto self = weak.lock()) self->close_on_main(key);
        })) {
      return std::unexpected(std::string("could not post to the main thread"));
    }
    return {};
  }

  void set_response_handler(std::function<void(NotificationResponse)> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  // Data of one signal or action callback. Each registration allocates its own and the
  // notification frees it, so contexts are not shared between actions. The weak reference keeps a
  // notification from prolonging the surface's life.
  struct ActionContext {
    std::weak_ptr<LibnotifySurface> self;
    std::string key;
  };

  // The handler is copied under the lock and called outside it, so it may call
  // set_response_handler() without a deadlock.
  void respond(const std::string& key, std::string action) {
    std::function<void(NotificationResponse)> h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    if (h) h(NotificationResponse{key, std::move(action)});
  }

  // The action's id becomes the response. The notification stays in live_ until it is closed.
  static void on_action(NotifyNotification*, char* action, gpointer data) {
    auto* ctx = static_cast<ActionContext*>(data);
    if (auto self = ctx->self.lock()) self->respond(ctx->key, action ? action : "");
  }

  static void on_closed(NotifyNotification* n, gpointer data) {
    auto* ctx = static_cast<ActionContext*>(data);
    auto self = ctx->self.lock();
    if (!self) return;
    // Read first, since forget() may drop the last reference to n.
    const int reason = notify_notification_get_closed_reason(n);
    std::string key = ctx->key;  // ctx may go with the notification below
    self->forget(key, n);
    // Reason 2: the user dismissed it.
    if (reason == 2) self->respond(key, "dismiss");
  }

  // The pointer is compared as well as the key, so a late signal from a replaced notification
  // cannot drop its successor's entry.
  void forget(const std::string& key, NotifyNotification* n) {
    auto it = live_.find(key);
    if (it != live_.end() && it->second == n) {
      live_.erase(it);
      g_object_unref(n);
    }
  }

  // Asks the server once and then uses the cache, which server_info() may have filled already. The
  // query runs without the lock because it can wait for the server. The list and its strings
  // belong to the caller, hence g_list_free_full.
  std::vector<std::string> caps_on_main() {
    {
      std::lock_guard lock(mutex_);
      if (caps_) return *caps_;
    }
    std::vector<std::string> caps;
    GList* list = notify_get_server_caps();
    for (GList* l = list; l; l = l->next) caps.emplace_back(static_cast<char*>(l->data));
    g_list_free_full(list, g_free);
    std::lock_guard lock(mutex_);
    caps_ = caps;
    return caps;
  }

  void show_on_main(NotificationRequest request) {
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      base::log::warn(kTarget, "libnotify could not be initialised; notification {} not shown",
                      request.key);
      return;
    }
    const auto caps = caps_on_main();
    auto has = [&](std::string_view c) {
      return std::find(caps.begin(), caps.end(), c) != caps.end();
    };
    // Warns once per surface. The actions are still added below, and the notification is shown
    // without regard to the missing capability.
    if (!request.actions.empty() && !has("actions") && !warned_no_actions_) {
      warned_no_actions_ = true;
      base::log::warn(kTarget,
                      "notification server shows no action buttons; approvals can be decided in "
                      "the dashboard");
    }
    // Escaped just for servers that parse markup: there "a < b" is sent as "a &lt; b" and
    // displayed as typed, while a server without body-markup would show the entity itself.
    const std::string body =
        has("body-markup") ? escape_notification_markup(request.body) : request.body;
    // One notification per key: a new request for the same key replaces the old one.
    close_on_main(request.key);
    NotifyNotification* n = notify_notification_new(request.title.c_str(), body.c_str(), nullptr);
    if (request.critical) {
      // A critical notification does not expire by itself; it stays until it is closed or
      // answered.
      notify_notification_set_urgency(n, NOTIFY_URGENCY_CRITICAL);
      notify_notification_set_timeout(n, NOTIFY_EXPIRES_NEVER);
    }
    for (const auto& a : request.actions) {
      notify_notification_add_action(n, a.id.c_str(), a.title.c_str(), &LibnotifySurface::on_action,
                                     new ActionContext{weak_from_this(), request.key},
                                     [](gpointer p) { delete static_cast<ActionContext*>(p); });
    }
    g_signal_connect_data(
        n, "closed", G_CALLBACK(&LibnotifySurface::on_closed),
        new ActionContext{weak_from_this(), request.key},
        [](gpointer p, GClosure*) { delete static_cast<ActionContext*>(p); },
        static_cast<GConnectFlags>(0));
    GError* raw = nullptr;
    // On refusal n never enters live_, so its reference is released here. The key's earlier
    // notification is closed by then and does not come back.
    if (!notify_notification_show(n, &raw)) {
      ErrorPtr err(raw);
      base::log::warn(kTarget, "notification server refused notification {}: {}", request.key,
                      err ? err->message : "unknown error");
      g_object_unref(n);
      return;
    }
    // live_ takes over the reference from notify_notification_new; forget() or close_on_main()
    // releases it.
    live_[request.key] = n;
  }

  // An unknown key is no error: the user may have closed the notification already. The entry
  // leaves live_ before the close call, so the key is free even if the server reports a failure.
  void close_on_main(const std::string& key) {
    auto it = live_.find(key);
    if (it == live_.end()) return;
    NotifyNotification* n = it->second;
    live_.erase(it);
    // Our own close is no answer of the user's.
    g_signal_handlers_disconnect_matched(n, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&LibnotifySurface::on_closed),
                                         nullptr);
    GError* raw = nullptr;
    if (!notify_notification_close(n, &raw)) {
      ErrorPtr err(raw);
      base::log::warn(kTarget, "closing notification {} failed: {}", key,
                      err ? err->message : "unknown error");
    }
    g_object_unref(n);
  }

  std::shared_ptr<NotificationShellPort> shell_;
  std::string app_name_;
  std::mutex mutex_;
  std::function<void(NotificationResponse)> handler_;
  std::optional<std::vector<std::string>> caps_;
  // Main thread only.
  std::map<std::string, NotifyNotification*> live_;
  bool warned_no_actions_ = false;
};

}  // namespace

std::shared_ptr<NotificationSurface> make_libnotify_surface(
    std::shared_ptr<NotificationShellPort> shell, std::string app_name) {
  return std::make_shared<LibnotifySurface>(std::move(shell), std::move(app_name));
}

}  // namespace taluvo::platform
