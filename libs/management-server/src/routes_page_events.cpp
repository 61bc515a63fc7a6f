#include "taluvo/management_server/routes_page_events.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <optional>

#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/control_plane_contract/events.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/routes_chat.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/query.hpp"

namespace taluvo::management_server {

using core::PageEventCloseReason;
using core::PageEventsServerMessage;

namespace {

constexpr std::string_view kTarget = "management_server::management_server::routes_page_events";

struct Control {
  enum class Kind { text, binary, ended, heartbeat, pong, pong_deadline };
  Kind kind = Kind::ended;
  std::string text;
  std::uint64_t seq = 0;
};

// A frame's JSON, or nothing (logged) when it cannot be encoded.
std::optional<std::string> encode_frame(const PageEventsServerMessage& m) {
  std::string buf;
  buf.reserve(128);
  try {
    core::append_page_event(buf, m);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "page event frame could not be encoded: {}", e.what());
    return std::nullopt;
  }
  return buf;
}

// The bounded outbound queue the pumps fill without waiting, kept as the frames that go out,
// plus the connection's own control events; one notifier wakes the connection task for both.
// The task takes everything waiting at once and writes it in one send; taken frames count
// against the bound until written, so a client that stops reading is closed at the same depth.
class Outbox {
 public:
  Outbox(std::size_t capacity, std::size_t incoming_capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        incoming_capacity_(incoming_capacity == 0 ? 1 : incoming_capacity) {}

  bool offer(const PageEventsServerMessage& m) {
    auto frame = encode_frame(m);
    if (!frame) return true;
    return offer_frames(1, [&](net::WsTextFrames& q, std::size_t) { q.add(*frame); });
  }
  // `count` messages in order, as offer would take them one by one; `add(frames, i)` frames
  // the i-th. False: the queue passed its bound (or the connection ended); stop offering.
  template <class Add>
  bool offer_frames(std::size_t count, Add add) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || overflow()) return false;
      wake = idle();
      for (std::size_t i = 0; i < count; ++i) {
        if (queue_.messages() + in_hand_.load(std::memory_order_relaxed) >= capacity_) {
          overflowed_.store(true, std::memory_order_relaxed);
          wake = true;
          break;
        }
        add(queue_, i);
      }
    }
    if (wake) notify_.notify_one();
    return !overflow();
  }
  void control(Control c) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      wake = idle();
      controls_.push_back(std::move(c));
    }
    if (wake) notify_.notify_one();
  }
  // A frame of the client. While a send blocks, frames wait here; a client that sends more
  // than the cap meanwhile is closed like one that reads too slowly. False: stop reading.
  bool incoming(Control c) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || overflow()) return false;
      wake = idle();
      if (incoming_ >= incoming_capacity_) {
        overflowed_.store(true, std::memory_order_relaxed);
        wake = true;
      } else {
        ++incoming_;
        controls_.push_back(std::move(c));
      }
    }
    if (wake) notify_.notify_one();
    return !overflow();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  base::Awaitable<void> wait() { return notify_.notified(); }

  bool overflow() const { return overflowed_.load(std::memory_order_relaxed); }
  // Moves everything waiting into the (empty) arguments; false when nothing was.
  bool take(std::deque<Control>& controls, net::WsTextFrames& frames) {
    std::lock_guard lock(mutex_);
    if (controls_.empty() && queue_.empty()) return false;
    controls.swap(controls_);
    frames.swap(queue_);
    queue_.reserve(frames.bytes().size());  // about as much comes before the next take
    incoming_ = 0;
    in_hand_.store(frames.messages(), std::memory_order_relaxed);
    return true;
  }
  // The frames taken have been written.
  void sent() { in_hand_.store(0, std::memory_order_relaxed); }

 private:
  // Nothing waits: the connection task has taken everything and needs a wake-up for more.
  bool idle() const { return controls_.empty() && queue_.empty() && !overflow(); }

  std::mutex mutex_;
  std::size_t capacity_;
  std::size_t incoming_capacity_;
  std::size_t incoming_ = 0;              // text frames in controls_
  std::atomic<std::size_t> in_hand_ = 0;  // frames taken and not yet written
  net::WsTextFrames queue_;
  std::deque<Control> controls_;
  std::atomic<bool> overflowed_ = false;
  bool closed_ = false;
  base::Notify notify_;
};

struct Pump {
  base::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> done;
};

