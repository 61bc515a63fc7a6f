#pragma once

// What the interop test servers share: lines for the driving script on standard output, and
// serving the management routes on a loopback port until SIGTERM or SIGINT.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "taluvo/base/async.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::interop {

inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Blocks SIGTERM and SIGINT in this thread (and the threads it starts) so sigwait takes them.
inline sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Serves `state` on a free loopback port of `rt`, says the token and port, and returns once a
// stop signal in `set` has come and the server has ended (or 15 s have passed). 1: no port.
inline int serve_until_signal(base::Runtime& rt, management_server::ManagementState& state,
                              const std::string& token, const sigset_t& set) {
  auto listener = net::Listener::bind_loopback(rt.context().get_executor(), 0);
  if (!listener) return 1;
  auto port = listener->port();
  state.bound_port->store(port);
  base::CancellationToken stop;
  std::promise<void> done;
  auto serve = [](net::Listener l, net::Handler h, base::CancellationToken until,
                  std::promise<void>& finished) -> base::Awaitable<void> {
    (void)co_await net::serve(std::move(l), h, until);
    finished.set_value();
  };
  boost::asio::co_spawn(
      rt.context(),
      serve(std::move(*listener), management_server::management_handler(state), stop, done),
      boost::asio::detached);
  say("token " + token);
  say("listening on " + std::to_string(port));
  int sig = 0;
  sigwait(&set, &sig);
  stop.cancel();
  done.get_future().wait_for(std::chrono::seconds(15));
  return 0;
}

}  // namespace taluvo::interop
