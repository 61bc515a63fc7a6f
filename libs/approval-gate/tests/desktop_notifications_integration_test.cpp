// The notification layer against a notification server and a fingerprint service on private
// buses: what is posted, what the buttons do, and what reaches the fingerprint reader.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "desktop_bus.hpp"
#include "gate_fixture.hpp"
#include "taluvo/approval_gate/approval_actions.hpp"
#include "taluvo/approval_gate/desktop_notifier.hpp"
#include "taluvo/platform/notification_surface.hpp"

namespace taluvo::approval_gate::testing {
namespace {

using ::taluvo::testing::eventually;

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// The fakes' own control interface, apart from the standard one: tests use it to read recorded
// calls and to act as the user.
constexpr const char* kNotificationsControl = "org.taluvo.Test.Notifications";
constexpr const char* kFprint = "net.reactivated.Fprint";
constexpr const char* kFprintManager = "/net/reactivated/Fprint/Manager";
constexpr const char* kFprintControl = "org.taluvo.Test.Fprint";

// Drives the real surface, notifier, responder and dispatcher against fake services in processes
// of their own. A test calls wire(), parks a proposal, waits for its Notify call, then acts
// through the fakes and checks the verdict or that the proposal is still pending.
class DesktopNotifications : public GateFixture {
 protected:
  // The members below post work to this loop, so it has to outlive them.
  GlibLoopThread loop;  // destroyed last
  // Its constructor puts the bus addresses into the environment, which has to happen before wire()
  // starts the fakes or opens a surface.
  DesktopBuses buses;
  base::process::Child server, fprintd;
  std::shared_ptr<GlibMainThread> main_thread = std::make_shared<GlibMainThread>(loop.state());
  std::shared_ptr<platform::NotificationSurface> surface;
  std::shared_ptr<BiometricBackend> biometric;
  std::shared_ptr<const NumberMatch> codes;
  std::shared_ptr<DesktopNotifier> notifier;
  std::shared_ptr<NotificationResponder> responder;
  std::unique_ptr<NotificationDispatcher> dispatcher;

  // The dispatcher goes first, then what it feeds and what listens, while the loop and both buses
  // are still up.
  void TearDown() override {
    dispatcher.reset();
    responder.reset();
    notifier.reset();
    surface.reset();
    GateFixture::TearDown();
  }

  // Starts the fakes (with the system interpreter, which has the Debian D-Bus bindings) and wires
  // the notification layer as the application does.
  void wire(std::string caps, std::vector<std::string> fprintd_args) {
    // start_serving returns once the fake has printed its line, so the surface made below finds a
    // server on the bus.
    server = start_serving("/usr/bin/python3",
                           {fake_path("fake_notification_server.py"), "--caps", caps});
    // Without arguments no fingerprint service runs, and notifications then offer the code instead
    // of the reader.
    if (!fprintd_args.empty()) {
      // The interpreter takes the script path as its first argument, ahead of the script's own
      // options.
      fprintd_args.insert(fprintd_args.begin(), fake_path("fake_fprintd.py"));
      fprintd = start_serving("/usr/bin/python3", fprintd_args);
    }
    surface = platform::make_libnotify_surface(main_thread);
    auto presence = platform::make_fprintd_presence(main_thread, "tester");
    biometric = std::make_shared<PresenceBiometric>(presence, clock);
    codes = std::make_shared<NumberMatch>(*NumberMatch::load_or_create(data));
    notifier = std::make_shared<DesktopNotifier>(surface, biometric, codes);
    // A fatal assertion in a helper leaves only the helper, which is why the tests wrap wire() in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(run(notifier->assert_available()));
    notifier->register_approval_gate_categories(presence->is_available());
    responder = std::make_shared<NotificationResponder>(gate, biometric, codes, main_thread);
    // Listening starts before the dispatcher can post, so no early button press is lost.
    responder->attach(*surface);
    dispatcher = NotificationDispatcher::spawn(*gate, {notifier}, main_thread, 64, rt.executor());
  }

