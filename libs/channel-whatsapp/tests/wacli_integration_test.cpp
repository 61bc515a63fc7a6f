/*
 * Runs the code that starts wacli against a fake program and checks both the arguments it was
 * given and what is made of its output and exit. A test scripts the answer with fake.reply before
 * the call and reads the recorded argument lists with fake.calls afterwards. Coroutines run on the
 * fixture's runtime, and the deadline tests use a manual clock, so a wait of a minute costs no
 * real time. The last tests add a wacli database and drive the reconciler over it, first in single
 * passes and then in its loop.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "fixture.hpp"
#include "taluvo/channel_whatsapp/outbound.hpp"
#include "taluvo/channel_whatsapp/reconcile.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_whatsapp {
namespace {

using namespace test;
using namespace std::chrono_literals;
using channel_core::ReplyError;
using Json = base::json::Value;

class WaWacli : public ChannelFiles {
 protected:
  testing::StartedRuntime rt;
  FakeWacli fake{dir.path()};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();

  std::expected<WacliOutput, WacliRunError> run(const WacliRunner& runner,
                                                std::vector<std::string> args,
                                                base::time::Duration deadline = 10s) {
    return testing::run(rt, [&] { return runner.run(args, deadline); });
  }
  // Runs `a` while moving the manual clock past `by` once something waits on it and `ready`
  // holds.
  template <class T>
  T run_past(
      base::Awaitable<T> a, base::time::Duration by,
      std::function<bool()> ready = [] { return true; }) {
    // The work is spawned, not run to its end here, because this thread has to move the clock
    // meanwhile. The coroutine holds `done` by reference, so this function must not return before
    // the value is set; get() blocks until then, even after the 20 s check has failed.
    std::promise<T> done;
    auto result = done.get_future();
    // Captures nothing on purpose: a coroutine keeps its parameters in its own frame, but captures
    // only live as long as the lambda object.
    auto body = [](base::Awaitable<T> work, std::promise<T>& p) -> base::Awaitable<void> {
      p.set_value(co_await std::move(work));
    };
    rt.spawn(body(std::move(a), done));
    // Moving the clock too early would hang the test: a deadline set after the move counts from
    // the new time and is never reached.
    EXPECT_TRUE(testing::eventually([&] { return clock->sleepers() > 0 && ready(); }));
    clock->advance(by);
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
    return result.get();
  }
  WhatsAppOutbound outbound(std::optional<base::time::Duration> timeout = std::nullopt) {
    return WhatsAppOutbound(fake.runner(clock), std::string(kMarker), timeout, store());
  }
  std::expected<channel_core::DeliveryReceipt, ReplyError> post(
      WhatsAppOutbound& out, std::string text,
      channel_core::ReplyTarget target = self_chat_target(kOwner)) {
    return testing::run(rt, [&] { return out.post(target, "client", text); });
  }
  std::expected<channel_core::DeliveryReceipt, ReplyError> send_file(WhatsAppOutbound& out,
                                                                     std::filesystem::path p) {
    return testing::run(
        rt, [&] { return out.send_file_receipt(self_chat_target(kOwner), p, "report.pdf"); });
  }
};

TEST_F(WaWacli, RunnerReportsOutputExitAndSignal) {
  fake.reply("send text",
             {{"stdout", "out "}, {"stdout_hex", "ff"}, {"stderr", "err"}, {"exit", 3}});
  auto r = run(fake.runner(), {"send", "text"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The byte ff is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD. The space
  // before it stays.
  EXPECT_EQ(r->stdout_text, "out \xEF\xBF\xBD");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);

  // Death by a signal is still a result and not a run error, just like exit code 3 above; `exited`
  // tells the two apart.
  fake.reply("send text", {{"stderr", "it was not sent"}, {"signal", 9}});
  auto killed = run(fake.runner(), {"send", "text"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exited);
}

TEST_F(WaWacli, RunnerFailsToStartAMissingProgram) {
  auto r = run(WacliRunner(dir / "no-such-wacli", "main"), {"accounts"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WacliRunError::Kind::Spawn);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

bool started(const std::filesystem::path& pidfile) {
  // The file can exist before the id is in it, so its size is checked too.
  return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0;
}

// Whether the process whose id the fake wrote to `pidfile` is gone (killed and reaped).
bool gone(const std::filesystem::path& pidfile) {
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // Signal 0 sends nothing and only asks whether the process exists. A killed process that nobody
  // has waited for still exists, so ESRCH also proves the reaping. An id of 0 would address the
  // test's own process group, hence the first check.
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(WaWacli, RunnerTimesOutWhenTheProcessOutlivesItsDeadline) {
  // In the second round the process closes its outputs and sleeps on, so the deadline must also
  // cover the wait for the exit, not just the reading.
  for (bool close_outputs : {false, true}) {
    // Gives pid0 and pid1, so the second round cannot take the first round's file for its own.
    const auto pidfile = dir / ("pid" + std::to_string(close_outputs));
    fake.reply("accounts show",
               {{"sleep", 60}, {"close_outputs", close_outputs}, {"pidfile", pidfile.string()}});
    auto runner = fake.runner(clock);
    auto r = run_past(runner.run({"accounts", "show"}, 10s), 11s, [&] { return started(pidfile); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WacliRunError::Kind::TimedOut);
    EXPECT_TRUE(gone(pidfile));
  }
}

TEST_F(WaWacli, PostPrefixesTheMarkerAndRecordsTheSentId) {
  fake.reply("send text", sent_reply("3EB0SENT"));
  auto out = outbound();
  // The leading hyphen, the quotes and the line break must reach wacli unchanged inside a single
  // argument.
  auto r = post(out, "-Hello \"you\"\nthere");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->message_name, "3EB0SENT");
  EXPECT_EQ(r->sent_at, "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(store().is_outbound_id("3EB0SENT").value());

  // Text that already begins with the marker must not get a second one.
  ASSERT_TRUE(post(out, std::string(kMarker) + "marked").has_value());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--account", "main", "--timeout", "60s", "send",
                                                "text", "--to", std::string(kOwner), "--message",
                                                std::string(kMarker) + "-Hello \"you\"\nthere",
                                                "--json", "--no-preview", "--allow-self"}));
  EXPECT_EQ(calls[1][9], std::string(kMarker) + "marked");
}

TEST_F(WaWacli, PostOutcomesFollowWhatWacliSaid) {
  auto out = outbound();
  struct Case {
    Json reply;
    ReplyError::Kind kind;
    std::string text;
  };
  // Only the recognised refusal, "not authenticated", becomes Api, with its text trimmed.
  // Everything else leaves open whether the message went out: a reply with sent false, one without
  // an id, an unfamiliar error, and even "it was not sent" when it follows an exceeded deadline.
  const std::vector<Case> cases = {
      {{{"stdout", R"({"success":true,"data":{"sent":false,"id":"x"}})"}},
       ReplyError::Kind::OutcomeUnknown,
       ""},
      {{{"stdout", R"({"success":true,"data":{"sent":true}})"}},
       ReplyError::Kind::OutcomeUnknown,
       ""},
      {{{"stderr", "  error: not authenticated  \n"}, {"exit", 1}},
       ReplyError::Kind::Api,
       "error: not authenticated"},
      {{{"stderr", "context deadline exceeded; it was not sent"}, {"exit", 1}},
       ReplyError::Kind::OutcomeUnknown,
       ""},
      {{{"stderr", "boom"}, {"exit", 1}}, ReplyError::Kind::OutcomeUnknown, ""},
  };
  for (const auto& c : cases) {
    fake.reply("send text", c.reply);
    auto r = post(out, "hi");
    ASSERT_FALSE(r.has_value()) << c.reply.dump();
    EXPECT_EQ(r.error().kind, c.kind) << c.reply.dump();
    EXPECT_EQ(r.error().text, c.text) << c.reply.dump();
  }
}

TEST_F(WaWacli, PostWithoutAChatOrAProgramIsDefinitelyNotSent) {
  auto out = outbound();
  // This target names a space and no chat, so the post is refused before wacli is started, as the
  // empty call list shows.
  auto r = post(out, "hi", channel_core::ReplyTarget{"k", R"({"space":"x"})"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Outbound API error: WhatsApp target requires a chat address");
  EXPECT_TRUE(fake.calls().empty());

  WhatsAppOutbound missing(WacliRunner(dir / "gone", "main"), "> ", std::nullopt, store());
  auto m = post(missing, "hi");
  ASSERT_FALSE(m.has_value());
  // A program that never started cannot have sent anything, so this is a definite Api error and
  // not an unknown outcome.
  EXPECT_EQ(m.error().to_string(), "Outbound API error: No such file or directory (os error 2)");
}

TEST_F(WaWacli, FilesGoOutAsDocumentsWithASizedDeadline) {
  fake.reply("send file", sent_reply("3EB0FILE"));
  auto out = outbound();
  struct Case {
    std::uint64_t size;
    std::string timeout;
  };
  // The deadline is 60 s plus one second for each mebibyte begun: 1'048'577 bytes is one byte over
  // the first, so 60 + 2 = 62. For 3'000'000'000 bytes that would be 60 + 2862 = 2922, which is
  // capped at 2400.
  for (const auto& c :
       std::vector<Case>{{0, "60s"}, {1'048'577, "62s"}, {3'000'000'000, "2400s"}}) {
    auto p = dir / ("f" + std::to_string(c.size));
    std::ofstream(p).close();
    std::filesystem::resize_file(p, c.size);  // sparse
    auto r = send_file(out, p);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(fake.calls().back(),
              (std::vector<std::string>{"--account", "main", "--timeout", c.timeout, "send", "file",
                                        "--to", std::string(kOwner), "--file", p.string(), "--as",
                                        "document", "--filename", "report.pdf", "--json"}));
  }
  // The absolute path check comes before any look at the disk, so a relative path gets this text
  // whether or not the file exists.
  EXPECT_EQ(send_file(out, "relative.pdf").error().text, "file path must be absolute");
  EXPECT_EQ(send_file(out, dir.path()).error().text, "file path must name a regular file");
  EXPECT_EQ(send_file(out, dir / "missing").error().text, "file metadata is unavailable");
}

TEST(WaClassifySend, OnlyPlainRefusalsCarryAReason) {
  const std::string long_error = "not authenticated " + std::string(600, 'e');
  // A process that did not exit by itself gives no reason, whatever it wrote; an empty error means
  // the outcome is unknown.
  EXPECT_EQ(classify_send(false, 0, "", "it was not sent").error(), std::nullopt);
  // White space around the JSON is allowed, and an empty id still counts as sent, unlike a missing
  // one.
  EXPECT_EQ(classify_send(true, 0, " {\"success\":true,\"data\":{\"sent\":true,\"id\":\"\"}} ", ""),
            std::string());
  EXPECT_EQ(classify_send(true, 0, "sent!", "").error(), std::nullopt);
  // The error is 18 + 600 = 618 characters long and is cut to 500.
  EXPECT_EQ(classify_send(true, 2, "", long_error).error()->size(), 500u);
  EXPECT_EQ(classify_send(true, 1, "", "use --pick 2").error(), "use --pick 2");
}

TEST(WaWacliDeadlines, GrowOneSecondPerStartedMebibyte) {
  EXPECT_EQ(size_deadline(0), 60s);
  EXPECT_EQ(size_deadline(1'048'576), 61s);
  EXPECT_EQ(size_deadline(1'048'577), 62s);
  EXPECT_EQ(size_deadline(3'000'000'000), 2400s);
  EXPECT_EQ(timeout_arg(61s), "61s");
  // A part of a second is written as a decimal fraction, not rounded away.
  EXPECT_EQ(timeout_arg(1500ms), "1.5s");
}

class WaInspection : public WaWacli {
 protected:
  Reconciler reconciler{store(), ledger(), std::string(kOwner), "main"};
  std::filesystem::path db_dir = dir / "store";

  // Builds a wacli.db from the fake's schema, so that a pass finds the tables it reads.
  void SetUp() override {
    std::filesystem::create_directories(db_dir);
    auto db = base::sqlite::Connection::open(db_dir / "wacli.db");
    std::ifstream schema(taluvo::testing::source_dir() + "/tests/fakes/wacli/schema.sql");
    std::string sql((std::istreambuf_iterator<char>(schema)), {});
    ASSERT_TRUE(db->execute(sql).has_value());
  }
  std::expected<ReconcileOutcome, std::string> pass(const Json& reply) {
    fake.reply("accounts show", reply);
    auto runner = fake.runner(clock);
    return testing::run(rt, [&] { return Reconciler::pass(runner, reconciler); });
  }
  std::string store_dir_json(std::string dir_text) {
    // Has no "success" member: its absence is accepted, and only an explicit false is refused.
    return Json{{"data", {{"store_dir", dir_text}}}}.dump();
  }
};

TEST_F(WaInspection, FindsTheStoreThroughWacliAndRunsThePass) {
  auto r = pass({{"stdout", store_dir_json(db_dir.string())}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (ReconcileOutcome{0, 0, 0, false}));
  // The account appears twice, as the global option and as the account to show. Unlike a send, the
  // inspection passes no --timeout; the runner's own deadline limits it.
  EXPECT_EQ(fake.calls().back(),
            (std::vector<std::string>{"--account", "main", "accounts", "show", "main", "--json"}));
}

TEST_F(WaInspection, RefusesUnusableReplies) {
  struct Case {
    Json reply;
    std::string text;
  };
  // Exit code 1 is refused even with a usable reply. A blank path or data of the wrong type counts
  // as omitted. A trailing space in the path is kept, so it names a folder that does not exist and
  // SQLite cannot open the database.
  const std::vector<Case> cases = {
      {{{"stdout", R"({"success":false,"data":{"store_dir":"/x"}})"}},
       "account inspection returned a failure"},
      {{{"stdout", store_dir_json("   ")}}, "account inspection omitted data.store_dir"},
      {{{"stdout", R"({"success":true,"data":[]})"}}, "account inspection omitted data.store_dir"},
      {{{"stdout", store_dir_json(db_dir.string())}, {"exit", 1}},
       "account inspection exited unsuccessfully"},
      {{{"stdout", "{"}}, "EOF while parsing an object at line 1 column 1"},
      {{{"stdout", store_dir_json(db_dir.string() + " ")}}, "unable to open database file"},
  };
  for (const auto& c : cases) {
    auto r = pass(c.reply);
    ASSERT_FALSE(r.has_value()) << c.reply.dump();
    EXPECT_EQ(r.error(), c.text) << c.reply.dump();
  }
}

TEST_F(WaInspection, AHangingWacliIsKilledAtTheDeadline) {
  fake.reply("accounts show", {{"sleep", 60}});
  auto runner = fake.runner(clock);
  // Ten seconds is the inspection's whole deadline, and reaching it exactly is enough to end the
  // pass.
  auto r = run_past(Reconciler::pass(runner, reconciler), 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "account inspection failed or exceeded its deadline");
}

TEST_F(WaInspection, LoopPassesAtOnceThenEveryMinuteUntilCancelled) {
  fake.reply("accounts show", {{"stdout", store_dir_json(db_dir.string())}});
  base::CancellationToken cancel;
  // Set on the runtime and read by the test's thread, hence atomic.
  std::atomic<bool> ended = false;
  auto loop = [&]() -> base::Awaitable<void> {
    auto op = Reconciler::run(fake.runner(clock), reconciler, cancel);
    co_await std::move(op);
    ended = true;
  };
  rt.spawn(loop());
  // The clock has not moved yet, so a stored cursor shows that the first pass ran without waiting
  // a minute.
  ASSERT_TRUE(
      testing::eventually([&] { return store().meta_get(kCursorRowid).value().has_value(); }));
  // The one sleeper is now the loop's wait for its next pass; only from here on is a move of 60 s
  // sure to wake it.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(fake.calls().size(), 1u);

  // The next pass hangs in the inspection; cancelling ends the loop and the process with it.
  const auto pidfile = dir / "pid";
  // The new answer must be in place before the clock moves, since the next pass starts wacli at
  // once.
  fake.reply("accounts show", {{"sleep", 60}, {"pidfile", pidfile.string()}});
  clock->advance(60s);
  // Cancelling before the process runs would not show that cancellation kills it.
  ASSERT_TRUE(testing::eventually([&] { return started(pidfile); }));
  cancel.cancel();
  ASSERT_TRUE(testing::eventually([&] { return ended.load(); }));
  // Checked without waiting: the loop may not end before its process has been killed and reaped.
  EXPECT_TRUE(gone(pidfile));
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
