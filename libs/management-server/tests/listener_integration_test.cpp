// The listener's port plan: the preferred ports in order with the port file, or any free port
// in an isolated end-to-end run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "taluvo/base/json.hpp"
#include "taluvo/net/server.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

// Runs the management server until it reports its port, then stops it and checks where that port
// was published. The helper starts the server on the runtime, waits for the port on a one-shot
// channel, cancels, and waits for the final result; a returned 0 means that no port was reported.
// The tests steer the choice of port through environment variables, which belong to the whole
// process, so they set or clear them before serving.
std::uint16_t serve_and_stop(taluvo::testing::StartedRuntime& rt, ManagementState state,
                             std::expected<std::uint16_t, ManagementError>& result) {
  base::CancellationToken cancel;
  auto [tx, rx] = base::one_shot<std::uint16_t>();
  std::promise<std::expected<std::uint16_t, ManagementError>> done;
  auto task = [](ManagementState s, base::CancellationToken c,
                 base::OneShotSender<std::uint16_t> port_tx,
                 std::promise<std::expected<std::uint16_t, ManagementError>>& served)
      -> base::Awaitable<void> {
    served.set_value(co_await serve_management(std::move(s), c, std::move(port_tx)));
  };
  boost::asio::co_spawn(rt.context(), task(state, cancel, std::move(tx), done),
                        boost::asio::detached);
  auto port = taluvo::testing::run(rt, [&]() -> base::Awaitable<std::optional<std::uint16_t>> {
    co_return co_await rx.receive();
  });
  // Cancelling comes after the port has arrived, so the server is stopped only once it has bound.
  // The wait below also keeps the promise alive until the task, which holds it by reference, has
  // set it.
  cancel.cancel();
  result = done.get_future().get();
  return port.value_or(0);
}

TEST(ListenerTest, TakenPreferredPortsFallBackTo3335) {
  ::unsetenv("TALUVO_ISOLATED");
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-listener"};
  // Whoever holds 3333 and 3334 (this test or another program), they are taken.
  auto a = net::Listener::bind_loopback(rt.context().get_executor(), 3333);
  auto b = net::Listener::bind_loopback(rt.context().get_executor(), 3334);
  // The probe lives only as long as this if statement, so 3335 is free again when the server tries
  // it. The listeners a and b stay open to the end of the test.
  if (auto probe = net::Listener::bind_loopback(rt.context().get_executor(), 3335); !probe)
    GTEST_SKIP() << "port 3335 is held by another program on this machine";
  auto state = make_state(dir.path());
  std::expected<std::uint16_t, ManagementError> result = 0;
  auto port = serve_and_stop(rt, state, result);
  EXPECT_EQ(port, 3335);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, 3335);
  // The helper received a copy of the state, so seeing 3335 here shows that the copies share the
  // port. The port file is still there after the stop.
  EXPECT_EQ(state.bound_port->load(), 3335);
  EXPECT_EQ(taluvo::testing::read_file(dir / "data/management-port"), "3335");
}

TEST(ListenerTest, IsolatedRunsTakeAnyFreePort) {
  ::setenv("TALUVO_ISOLATED", "1", 1);
  ::setenv("TALUVO_E2E_DYNAMIC_PORTS", "1", 1);
  ::unsetenv("TALUVO_MANAGEMENT_PORT");
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-listener"};
  auto state = make_state(dir.path());
  std::expected<std::uint16_t, ManagementError> result = 0;
  auto port = serve_and_stop(rt, state, result);
  EXPECT_NE(port, 0);
  EXPECT_EQ(taluvo::testing::read_file(dir / "data/management-port"), std::to_string(port));
  ::setenv("TALUVO_MANAGEMENT_PORT", "not-a-port", 1);
  // The override is not a number, so serving ends with an error before any port is taken. Nothing
  // cancels this token, so the call has to return by itself.
  auto bad = taluvo::testing::run(rt, [&]() -> base::Awaitable<std::optional<std::string>> {
    auto r = co_await serve_management(state, base::CancellationToken(), std::nullopt);
    if (r) co_return std::nullopt;
    co_return r.error().to_string();
  });
  EXPECT_EQ(bad, "invalid port override: not-a-port");
  ::unsetenv("TALUVO_ISOLATED");
  ::unsetenv("TALUVO_E2E_DYNAMIC_PORTS");
  ::unsetenv("TALUVO_MANAGEMENT_PORT");
}

}  // namespace
}  // namespace taluvo::management_server::testing
