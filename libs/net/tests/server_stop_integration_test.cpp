// Stopping a server from a thread that is not its own, up to after its io_context is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server_test_support.hpp"
#include "taluvo/net/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace taluvo::net;

// Holds one chosen thread inside every hand-over of work to the context (after the work is
// handed over) until released: a stop fired from that thread is then still under way while the
// server's own thread ends serving and destroys its context.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  // Set by the test thread while the server's thread already hands work over.
  std::atomic<std::thread::id> held;
  bool open = false;

  void hold_if_held() {
    if (std::this_thread::get_id() != held) return;
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

template <class Inner>
struct GatedExecutor {
  Inner inner;
  Gate* gate;

  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
    gate->hold_if_held();
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(inner, p)) {
    return asio::query(inner, p);
  }
  template <class P>
  auto require(const P& p) const -> GatedExecutor<std::decay_t<decltype(asio::require(inner, p))>> {
    return {asio::require(inner, p), gate};
  }
  template <class P>
  auto prefer(const P& p) const -> GatedExecutor<std::decay_t<decltype(asio::prefer(inner, p))>> {
    return {asio::prefer(inner, p), gate};
  }
  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner == b.inner && a.gate == b.gate;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return !(a == b);
  }
};

TEST(ServerStop, AStopStillUnderWayWhenTheContextIsGoneTouchesNothingOfIt) {
  Gate gate;
  auto ctx = std::make_unique<asio::io_context>(1);
  asio::any_io_executor ex =
      GatedExecutor<asio::io_context::executor_type>{ctx->get_executor(), &gate};
  auto listener = Listener::bind_loopback(ex, 0);
  ASSERT_TRUE(listener) << listener.error().to_string();
  std::uint16_t port = listener->port();
  taluvo::base::CancellationToken stop;
  Router router;
  router.fallback([](Request&) -> Awaitable<Response> { co_return Response::text(200, "up"); });

  std::thread server([&, l = std::move(*listener)]() mutable {
    asio::co_spawn(*ctx, serve(std::move(l), router, stop), asio::detached);
    ctx->run();
    ctx.reset();
    gate.release();
  });
  // Serving, so the stop lands on a running accept loop.
  EXPECT_EQ(taluvo::net::testing::request(port, taluvo::net::testing::get("/")).status, 200);

  gate.held = std::this_thread::get_id();
  stop.cancel();
  server.join();
}

}  // namespace
