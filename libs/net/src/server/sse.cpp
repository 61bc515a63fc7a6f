#include "taluvo/net/sse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "taluvo/base/async.hpp"

namespace taluvo::net {

namespace {

// Formatted bytes waiting for the client beyond which the producer is no longer asked for
// more: a slow client then holds its producer back (a broadcast receiver falls behind and
// learns how much it missed) instead of growing this buffer.
constexpr std::size_t kHighWater = 64 * 1024;

void append_one_line(std::string& out, std::string_view s) {
  auto start = out.size();
  out += s;
  for (auto i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

// What the producer, the keep-alive timer and the writer share, all on the connection's
// strand: bytes not yet written, and whether the producer has ended.
struct Pipe {
  std::string pending;
  bool ended = false;
  std::chrono::steady_clock::time_point last_output = std::chrono::steady_clock::now();
  base::Notify readable;  // pending gained bytes, or the producer ended
  base::Notify room;      // the writer took the pending bytes

  void push_done() {
    last_output = std::chrono::steady_clock::now();
    readable.notify_one();
  }
};

// Moves what the producer yields into the pipe until either side ends. `next(out)` calls the
// producer (a batch producer appends to `out` itself); `take(out, result)` appends what a
// single-event producer returned and says whether the stream goes on. Awaiting the producer's
// own awaitable here, instead of wrapping a single-event producer in a batch coroutine, keeps
// one coroutine frame per event on that path.
template <class Next, class Take>
Awaitable<void> pump(std::shared_ptr<Pipe> pipe, Next next, Take take) {
  try {
    for (;;) {
      // Bound to names first: g++ 12 mishandles temporaries with destructors inside co_await.
      auto call = next(pipe->pending);
      auto result = co_await std::move(call);
      if (!take(pipe->pending, result)) break;
      pipe->push_done();
      while (pipe->pending.size() >= kHighWater) co_await pipe->room.notified();
    }
  } catch (...) {
    // A failed producer ends the stream like one that finished, after what it already gave.
  }
  pipe->ended = true;
  pipe->readable.notify_one();
}

// A comment after `interval` without output.
Awaitable<void> keep_alive(std::shared_ptr<Pipe> pipe, std::chrono::milliseconds interval,
                           std::string comment) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_at(pipe->last_output + interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (std::chrono::steady_clock::now() - pipe->last_output < interval) continue;
    pipe->pending += comment;
    pipe->push_done();
  }
}

struct SseState {
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::function<void(boost::asio::any_io_executor)> start;  // spawns the pump, once
  base::CancellationToken stop;
  ~SseState() { stop.cancel(); }  // the client left or the stream ended: the producer stops
};

Response stream_response(std::shared_ptr<SseState> st, const SseOptions& options) {
  if (options.keep_alive.count() > 0) {
    st->start = [st = st.get(), pump_start = std::move(st->start), interval = options.keep_alive,
                 comment = ":" + options.keep_alive_text + "\n\n"](auto ex) {
      pump_start(ex);
      boost::asio::co_spawn(
          ex, base::until_cancelled(st->stop, keep_alive(st->pipe, interval, comment)),
          boost::asio::detached);
    };
  }
  BodyStream stream = [st]() -> Awaitable<std::optional<std::string>> {
    if (st->start) {
      // The pump and the timer run on the connection's strand, beside this writer. Bound to
      // names first: g++ 12 mishandles temporaries with destructors inside co_await.
      auto ex = co_await boost::asio::this_coro::executor;
      auto start = std::exchange(st->start, nullptr);
      start(ex);
    }
    auto& pipe = *st->pipe;
    for (;;) {
      if (!pipe.pending.empty()) {
        std::string out;
        out.reserve(pipe.pending.capacity());
        out.swap(pipe.pending);
        pipe.room.notify_one();
        co_return out;
      }
      if (pipe.ended) co_return std::nullopt;
      co_await pipe.readable.notified();
    }
  };
  auto r = Response::streaming(status::ok, "text/event-stream", std::move(stream));
  r.headers.set("cache-control", "no-cache");
  return r;
}

// A stream whose pump is spawned beside the writer the first time the writer runs.
template <class Next, class Take>
Response pumped_response(Next next, Take take, const SseOptions& options) {
  auto st = std::make_shared<SseState>();
  st->start = [st = st.get(), next = std::move(next), take](auto ex) mutable {
    boost::asio::co_spawn(ex,
                          base::until_cancelled(st->stop, pump(st->pipe, std::move(next), take)),
                          boost::asio::detached);
  };
  return stream_response(std::move(st), options);
}

}  // namespace

void append_sse_event(std::string& out, const SseEvent& e) {
  if (e.event) {
    out += "event: ";
    append_one_line(out, *e.event);
    out += '\n';
  }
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
  if (e.id) {
    out += "id: ";
    append_one_line(out, *e.id);
    out += '\n';
  }
  if (e.retry) {
    out += "retry: ";
    out += std::to_string(e.retry->count());
    out += '\n';
  }
  out += '\n';
}

std::string format_sse_event(const SseEvent& e) {
  std::string out;
  append_sse_event(out, e);
  return out;
}

SseFrame sse_frame(const SseEvent& e) {
  return std::make_shared<const std::string>(format_sse_event(e));
}

Response sse_response(SseProducer producer, SseOptions options) {
  return pumped_response([producer = std::move(producer)](std::string&) { return producer(); },
                         [](std::string& out, const std::optional<SseEvent>& e) {
                           if (e) append_sse_event(out, *e);
                           return e.has_value();
                         },
                         options);
}

Response sse_frames_response(SseFrameProducer producer, SseOptions options) {
  return pumped_response([producer = std::move(producer)](std::string&) { return producer(); },
                         [](std::string& out, const SseFrame& frame) {
                           if (frame) out += *frame;
                           return frame != nullptr;
                         },
                         options);
}

Response sse_batches_response(SseBatchProducer producer, SseOptions options) {
  return pumped_response(
      std::move(producer), [](std::string&, bool more) { return more; }, options);
}

Response sse_response(base::Receiver<SseEvent> events, SseOptions options) {
  auto rx = std::make_shared<base::Receiver<SseEvent>>(std::move(events));
  return sse_response([rx]() { return rx->receive(); }, std::move(options));
}

}  // namespace taluvo::net
