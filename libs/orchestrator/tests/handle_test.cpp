/*
 * Drives OrchestratorHandle against a small actor coroutine to show how results and failures come
 * back to a caller. A command travels through a channel with its reply sender inside; the actor
 * answers through that sender, or drops the command and the sender with it, which the caller sees
 * as an error. The main test depends on its order: shutdown ends the actor, so a command sent
 * afterwards finds the queue closed.
 */
#include "taluvo/orchestrator/handle.hpp"

#include <gtest/gtest.h>

#include <future>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace orch = taluvo::orchestrator;
namespace base = taluvo::base;
using orch::OrchestratorCommand;

// A stand-in actor: answers Stop with an error, drops every other reply, ends on Shutdown
// after answering it.
base::Awaitable<void> fake_actor(base::Receiver<OrchestratorCommand> rx) {
  for (;;) {
    auto next = co_await rx.receive();
    // No command came back, so the loop ends here instead of dereferencing an empty result below.
    if (!next) co_return;
    if (auto* stop = std::get_if<orch::cmd::Stop>(&*next)) {
      stop->reply.send(std::unexpected(orch::OrchestratorError::runtime("stop failed: busy")));
    } else if (auto* status = std::get_if<orch::cmd::GetStatus>(&*next)) {
      orch::SiloRuntime rt{orch::SiloStatus{orch::SiloStatus::Running{}}, status->silo.as_str(),
                           std::nullopt, true, std::nullopt};
      status->reply.send(std::optional<orch::SiloRuntime>(std::move(rt)));
    } else if (auto* sd = std::get_if<orch::cmd::Shutdown>(&*next)) {
      // The reply goes out before the coroutine ends. Ending first would drop the sender and make
      // a good shutdown look like a lost reply.
      sd->reply.send(std::monostate{});
      co_return;
    }
    // Anything else: the command (and its reply sender) is dropped here.
  }
}

using taluvo::testing::run;

TEST(Handle, RepliesAndLostReplies) {
  base::Runtime rt(2);
  rt.start();
  auto [tx, rx] = base::channel<OrchestratorCommand>(orch::COMMAND_QUEUE_CAPACITY);
  orch::OrchestratorHandle handle(std::move(tx),
                                  std::make_shared<taluvo::core::SharedRouteTable>());
  rt.spawn(fake_actor(std::move(rx)));

  // The inner error of the actor comes back unchanged.
  auto stopped = run(rt, handle.stop(taluvo::core::SiloId("alpha")));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "stop failed: busy");

  auto status = run(rt, handle.get_status("alpha"));
  // Two levels are checked: the outer value says a reply arrived, the inner optional says it
  // carried a runtime.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->silo, "alpha");

  auto reg = run(rt, handle.register_silo("alpha"));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().to_string(), "orchestrator dropped register reply");
  auto listed = run(rt, handle.list_statuses());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "orchestrator dropped reply");
  auto reconciled = run(rt, handle.reconcile());
  ASSERT_FALSE(reconciled);
  EXPECT_EQ(reconciled.error().to_string(), "orchestrator dropped reconcile reply");

  EXPECT_TRUE(run(rt, handle.shutdown()));
  // The actor has ended and dropped its receiver: the queue is closed.
  auto after = run(rt, handle.forget(taluvo::core::SiloId("alpha")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "orchestrator channel closed");
}

TEST(Handle, RouteTableOnlyHandleRefusesCommands) {
  base::Runtime rt(1);
  rt.start();
  auto routes = std::make_shared<taluvo::core::SharedRouteTable>();
  auto handle = orch::OrchestratorHandle::from_route_table(routes);
  EXPECT_EQ(handle.route_table(), routes);
  // No actor runs here, so the call has to fail by itself instead of waiting for a reply that
  // nobody would send.
  auto r = run(rt, handle.pause_cloud_routed_silos());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<orch::OrchestratorError::ChannelClosed>());
}

}  // namespace
