#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include "taluvo/base/log.hpp"
#include "taluvo/platform/user_presence.hpp"

namespace taluvo::platform {

namespace {

constexpr std::string_view kTarget = "platform::user_presence";
constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerIface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceIface = "net.reactivated.Fprint.Device";
constexpr int kCallTimeoutMs = 5000;

struct Call {
  GVariant* value = nullptr;
  std::string error;  // empty on success
  ~Call() {
    if (value) g_variant_unref(value);
  }
  explicit operator bool() const { return value != nullptr; }
};

Call call(GDBusConnection* bus, const char* path, const char* iface, const char* method,
          GVariant* args, const GVariantType* reply) {
  Call c;
  GError* err = nullptr;
  c.value = g_dbus_connection_call_sync(bus, kService, path, iface, method, args, reply,
                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!c.value) {
    c.error = err ? err->message : "unknown error";
    if (err) g_error_free(err);
  }
  return c;
}

GDBusConnection* system_bus(std::string& error) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    error = err ? err->message : "no system bus";
    if (err) g_error_free(err);
    return nullptr;
  }
  // A restart of the system bus must not end the application (GLib's default raises SIGTERM).
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

std::optional<std::string> default_device(GDBusConnection* bus, std::string& error) {
  auto r =
      call(bus, kManagerPath, kManagerIface, "GetDefaultDevice", nullptr, G_VARIANT_TYPE("(o)"));
  if (!r) {
    error = r.error;
    return std::nullopt;
  }
  const char* path = nullptr;
  g_variant_get(r.value, "(&o)", &path);
  return std::string(path);
}

// One verification, driven by asynchronous system-bus calls on the main thread's loop: a slow or
// stuck fingerprint service never holds up the tray and the dialogs. Every call goes to the
// unique name that owned the service when the check began, and only that sender's status
// signals count, so no other program on the bus can report a match.
class FprintdCheck final : public PresenceCheck, public std::enable_shared_from_this<FprintdCheck> {
 public:
  FprintdCheck(std::shared_ptr<NotificationShellPort> shell, std::string user,
               std::function<void(PresenceResult)> done)
      : shell_(std::move(shell)), user_(std::move(user)), done_(std::move(done)) {}

  ~FprintdCheck() override {
    if (bus_) g_object_unref(bus_);
  }

  // Main thread.
  void start(std::string reason) {
    reason_ = std::move(reason);
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, &FprintdCheck::on_bus, hold());
  }

  void stop() override {
    // Holds itself until the reader is released, even when the caller lets go at once.
    auto self = shared_from_this();
    shell_->post_to_main_thread([self] {
      self->done_ = nullptr;
      self->finish({PresenceOutcome::Cancelled, "stopped"});
    });
  }

 private:
  using Step = void (FprintdCheck::*)(GVariant* reply, const std::string& error);