  // The fake records other calls too, such as CloseNotification; these are left out so that
  // positions count posted notifications.
  nlohmann::json notify_calls() {
    auto all =
        calls_of(G_BUS_TYPE_SESSION, kNotifications, kNotificationsPath, kNotificationsControl);
    nlohmann::json out = nlohmann::json::array();
    for (auto& c : all) {
      if (c["call"] == "Notify") out.push_back(c);
    }
    return out;
  }
  // Waits for the n-th Notify call and returns it.
  nlohmann::json nth_notify(std::size_t n) {
    // Counting starts at 1. A timeout is recorded as a failure and gives an empty object, since a
    // function with a return value cannot use ASSERT.
    EXPECT_TRUE(eventually([&] { return notify_calls().size() >= n; }));
    auto calls = notify_calls();
    return calls.size() >= n ? calls[n - 1] : nlohmann::json::object();
  }
  // Presses a button as the user would: the fake server is told to report the action for this
  // notification.
  void invoke(std::uint32_t id, const char* action) {
    auto* r = call_bus(G_BUS_TYPE_SESSION, kNotifications, kNotificationsPath,
                       kNotificationsControl, "InvokeAction", g_variant_new("(us)", id, action));
    if (r) g_variant_unref(r);
  }
  // Reason 2 is the notification standard's code for a dismissal by the user.
  void close_by_user(std::uint32_t id) {
    auto* r = call_bus(G_BUS_TYPE_SESSION, kNotifications, kNotificationsPath,
                       kNotificationsControl, "Close", g_variant_new("(uu)", id, 2u));
    if (r) g_variant_unref(r);
  }
  // True once the application itself asked for the notification to be closed; a dismissal through
  // close_by_user does not count.
  bool closed(std::uint32_t id) {
    for (auto& c :
         calls_of(G_BUS_TYPE_SESSION, kNotifications, kNotificationsPath, kNotificationsControl)) {
      if (c["call"] == "CloseNotification" && c["id"] == id) return true;
    }
    return false;
  }
  // The fingerprint fake records a call as an array with the method name first, unlike the
  // notification fake's objects.
  std::vector<std::string> reader_calls() {
    std::vector<std::string> out;
    for (auto& c : calls_of(G_BUS_TYPE_SYSTEM, kFprint, kFprintManager, kFprintControl)) {
      out.push_back(c[0].get<std::string>());
    }
    return out;
  }
};

TEST_F(DesktopNotifications, ParkedProposalIsPostedAndDenyResolvesEverything) {
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {}));
  auto p = high();
  auto f = park(p);
  auto n = nth_notify(1);
  EXPECT_EQ(n["app_name"], "Taluvo OS");
  EXPECT_EQ(n["summary"], "alpha wants to: place_order");
  // "{}" is the body of a proposal without a payload. The code follows it because no reader is
  // available.
  EXPECT_EQ(n["body"], "{}\n(Type " + format_code(codes->derive(p.id)) + " to approve)");
  // The list is flat, as the notification standard has it: a key, then its label, then the next
  // key.
  EXPECT_EQ(n["actions"], (nlohmann::json{"DENY", "Deny", "APPROVE_CODE", "Approve with code"}));
  EXPECT_EQ(n["urgency"], 2);         // critical
  EXPECT_EQ(n["expire_timeout"], 0);  // never expires

  invoke(n["id"], "DENY");
  EXPECT_EQ(f.get(), Verdict::denied(DenyReason::Operator, RetryHint::None));
  auto row = verdict_row(p.id);
  EXPECT_EQ(row->verdict, "denied");
  EXPECT_EQ(row->reason, "operator");
  EXPECT_EQ(row->hint, "none");
  EXPECT_EQ(row->resolved_by, "api");
  // The notification is closed and the tray text updated separately from the verdict, so both are
  // polled for.
  ASSERT_TRUE(eventually([&] { return closed(n["id"]); }));
  ASSERT_TRUE(eventually([&] {
    auto t = main_thread->recorder().tray();
    return !t.empty() && t.back() == "Approvals: 0 pending";
  }));
}

