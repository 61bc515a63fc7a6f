#pragma once

// Private D-Bus buses with the fake notification server and fingerprint service on them, and a
// main thread that runs a GLib loop, for tests of the desktop layers. Each test runs in its own
// process (one CTest entry per case), so the bus addresses are set in this process's
// environment before anything opens a bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_shell.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace taluvo::approval_gate::testing {

// Reads one line from `fd` within `timeout`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

inline std::vector<std::pair<std::string, std::string>> child_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"PATH", "HOME", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                           "DISPLAY", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  return env;
}

// A process that prints one line (its address, or "ready") once it serves.
inline base::process::Child start_serving(std::filesystem::path program,
                                          std::vector<std::string> args,
                                          std::string* first_line = nullptr) {
  base::process::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.env = child_env();
  o.stdout_mode = base::process::Stdio::Pipe;
  o.stderr_mode = base::process::Stdio::Inherit;
  o.kill_on_drop = true;
  auto child = base::process::spawn(o);
  if (!child) {
    ADD_FAILURE() << "cannot start " << o.program << ": " << child.error().to_string();
    return {};
  }
  auto line = read_line(child->stdout_pipe().get(), std::chrono::seconds(30));
  if (!line) ADD_FAILURE() << o.program << " did not come up";
  if (first_line && line) *first_line = *line;
  return std::move(*child);
}

inline std::string fake_path(std::string_view name) {
  return taluvo::testing::source_dir() + "/tests/fakes/notifications/" + std::string(name);
}

// Two private buses: one stands in for the session bus, one for the system bus.
struct DesktopBuses {
  base::process::Child session_daemon, system_daemon;
  DesktopBuses() {
    std::string address;
    const auto config = "--config-file=" + fake_path("private-bus.conf");
    session_daemon =
        start_serving("dbus-daemon", {config, "--nofork", "--print-address=1"}, &address);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    system_daemon =
        start_serving("dbus-daemon", {config, "--nofork", "--print-address=1"}, &address);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // GLib raises SIGTERM in a process whose shared bus connection closes; these buses end with
    // the test. The references are kept for the rest of the process so the shared connections
    // stay the ones set here.
    for (GBusType t : {G_BUS_TYPE_SESSION, G_BUS_TYPE_SYSTEM}) {
      if (GDBusConnection* bus = g_bus_get_sync(t, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // A program run whole keeps the connection to the first case's bus, closed with it.
        if (g_dbus_connection_is_closed(bus)) {
          ADD_FAILURE() << "the shared bus connection of an earlier case is closed: run each "
                           "case in a process of its own (--gtest_filter), as CTest does";
        }
      }
    }
  }
};

// Calls a method of a fake over GDBus and returns the reply (null on error, which fails the test).
inline GVariant* call_bus(GBusType bus_type, const char* dest, const char* path, const char* iface,
                          const char* method, GVariant* args) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(bus_type, nullptr, &err);
  if (!bus) {
    ADD_FAILURE() << "no bus: " << (err ? err->message : "?");
    return nullptr;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  g_object_unref(bus);
  if (!r) ADD_FAILURE() << method << ": " << (err ? err->message : "?");
  if (err) g_error_free(err);
  return r;
}

inline nlohmann::json calls_of(GBusType bus_type, const char* dest, const char* path,
                               const char* iface) {
  GVariant* r = call_bus(bus_type, dest, path, iface, "Calls", nullptr);
  if (!r) return nlohmann::json::array();
  const char* text = nullptr;
  g_variant_get(r, "(&s)", &text);
  auto j = nlohmann::json::parse(text);
  g_variant_unref(r);
  return j;
}

// Queues a call on the loop of `context` (null: the default one). Unlike g_main_context_invoke it
// never runs the call on the calling thread, which it would while nobody runs that loop yet.
inline void attach_idle(GMainContext* context, GSourceFunc fn, gpointer data, GDestroyNotify free) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, fn, data, free);
  g_source_attach(source, context);
  g_source_unref(source);
}

// The shell's main thread: a GLib loop on a thread of its own, owned by the test fixture (and
// stopped there, never by whichever thread lets go of the last port).
struct GlibLoopState {
  GMainContext* context = g_main_context_new();
  std::atomic<bool> running{true};
  ~GlibLoopState() { g_main_context_unref(context); }
};

class GlibLoopThread {
 public:
  GlibLoopThread() : loop_(g_main_loop_new(state_->context, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(state_->context);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(state_->context);
    });
  }
  ~GlibLoopThread() {
    state_->running = false;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::shared_ptr<GlibLoopState> state() const { return state_; }

 private:
  std::shared_ptr<GlibLoopState> state_ = std::make_shared<GlibLoopState>();
  GMainLoop* loop_;
  std::thread thread_;
};

// The port over that loop. Dialogs are scripted as in FakeShell, but their callbacks run on the
// loop like real ones.
class GlibMainThread final : public platform::NotificationShellPort {
 public:
  explicit GlibMainThread(std::shared_ptr<GlibLoopState> s) : state_(std::move(s)) {}
  bool post_to_main_thread(std::function<void()> fn) override {
    if (!state_->running) return false;
    auto* boxed = new std::function<void()>(std::move(fn));
    attach_idle(
        state_->context,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }
  void set_approvals_text(std::string text) override {
    dialogs_->set_approvals_text(std::move(text));
  }
  std::shared_ptr<platform::DialogHandle> show_dialog(
      platform::DialogSpec spec, std::function<void(platform::DialogAnswer)> done) override {
    return dialogs_->show_dialog(std::move(spec), std::move(done));
  }
  bool has_display() const override { return true; }

  bool answer(std::optional<std::size_t> index, std::string text = {}) {
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    auto d = dialogs_;
    if (!post_to_main_thread([d, index, text, done] { done->set_value(d->answer(index, text)); })) {
      return false;
    }
    return f.get();
  }
  FakeShell& recorder() { return *dialogs_; }

 private:
  std::shared_ptr<GlibLoopState> state_;
  std::shared_ptr<FakeShell> dialogs_ = std::make_shared<FakeShell>();
};

}  // namespace taluvo::approval_gate::testing
