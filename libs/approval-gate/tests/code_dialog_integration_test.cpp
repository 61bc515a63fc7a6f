// The approval-code dialog on a real display (Xvfb), typed into with xdotool like a user would:
// the right code approves, a wrong one leaves the proposal pending. A screenshot of the dialog
// is kept in the build folder.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <iostream>
#include <sstream>

#include "desktop_bus.hpp"
#include "gate_fixture.hpp"
#include "taluvo/approval_gate/approval_actions.hpp"
#include "taluvo/approval_gate/desktop_notifier.hpp"
#include "taluvo/platform/notification_dialog.hpp"
#include "taluvo/platform/notification_surface.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace taluvo::approval_gate::testing {
namespace {

using ::taluvo::testing::eventually;

// GTK's main loop on a thread of its own, over the display given in DISPLAY; owned by the
// fixture and stopped there.
class GtkLoopThread {
 public:
  // Blocks until the loop turns or GTK fails to start, so ok() has its answer as soon as the
  // object exists.
  GtkLoopThread() {
    // Ready once gtk_main runs: before that, the default context belongs to nobody.
    auto up = std::make_shared<std::promise<bool>>();
    auto ready = up->get_future();
    thread_ = std::thread([up] {
      // Initialised on the thread that later runs the loop, since GTK calls belong on one thread.
      // On failure the thread ends here but still has to be joined.
      if (!gtk_init_check(nullptr, nullptr)) return up->set_value(false);
      auto* boxed = new std::shared_ptr<std::promise<bool>>(up);
      // An idle source is dispatched by a running loop, so its first call proves that gtk_main has
      // started. The callback cannot capture, so the promise travels in a heap box that the
      // destroy function deletes once the source is removed.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::shared_ptr<std::promise<bool>>*>(p))->set_value(true);
            return G_SOURCE_REMOVE;
          },
          boxed, [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<bool>>*>(p); });
      gtk_main();
    });
    *running_ = ready.get();
  }
  // Clearing the flag first makes GtkShell refuse new work before the loop is told to quit. If GTK
  // never started there is no loop to quit, and only the join remains.
  ~GtkLoopThread() {
    if (*running_) {
      *running_ = false;
      // gtk_main_quit has to run on the loop's own thread, so it is queued there.
      attach_idle(
          nullptr,
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    }
    thread_.join();
  }
  bool ok() const { return *running_; }
  // Shared and not a reference, so a shell that outlives this object reads false instead of a dead
  // flag.
  std::shared_ptr<std::atomic<bool>> running() const { return running_; }

 private:
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// The shell port over that loop, with real GTK dialogs.
class GtkShell final : public platform::NotificationShellPort {
 public:
  explicit GtkShell(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
  // True means the call was queued, not that it has run; false means the loop is stopping or never
  // started.
  bool post_to_main_thread(std::function<void()> fn) override {
    if (!*running_) return false;
    // The source owns this box: the destroy function deletes it after the one call.
    auto* boxed = new std::function<void()>(std::move(fn));
    attach_idle(
        nullptr,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }
  void set_approvals_text(std::string) override {}
  std::shared_ptr<platform::DialogHandle> show_dialog(
      platform::DialogSpec spec, std::function<void(platform::DialogAnswer)> done) override {
    return platform::show_gtk_dialog(std::move(spec), std::move(done));
  }
  bool has_display() const override { return true; }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
};

// Runs a tool to its end within 20 seconds. A tool that cannot be run fails the test and gives
// empty output; a bad exit status fails it only with must_succeed.
base::process::RunOutput x_tool(std::string program, std::vector<std::string> args,
                                bool must_succeed = true) {
  base::process::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  // Read afresh on each call, so the tools see the DISPLAY that the test sets after Xvfb is up.
  o.env = child_env();
  base::process::RunOptions r;
  r.timeout = std::chrono::seconds(20);
  auto out = base::process::run(o, r);
  if (!out) {
    ADD_FAILURE() << o.program << ": " << out.error().to_string();
    return {};
  }
  if (must_succeed) {
    EXPECT_TRUE(out->status.success()) << o.program << " " << out->stderr_data;
  }
  return *out;
}

// Waits for a dialog window other than the ones already used (a closed dialog's window can
// linger for a moment), focuses it and types `code` into its entry. Returns the window.
std::string type_code(const std::string& code, const std::vector<std::string>& used) {
  std::string window;
  EXPECT_TRUE(eventually(
      [&] {
        // xdotool search exits with an error while no window matches, which is normal during
        // polling, so success is not demanded.
        auto found = x_tool("xdotool", {"search", "--onlyvisible", "--name", "^Taluvo OS$"}, false);
        std::istringstream lines(found.stdout_data);
        for (std::string w; std::getline(lines, w);) {
          if (!w.empty() && std::find(used.begin(), used.end(), w) == used.end()) window = w;
        }
        return !window.empty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)));
  // The failed wait is already recorded; the empty name lets the caller stop.
  if (window.empty()) return window;
  // --sync waits for the focus to arrive, or the first keys could go to another window.
  x_tool("xdotool", {"windowfocus", "--sync", window});
  // Return is left to the caller, which gives time for a screenshot of the filled entry.
  x_tool("xdotool", {"type", "--delay", "20", code});
  return window;
}

class CodeDialog : public GateFixture {
 protected:
  DesktopBuses buses;
  // Declared before the GTK thread and so destroyed after it: the loop ends while its display and
  // notification server still exist.
  base::process::Child xvfb, server;
  std::unique_ptr<GtkLoopThread> gtk;
  std::shared_ptr<platform::NotificationSurface> surface;
  std::shared_ptr<NotificationResponder> responder;
  std::unique_ptr<NotificationDispatcher> dispatcher;
  std::shared_ptr<const NumberMatch> codes;

  // Lets go of the dispatcher, then the responder, then the surface, while the GTK loop and the
  // buses still run. Members are destroyed only later.
  void TearDown() override {
    dispatcher.reset();
    responder.reset();
    surface.reset();
    GateFixture::TearDown();
  }
};

TEST_F(CodeDialog, TypedCodeApprovesOnlyWhenRight) {
  std::string display;
  // With -displayfd 1 Xvfb picks a free display and prints its number once it is ready.
  // start_serving returns that as the first line, so "5" becomes ":5" below.
  xvfb = start_serving(
      "Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, &display);
  ASSERT_FALSE(display.empty());
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in tests
  server = start_serving("/usr/bin/python3", {fake_path("fake_notification_server.py")});
  // Has to follow the setenv of DISPLAY, because GTK opens the display named there when it starts.
  gtk = std::make_unique<GtkLoopThread>();
  ASSERT_TRUE(gtk->ok());
  auto shell = std::make_shared<GtkShell>(gtk->running());
  surface = platform::make_libnotify_surface(shell);
  auto presence = std::make_shared<platform::ScriptedUserPresence>();  // no reader: codes serve
  auto biometric = std::make_shared<PresenceBiometric>(presence, clock);
  codes = std::make_shared<NumberMatch>(*NumberMatch::load_or_create(data));
  auto notifier = std::make_shared<DesktopNotifier>(surface, biometric, codes);
  notifier->register_approval_gate_categories(false);
  responder = std::make_shared<NotificationResponder>(gate, biometric, codes, shell);
  // Attached before the dispatcher starts, so a button press has a taker by the time the first
  // notification goes out.
  responder->attach(*surface);
  dispatcher = NotificationDispatcher::spawn(*gate, {notifier}, shell, 64, rt.executor());

  auto p = high();
  auto f = park(p);
  // Gives the latest Notify call the fake server recorded, or null while there is none.
  auto notify = [&] {
    nlohmann::json out;
    for (auto& c : calls_of(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                            "/org/freedesktop/Notifications", "org.taluvo.Test.Notifications")) {
      if (c["call"] == "Notify") out = c;
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !notify().is_null(); }));
  const std::uint32_t id = notify()["id"];
  auto press_approve_code = [&] {
    auto* r = call_bus(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                       "/org/freedesktop/Notifications", "org.taluvo.Test.Notifications",
                       "InvokeAction", g_variant_new("(us)", id, "APPROVE_CODE"));
    if (r) g_variant_unref(r);
  };
  const auto right = format_code(codes->derive(p.id));
  // The remainder keeps the wrong code within two digits and different from the right one: 41
  // gives 42, and 99 gives 0.
  const auto wrong = format_code(static_cast<std::uint8_t>((codes->derive(p.id) + 1) % 100));

  press_approve_code();
  const auto first = type_code(wrong, {});
  ASSERT_FALSE(first.empty());
  x_tool("xdotool", {"key", "Return"});
  // Pending proves something only after the wrong code was counted; before that the answer might
  // still be on its way.
  ASSERT_TRUE(eventually([&] { return gate->wrong_codes(p.id) == 1u; }));
  EXPECT_TRUE(gate->is_pending(p.id));

  press_approve_code();
  ASSERT_FALSE(type_code(right, {first}).empty());
  // Taken before Return, while the dialog is still open with the code typed in.
  x_tool("import",
         {"-window", "root", taluvo::testing::binary_dir() + "/approval-code-dialog.png"});
  x_tool("xdotool", {"key", "Return"});
  // A bounded wait, so a lost approval fails the test instead of hanging it in get().
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), Verdict::approved());
  EXPECT_EQ(verdict_row(p.id)->verdict, "approved");
}

}  // namespace
}  // namespace taluvo::approval_gate::testing
