#include "taluvo/management_server/routes_chat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/sse.hpp"

namespace taluvo::management_server {

using core::ChatError;
using core::ChatErrorKind;
using core::ChatEvent;

int chat_error_status(const ChatError& e) {
  switch (e.kind) {
    case ChatErrorKind::Invalid:
      return 400;
    case ChatErrorKind::NotRunning:
      return 503;
    case ChatErrorKind::Unsupported:
      return 422;
    case ChatErrorKind::Busy:
    case ChatErrorKind::ContinuationUnavailable:
      return 409;
    case ChatErrorKind::Storage:
    case ChatErrorKind::Infrastructure:
      return 500;
  }
  return 500;
}

namespace {

ChatEvent gap_event(std::uint64_t missed) {
  ChatEvent e;
  e.turn_id = "";
  e.kind = core::ChatGap{missed};
  return e;
}

ChatRefusal no_operations() {
  return {500, ChatError::make(ChatErrorKind::Infrastructure, "Agent service unavailable")};
}

net::Response refusal(const ChatError& e) {
  return chat_refusal_response({chat_error_status(e), e});
}

net::SseEvent sse_of(const ChatEvent& e) {
  net::SseEvent out;
  core::append_chat_event(out.data, e);
  return out;
}

// SSE with the keep-alive comment ":" and headers that stop caches and proxy buffering.
net::SseOptions chat_sse_options() {
  net::SseOptions options;
  options.keep_alive = std::chrono::seconds(15);
  return options;
}
net::Response chat_sse_headers(net::Response r) {
  r.headers.set("cache-control", "no-store");
  r.headers.set("x-accel-buffering", "no");
  return r;
}
net::Response chat_sse(net::SseProducer producer) {
  return chat_sse_headers(net::sse_response(std::move(producer), chat_sse_options()));
}
net::Response chat_sse_batches(net::SseBatchProducer producer) {
  return chat_sse_headers(net::sse_batches_response(std::move(producer), chat_sse_options()));
}

// Owns an admitted turn; its end, for whatever reason, cancels the turn first.
struct TurnStreamState {
  explicit TurnStreamState(core::silo_controller::ChatTurnStream s) : stream(std::move(s)) {}
  ~TurnStreamState() { stream.cancel.cancel(); }
  core::silo_controller::ChatTurnStream stream;
  bool events_done = false;
  bool final_done = false;
};

base::Awaitable<std::expected<std::string, ChatRefusal>> resolve_blocking(
    std::filesystem::path workspace, std::string name, bool watch) {
  auto job = [workspace, name, watch] {
    return watch ? resolve_chat_watch_silo(workspace, name)
                 : resolve_chat_turn_silo(workspace, name);
  };
  co_return co_await base::blocking(std::move(job));
}

}  // namespace

namespace {

constexpr std::string_view kSseData = "data: ";

// The event within the wire limit, encoded once: the size check uses the bytes that are sent.
std::shared_ptr<WatchedChatEvent> watched(ChatEvent event, std::uint64_t count = 1) {
  auto w = std::make_shared<WatchedChatEvent>();
  w->count = count;
  w->sse.reserve(128);
  w->sse = kSseData;
  bool fits;
  try {
    core::append_chat_event(w->sse, event);
    fits = w->sse.size() - kSseData.size() <= kChatWireLimit;
  } catch (const std::exception&) {
    fits = false;
  }
  if (!fits) {
    event = gap_event(1);
    w->sse.resize(kSseData.size());
    core::append_chat_event(w->sse, event);
  }
  w->sse += "\n\n";
  w->event = std::move(event);
  return w;
}

// What a feed's pump and its watchers share; the lock makes a new watcher's starting position
// and its subscription one step against the pump's sends.
struct FeedCore {
  explicit FeedCore(std::size_t capacity) : out(capacity) {}
  std::mutex mutex;
  base::BroadcastSender<WatchedChatEventPtr> out;
  std::uint64_t position = 0;
  std::atomic<bool> closed = false;  // the turn bus closed: later watchers start a new feed