void spawn_pump(const boost::asio::any_io_executor& ex, const Pump& pump,
                base::Awaitable<void> body) {
  auto done = pump.done;
  auto run = [](base::CancellationToken token, base::Awaitable<void> work,
                std::shared_ptr<std::atomic<bool>> finished) -> base::Awaitable<void> {
    co_await base::until_cancelled(token, std::move(work));
    finished->store(true);
  };
  boost::asio::co_spawn(ex, run(pump.token, std::move(body), done), boost::asio::detached);
}

Pump new_pump(const base::CancellationToken& parent) {
  return {parent.child(), std::make_shared<std::atomic<bool>>(false)};
}

base::Awaitable<void> agents_pump(std::shared_ptr<Outbox> out,
                                  base::BroadcastReceiver<std::string> rx, std::uint32_t g) {
  if (!out->offer(core::SubscribedFrame{core::AgentsSource{}, g})) co_return;
  for (;;) {
    auto r = co_await rx.receive();
    std::string reason;
    if (r) {
      reason = std::move(*r);
    } else if (r.error().kind == base::BroadcastError::Kind::lagged) {
      reason = "lagged";
    } else {
      co_return;
    }
    if (!out->offer(core::AgentsChangedFrame{std::move(reason), g})) co_return;
  }
}

base::Awaitable<void> terminal_pump(ManagementState s, std::shared_ptr<Outbox> out, std::string id,
                                    std::uint32_t g) {
  auto closed = [&](PageEventCloseReason why) {
    out->offer(core::TerminalClosedFrame{id, why, g});
  };
  auto sub = co_await s.terminal_state_observer->subscribe_terminal(id);
  if (!sub) {
    closed(std::holds_alternative<TerminalStateObserver::NotFound>(sub.error())
               ? PageEventCloseReason::NotFound
               : PageEventCloseReason::Unavailable);
    co_return;
  }
  if (!out->offer(core::SubscribedFrame{core::TerminalSource{id}, g})) co_return;
  for (;;) {
    auto ev = co_await sub->receive();
    if (!ev) break;
    if (!out->offer(core::TerminalStateFrame{std::move(*ev), g})) co_return;
  }
  auto listed = co_await s.terminal_backend->list_taluvo_terminals();
  bool still = !listed;
  if (listed)
    for (const auto& t : *listed) still = still || t.id == id;
  closed(still ? PageEventCloseReason::Unavailable : PageEventCloseReason::Ended);
}

// A chat_event frame is the compact JSON of its event between a prefix and a suffix fixed by
// the silo and generation: the event is encoded once (its wire-limit check uses the same
// bytes), shared by every socket watching the silo, and each frame is put together around it.
struct ChatFrameParts {
  std::string prefix, suffix;
  static std::optional<ChatFrameParts> of(const std::string& silo, std::uint32_t g) {
    core::ChatEvent probe;
    probe.turn_id = "probe";
    std::string event;
    core::append_chat_event(event, probe);
    auto frame = encode_frame(core::ChatEventFrame{silo, std::move(probe), g});
    if (!frame) return std::nullopt;
    // The suffix holds no object, so the event's last occurrence is the event itself.
    auto at = frame->rfind(event);
    if (at == std::string::npos) return std::nullopt;
    return ChatFrameParts{frame->substr(0, at), frame->substr(at + event.size())};
  }
};

base::Awaitable<void> chat_pump(ManagementState s, std::shared_ptr<Outbox> out, std::string silo,
                                std::uint32_t g) {
  auto stream = co_await chat_watch_stream(s, silo);
  if (!stream) {
    int st = stream.error().status;
    auto why = (st == 400 || st == 404) ? PageEventCloseReason::NotFound
               : st == 422              ? PageEventCloseReason::Unsupported
                                        : PageEventCloseReason::Unavailable;
    out->offer(core::ChatClosedFrame{silo, why, g});
    co_return;
  }
  auto parts = ChatFrameParts::of(silo, g);
  if (!parts) {
    out->offer(core::ChatClosedFrame{silo, PageEventCloseReason::Unavailable, g});
    co_return;
  }
  if (!out->offer(core::SubscribedFrame{core::ChatSource{silo}, g})) co_return;
  // Most events moved into the queue in one step: half of it, so that a batch still fits
  // beside one the connection task could not write at once.
  const std::size_t most = std::max<std::size_t>(1, s.page_events_limits.outbound_queue / 2);
  auto noted = s.clock->steady_now();
  // Events that are ready together go into the queue in one step.
  std::vector<WatchedChatEventPtr> batch;
  auto frame = [&](net::WsTextFrames& q, std::size_t i) {
    q.add(parts->prefix, batch[i]->json(), parts->suffix);
  };
  for (bool ended = false; !ended;) {
    auto ev = co_await (*stream)->next();
    if (!ev) break;
    batch.push_back(std::move(ev));
    while (batch.size() < most) {
      auto more = (*stream)->try_next();
      if (!more) break;
      if (!*more) {
        ended = true;
        break;
      }
      batch.push_back(std::move(*more));
    }
    const bool full = batch.size() == most;
    const bool queued = out->offer_frames(batch.size(), frame);
    batch.clear();
    if (!queued) co_return;
    // More are likely waiting: the connection task writes these first, so a backlog the
    // server built up (not the client) passes through the queue instead of overflowing it.
    if (full || s.clock->steady_now() - noted >= std::chrono::milliseconds(5)) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
      noted = s.clock->steady_now();
    }
  }
  out->offer(core::ChatClosedFrame{silo, PageEventCloseReason::Unavailable, g});
}

