/*
 * Exercises the gate that holds back new work on the terminal core during a quit, then the quit
 * steps built around it. The gate tests drive one gate through enter, close and reopen, including
 * a close that has to wait for a guard still held. The shutdown tests check which exit reasons
 * close the gate and what gets logged. The last test joins a terminal listing with detected agent
 * states to decide whether quitting counts as busy, using a manual clock for the timeout.
 */
#include "taluvo/silo_lifecycle/core_quit_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using testing::eventually;

// The guard lives only in the coroutine, so it is released before this returns. A successful probe
// therefore leaves nothing in flight, and a later close does not wait on it.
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
  // All steps act on the same gate, so their order matters: the second close finds it already
  // closed, and the reopen has to undo both closes.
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
  // Handing the guard out of the coroutine keeps the operation inside the gate until the test
  // resets it.
  auto inside = testing::run(rt, [&]() -> Awaitable<std::optional<CoreQuitGate::Guard>> {
    co_return co_await gate.enter();
  });
  ASSERT_TRUE(inside);
  std::atomic<bool> closed{false};
  // The gate and flag are passed as parameters, not captured. The lambda object dies at the end of
  // this statement while its coroutine runs on, and captures would die with it.
  rt.spawn([](CoreQuitGate& g, std::atomic<bool>& done) -> Awaitable<void> {
    co_await g.close();
    done = true;
  }(gate, closed));
  // Quitting turns true while the guard is still held, so it marks the start of a close, not its
  // end. Without this wait the late enter could get in ahead of the close.
  ASSERT_TRUE(eventually([&] { return gate.quitting(); }));
  // A start that comes now waits behind the close and then gives up.
  std::atomic<int> late{-1};
  rt.spawn([](CoreQuitGate& g, std::atomic<int>& out) -> Awaitable<void> {
    auto guard = co_await g.enter();
    out = guard ? 1 : 0;
  }(gate, late));
  // Gives a close that wrongly ignores the guard time to finish, so that the check below would
  // catch it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed);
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
  // Only a tray quit whose stop failed and a termination close the gate. With no session to stop,
  // they log the one line.
  const Case cases[] = {
      {ExitReason::requested(0), false, {}},
      {ExitReason::tray_quit(false), false, {}},
      {ExitReason::tray_quit(true), true, {none}},
      {ExitReason::terminated(), true, {none}},
  };
  for (const auto& c : cases) {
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
  // Trailing dots are trimmed from the reason, so "stop.." ends in the single dot of the sentence.
  EXPECT_EQ(quit_stop_failed_message("the terminal core refused to stop.."),
            "Could not stop the terminal agents: the terminal core refused to stop. They may "
            "still be running.");
}

TEST(TrayQuit, OnlyATerminalAgentDetectedWorkingMakesQuitAsk) {
  namespace ad = agent_detect;
  using Listed = kc_client::KcResult<std::vector<kc_client::TerminalRecord>>;
  testing::StartedRuntime rt;
  testing::TempDir dir("quit", "/tmp");
  auto env = kc_client::SocketEnv::taluvo_private(dir.path(), std::nullopt);
  auto socket = kc_client::resolve_session_socket("taluvo-app", env);
  ASSERT_TRUE(socket);
  auto hub = std::make_shared<ad::TerminalStateHub>();
  for (auto [id, state] : {std::pair{"t-work", ad::DetectedAgentState::working},
                           std::pair{"t-blocked", ad::DetectedAgentState::blocked},
                           std::pair{"t-idle", ad::DetectedAgentState::idle}})
    hub->publish_with_recognition({id, 1, state, ad::TerminalProgram::claude_code}, false);
  auto records = [](std::initializer_list<const char*> ids) {
    std::vector<kc_client::TerminalRecord> out;
    for (const char* id : ids) out.push_back({.address = id});
    return out;
  };
  struct Case {
    const char* name;
    bool socket_file;
    // An error inside the value means the listing failed.
    std::optional<Listed> answer;  // none: the core never answers
    bool busy;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"working", true, records({"t-idle", "t-work"}), true, {}},
      {"blocked, idle or unseen", true, records({"t-blocked", "t-idle", "t-unseen"}), false, {}},
      {"no socket file", false, records({"t-work"}), false, {}},
      {"listing fails",
       true,
       Listed(std::unexpected(kc_client::KcError::protocol("boom"))),
       false,
       {"quit: could not list terminals: " + kc_client::KcError::protocol("boom").to_string()}},
      {"core silent", true, std::nullopt, false, {"quit: listing terminals timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening a file for writing does not create its parent directories. An empty regular file is
    // enough here, because the listing itself is faked.
    std::filesystem::create_directories(socket->parent_path());
    if (c.socket_file)
      std::ofstream(*socket) << "";
    else
      std::filesystem::remove(*socket);
    base::log::testing::Capture capture;
    auto clock = std::make_shared<base::time::ManualClock>();
    base::CancellationToken never;
    int asked = 0;
    // Counts the call before waiting, so the silent case still shows one request.
    TerminalListing list = [&]() -> Awaitable<Listed> {
      ++asked;
      if (!c.answer) co_await never.cancelled();
      co_return c.answer.value_or(Listed{});
    };
    // Returning a future leaves the test thread free to move the clock while the check is
    // suspended.
    auto working = boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()),
        terminal_agents_working("taluvo-app", env, list, hub, clock), boost::asio::use_future);
    if (!c.answer) {
      // The timeout must be sleeping on the clock before time moves. Advancing earlier could leave
      // it waiting for a deadline that never comes, and the get below would block.
      ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
      clock->advance(kQuitListingTimeout);
    }
    EXPECT_EQ(working.get(), c.busy);
    // Without a socket file the answer is false and the listing is never called, even though it
    // would have reported a working terminal.
    EXPECT_EQ(asked, c.socket_file ? 1 : 0);
    EXPECT_EQ(capture.messages("silo_lifecycle::tray_quit"), c.lines);
  }
}

}  // namespace
}  // namespace taluvo::app_shell