  std::pair<base::BroadcastReceiver<WatchedChatEventPtr>, std::uint64_t> subscribe() {
    std::lock_guard lock(mutex);
    return {out.subscribe(), position};
  }
  void publish(std::shared_ptr<WatchedChatEvent> e) {
    std::lock_guard lock(mutex);
    e->first = position;
    position += e->count;
    out.send(std::move(e));
  }
};

// Events the relay passes on before it lets the other tasks of its executor run. Every watcher
// of the silo waits on it, so it takes far more per turn than any one of them: a few per round
// of all their tasks would fall behind the bus at high rates and lose events for everyone.
constexpr int kRelayBatch = 1024;

base::Awaitable<void> relay(std::shared_ptr<FeedCore> core,
                            base::BroadcastReceiver<ChatEvent> bus) {
  for (int n = 1;; ++n) {
    auto r = co_await bus.receive();
    if (r) {
      core->publish(watched(std::move(*r)));
    } else if (r.error().kind == base::BroadcastError::Kind::lagged) {
      core->publish(watched(gap_event(r.error().missed), r.error().missed));
    } else {
      break;
    }
    if (n % kRelayBatch == 0)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
  }
  core->closed = true;
  core->out.close();
}

}  // namespace

ChatEvent within_wire_limit(ChatEvent event) {
  return watched(std::move(event))->event;
}

// A silo's feed as its watchers hold it: the last one to let go stops the relay.
class ChatFeed {
 public:
  ChatFeed(const void* ops, std::size_t capacity)
      : ops(ops), core(std::make_shared<FeedCore>(capacity)) {}
  ~ChatFeed() { stop.cancel(); }
  const void* ops;  // whose turn bus it relays
  std::shared_ptr<FeedCore> core;
  base::CancellationToken stop;
};

std::shared_ptr<ChatFeed> ChatWatchHub::find(const std::string& silo, const void* ops) {
  std::lock_guard lock(mutex_);
  auto it = feeds_.find(silo);
  if (it == feeds_.end()) return nullptr;
  auto feed = it->second.lock();
  if (!feed || feed->ops != ops || feed->core->closed) return nullptr;
  return feed;
}

base::Awaitable<core::silo_controller::Result<ChatWatchHub::Joined>> ChatWatchHub::join(
    std::shared_ptr<core::silo_controller::SiloLifecycleOps> ops, const core::SiloId& silo) {
  const std::string key(silo.as_str());
  if (auto feed = find(key, ops.get()); !feed) {
    auto watch = co_await ops->watch_chat_with_current(silo);
    if (!watch) co_return std::unexpected(std::move(watch.error()));
    bool ours = false;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(feeds_, [](const auto& kv) { return kv.second.expired(); });
      auto& slot = feeds_[key];
      feed = slot.lock();
      if (!feed || feed->ops != ops.get() || feed->core->closed) {
        feed = std::make_shared<ChatFeed>(ops.get(), keep_);
        slot = feed;
        ours = true;
      }
    }
    if (ours) {
      // Subscribed before the relay starts: with the bus receiver taken together with the
      // snapshot, nothing is missed or repeated.
      auto [live, position] = feed->core->subscribe();
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          ex, base::until_cancelled(feed->stop, relay(feed->core, std::move(watch->events))),
          boost::asio::detached);
      co_return Joined{std::move(feed), std::move(live), position, std::move(watch->current)};
    }
    // Another watcher started the feed meanwhile: join it as below.
  } else {
    // Subscribed first, the snapshot taken after: a turn that starts in between shows up in
    // both, and its live `started` is the repeat the stream drops.
    auto [live, position] = feed->core->subscribe();
    auto watch = co_await ops->watch_chat_with_current(silo);
    if (!watch) co_return std::unexpected(std::move(watch.error()));
    co_return Joined{std::move(feed), std::move(live), position, std::move(watch->current)};
  }
  co_return co_await join(std::move(ops), silo);
}

ChatWatchStream::ChatWatchStream(ChatWatchHub::Joined joined)
    : feed_(std::move(joined.feed)),
      replay_(std::move(joined.current)),
      live_(std::move(joined.live)),
      expected_(joined.position) {
  for (const auto& e : replay_) replay_ids_.insert(e.turn_id);
}

base::Awaitable<WatchedChatEventPtr> ChatWatchStream::next() {
  for (;;) {
    if (auto e = try_next()) co_return std::move(*e);
    auto r = co_await live_.receive();
    if (auto e = take(std::move(r))) co_return std::move(*e);
  }
}

std::optional<WatchedChatEventPtr> ChatWatchStream::try_next() {
  if (replay_pos_ < replay_.size()) return watched(replay_[replay_pos_++]);
  for (;;) {
    if (held_) {
      if (auto e = shown(std::exchange(held_, nullptr))) return e;
      continue;
    }
    auto r = live_.try_receive();
    if (!r && r.error().kind == base::BroadcastError::Kind::empty) return std::nullopt;
    if (auto e = take(std::move(r))) return e;
  }
}

