#include "taluvo/net/sse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "taluvo/base/async.hpp"

namespace taluvo::net {

namespace {

std::string one_line(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Moves formatted events from the producer into the queue until either side ends.
Awaitable<void> pump(SseProducer producer, base::Sender<std::string> out) {
  while (auto ev = co_await producer()) {
    if (!co_await out.send(format_sse_event(*ev))) break;
  }
}

struct SseState {
  SseProducer producer;
  SseOptions options;
  std::optional<base::Receiver<std::string>> events;
  base::CancellationToken stop;
  ~SseState() { stop.cancel(); }  // the client left or the stream ended: the producer stops
};

}  // namespace

std::string format_sse_event(const SseEvent& e) {
  std::string out;
  if (e.event) out += "event: " + one_line(*e.event) + "\n";
  std::string_view data = e.data;
  for (;;) {
    auto br = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, br);
    out += '\n';
    if (br == std::string_view::npos) break;
    data.remove_prefix(
        br + ((data[br] == '\r' && br + 1 < data.size() && data[br + 1] == '\n') ? 2 : 1));
  }
  if (e.id) out += "id: " + one_line(*e.id) + "\n";
  if (e.retry) out += "retry: " + std::to_string(e.retry->count()) + "\n";
  out += '\n';
  return out;
}

Response sse_response(SseProducer producer, SseOptions options) {
  auto st = std::make_shared<SseState>();
  st->producer = std::move(producer);
  st->options = std::move(options);
  BodyStream stream = [st]() -> Awaitable<std::optional<std::string>> {
    if (!st->events) {
      // A bounded queue of one: the producer is never more than one event ahead of the client.
      auto [tx, rx] = base::channel<std::string>(1);
      st->events.emplace(std::move(rx));
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          base::until_cancelled(st->stop, pump(std::move(st->producer), std::move(tx))),
          boost::asio::detached);
    }
    if (st->options.keep_alive.count() <= 0) co_return co_await st->events->receive();
    auto next = co_await base::with_timeout(st->events->receive(), st->options.keep_alive);
    if (!next) co_return ":" + st->options.keep_alive_text + "\n\n";
    co_return std::move(*next);
  };
  auto r = Response::streaming(status::ok, "text/event-stream", std::move(stream));
  r.headers.set("cache-control", "no-cache");
  return r;
}

Response sse_response(base::Receiver<SseEvent> events, SseOptions options) {
  auto rx = std::make_shared<base::Receiver<SseEvent>>(std::move(events));
  return sse_response([rx]() { return rx->receive(); }, std::move(options));
}

}  // namespace taluvo::net