class Connection {
 public:
  Connection(ManagementState s, std::shared_ptr<Outbox> out, base::CancellationToken token,
             boost::asio::any_io_executor ex)
      : state_(std::move(s)), out_(std::move(out)), token_(std::move(token)), ex_(std::move(ex)) {}
  ~Connection() {
    if (agents_) agents_->token.cancel();
    for (auto& [k, p] : keyed_) p.token.cancel();
  }

  void handle(core::PageEventsClientMessage msg) {
    std::visit([this](auto& m) { apply(m); }, msg);
  }

 private:
  using Key = std::pair<int, std::string>;  // 0 terminal, 1 chat

  void apply(core::SubscribeAgents& m) {
    if (agents_) agents_->token.cancel();
    agents_ = new_pump(token_);
    spawn_pump(ex_, *agents_,
               agents_pump(out_, state_.harness_agent_events->subscribe(), m.generation));
  }
  void apply(core::UnsubscribeAgents&) {
    if (agents_) agents_->token.cancel();
    agents_.reset();
  }
  void apply(core::SubscribeTerminal& m) { subscribe({0, m.terminal_id}, m.generation); }
  void apply(core::SubscribeChat& m) { subscribe({1, m.silo}, m.generation); }
  void apply(core::UnsubscribeTerminal& m) { unsubscribe({0, m.terminal_id}); }
  void apply(core::UnsubscribeChat& m) { unsubscribe({1, m.silo}); }

  void subscribe(Key key, std::uint32_t g) {
    std::erase_if(keyed_, [](const auto& kv) { return kv.second.done->load(); });
    if (auto it = keyed_.find(key); it != keyed_.end()) {
      it->second.token.cancel();
      keyed_.erase(it);
    } else if (keyed_.size() >= state_.page_events_limits.max_subscriptions) {
      if (key.first == 0)
        out_->offer(core::TerminalClosedFrame{key.second, PageEventCloseReason::Limit, g});
      else
        out_->offer(core::ChatClosedFrame{key.second, PageEventCloseReason::Limit, g});
      return;
    }
    Pump p = new_pump(token_);
    if (key.first == 0)
      spawn_pump(ex_, p, terminal_pump(state_, out_, key.second, g));
    else
      spawn_pump(ex_, p, chat_pump(state_, out_, key.second, g));
    keyed_.emplace(std::move(key), std::move(p));
  }
  void unsubscribe(const Key& key) {
    if (auto it = keyed_.find(key); it != keyed_.end()) {
      it->second.token.cancel();
      keyed_.erase(it);
    }
  }

  ManagementState state_;
  std::shared_ptr<Outbox> out_;
  base::CancellationToken token_;
  boost::asio::any_io_executor ex_;
  std::optional<Pump> agents_;
  std::map<Key, Pump> keyed_;
};

base::Awaitable<bool> send_message(net::WebSocket& ws, const PageEventsServerMessage& m) {
  auto frame = encode_frame(m);
  if (!frame) co_return true;
  auto r = co_await ws.send_text(std::move(*frame));
  co_return r.has_value();
}

base::Awaitable<void> read_frames(net::WebSocket ws, std::shared_ptr<Outbox> out) {
  for (;;) {
    auto m = co_await ws.receive();
    if (!m) break;
    if (m->kind == net::WsMessage::Kind::text) {
      if (!out->incoming({Control::Kind::text, std::move(m->data), 0})) co_return;
      continue;
    }
    if (m->kind == net::WsMessage::Kind::binary) {
      out->control({Control::Kind::binary, {}, 0});
      co_return;
    }
    break;
  }
  out->control({Control::Kind::ended, {}, 0});
}

base::Awaitable<void> heartbeats(std::shared_ptr<base::time::Clock> clock,
                                 std::chrono::milliseconds every, std::shared_ptr<Outbox> out) {
  auto next = clock->steady_now() + every;
  for (;;) {
    co_await clock->sleep_until(next);
    out->control({Control::Kind::heartbeat, {}, 0});
    next += every;
  }
}