TEST_F(DesktopNotifications, CodeDialogApprovesOnlyWithTheRightCode) {
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {}));
  auto p = high();
  auto f = park(p);
  auto n = nth_notify(1);
  const auto right = format_code(codes->derive(p.id));
  const auto wrong = format_code(static_cast<std::uint8_t>((codes->derive(p.id) + 1) % 100));
  invoke(n["id"], "APPROVE_CODE");
  ASSERT_TRUE(eventually([&] { return main_thread->recorder().dialogs().size() == 1; }));
  // Index 1 is the button that submits the typed text. answer() runs the dialog's callback on the
  // loop thread and waits for its result.
  ASSERT_TRUE(main_thread->answer(1, wrong));
  // Waits until the wrong code is counted, so that the second press meets a settled proposal.
  ASSERT_TRUE(eventually([&] { return gate->wrong_codes(p.id) == 1u; }));
  invoke(n["id"], "APPROVE_CODE");
  // The recorder keeps answered dialogs in its list, so the second dialog makes the count 2.
  ASSERT_TRUE(eventually([&] { return main_thread->recorder().dialogs().size() == 2; }));
  ASSERT_TRUE(main_thread->answer(1, right));
  EXPECT_EQ(f.get(), Verdict::approved());
}

TEST_F(DesktopNotifications, BodyIsEscapedForMarkupServersAndUserDismissDecidesNothing) {
  // With body-markup the server reads the body as markup, so the payload's <, > and & have to
  // arrive as entities.
  ASSERT_NO_FATAL_FAILURE(wire("actions,body,body-markup", {}));
  auto p = high();
  const std::string text = "<b>pay</b> & go";
  p.context_payload = std::vector<std::uint8_t>(text.begin(), text.end());
  auto f = park(p);
  auto n = nth_notify(1);
  EXPECT_TRUE(n["body"].get<std::string>().starts_with("&lt;b&gt;pay&lt;/b&gt; &amp; go\n(Type "))
      << n["body"];
  close_by_user(n["id"]);
  // "default" is the standard's key for a click on the notification itself; it must not count as a
  // decision.
  invoke(n["id"], "default");
  invoke(4242, "DENY");  // a notification that is not ours
  // Wait for a later event to be handled to know the earlier ones were.
  auto q = high("beta");
  auto fq = park(q);
  nth_notify(2);
  EXPECT_TRUE(gate->is_pending(p.id));
  // Both proposals are settled by hand so that the futures below can complete.
  ASSERT_TRUE(run(gate->approve(p.id)));
  ASSERT_TRUE(run(gate->approve(q.id)));
  f.get();
  fq.get();
}

TEST_F(DesktopNotifications, FingerprintMatchApprovesAndReleasesTheReader) {
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {"--mode", "match"}));
  auto p = high();
  auto f = park(p);
  auto n = nth_notify(1);
  EXPECT_EQ(n["body"], "{}");  // no code while the reader can be used
  EXPECT_EQ(n["actions"], (nlohmann::json{"DENY", "Deny", "APPROVE", "Approve (Touch ID)",
                                          "APPROVE_CODE", "Approve with code"}));
  invoke(n["id"], "APPROVE");
  EXPECT_EQ(f.get(), Verdict::approved());
  // The verdict can arrive before the reader is let go, so the list is polled. At least two calls
  // come before the claim, which is why only the last four are compared.
  ASSERT_TRUE(eventually([&] { return reader_calls().size() >= 6; }));
  auto calls = reader_calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"Claim", "VerifyStart", "VerifyStop", "Release"}));
  // The prompt showed the reason and was withdrawn by the match.
  auto dialogs = main_thread->recorder().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].message.starts_with("Approve agent action"));
  // The prompt offers no way to approve by clicking; the finger alone does that.
  EXPECT_EQ(dialogs[0].buttons, std::vector<std::string>{"Cancel"});
}

