#include "taluvo/management_server/routes_chat.hpp"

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
net::Response chat_sse(net::SseProducer producer) {
  net::SseOptions options;
  options.keep_alive = std::chrono::seconds(15);
  net::Response r = net::sse_response(std::move(producer), options);
  r.headers.set("cache-control", "no-store");
  r.headers.set("x-accel-buffering", "no");
  return r;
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

ChatEvent within_wire_limit(ChatEvent event) {
  std::string buf;
  buf.reserve(128);
  core::append_chat_event(buf, event);
  if (buf.size() > kChatWireLimit) return gap_event(1);
  return event;
}

ChatWatchStream::ChatWatchStream(core::silo_controller::ChatWatch watch)
    : replay_(std::move(watch.current)), live_(std::move(watch.events)) {
  for (const auto& e : replay_) replay_ids_.insert(e.turn_id);
}

base::Awaitable<std::optional<ChatEvent>> ChatWatchStream::next() {
  auto e = co_await next_unchecked();
  if (!e) co_return std::nullopt;
  co_return within_wire_limit(std::move(*e));
}

base::Awaitable<std::optional<std::string>> ChatWatchStream::next_json() {
  auto e = co_await next_unchecked();
  if (!e) co_return std::nullopt;
  std::string buf;
  buf.reserve(128);
  core::append_chat_event(buf, *e);
  if (buf.size() > kChatWireLimit) {
    buf.clear();
    core::append_chat_event(buf, gap_event(1));
  }
  co_return buf;
}

base::Awaitable<std::optional<ChatEvent>> ChatWatchStream::next_unchecked() {
  if (replay_pos_ < replay_.size()) co_return replay_[replay_pos_++];
  for (;;) {
    auto r = co_await live_.receive();
    if (!r) {
      if (r.error().kind == base::BroadcastError::Kind::lagged)
        co_return gap_event(r.error().missed);
      co_return std::nullopt;
    }
    if (std::holds_alternative<core::ChatStarted>(r->kind)) {
      if (auto it = replay_ids_.find(r->turn_id); it != replay_ids_.end()) {
        replay_ids_.erase(it);
        continue;
      }
    }
    co_return std::move(*r);
  }
}

base::Awaitable<std::expected<std::unique_ptr<ChatWatchStream>, ChatRefusal>> chat_watch_stream(
    ManagementState state, std::string name) {
  auto silo = co_await resolve_blocking(state.base_path, name, true);
  if (!silo) co_return std::unexpected(std::move(silo.error()));
  if (!state.silo_ops) co_return std::unexpected(no_operations());
  core::SiloId id(*silo);
  auto watch = co_await state.silo_ops->watch_chat_with_current(id);
  if (!watch)
    co_return std::unexpected(
        ChatRefusal{500, ChatError::make(ChatErrorKind::Infrastructure, watch.error())});
  co_return std::make_unique<ChatWatchStream>(std::move(*watch));
}

namespace routes {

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
  std::shared_ptr<ChatWatchStream> shared = std::move(*stream);
  auto producer = [shared]() -> base::Awaitable<std::optional<net::SseEvent>> {
    auto json = co_await shared->next_json();
    if (!json) co_return std::nullopt;
    net::SseEvent out;
    out.data = std::move(*json);
    co_return out;
  };
  co_return chat_sse(producer);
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
