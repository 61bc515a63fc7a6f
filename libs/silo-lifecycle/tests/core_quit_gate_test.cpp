/*
 * Exercises the gate that stops new operations while the app quits, and the quit step that closes
 * it. An operation holds the guard it got from enter, close waits until such guards are gone, and
 * reopen admits operations again. The coroutines run on a StartedRuntime, so a close and an enter
 * can both be pending while the test thread watches.
 */
#include "taluvo/silo_lifecycle/core_quit_gate.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/silo_lifecycle/tray_quit.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using testing::eventually;

// The guard dies with the coroutine, so this probe leaves nothing in flight that a later close
// would wait for.
bool entered(testing::StartedRuntime& rt, CoreQuitGate& gate) {
  return testing::run(rt, [&]() -> Awaitable<bool> {
    auto g = co_await gate.enter();
    co_return g.has_value();
  });
}

TEST(CoreQuitGate, States) {
  testing::StartedRuntime rt;
  struct Step {
    const char* what;
    std::function<void(CoreQuitGate&)> act;
    bool enters;
  };
  // The steps share one gate and build on each other, so their order matters. The second close
  // must return at once and not wait for an opening.
  const Step steps[] = {
      {"open", [](CoreQuitGate&) {}, true},
      {"closed with nothing in flight",
       [&](CoreQuitGate& g) { testing::run(rt, [&]() -> Awaitable<void> { co_await g.close(); }); },
       false},
      {"closed twice",
       [&](CoreQuitGate& g) { testing::run(rt, [&]() -> Awaitable<void> { co_await g.close(); }); },
       false},
      {"reopened after a cancelled quit", [](CoreQuitGate& g) { g.reopen(); }, true},
  };
  CoreQuitGate gate;
  for (const auto& s : steps) {
    s.act(gate);
    EXPECT_EQ(entered(rt, gate), s.enters) << s.what;
    EXPECT_EQ(gate.quitting(), !s.enters) << s.what;
  }
}

TEST(CoreQuitGate, CloseWaitsForOperationsInsideAndRefusesLaterOnes) {
  testing::StartedRuntime rt;
  CoreQuitGate gate;
  // Returning the guard keeps the operation inside the gate after run has finished.
  auto inside = testing::run(rt, [&]() -> Awaitable<std::optional<CoreQuitGate::Guard>> {
    co_return co_await gate.enter();
  });
  ASSERT_TRUE(inside);
  std::atomic<bool> closed{false};
  // Gate and flag are parameters, because captures would live in the temporary lambda, which is
  // gone while the coroutine still runs.
  rt.spawn([](CoreQuitGate& g, std::atomic<bool>& done) -> Awaitable<void> {
    co_await g.close();
    done = true;
  }(gate, closed));
  // quitting turns true when close starts, not when it completes. Waiting for it ensures the late
  // enter arrives after the close.
  ASSERT_TRUE(eventually([&] { return gate.quitting(); }));
  // A start that comes now waits behind the close and then gives up.
  std::atomic<int> late{-1};
  rt.spawn([](CoreQuitGate& g, std::atomic<int>& out) -> Awaitable<void> {
    auto guard = co_await g.enter();
    out = guard ? 1 : 0;
  }(gate, late));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed);
  // Dropping the last guard lets close finish; then the waiting enter gets no guard and late goes
  // from -1 (no answer yet) to 0 (refused).
  inside.reset();
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  ASSERT_TRUE(eventually([&] { return late.load() == 0; }));
}

TEST(TrayQuit, TheShutdownStopsOnlyWhenTheTrayDidNot) {
  testing::StartedRuntime rt;
  testing::TempDir dir("quit", "/tmp");
  auto env = kc_client::SocketEnv::taluvo_private(dir.path(), std::nullopt);
  struct Case {
    ExitReason reason;
    bool closes;
    std::vector<std::string> lines;
  };
  const std::string none = "no owned korvo-core session taluvo-app to stop on Quit";
  // Only a failed tray stop or a termination makes the shutdown stop the core itself. The
  // temporary folder holds no session, so the attempt leaves just the one log line.
  const Case cases[] = {
      {ExitReason::requested(0), false, {}},
      {ExitReason::tray_quit(false), false, {}},
      {ExitReason::tray_quit(true), true, {none}},
      {ExitReason::terminated(), true, {none}},
  };
  for (const auto& c : cases) {
    // A fresh capture and gate for each case keep log lines and a closed state from carrying over.
    base::log::testing::Capture capture;
    CoreQuitGate gate;
    testing::run(rt, [&]() -> Awaitable<void> {
      auto stop = stop_owned_core_on_quit(c.reason, gate, "taluvo-app", env);
      co_await std::move(stop);
    });
    EXPECT_EQ(gate.quitting(), c.closes) << c.reason.debug_string();
    EXPECT_EQ(capture.messages("silo_lifecycle::tray_quit"), c.lines) << c.reason.debug_string();
  }
  EXPECT_EQ(ExitReason::tray_quit(true).debug_string(), "TrayQuit { stop_failed: true }");
  EXPECT_EQ(ExitReason::requested(3).debug_string(), "Requested { code: 3 }");
  // The two full stops that end the reason are trimmed before the message adds its own.
  EXPECT_EQ(quit_stop_failed_message("the terminal core refused to stop.."),
            "Could not stop the terminal agents: the terminal core refused to stop. They may "
            "still be running.");
}

}  // namespace
}  // namespace taluvo::silo_lifecycle
