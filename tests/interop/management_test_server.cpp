// The management server on a temporary workspace with a scripted silo operations object, for
// the interop scripts: prints "token <t>" and "listening on <port>", logs "cancelled <turn>"
// when a turn's stream is cut, and stops cleanly on SIGTERM.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>

#include "serve_until_signal.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/testing/refusing_ops.hpp"

using namespace taluvo;
using taluvo::interop::say;
using namespace taluvo::core;
using namespace taluvo::core::silo_controller;

namespace {

// Gives the event for one piece of a turn's text. The turn id is what ties an event to its turn,
// so every piece of one answer has to carry the same id.
ChatEvent text(std::string turn, std::string t) {
  ChatEvent e;
  e.turn_id = std::move(turn);
  e.kind = ChatText{std::move(t)};
  return e;
}
ChatEvent started(std::string turn, std::string silo) {
  ChatEvent e;
  e.turn_id = std::move(turn);
  e.kind = ChatStarted{std::move(silo), "browser", TurnOrigin::Browser};
  return e;
}

// Scripts the two chat calls the interop scripts exercise; whatever else the interface offers is
// left to the base class. A turn from start_chat runs until it is cancelled, while a watch is
// chosen by the silo's name.
class ScriptedOps : public management_server::testing::RefusingOps {
 public:
  base::Awaitable<std::expected<ChatTurnStream, ChatError>> start_chat(const SiloId&,
                                                                       ChatRequest req) override {
    auto [tx, rx] = base::channel<ChatEvent>(16);
    // Holds nullopt until the turn has its final event. The receiver is subscribed before the
    // runner gets its copy of the sender, so the final event cannot come before there is someone
    // to see it.
    base::WatchSender<std::optional<ChatEvent>> slot(std::nullopt);
    auto final_rx = slot.subscribe();
    base::CancellationToken cancel;
    // Captures nothing and takes all it needs as parameters: those are copied into the coroutine's
    // frame, whereas captures would live in `runner`, which is gone once start_chat returns while
    // the detached coroutine still runs.
    auto runner = [](base::Sender<ChatEvent> out, base::WatchSender<std::optional<ChatEvent>> last,
                     base::CancellationToken token, std::string turn) -> base::Awaitable<void> {
      co_await out.send(text(turn, "one"));
      while (!token.is_cancelled()) {
        // Waits 100 ms or until the cancellation, whichever is first. The token is tested again
        // afterwards, so a cancellation that arrives during the wait is not followed by one more
        // "tick".
        co_await base::until_cancelled(token, base::sleep(std::chrono::milliseconds(100)));
        if (!token.is_cancelled()) co_await out.send(text(turn, "tick"));
      }
      say("cancelled " + turn);
      ChatEvent done;
      done.turn_id = turn;
      done.kind = ChatTerminalEvent{ChatTerminal::Cancelled, false, std::nullopt};
      last.send(done);
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          runner(tx, slot, cancel, req.turn_id), boost::asio::detached);
    // The stream carries the same token the runner polls; cancelling it is the runner's normal way
    // out of its loop.
    co_return ChatTurnStream{std::move(rx), std::move(final_rx), cancel};
  }

  // Three names have a script: "alpha" replays one turn and then sends live events, "burst" has
  // 300 turns in flight, and "flood" has 40000 texts of 1000 characters, about 40 MB. Another name
  // gets an empty replay and a bus on which nothing is sent.
  base::Awaitable<Result<ChatWatch>> watch_chat_with_current(const SiloId& silo) override {
    const std::string& name = silo.as_str();
    if (name == "alpha") {
      base::BroadcastSender<ChatEvent> bus(256);
      // Subscribed before the script is spawned, so the receiver is there for the first live
      // event.
      auto rx = bus.subscribe();
      auto script = [](base::BroadcastSender<ChatEvent> events) -> base::Awaitable<void> {
        co_await base::sleep(std::chrono::milliseconds(300));
        events.send(started("t1", "alpha"));  // repeat of the replayed turn
        events.send(text("t1", "live"));
        co_await base::sleep(std::chrono::milliseconds(300));
        // The loop has no co_await, so a reader on the same thread cannot drain between sends: 300
        // events meet a bus made for 256, 44 too many.
        for (int i = 0; i < 300; ++i) events.send(text("t2", "burst-" + std::to_string(i)));
        // Keeps this coroutine's sender alive for another minute. The local `bus` goes when the
        // watch returns, so without the wait the feed would lose its last sender right after the
        // burst.
        co_await base::sleep(std::chrono::seconds(60));
      };
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, script(bus),
                            boost::asio::detached);
      co_return ChatWatch{{started("t1", "alpha")}, std::move(rx)};
    }
    std::vector<ChatEvent> current;
    // More turns in flight than the page-events queue holds.
    if (name == "burst")
      for (int i = 0; i < 300; ++i) current.push_back(started("b" + std::to_string(i), "burst"));
    // Far more than the socket buffers hold, for a client that stops reading.
    if (name == "flood")
      for (int i = 0; i < 40000; ++i) current.push_back(text("f", std::string(1000, 'x')));
    std::lock_guard lock(mutex_);
    // Creates the silo's bus at its first watch and reuses it later. The map keeps the sender, so
    // the receiver's bus outlives this call.
    auto it = buses_.try_emplace(name, 256).first;
    co_return ChatWatch{std::move(current), it->second.subscribe()};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, base::BroadcastSender<ChatEvent>> buses_;
};

}  // namespace

int main() {
  // Has to come before the runtime starts its threads: they inherit the blocked mask, which leaves
  // a stop signal to sigwait.
  const sigset_t set = interop::block_stop_signals();

  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/mgmt-interop-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  for (std::string s : {"alpha", "burst", "flood"})
    std::filesystem::create_directories(root / "ws/silos" / s);
  // Adds s0 to s69 to the three scripted silos, 73 folders in all.
  for (int i = 0; i < 70; ++i)
    std::filesystem::create_directories(root / "ws/silos" / ("s" + std::to_string(i)));
  std::filesystem::create_directories(root / "data");

  const std::string token = "interop-token-0123456789abcdef0123";
  // No terminal-session daemon behind the state itself.
  auto built =
      management_server::without_terminal_daemon(management_server::ManagementStateBuilder())
          .integrity_changed(std::make_shared<std::atomic<bool>>(false))
          .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
          .token(token)
          .bootstrap_code("6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e")
          .http_client(std::make_shared<net::HttpClient>())
          .base_path(root / "ws")
          .dist_dir(root / "dist")
          .data_dir(root / "data")
          .home_dir(root)
          .build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
    return 1;
  }
  auto state = std::move(*built);
  // Set before serve_until_signal, which makes the request handler from this state.
  state.silo_ops = std::make_shared<ScriptedOps>();
  state.ollama_base_url = "http://127.0.0.1:1";

  base::Runtime rt(1);
  rt.start();
  if (interop::serve_until_signal(rt, state, token, set) != 0) return 1;
  std::error_code ec;
  // The overload with an error code does not throw, so a folder that cannot be removed leaves the
  // exit status at 0.
  std::filesystem::remove_all(root, ec);
  return 0;
}