TEST_F(DesktopNotifications, FingerprintNoMatchAndSilenceLeaveTheProposalPending) {
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {"--mode", "no-match"}));
  auto p = high();
  auto f = park(p);
  nth_notify(1);
  // Called directly and not through the bus: run() returns when the attempt is over, so the
  // pending check needs no waiting.
  run(responder->handle_response("APPROVE", p.id, std::nullopt));
  EXPECT_TRUE(gate->is_pending(p.id));

  // Switches the running fake from reporting no match to reporting nothing at all.
  auto* r = call_bus(G_BUS_TYPE_SYSTEM, kFprint, kFprintManager, kFprintControl, "SetMode",
                     g_variant_new("(s)", "silence"));
  if (r) g_variant_unref(r);
  // One more sleeper than this means the attempt has started its time limit on the manual clock.
  const auto before = clock->sleepers();
  // Runs on the runtime and hands back a future, so this thread stays free to move the clock.
  auto silent = boost::asio::co_spawn(rt.context(), responder->handle_response("APPROVE", p.id, {}),
                                      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > before; }));
  // The clock may move only when the limit is set and the verification runs. Advancing sooner
  // would let the 30 seconds pass before anyone waits for them.
  ASSERT_TRUE(eventually([&] {
    auto c = reader_calls();
    return !c.empty() && c.back() == "VerifyStart";
  }));
  clock->advance(30s);
  silent.get();
  EXPECT_TRUE(gate->is_pending(p.id));
  // Giving up has to stop the verification and release the device, or the reader would stay
  // claimed.
  ASSERT_TRUE(eventually([&] {
    auto c = reader_calls();
    return c.size() >= 2 && c[c.size() - 2] == "VerifyStop" && c.back() == "Release";
  }));
  ASSERT_TRUE(run(gate->approve(p.id)));
  f.get();
}

TEST_F(DesktopNotifications, ASlowFingerprintServiceLeavesTheMainThreadFree) {
  // --hold-claim makes the fake keep the Claim call unanswered until AnswerClaim is called.
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {"--mode", "match", "--hold-claim"}));
  auto p = high();
  auto f = park(p);
  auto n = nth_notify(1);
  invoke(n["id"], "APPROVE");
  // Claim as the last recorded call shows that the attempt has reached the reader and got no
  // further.
  ASSERT_TRUE(eventually([&] {
    auto c = reader_calls();
    return !c.empty() && c.back() == "Claim";
  }));
  // The reader's claim is still unanswered: the main thread goes on with other work.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(main_thread->post_to_main_thread([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  auto* answered =
      call_bus(G_BUS_TYPE_SYSTEM, kFprint, kFprintManager, kFprintControl, "AnswerClaim", nullptr);
  ASSERT_NE(answered, nullptr);
  gboolean was_held = FALSE;
  g_variant_get(answered, "(b)", &was_held);
  g_variant_unref(answered);
  // Proves that the claim was still open while the posted work ran; without this the test could
  // pass with nothing held up.
  EXPECT_TRUE(was_held);
  // Had the main thread waited for the claim, the check would have given up on it.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), Verdict::approved());
}

