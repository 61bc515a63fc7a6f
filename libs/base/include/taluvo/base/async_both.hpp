#pragma once

// Awaiting two operations together.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::base {

// Runs `a` and `b` together and returns both results once both have ended; both run on one
// strand, as in race. An exception of either is rethrown once both have ended.
template <class A, class B>
Awaitable<std::pair<A, B>> both(Awaitable<A> a, Awaitable<B> b) {
  auto body = [](Awaitable<A> x, Awaitable<B> y) -> Awaitable<std::pair<A, B>> {
    auto strand = co_await boost::asio::this_coro::executor;
    auto [order, e0, r0, e1, r1] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(strand, std::move(x), boost::asio::deferred),
            boost::asio::co_spawn(strand, std::move(y), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    if (e0) std::rethrow_exception(e0);
    if (e1) std::rethrow_exception(e1);
    co_return std::pair<A, B>{std::move(r0), std::move(r1)};
  };
  auto together = body(std::move(a), std::move(b));
  co_return co_await detail::run_on_a_strand(std::move(together));
}

}  // namespace taluvo::base
