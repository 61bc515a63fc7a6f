/*
 * Follows a parked proposal out to a recorded notification and back to a verdict. The dispatcher
 * watches the gate and has the notifier post to the surface; a response on the surface reaches the
 * responder, which checks a typed code or a fingerprint and then decides on the gate. Tests either
 * respond through the surface or call the responder directly to wait for its result. The rest
 * covers the webview commands, the parsing of codes and arguments, the stored label that codes are
 * derived from, and the wording given to users and agents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "gate_fixture.hpp"
#include "taluvo/approval_gate/approval_actions.hpp"
#include "taluvo/approval_gate/desktop_notifier.hpp"
#include "taluvo/approval_gate/notification_text.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate::testing {
namespace {

using ::taluvo::testing::eventually;

// Adds a recording surface, a scripted fingerprint reader and a fake shell to the gate fixture.
// SetUp leaves the notifier, responder and dispatcher empty; a test calls wire() to build them.
class Notifications : public GateFixture {
 protected:
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<platform::RecordingNotificationSurface> surface =
      std::make_shared<platform::RecordingNotificationSurface>();
  std::shared_ptr<platform::ScriptedUserPresence> presence =
      std::make_shared<platform::ScriptedUserPresence>();
  std::shared_ptr<BiometricBackend> biometric;
  std::shared_ptr<const NumberMatch> codes;
  std::shared_ptr<DesktopNotifier> notifier;
  std::shared_ptr<NotificationResponder> responder;
  std::unique_ptr<NotificationDispatcher> dispatcher;

  void SetUp() override {
    GateFixture::SetUp();
    // Shares the gate's manual clock, so a fingerprint check times out only when a test advances
    // it.
    biometric = std::make_shared<PresenceBiometric>(presence, clock);
    codes = std::make_shared<NumberMatch>(*NumberMatch::load_or_create(data));
  }
  // The base TearDown waits for the kill switch to expire, so whatever keeps the gate alive has to
  // be let go before it runs.
  void TearDown() override {
    dispatcher.reset();
    responder.reset();  // it holds the gate, and so the kill switch
    GateFixture::TearDown();
  }
  // Availability is set before anything is built on it, so the reader, the registered categories
  // and the buttons agree. Tests call this before parking a proposal, so that the dispatcher is
  // already listening.
  void wire(bool biometric_available) {
    presence->set_available(biometric_available);
    notifier = std::make_shared<DesktopNotifier>(surface, biometric, codes);
    notifier->register_approval_gate_categories(biometric_available);
    responder = std::make_shared<NotificationResponder>(gate, biometric, codes, shell);
    responder->attach(*surface);
    dispatcher = NotificationDispatcher::spawn(*gate, {notifier}, shell, 64, rt.executor());
  }
  // Posting happens on the runtime's side, so this waits for a request whose key is the proposal's
  // id and returns a copy. If none turns up, the expectation fails and the caller gets an empty
  // request.
  platform::NotificationRequest shown_for(const ActionProposal& p) {
    EXPECT_TRUE(eventually([&] {
      for (auto& r : surface->shown()) {
        if (r.key == p.id.to_string()) return true;
      }
      return false;
    }));
    for (auto& r : surface->shown()) {
      if (r.key == p.id.to_string()) return r;
    }
    return {};
  }
  // Keeps the order of the buttons, which the tests compare too.
  std::vector<std::string> action_ids(const platform::NotificationRequest& r) {
    std::vector<std::string> out;
    for (auto& a : r.actions) out.push_back(a.id);
    return out;
  }
};

TEST_F(Notifications, ParkedProposalIsPostedAndDenyResolvesIt) {
  wire(false);
  auto p = high();
  auto f = park(p);
  auto req = shown_for(p);
  EXPECT_EQ(req.title, "alpha wants to: place_order");
  // high() carries the payload {}, so the body is that text followed by the code line. The code is
  // derived from the proposal's id, with the same NumberMatch the notifier was given.
  EXPECT_EQ(req.body, "{}\n(Type " + format_code(codes->derive(p.id)) + " to approve)");
  EXPECT_EQ(action_ids(req), (std::vector<std::string>{"DENY", "APPROVE_CODE"}));
  EXPECT_EQ(req.actions[1].title, "Approve with code");
  EXPECT_TRUE(req.critical);
  // The tray line is set apart from the notification and may come later; back() on an empty vector
  // would be undefined.
  ASSERT_TRUE(eventually([&] { return !shell->tray().empty(); }));
  EXPECT_EQ(shell->tray().back(), "Approvals: 1 pending");

  surface->respond(p.id.to_string(), "DENY");
  EXPECT_EQ(f.get(), Verdict::denied(DenyReason::Operator, RetryHint::None));
  // Read without waiting, so the row must be written by the time admit() returns its verdict.
  auto row = verdict_row(p.id);
  EXPECT_EQ(row->verdict, "denied");
  EXPECT_EQ(row->reason, "operator");
  EXPECT_EQ(row->hint, "none");
  EXPECT_EQ(row->resolved_by, "api");
  // Closing the notification and updating the tray follow the verdict at their own pace, hence the
  // waits.
  ASSERT_TRUE(
      eventually([&] { return surface->closed() == std::vector<std::string>{p.id.to_string()}; }));
  ASSERT_TRUE(eventually([&] { return shell->tray().back() == "Approvals: 0 pending"; }));
}

TEST_F(Notifications, CodeDialogApprovesWithTheRightCodeAndDeniesAfterThreeWrongOnes) {
  wire(false);
  auto p = high();
  auto f = park(p);
  shown_for(p);
  const auto right = codes->derive(p.id);
  // Differs from the right code and stays in the range 0 to 99: 41 gives 42, and 99 wraps to 0.
  const std::string wrong = format_code(static_cast<std::uint8_t>((right + 1) % 100));

  surface->respond(p.id.to_string(), "APPROVE_CODE");
  // No wait is needed, as FakeShell runs main-thread work at once on the posting thread.
  ASSERT_EQ(shell->dialogs().size(), 1u);
  const auto spec = shell->dialogs()[0];
  EXPECT_EQ(spec.title, "Taluvo OS");
  EXPECT_EQ(spec.entry_placeholder, "Enter approval code");
  EXPECT_EQ(spec.buttons.back(), "Submit code");
  ASSERT_TRUE(shell->answer(1, wrong));
  // Checking the code goes on after the dialog's answer returns, so the count has to be awaited.
  ASSERT_TRUE(eventually([&] { return gate->wrong_codes(p.id) == 1u; }));
  EXPECT_TRUE(gate->is_pending(p.id));
  // Cancel is no attempt.
  surface->respond(p.id.to_string(), "APPROVE_CODE");
  // Button 0 with the right code in the entry: the button decides, not the text.
  ASSERT_TRUE(shell->answer(0, format_code(right)));
  EXPECT_TRUE(gate->is_pending(p.id));
  surface->respond(p.id.to_string(), "APPROVE_CODE");
  // Spaces and one leading plus are accepted, and the code needs no padding: 7 is sent as " +7 ".
  ASSERT_TRUE(shell->answer(1, " +" + std::to_string(right) + " "));
  EXPECT_EQ(f.get(), Verdict::approved());

  auto q = high("alpha", "POST /other");
  auto fq = park(q);
  const auto qwrong = format_code(static_cast<std::uint8_t>((codes->derive(q.id) + 1) % 100));
  // Skips the dialog and hands the code over directly. run() waits for each call, so the three
  // attempts are counted one after another.
  for (int i = 0; i < 3; ++i) run(responder->handle_response("APPROVE_CODE", q.id, qwrong));
  EXPECT_EQ(fq.get().note, "denied after 3 wrong approval codes");
}

TEST_F(Notifications, FingerprintApprovesAndCodesAreRefusedWhileItIsAvailable) {
  wire(true);
  auto p = high();
  auto f = park(p);
  auto req = shown_for(p);
  EXPECT_EQ(req.body, "{}");  // no code line
  EXPECT_EQ(action_ids(req), (std::vector<std::string>{"DENY", "APPROVE", "APPROVE_CODE"}));
  EXPECT_EQ(req.actions[1].title, "Approve (Touch ID)");

  // A right code is ignored while the fingerprint check can be used.
  run(responder->handle_response("APPROVE_CODE", p.id, format_code(codes->derive(p.id))));
  EXPECT_TRUE(gate->is_pending(p.id));

  // Cancelled, then left unanswered for 30 s: still pending, reader released.
  auto cancel = boost::asio::co_spawn(rt.context(), responder->handle_response("APPROVE", p.id, {}),
                                      boost::asio::use_future);
  // An answer makes sense only once the reader has been started, so each round waits for its own
  // start: 1, 2, then 3.
  ASSERT_TRUE(eventually([&] { return presence->started() == 1; }));
  EXPECT_EQ(presence->last_reason(), "Approve agent action");
  presence->answer({platform::PresenceOutcome::Cancelled, "user cancelled"});
  cancel.get();
  EXPECT_TRUE(gate->is_pending(p.id));

  // The proposal's own timeout already sleeps on this clock. Only a rise above this count shows
  // that the fingerprint check has armed its timer too; advancing earlier would set its deadline
  // 30 s later, and silent.get() would hang.
  const auto sleepers = clock->sleepers();
  auto silent = boost::asio::co_spawn(rt.context(), responder->handle_response("APPROVE", p.id, {}),
                                      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return presence->started() == 2 && clock->sleepers() > sleepers; }));
  // Enough to end the check, but well short of the 120 s the fixture gives the gate.
  clock->advance(30s);
  silent.get();
  // One stop for two starts: the cancelled check had ended by itself, and the silent one had to be
  // stopped.
  EXPECT_EQ(presence->stopped(), 1);
  EXPECT_TRUE(gate->is_pending(p.id));

  // A third check on the same proposal shows that neither failed attempt used up the reader or the
  // proposal.
  auto ok = boost::asio::co_spawn(rt.context(), responder->handle_response("APPROVE", p.id, {}),
                                  boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return presence->started() == 3; }));
  presence->answer({platform::PresenceOutcome::Verified, "verify-match"});
  ok.get();
  EXPECT_EQ(f.get(), Verdict::approved());
}

TEST_F(Notifications, WebviewCommandsReadTheirArgumentsAndAnswerOnceDecided) {
  wire(false);  // no fingerprint reader: typed codes count
  auto p = high();
  auto approved = park(p);
  const auto id = p.id.to_string();
  auto approve = [&](std::string args) {
    return run(approval_approve_command(gate, biometric, codes, std::move(args)));
  };
  // The code is the integer the web UI sends; a string is an argument error, before any work.
  auto as_text = approve(R"({"id":")" + id + R"(","submittedCode":"7"})");
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error(), "invalid args `submittedCode`: expected an integer from 0 to 255");
  EXPECT_TRUE(gate->is_pending(p.id));
  // nlohmann stores the derived code as a number, so it is dumped as an integer, unlike the quoted
  // "7" above.
  auto done = approve(nlohmann::json{{"id", id}, {"submittedCode", codes->derive(p.id)}}.dump());
  ASSERT_TRUE(done.has_value()) << done.error();
  // Answered only once the decision is on record.
  EXPECT_FALSE(gate->is_pending(p.id));
  // Looked up before approved.get(), so it is the command's own answer that vouches for the
  // record, not the end of admit().
  ASSERT_TRUE(verdict_row(p.id).has_value());
  EXPECT_EQ(verdict_row(p.id)->verdict, "approved");
  EXPECT_EQ(approved.get(), Verdict::approved());

  auto q = high();
  auto denied = park(q);
  auto deny = run(approval_deny_default_command(gate, R"({"id":")" + q.id.to_string() + R"("})"));
  ASSERT_TRUE(deny.has_value()) << deny.error();
  ASSERT_TRUE(verdict_row(q.id).has_value());
  EXPECT_EQ(verdict_row(q.id)->reason, "operator");
  EXPECT_EQ(verdict_row(q.id)->hint, "none");
  EXPECT_EQ(denied.get(), Verdict::denied(DenyReason::Operator, RetryHint::None));

  // Before the gate exists: arguments first, then the missing state.
  auto early = run(approval_approve_command(nullptr, nullptr, nullptr, R"({"id":"x"})"));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().starts_with("invalid args `id`")) << early.error();
  // This id was decided above, which does not matter here: it only has to parse for the check to
  // get as far as the null gate.
  auto unready = run(approval_deny_default_command(nullptr, R"({"id":")" + id + R"("})"));
  ASSERT_FALSE(unready.has_value());
  EXPECT_EQ(unready.error(), kGateUnavailable);
}

TEST_F(Notifications, BodyTapDismissUnknownAndForeignIdsDecideNothing) {
  wire(false);
  auto p = high();
  auto f = park(p);
  shown_for(p);
  // Has to exist before the responses below, whose warnings it collects.
  base::log::testing::Capture capture;
  // Identifiers match exactly: "deny" in lower case and "APPROVE_CODE " with a trailing space are
  // both unknown.
  for (const char* action : {"default", "dismiss", "deny", "APPROVE_CODE "}) {
    run(responder->handle_response(action, p.id, std::nullopt));
  }
  // The first key is no UUID and is logged as such. The second parses but belongs to no parked
  // proposal, so the denial must not fall on p.
  surface->respond("not-a-uuid", "DENY");
  surface->respond(ActionProposalId::new_v4().to_string(), "DENY");
  EXPECT_TRUE(gate->is_pending(p.id));
  auto warnings = capture.messages("notification_ffi::notification_channel::un_delegate");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "un_delegate: unknown action identifier \"deny\""),
            warnings.end());
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& m) {
    return m.starts_with("un_delegate: unparseable notification identifier not-a-uuid: ");
  }));
  // Decides the proposal so that its admit() finishes before teardown.
  ASSERT_TRUE(run(gate->approve(p.id)));
  f.get();
}

TEST_F(Notifications, OneSummaryPerKillSwitchSweep) {
  wire(false);
  auto a = high("alpha"), b = high("alpha");
  auto fa = park(a), fb = park(b);
  // Both must be on the surface before the sweep, so that the summary is the third request and can
  // be read at index 2.
  shown_for(a);
  shown_for(b);
  run(gate->killswitch_resolve_pending(std::nullopt));
  fa.get();
  fb.get();
  // Two proposals and one summary make three requests; a summary for each proposal would make
  // four. Only the two proposals are closed, so the summary stays up.
  ASSERT_TRUE(
      eventually([&] { return surface->shown().size() == 3 && surface->closed().size() == 2; }));
  auto summary = surface->shown()[2];
  EXPECT_EQ(summary.title, "Emergency stop activated");
  EXPECT_EQ(summary.body, "All agent actions are paused. 2 pending actions were cancelled.");
  EXPECT_TRUE(summary.actions.empty());
  EXPECT_TRUE(base::Uuid::parse(summary.key));
}

TEST_F(Notifications, OversizeBodyIsDenyOnlyWithoutCodeLine) {
  wire(false);
  auto p = high();
  // Well over the 200 characters that fit in a body.
  std::string big(500, 'x');
  p.context_payload = std::vector<std::uint8_t>(big.begin(), big.end());
  auto f = park(p);
  auto req = shown_for(p);
  EXPECT_EQ(req.body, std::string(kOversizeNotice));
  EXPECT_EQ(action_ids(req), std::vector<std::string>{"DENY"});
  // The limit belongs to the notification: the gate itself still takes an approval for this
  // proposal.
  ASSERT_TRUE(run(gate->approve(p.id)));
  f.get();
}

TEST_F(Notifications, NoServerIsBackendUnavailable) {
  wire(false);
  surface->set_unavailable("no session bus");
  // Sent straight through the notifier, so that the error comes back to the test.
  auto r = run(notifier->send(high()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "backend unavailable: notification surface unavailable: no notification server on the "
            "session bus");
}

TEST(SubmittedCode, ReadsDigitsOnly) {
  // Reading is apart from checking. Any value that fits a byte is read, so 255 passes although
  // codes stay below 100, and 256 does not. Surrounding whitespace, one plus and leading zeros are
  // allowed.
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> code;
  } cases[] = {{" 7 ", 7},
               {"+7", 7},
               {"07", 7},
               {"007", 7},
               {"255", 255},
               {"256", std::nullopt},
               {"-1", std::nullopt},
               {"7a", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"++7", std::nullopt},
               {"\t42\n", 42}};
  for (const auto& c : cases) EXPECT_EQ(parse_submitted_code(c.text), c.code) << c.text;
}

TEST(NumberMatchLabel, MadeOnceOwnerOnlyAndStable) {
  ::taluvo::testing::TempDir dir{"label"};
  auto first = NumberMatch::load_or_create(dir.path());
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kNumberMatchLabelFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 16);
  // A second instance reads the file the first one made, so equal codes mean that they survive a
  // relaunch.
  auto second = *NumberMatch::load_or_create(dir.path());
  const auto id = ActionProposalId::new_v4();
  EXPECT_EQ(first->derive(id), second.derive(id));
  EXPECT_LT(first->derive(id), 100);
  EXPECT_TRUE(second.verify(id, first->derive(id)));
  // Codes end at 99, so no byte above that may verify. The counter is wider than a byte, as a byte
  // would wrap from 255 to 0 and the loop would not end.
  for (unsigned v = 100; v < 256; ++v)
    EXPECT_FALSE(second.verify(id, static_cast<std::uint8_t>(v)));
  // Another installation's label gives other codes for most ids.
  NumberMatch other(NumberMatch::Label{1, 2, 3});
  // Two labels agree on an id by chance about once in 100, or 0.5 times in 50 tries. The bound of
  // 10 leaves ample room, while codes that ignored the label would agree all 50 times.
  int same = 0;
  for (int i = 0; i < 50; ++i) {
    auto x = ActionProposalId::new_v4();
    same += other.derive(x) == second.derive(x);
  }
  EXPECT_LT(same, 10);
  // A damaged label is an error, never a silently new one.
  ASSERT_TRUE(base::files::write_file_atomic(dir.path() / kNumberMatchLabelFile, "short"));
  // The file now holds 5 bytes instead of 16. Making a new label here would change the codes
  // without notice.
  EXPECT_FALSE(NumberMatch::load_or_create(dir.path()));
}

TEST(WebviewCommands, ArgumentsAreCheckedBeforeAnyGateWork) {
  const auto id = ActionProposalId::new_v4().to_string();
  // A missing code and a null one both read as no code, which is not an error.
  EXPECT_EQ(parse_approve_args(R"({"id":")" + id + R"("})")->submitted_code, std::nullopt);
  EXPECT_EQ(parse_approve_args(R"({"id":")" + id + R"(","submittedCode":null})")->submitted_code,
            std::nullopt);
  EXPECT_EQ(parse_approve_args(R"({"id":")" + id + R"(","submittedCode":7})")->submitted_code, 7);
  // An id that is no UUID, a code above a byte, a negative one, a code sent as text, and an array
  // in place of the object.
  for (std::string bad :
       {std::string(R"({"id":"x"})"), R"({"id":")" + id + R"(","submittedCode":256})",
        R"({"id":")" + id + R"(","submittedCode":-1})",
        R"({"id":")" + id + R"(","submittedCode":"7"})", std::string("[]")}) {
    EXPECT_FALSE(parse_approve_args(bad)) << bad;
  }
  EXPECT_TRUE(parse_deny_args(R"({"id":")" + id + R"("})"));
  EXPECT_FALSE(parse_deny_args(R"({})"));
}

TEST(Humanise, Sentences) {
  EXPECT_EQ(
      humanise(AgentFacingVerdict::from(Verdict::denied(DenyReason::Unknown, RetryHint::None))),
      "Something went wrong on our side. Try again in a moment.");
  EXPECT_EQ(humanise(AgentFacingVerdict::from(Verdict::timed_out())),
            "You didn't respond in time, so the action was cancelled.");
  // The dumped text is compared, so member order counts: reason comes before hint, whereas a plain
  // nlohmann::json object sorts its keys and would put hint first.
  EXPECT_EQ(AgentFacingVerdict::from(Verdict::denied(DenyReason::KillSwitch, RetryHint::Transient))
                .to_json()
                .dump(),
            R"({"Denied":{"reason":"kill_switch","hint":"transient"}})");
}

}  // namespace
}  // namespace taluvo::approval_gate::testing
