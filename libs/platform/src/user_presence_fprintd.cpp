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

class FprintdCheck final : public PresenceCheck, public std::enable_shared_from_this<FprintdCheck> {
 public:
  FprintdCheck(std::shared_ptr<NotificationShellPort> shell, std::string user,
               std::function<void(PresenceResult)> done)
      : shell_(std::move(shell)), user_(std::move(user)), done_(std::move(done)) {}

  ~FprintdCheck() override {
    if (bus_) g_object_unref(bus_);
  }

  // Main thread.
  void start(const std::string& reason) {
    std::string error;
    bus_ = system_bus(error);
    if (!bus_) return finish({PresenceOutcome::Unavailable, error});
    auto device = default_device(bus_, error);
    if (!device) return finish({PresenceOutcome::Unavailable, error});
    device_ = *device;
    if (auto r = call(bus_, device_.c_str(), kDeviceIface, "Claim",
                      g_variant_new("(s)", user_.c_str()), nullptr);
        !r) {
      return finish({PresenceOutcome::Unavailable, r.error});
    }
    claimed_ = true;
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kService, kDeviceIface, "VerifyStatus", device_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &FprintdCheck::on_status,
        new std::weak_ptr<FprintdCheck>(weak_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<FprintdCheck>*>(p); });
    if (auto r = call(bus_, device_.c_str(), kDeviceIface, "VerifyStart",
                      g_variant_new("(s)", "any"), nullptr);
        !r) {
      return finish({PresenceOutcome::Unavailable, r.error});
    }
    verifying_ = true;
    std::weak_ptr<FprintdCheck> weak = weak_from_this();
    dialog_ = shell_->show_dialog(
        DialogSpec{
            "Taluvo OS", reason + "\nTouch the fingerprint reader.", std::nullopt, {"Cancel"}},
        [weak](DialogAnswer) {
          // Any way of closing the prompt is a cancel; a match closes it through finish() first.
          if (auto self = weak.lock()) self->finish({PresenceOutcome::Cancelled, "user cancelled"});
        });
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
  static void on_status(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* params, gpointer data) {
    auto self = static_cast<std::weak_ptr<FprintdCheck>*>(data)->lock();
    if (!self) return;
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
    if (verifying_) {
      if (auto r = call(bus_, device_.c_str(), kDeviceIface, "VerifyStop", nullptr, nullptr); !r) {
        base::log::debug(kTarget, "fprintd VerifyStop failed: {}", r.error);
      }
    }
    if (claimed_) {
      if (auto r = call(bus_, device_.c_str(), kDeviceIface, "Release", nullptr, nullptr); !r) {
        base::log::debug(kTarget, "fprintd Release failed: {}", r.error);
      }
    }
    if (auto d = std::move(dialog_)) d->close();
    if (auto done = std::move(done_)) done(std::move(result));
  }

  std::shared_ptr<NotificationShellPort> shell_;
  std::string user_;
  std::function<void(PresenceResult)> done_;
  GDBusConnection* bus_ = nullptr;
  std::string device_;
  guint subscription_ = 0;
  bool claimed_ = false, verifying_ = false, finished_ = false;
  std::shared_ptr<DialogHandle> dialog_;
};

class FprintdPresence final : public UserPresence {
 public:
  FprintdPresence(std::shared_ptr<NotificationShellPort> shell, std::string user)
      : shell_(std::move(shell)), user_(std::move(user)) {}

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
            [check, reason = std::move(reason)] { check->start(reason); })) {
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