  // A strong reference for a callback's user data; the callback takes it back.
  gpointer hold() { return new std::shared_ptr<FprintdCheck>(shared_from_this()); }
  static std::shared_ptr<FprintdCheck> take(gpointer data) {
    auto* boxed = static_cast<std::shared_ptr<FprintdCheck>*>(data);
    auto self = std::move(*boxed);
    delete boxed;
    return self;
  }

  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    auto self = take(data);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    if (!bus) {
      std::string why = err ? err->message : "no system bus";
      if (err) g_error_free(err);
      return self->finish({PresenceOutcome::Unavailable, why});
    }
    // A restart of the system bus must not end the application (GLib's default raises SIGTERM).
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    self->bus_ = bus;
    if (self->finished_) return;
    self->call_bus_daemon();
  }

  void call_bus_daemon() {
    g_dbus_connection_call(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto self = take(data);
          GError* err = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (!v) {
            std::string why = err ? err->message : "fingerprint service not running";
            if (err) g_error_free(err);
            return self->finish({PresenceOutcome::Unavailable, why});
          }
          const char* owner = nullptr;
          g_variant_get(v, "(&s)", &owner);
          self->owner_ = owner ? owner : "";
          g_variant_unref(v);
          if (self->finished_) return;
          self->call(kManagerPath, kManagerIface, "GetDefaultDevice", nullptr,
                     G_VARIANT_TYPE("(o)"), &FprintdCheck::on_device);
        },
        hold());
  }

  // An asynchronous call to the service's unique name; `step` runs on the main thread with the
  // reply (or the error text).
  void call(const char* path, const char* iface, const char* method, GVariant* args,
            const GVariantType* reply, Step step) {
    struct Pending {
      std::shared_ptr<FprintdCheck> self;
      Step step;
    };
    g_dbus_connection_call(
        bus_, owner_.c_str(), path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          std::string error;
          if (!v) {
            error = err ? err->message : "unknown error";
            if (err) g_error_free(err);
          }
          ((*p->self).*(p->step))(v, error);
          if (v) g_variant_unref(v);
        },
        new Pending{shared_from_this(), step});
  }

  void on_device(GVariant* reply, const std::string& error) {
    if (!reply) return finish({PresenceOutcome::Unavailable, error});
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    device_ = path ? path : "";
    if (finished_) return;
    call(device_.c_str(), kDeviceIface, "Claim", g_variant_new("(s)", user_.c_str()), nullptr,
         &FprintdCheck::on_claimed);
  }

  void on_claimed(GVariant* reply, const std::string& error) {
    if (!reply) return finish({PresenceOutcome::Unavailable, error});
    claimed_ = true;
    if (finished_) return release_reader();
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, owner_.c_str(), kDeviceIface, "VerifyStatus", device_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &FprintdCheck::on_status,
        new std::weak_ptr<FprintdCheck>(weak_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<FprintdCheck>*>(p); });
    call(device_.c_str(), kDeviceIface, "VerifyStart", g_variant_new("(s)", "any"), nullptr,
         &FprintdCheck::on_verifying);
  }

  void on_verifying(GVariant* reply, const std::string& error) {
    if (!reply) return finish({PresenceOutcome::Unavailable, error});
    verifying_ = true;
    if (finished_) return release_reader();
    std::weak_ptr<FprintdCheck> weak = weak_from_this();
    dialog_ = shell_->show_dialog(
        DialogSpec{
            "Taluvo OS", reason_ + "\nTouch the fingerprint reader.", std::nullopt, {"Cancel"}},
        [weak](DialogAnswer) {
          // Any way of closing the prompt is a cancel; a match closes it through finish() first.
          if (auto self = weak.lock()) self->finish({PresenceOutcome::Cancelled, "user cancelled"});
        });
  }

  static void on_status(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                        GVariant* params, gpointer data) {
    auto self = static_cast<std::weak_ptr<FprintdCheck>*>(data)->lock();
    if (!self) return;
    // The bus fills in the sender; only the service this check talks to may answer it.
    if (!sender || self->owner_.empty() || self->owner_ != sender) {
      base::log::warn(kTarget, "fingerprint status from {} ignored: not the fingerprint service",
                      sender ? sender : "an unknown sender");
      return;
    }
    const char* result = nullptr;
    gboolean done = FALSE;
    g_variant_get(params, "(&sb)", &result, &done);
    const std::string r = result ? result : "";
    if (r == "verify-match") return self->finish({PresenceOutcome::Verified, r});
    if (r == "verify-no-match") return self->finish({PresenceOutcome::NoMatch, r});
    if (done) self->finish({PresenceOutcome::Failed, r});
    // Otherwise (retry, swipe too short, ...) the reader keeps listening.
  }

  void finish(PresenceResult result) {
    if (finished_) return;
    finished_ = true;
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    subscription_ = 0;
    release_reader();
    if (auto d = std::move(dialog_)) d->close();
    if (auto done = std::move(done_)) done(std::move(result));
  }

  // Stops the verification, then releases the device; a call still under way when the check
  // ended comes back here once it is answered.
  void release_reader() {
    if (verifying_) {
      verifying_ = false;
      call(device_.c_str(), kDeviceIface, "VerifyStop", nullptr, nullptr,
           &FprintdCheck::on_stopped);
    } else if (claimed_) {
      claimed_ = false;
      call(device_.c_str(), kDeviceIface, "Release", nullptr, nullptr, &FprintdCheck::on_released);
    }
  }
  void on_stopped(GVariant*, const std::string& error) {
    if (!error.empty()) base::log::debug(kTarget, "fprintd VerifyStop failed: {}", error);
    release_reader();
  }
  void on_released(GVariant*, const std::string& error) {
    if (!error.empty()) base::log::debug(kTarget, "fprintd Release failed: {}", error);
  }

  std::shared_ptr<NotificationShellPort> shell_;
  std::string user_;
  std::function<void(PresenceResult)> done_;
  std::string reason_;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;  // the unique name of the fingerprint service
  std::string device_;
  guint subscription_ = 0;
  bool claimed_ = false, verifying_ = false, finished_ = false;
  std::shared_ptr<DialogHandle> dialog_;
};

class FprintdPresence final : public UserPresence {
 public:
  FprintdPresence(std::shared_ptr<NotificationShellPort> shell, std::string user)
      : shell_(std::move(shell)), user_(std::move(user)) {}

  // Blocking: callers ask on the blocking pool, never on the main thread.
  bool is_available() override {
    if (!shell_->has_display() || user_.empty()) return false;
    std::string error;
    GDBusConnection* bus = system_bus(error);
    if (!bus) return false;
    bool available = false;
    if (auto device = default_device(bus, error)) {
      auto r = call(bus, device->c_str(), kDeviceIface, "ListEnrolledFingers",
                    g_variant_new("(s)", user_.c_str()), G_VARIANT_TYPE("(as)"));
      if (r) {
        GVariantIter* iter = nullptr;
        g_variant_get(r.value, "(as)", &iter);
        available = g_variant_iter_n_children(iter) > 0;
        g_variant_iter_free(iter);
      }
    }
    g_object_unref(bus);
    return available;
  }

  std::shared_ptr<PresenceCheck> verify(std::string reason,
                                        std::function<void(PresenceResult)> done) override {
    auto check = std::make_shared<FprintdCheck>(shell_, user_, std::move(done));
    if (!shell_->post_to_main_thread(
            [check, reason = std::move(reason)]() mutable { check->start(std::move(reason)); })) {
      base::log::warn(kTarget, "fingerprint prompt could not be posted to the main thread");
    }
    return check;
  }

 private:
  std::shared_ptr<NotificationShellPort> shell_;
  std::string user_;
};

}  // namespace

std::shared_ptr<UserPresence> make_fprintd_presence(std::shared_ptr<NotificationShellPort> shell,
                                                    std::string user) {
  return std::make_shared<FprintdPresence>(std::move(shell), std::move(user));
}

std::string current_user_name() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &out) == 0 && out) return out->pw_name;
  return {};
}

}  // namespace taluvo::platform