std::optional<WatchedChatEventPtr> ChatWatchStream::take(
    std::expected<WatchedChatEventPtr, base::BroadcastError> r) {
  if (!r) {
    if (r.error().kind == base::BroadcastError::Kind::lagged) {
      lagged_ += r.error().missed;
      return std::nullopt;
    }
    // Closed right after a lag: what was missed is all there is to say.
    if (auto missed = std::exchange(lagged_, 0); missed > 0) return watched(gap_event(missed));
    return WatchedChatEventPtr();
  }
  auto e = std::move(*r);
  lagged_ = 0;
  if (e->first > expected_) {
    // Fell behind the feed: one gap for everything missed, a gap of the feed's own included.
    auto missed = e->first - expected_;
    expected_ = e->first + e->count;
    if (std::holds_alternative<core::ChatGap>(e->event.kind))
      return watched(gap_event(missed + e->count));
    held_ = std::move(e);
    return watched(gap_event(missed));
  }
  expected_ = e->first + e->count;
  return shown(std::move(e));
}

std::optional<WatchedChatEventPtr> ChatWatchStream::shown(WatchedChatEventPtr e) {
  if (std::holds_alternative<core::ChatStarted>(e->event.kind)) {
    if (auto it = replay_ids_.find(e->event.turn_id); it != replay_ids_.end()) {
      replay_ids_.erase(it);
      return std::nullopt;
    }
  }
  return e;
}

base::Awaitable<std::expected<std::unique_ptr<ChatWatchStream>, ChatRefusal>> chat_watch_stream(
    ManagementState state, std::string name) {
  auto silo = co_await resolve_blocking(state.base_path, name, true);
  if (!silo) co_return std::unexpected(std::move(silo.error()));
  if (!state.silo_ops) co_return std::unexpected(no_operations());
  core::SiloId id(*silo);
  auto joined = co_await state.chat_watch_hub->join(state.silo_ops, id);
  if (!joined)
    co_return std::unexpected(
        ChatRefusal{500, ChatError::make(ChatErrorKind::Infrastructure, joined.error())});
  co_return std::make_unique<ChatWatchStream>(std::move(*joined));
}

namespace routes {

// Most events a watch stream hands its response in one step.
constexpr std::size_t kWatchBatch = 64;

H chat_turn(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = co_await net::read_json<core::ChatRequest>(req);
  if (!body) co_return std::move(body.error());
  auto silo = co_await resolve_blocking(s.base_path, *name, false);
  if (!silo) co_return chat_refusal_response(silo.error());
  if (!s.silo_ops) co_return chat_refusal_response(no_operations());
  core::SiloId id(*silo);
  auto started = co_await s.silo_ops->start_chat(id, std::move(*body));
  if (!started) co_return refusal(started.error());
  auto st = std::make_shared<TurnStreamState>(std::move(*started));
  auto producer = [st]() -> base::Awaitable<std::optional<net::SseEvent>> {
    if (!st->events_done) {
      auto ev = co_await st->stream.events.receive();
      if (ev) co_return sse_of(*ev);
      st->events_done = true;
    }
    if (st->final_done) co_return std::nullopt;
    for (;;) {
      auto v = st->stream.final_event.get_and_mark_seen();
      if (v) {
        st->final_done = true;
        co_return sse_of(*v);
      }
      if (!co_await st->stream.final_event.changed()) {
        st->final_done = true;
        co_return std::nullopt;
      }
    }
  };
  co_return chat_sse(producer);
}

H chat_watch(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto stream = co_await chat_watch_stream(s, *name);
  if (!stream) co_return chat_refusal_response(stream.error());
  struct Watch {
    std::unique_ptr<ChatWatchStream> stream;
    bool ended = false;  // the bus closed after the events last handed over
  };
  auto w = std::make_shared<Watch>(Watch{std::move(*stream)});
  // The records' bytes are the ones every other watcher of the silo is sent; whatever is ready
  // goes over in one step.
  auto producer = [w](std::string& out) -> base::Awaitable<bool> {
    if (w->ended) co_return false;
    auto e = co_await w->stream->next();
    if (!e) co_return false;
    out += e->sse;
    for (std::size_t n = 1; n < kWatchBatch; ++n) {
      auto more = w->stream->try_next();
      if (!more) break;
      if (!*more) {
        w->ended = true;
        break;
      }
      out += (*more)->sse;
    }
    co_return true;
  };
  co_return chat_sse_batches(producer);
}

H chat_cancel(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto turn = net::path_param(req, "turn_id");
  if (!turn) co_return std::move(turn.error());
  auto silo = co_await resolve_blocking(s.base_path, *name, false);
  if (!silo) co_return chat_refusal_response(silo.error());
  if (!s.silo_ops) co_return chat_refusal_response(no_operations());
  core::SiloId id(*silo);
  auto r = co_await s.silo_ops->cancel_chat(id, *turn);
  if (!r) co_return refusal(r.error());
  co_return net::Response::json(200, *r ? R"({"requested":true})" : R"({"requested":false})");
}

}  // namespace routes
}  // namespace taluvo::management_server