TEST_F(DesktopNotifications, AMatchReportedByAnotherProgramOnTheBusIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {"--mode", "silence"}));
  auto p = high();
  auto f = park(p);
  nth_notify(1);
  const auto before = clock->sleepers();
  auto approving = boost::asio::co_spawn(
      rt.context(), responder->handle_response("APPROVE", p.id, {}), boost::asio::use_future);
  // The forged match has to arrive while a match would count, so the test waits until verification
  // has started and the time limit is set.
  ASSERT_TRUE(eventually([&] {
    auto c = reader_calls();
    return clock->sleepers() > before && !c.empty() && c.back() == "VerifyStart";
  }));
  // Asks the fake for the bus name that claimed the reader, which is where the forged signal has
  // to go.
  auto* claimer =
      call_bus(G_BUS_TYPE_SYSTEM, kFprint, kFprintManager, kFprintControl, "Claimer", nullptr);
  ASSERT_NE(claimer, nullptr);
  const char* ours = nullptr;
  g_variant_get(claimer, "(&s)", &ours);
  // "&s" only borrows the text from the variant, so it is copied before the variant is released.
  const std::string us = ours;
  g_variant_unref(claimer);
  // Another program, on a connection of its own, tells us straight that the finger matched.
  GError* err = nullptr;
  // g_bus_get_sync would return the connection this process shares. A new one gets a bus name of
  // its own, so the signal has a foreign sender.
  GDBusConnection* impostor = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(impostor, nullptr) << (err ? err->message : "?");
  // Addressed straight to our connection and shaped like a match from the reader: path, interface
  // and member name its device, so the sender is what has to give it away.
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      impostor, us.c_str(), "/net/reactivated/Fprint/Device/0", "net.reactivated.Fprint.Device",
      "VerifyStatus", g_variant_new("(sb)", "verify-match", TRUE), &err))
      << (err ? err->message : "?");
  // Signals are queued for sending; flushing makes sure this one has left before the connection is
  // dropped.
  ASSERT_TRUE(g_dbus_connection_flush_sync(impostor, nullptr, &err));
  g_object_unref(impostor);
  // Still waiting for the reader: the time limit ends the attempt, nothing approved.
  clock->advance(30s);
  approving.get();
  EXPECT_TRUE(gate->is_pending(p.id));
  // Denied by hand so that the parked future completes.
  ASSERT_TRUE(run(gate->deny(p.id, DenyReason::Operator, RetryHint::None, std::nullopt)));
  f.get();
}

TEST_F(DesktopNotifications, OneSummaryPerKillSwitchEvent) {
  ASSERT_NO_FATAL_FAILURE(wire("actions,body", {}));
  auto a = high("alpha"), b = high("alpha"), c = high("beta");
  auto fa = park(a), fb = park(b), fc = park(c);
  // Three proposals take the first three Notify calls, so the summaries are the fourth and fifth.
  nth_notify(3);
  // Stops one silo at a time: "alpha" cancels two pending proposals and "beta" one, which gives
  // the two counts expected below.
  run(gate->killswitch_resolve_pending(std::string("alpha")));
  run(gate->killswitch_resolve_pending(std::string("beta")));
  fa.get(), fb.get(), fc.get();
  auto first = nth_notify(4), second = nth_notify(5);
  EXPECT_EQ(first["summary"], "Emergency stop activated");
  EXPECT_EQ(first["body"], "All agent actions are paused. 2 pending actions were cancelled.");
  EXPECT_EQ(second["body"], "All agent actions are paused. 1 pending actions were cancelled.");
  EXPECT_TRUE(first["actions"].empty());
  // Different ids show that the second summary does not replace the first.
  EXPECT_NE(first["id"], second["id"]);
}

TEST(DesktopNotificationsAbsent, NoServerOnTheBusIsUnavailable) {
  // Declared first, so the loop outlives the surface and the presence check that post to it.
  GlibLoopThread loop;
  DesktopBuses buses;  // nobody owns the notification name
  auto main_thread = std::make_shared<GlibMainThread>(loop.state());
  auto surface = platform::make_libnotify_surface(main_thread);
  auto presence = platform::make_fprintd_presence(main_thread, "tester");
  EXPECT_FALSE(presence->is_available());
  // No codes are passed, since asking whether a server exists derives none.
  auto notifier = std::make_shared<DesktopNotifier>(
      surface, std::make_shared<PresenceBiometric>(presence), nullptr);
  auto r = ::taluvo::testing::run(notifier->assert_available());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "notification surface unavailable: no notification server on the session bus");
}

}  // namespace
}  // namespace taluvo::approval_gate::testing