base::Awaitable<void> pong_deadline(std::shared_ptr<base::time::Clock> clock,
                                    base::time::SteadyTime at, std::uint64_t seq,
                                    std::shared_ptr<Outbox> out) {
  co_await clock->sleep_until(at);
  out->control({Control::Kind::pong_deadline, {}, seq});
}

void spawn_until(const boost::asio::any_io_executor& ex, const base::CancellationToken& token,
                 base::Awaitable<void> a) {
  auto run = [](base::CancellationToken t, base::Awaitable<void> work) -> base::Awaitable<void> {
    co_await base::until_cancelled(t, std::move(work));
  };
  boost::asio::co_spawn(ex, run(token, std::move(a)), boost::asio::detached);
}

}  // namespace

base::Awaitable<void> serve_connection(ManagementState state, net::WebSocket ws) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto limits = state.page_events_limits;
  auto clock = state.clock;
  auto out = std::make_shared<Outbox>(limits.outbound_queue, limits.incoming_queue);
  base::CancellationToken token;
  {
    Connection conn(state, out, token, ex);
    if (co_await send_message(ws, core::ReadyFrame{1})) {
      ws.on_pong([out](std::string_view) { out->control({Control::Kind::pong, {}, 0}); });
      spawn_until(ex, token, read_frames(ws, out));
      spawn_until(ex, token, heartbeats(clock, limits.heartbeat, out));

      std::optional<std::uint64_t> outstanding;  // the unanswered ping's sequence number
      std::uint64_t ping_seq = 0;
      bool running = true;
      std::deque<Control> controls;
      net::WsTextFrames frames;
      while (running) {
        co_await out->wait();
        while (running && out->take(controls, frames)) {
          for (; running && !controls.empty(); controls.pop_front()) {
            if (out->overflow()) break;
            auto& c = controls.front();
            switch (c.kind) {
              case Control::Kind::text: {
                auto msg = core::read_page_events_client_message(c.text);
                if (!msg) {
                  (void)co_await ws.close(1002, "invalid message");
                  running = false;
                } else {
                  conn.handle(std::move(*msg));
                }
                break;
              }
              case Control::Kind::binary:
                (void)co_await ws.close(1003, "text only");
                running = false;
                break;
              case Control::Kind::ended:
                running = false;
                break;
              case Control::Kind::pong:
                outstanding.reset();
                break;
              case Control::Kind::pong_deadline:
                if (outstanding && *outstanding == c.seq) running = false;
                break;
              case Control::Kind::heartbeat: {
                if (!outstanding) {
                  outstanding = ++ping_seq;
                  spawn_until(ex, token,
                              pong_deadline(clock, clock->steady_now() + limits.pong_timeout,
                                            *outstanding, out));
                }
                if (!(co_await ws.ping()) || !(co_await send_message(ws, core::HeartbeatFrame{})))
                  running = false;
                break;
              }
            }
          }
          if (running && !frames.empty() && !out->overflow()) {
            // Written together: one system call for what piled up since the last write.
            if (!co_await ws.send_frames(std::move(frames))) running = false;
            frames.clear();
            out->sent();
          }
          if (running && out->overflow()) {
            (void)co_await ws.close(1013, "overflow");
            running = false;
          }
        }
        if (running && out->overflow()) {
          (void)co_await ws.close(1013, "overflow");
          running = false;
        }
      }
    }
    out->close();
  }
  token.cancel();
}

namespace routes {

H events_ticket(ManagementState s, net::Request&) {
  core::PageEventsTicketResponse r{s.page_event_tickets->mint(kPageEventsTicketId)};
  co_return json_response(200, r);
}

H events_socket(ManagementState s, net::Request& req) {
  if (!origin_allowed(req.headers, s.bound_port->load())) co_return net::Response::empty(403);
  auto ticket = net::QueryReader(req).optional_text("ticket");
  if (!ticket)
    co_return error_response(400, "invalid_request", net::query_rejection(ticket.error()).body);
  if (!*ticket || (*ticket)->empty() ||
      !s.page_event_tickets->consume(kPageEventsTicketId, **ticket))
    co_return net::Response::empty(401);
  net::WebSocketOptions options;
  options.max_message_bytes = 4096;
  options.send_timeout = s.page_events_limits.send_timeout;
  auto handler = [s](net::WebSocket ws) -> base::Awaitable<void> {
    co_await serve_connection(s, std::move(ws));
  };
  co_return net::upgrade(req, handler, options);
}

}  // namespace routes
}  // namespace taluvo::management_server
