/*
 * Drives the coroutine versions of run and wait to completion from a plain test thread. It covers
 * a normal run, a run cut off by its timeout, and a child that is polled, signalled and then
 * waited for.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "taluvo/base/process_async.hpp"
#include "taluvo/testing/run.hpp"

using namespace std::chrono_literals;
using namespace taluvo::base;
using namespace taluvo::base::process;

namespace {

template <class T>
T block_on(Awaitable<T> a) {
  return taluvo::testing::run(std::move(a), 20s, 2);
}

TEST(ProcessAsync, RunAndWaitOnTheBlockingPool) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo out; exit 4"};
  // A prvalue argument, the case GCC 12 mishandles for coroutines.
  auto r = block_on(run_async(SpawnOptions(o)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_data, "out\n");
  EXPECT_EQ(r->status.code(), 4);

  RunOptions ro;
  ro.timeout = 200ms;
  ro.on_timeout = KillMode::Kill;
  // With exec the shell becomes sleep, so the kill reaches the sleeping process itself.
  o.args = {"-c", "exec sleep 30"};
  auto t = block_on(run_async(o, ro));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->timed_out);

  SpawnOptions s;
  s.program = "/bin/sleep";
  s.args = {"30"};
  s.kill_on_drop = true;
  auto spawned = spawn(s);
  ASSERT_TRUE(spawned);
  auto child = std::make_shared<Child>(std::move(*spawned));
  auto still = block_on(wait_for_async(child, 50ms));
  ASSERT_TRUE(still);
  // The outer result says the wait worked; the empty inner value says the child was still running
  // after 50ms.
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(child->send_signal(SIGTERM));
  auto st = block_on(wait_async(child));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGTERM);
}

}  // namespace
