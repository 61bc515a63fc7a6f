// The browser terminal socket: the checks before the upgrade, and the session that relays the
// browser's input, size and display to the terminal and the terminal's output to the browser.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/terminal_routes.hpp"
#include "taluvo/management_server/terminal_socket_writer.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/query.hpp"
#include "taluvo/net/websocket.hpp"

namespace taluvo::management_server {

namespace kc = kc_client;
using net::Request;
using net::Response;

namespace {

// Bounds each of the two possible waits at the end of a session: for the writer's last frame, or
// for the detach.
constexpr std::chrono::seconds kExitLimit{2};

// The connect parameters as given. Absent and zero sizes stay distinct here because the route
// treats them differently.
struct WsConnectQuery {
  std::optional<std::string> ticket;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> bg, fg, cursor;
};

// Three outcomes: an absent key gives an empty optional, a whole decimal number up to 65535 gives
// its value, and anything else gives an error text. "70000" is out of range, "12x" stops before
// its end, and "-5" has no valid first digit.
std::expected<std::optional<std::uint16_t>, std::string> u16_of(const net::QueryReader& q,
                                                                std::string_view key) {
  auto v = q.optional_text(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint16_t>();
  const std::string& t = **v;
  std::uint16_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Tested before ec, since from_chars reports empty text as an invalid argument and it would
  // otherwise get the digit message.
  if (t.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || end != t.data() + t.size())
    return std::unexpected(std::string("invalid digit found in string"));
  return std::optional<std::uint16_t>(n);
}

// Reads the keys in a fixed order and stops at the first failure, so a request with several bad
// values reports just one.
std::expected<WsConnectQuery, std::string> read_query(const Request& req) {
  net::QueryReader q(req);
  WsConnectQuery out;
  auto text = [&](std::string_view key, std::optional<std::string>& into) -> bool {
    auto v = q.optional_text(key);
    if (!v) return false;
    into = std::move(*v);
    return true;
  };
  if (auto v = q.optional_text("ticket"); !v)
    return std::unexpected(v.error());
  else
    out.ticket = std::move(*v);
  auto cols = u16_of(q, "cols");
  if (!cols) return std::unexpected(cols.error());
  out.cols = *cols;
  auto rows = u16_of(q, "rows");
  if (!rows) return std::unexpected(rows.error());
  out.rows = *rows;
  for (auto [key, slot] : {std::pair{"bg", &out.bg}, {"fg", &out.fg}, {"cursor", &out.cursor}}) {
    // The helper returns only a bool, so the reader is asked again for the error text.
    if (!text(key, *slot)) return std::unexpected(q.optional_text(key).error());
  }
  return out;
}

// Builds the same frame for two cases: the terminal reporting a new size, and a follower being
// told its leader's size.
std::string resize_text(std::uint16_t cols, std::uint16_t rows) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "resize";
  v["cols"] = cols;
  v["rows"] = rows;
  return v.dump();
}

// What a browser text frame asks for.
struct ClientMessage {
  // The kind decides which fields below mean something: data for the two input kinds, cols and
  // rows for resize, focused for focus, and the colours for display. The rest keep their defaults.
  enum class Kind { input, automatic_input, resize, focus, display } kind = Kind::input;
  std::string data;
  std::uint16_t cols = 0, rows = 0;
  bool focused = false;
  std::optional<std::string> bg, fg, cursor;
};

// Parses and checks one control message. Fields the type does not use are ignored, and the error
// text ends up only in a debug log, since the caller skips a malformed message and keeps the
// session.
std::expected<ClientMessage, std::string> read_client_message(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const auto& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("expected an object"));
  auto type = v.find("type");
  if (type == v.end()) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
  const std::string t = type->get<std::string>();
  ClientMessage m;
  auto need_text = [&](const char* key) -> std::expected<std::string, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`");
    return it->get<std::string>();
  };
  // A null value counts as absent, but a value of another type is an error.
  auto opt_text = [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`");
    return std::optional<std::string>(it->get<std::string>());
  };
  auto need_u16 = [&](const char* key) -> std::expected<std::uint16_t, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    // The range is checked in 64 bits before the cast; a bare cast would wrap 65616 to 80.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535)
      return std::unexpected("invalid value for `" + std::string(key) + "`");
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
  };
  if (t == "input" || t == "automatic_input") {
    auto d = need_text("data");
    if (!d) return std::unexpected(d.error());
    m.kind = t == "input" ? ClientMessage::Kind::input : ClientMessage::Kind::automatic_input;
    m.data = std::move(*d);
  } else if (t == "resize") {
    auto c = need_u16("cols");
    if (!c) return std::unexpected(c.error());
    auto r = need_u16("rows");
    if (!r) return std::unexpected(r.error());
    m.kind = ClientMessage::Kind::resize;
    m.cols = *c;
    m.rows = *r;
  } else if (t == "focus") {
    auto it = v.find("focused");
    if (it == v.end()) return std::unexpected(std::string("missing field `focused`"));
    if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `focused`"));
    m.kind = ClientMessage::Kind::focus;
    m.focused = it->get<bool>();
  } else if (t == "display") {
    m.kind = ClientMessage::Kind::display;
    // All three colours may be missing. Such a message is valid here, and relay_client_message
    // then sends nothing for it.
    for (auto [key, slot] : {std::pair{"bg", &m.bg}, {"fg", &m.fg}, {"cursor", &m.cursor}}) {
      auto c = opt_text(key);
      if (!c) return std::unexpected(c.error());
      *slot = std::move(*c);
    }
  } else {
    return std::unexpected("unknown variant `" + t + "`");
  }
  return m;
}

// What one connection needs for its whole life. It is built before the upgrade and shared with the
// socket coroutine. The registry is held by value but works on the shared state, and the observer
// may be null.
struct Session {
  std::string id;
  std::unique_ptr<TerminalSessionStream> stream;
  TerminalSizeRegistry sizes;
  std::shared_ptr<HostTerminalObserver> observer;
  std::shared_ptr<base::time::Clock> clock;
};

// Logs a failed relay and lets the session go on; a lost stream is noticed by the output loop
// instead. A success logs nothing.
void debug_failure(std::string_view what, const kc::KcResult<void>& r) {
  if (!r) base::log::debug(kRoutesTerminalTarget, "{}{}", what, r.error().to_string());
}

// Relays one browser message; false when the session should stop.
base::Awaitable<bool> relay_client_message(Session& s, AttachRegistration& viewer,
                                           const net::WsMessage& msg) {
  using Kind = net::WsMessage::Kind;
  if (msg.kind == Kind::close) co_return false;
  std::optional<ClientMessage> parsed;
  if (msg.kind == Kind::text) {
    auto r = read_client_message(msg.data);
    // A bad message is skipped, not answered: returning true keeps the session open.
    if (!r) {
      base::log::debug(kRoutesTerminalTarget, "ignoring malformed terminal control message: {}",
                       r.error());
      co_return true;
    }
    parsed = std::move(*r);
  }
  using CK = ClientMessage::Kind;
  // Typing, raw binary input and gaining focus claim the lead. Automatic input, display changes,
  // losing focus and a resize do not, so a viewer that is merely open cannot take the size away
  // from the one in use.
  bool activity =
      msg.kind == Kind::binary ||
      (parsed && (parsed->kind == CK::input || (parsed->kind == CK::focus && parsed->focused)));
  if (activity) {
    // A viewer that has just become the leader resizes the terminal before its input arrives.
    if (auto size = s.sizes.on_activity(s.id, viewer.viewer_id())) {
      auto applying = apply_viewer_size(s.sizes, s.id, *s.stream, viewer.viewer_id(), *size);
      debug_failure("terminal activity resize failed: ", co_await std::move(applying));
    }
  }
  if (parsed && parsed->kind == CK::resize) {
    // A browser can report 0 for a hidden or unlaid window; the terminal is given at least 1 by 1.
    std::uint16_t cols = std::max<std::uint16_t>(1, parsed->cols);
    std::uint16_t rows = std::max<std::uint16_t>(1, parsed->rows);
    // For a passive viewer the registry only stores the size, and nothing goes to the terminal.
    if (s.sizes.on_resize(s.id, viewer.viewer_id(), cols, rows)) {
      auto applying = apply_viewer_size(s.sizes, s.id, *s.stream, viewer.viewer_id(), {cols, rows});
      debug_failure("terminal input relay failed: ", co_await std::move(applying));
    }
    co_return true;
  }
  // Binary frames are passed on as raw input bytes, and text frames of type "input" through their
  // data field; both take the same path from here.
  if (msg.kind == Kind::binary || (parsed && parsed->kind == CK::input)) {
    auto sending = s.stream->send_input(msg.kind == Kind::binary ? msg.data : parsed->data);
    auto sent = co_await std::move(sending);
    // The observer hears only of input the stream accepted. The else branch also runs after a
    // success without an observer, and debug_failure is silent then.
    if (sent && s.observer)
      s.observer->note_input(s.id);
    else
      debug_failure("terminal input relay failed: ", sent);
    co_return true;
  }
  // A frame that is neither text, binary nor a close has nothing to relay and is passed over.
  if (!parsed) co_return true;
  switch (parsed->kind) {
    // Goes through its own stream call and is not noted with the observer, so it does not count as
    // somebody typing.
    case CK::automatic_input: {
      auto sending = s.stream->send_automatic_input(parsed->data);
      debug_failure("terminal input relay failed: ", co_await std::move(sending));
      break;
    }
    case CK::focus: {
      auto sending = s.stream->send_focus(parsed->focused);
      debug_failure("terminal input relay failed: ", co_await std::move(sending));
      break;
    }
    case CK::display: {
      auto d = viewer_display(parsed->bg, parsed->fg, parsed->cursor);
      // Invalid colours have been dropped by now; if none is left there is no change to send.
      if (!d.bg && !d.fg && !d.cursor) break;
      auto sending = s.stream->send_display(std::move(d));
      debug_failure("terminal input relay failed: ", co_await std::move(sending));
      break;
    }
    // Input and resize have already returned above.
    default:
      break;
  }
  co_return true;
}

// The daemon's event as the frame for the browser; final for a close or a lost stream.
TerminalSocketMessage core_event(std::optional<kc::AttachEvent> event, bool& final) {
  // The out parameter is reset first, so callers get a definite answer for every event.
  final = false;
  if (event) {
    if (auto* out = std::get_if<kc::AttachEvent::Output>(&event->value))
      return {TerminalSocketMessage::Output{std::move(out->bytes)}};
    if (auto* size = std::get_if<kc::AttachEvent::Resized>(&event->value))
      return {TerminalSocketMessage::Text{resize_text(size->cols, size->rows)}};
    if (auto* closed = std::get_if<kc::AttachEvent::Closed>(&event->value)) {
      final = true;
      base::json::Value v = base::json::Value::object();
      v["type"] = "closed";
      v["reason"] = closed->reason ? *closed->reason : base::json::Value(nullptr);
      return {TerminalSocketMessage::Final{v.dump()}};
    }
  }
  // Reached when the stream ended without a close event. An event kind without a branch above
  // would land here as well and end the session as lost, so a new kind needs its own branch.
  final = true;
  return {TerminalSocketMessage::Final{R"({"type":"connection_lost"})"}};
}

// Runs one browser connection from upgrade to detach. It starts the writer and the reader as
// separate coroutines, registers the viewer, queues the ready frame and then runs five loops until
// one of them ends. Cleanup follows in order: give up the viewer's place, close the outgoing
// queue, then either wait for the final frame or detach from the terminal.
base::Awaitable<void> run_terminal_socket(net::WebSocket ws, std::shared_ptr<Session> s,
                                          TerminalSize size, std::string ready) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [out_tx, out_rx] = base::channel<TerminalSocketMessage>(kTerminalOutboundCapacity);
  auto [credit_tx, credit_rx] = base::channel<std::uint32_t>(kTerminalCreditCapacity);
  base::CancellationToken writer_token;
  auto writer_done = std::make_shared<base::Notify>();
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame. The detached coroutine can therefore outlive both the lambda object and this function.
  auto writer = [](base::CancellationToken token, base::Awaitable<void> work,
                   std::shared_ptr<base::Notify> done) -> base::Awaitable<void> {
    // Comes back when the writer finishes or when the token is cancelled, so done is signalled in
    // both cases.
    co_await base::until_cancelled(token, std::move(work));
    done->notify_one();
  };
  boost::asio::co_spawn(
      ex,
      writer(writer_token,
             socket_writer(std::move(out_rx), std::move(credit_tx), websocket_sink(ws)),
             writer_done),
      boost::asio::detached);

  // Browser messages come through their own reader, so ending the session never cancels a read.
  auto [client_tx, client_rx] = base::channel<std::expected<net::WsMessage, net::WsError>>(1);
  auto reader =
      [](net::WebSocket socket,
         base::Sender<std::expected<net::WsMessage, net::WsError>> out) -> base::Awaitable<void> {
    for (;;) {
      auto receiving = socket.receive();
      auto m = co_await std::move(receiving);
      // Worked out before m is moved into the send. A close or an error is still forwarded, so the
      // session learns of it, and then the reader ends.
      bool stop = !m || m->kind == net::WsMessage::Kind::close;
      auto sending = out.send(std::move(m));
      // A send that returns false has no receiver left, which ends the reader too.
      if (!co_await std::move(sending) || stop) co_return;
    }
  };
  boost::asio::co_spawn(ex, reader(ws, std::move(client_tx)), boost::asio::detached);

  auto viewer = s->sizes.register_viewer(s->id, size.cols, size.rows);
  bool final = false;

  auto sending_ready = out_tx.send({TerminalSocketMessage::Text{std::move(ready)}});
  // If the ready frame cannot be queued the writer is already gone, and control drops straight to
  // the cleanup.
  if (co_await std::move(sending_ready)) {
    // One loop per source for the whole session, all on this connection's strand. The first
    // loop to end ends the session and the others are cancelled then, once: no wait per message
    // is raced against the others, which cost a coroutine per source for every chunk.

    // Terminal output to the browser. The queue in front of the writer holds one message, so
    // this loop takes the next event only once the writer has taken the one before it.
    auto terminal_output = [&]() -> base::Awaitable<void> {
      for (;;) {
        auto next = s->stream->next_event();
        auto event = co_await std::move(next);
        bool is_final = false;
        auto queueing = out_tx.send(core_event(std::move(event), is_final));
        // Set aside until the final frame is really queued: if queueing fails, `final` stays false
        // and the session takes the detach path.
        if (!co_await std::move(queueing)) co_return;
        if (is_final) {
          final = true;
          co_return;
        }
      }
    };
    // Each chunk's credit, once the writer has written it; ends when the writer has ended.
    auto credits = [&]() -> base::Awaitable<void> {
      for (;;) {
        auto receiving = credit_rx.receive();
        auto n = co_await std::move(receiving);
        if (!n) co_return;
        // Returned only after the write, so a slow browser holds back the terminal's credit
        // instead of letting output pile up here.
        auto sending = s->stream->send_credit(*n);
        debug_failure("terminal credit return failed: ", co_await std::move(sending));
      }
    };
    // The browser's messages; ends with the browser's reader or a close.
    auto browser = [&]() -> base::Awaitable<void> {
      for (;;) {
        auto receiving = client_rx.receive();
        auto m = co_await std::move(receiving);
        // An empty receive means the reader is gone; an inner error means its last read failed.
        // Both end the session.
        if (!m || !*m) co_return;
        auto relaying = relay_client_message(*s, viewer, **m);
        if (!co_await std::move(relaying)) co_return;
      }
    };
    // The registry's watches outlive the session; should one close, its loop waits for the end.
    base::CancellationToken never;
    auto reassert = [&]() -> base::Awaitable<void> {
      for (;;) {
        auto changing = viewer.reassert().changed();
        if (!co_await std::move(changing)) break;
        // The watch also wakes for a cleared request, and the lead may have moved since;
        // take_reassert returns nothing in both cases and the loop just waits on.
        if (auto again = viewer.take_reassert()) {
          auto applying =
              apply_viewer_size(s->sizes, s->id, *s->stream, viewer.viewer_id(), *again);
          debug_failure("terminal size reassert failed: ", co_await std::move(applying));
        }
      }
      co_await never.cancelled();
    };
    // The leader's size, told to this viewer while it follows.
    auto follow = [&]() -> base::Awaitable<void> {
      for (;;) {
        auto changing = viewer.follow().changed();
        if (!co_await std::move(changing)) break;
        // The size as it is now: a change while the notice waits for room is sent after it.
        auto imposed = viewer.follow().get_and_mark_seen();
        // Empty means there is no size to follow, for instance because this viewer has just taken
        // the lead.
        if (!imposed) continue;
        auto queueing =
            out_tx.send({TerminalSocketMessage::Text{resize_text(imposed->cols, imposed->rows)}});
        if (!co_await std::move(queueing)) co_return;
      }
      co_await never.cancelled();
    };
    // The loops hold this frame's locals by reference, so none of them may run on past this block.
    auto session =
        base::detail::first_of(terminal_output(), credits(), browser(), reassert(), follow());
    co_await std::move(session);
  }

  // Done before the waits below, so the lead passes on at once and the remaining viewers are not
  // kept at this window's size for up to two seconds.
  viewer.unregister();
  out_tx.close();
  // The terminal's side has already closed or been lost here, so there is nothing to detach from.
  if (final) {
    // The writer delivers the final notice and closes the socket, or is stopped.
    auto waiting = writer_done->notified();
    auto bounded = base::time::with_timeout(*s->clock, std::move(waiting), kExitLimit);
    auto r = co_await std::move(bounded);
    if (!r) writer_token.cancel();
  } else {
    // The browser left or the writer ended, so pending output is dropped and only the terminal's
    // side needs a clean goodbye.
    writer_token.cancel();
    auto detaching = s->stream->detach();
    auto bounded = base::time::with_timeout(*s->clock, std::move(detaching), kExitLimit);
    auto r = co_await std::move(bounded);
    // The outer result is empty on a timeout; the inner one holds the detach's own outcome.
    if (!r)
      base::log::warn(kRoutesTerminalTarget, "terminal viewer detach timed out");
    else if (!*r)
      base::log::debug(kRoutesTerminalTarget, "terminal viewer detach failed: {}",
                       r->error().to_string());
  }
}

}  // namespace

namespace routes {

// Checks the request, attaches to the terminal and only then upgrades, so a refusal or failed
// attach can still be an ordinary HTTP response. The query is parsed before the origin check but
// its error is reported after it, so a foreign origin gets 403 whatever its query holds.
TerminalHandler terminal_websocket(ManagementState s, Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto query = read_query(req);
  if (!origin_allowed(req.headers, s.bound_port ? s.bound_port->load() : 0))
    co_return Response::empty(403);
  if (!query)
    co_return error_response(400, "invalid_request", net::query_rejection(query.error()).body);
  // The ticket is used up here even when a later step refuses.
  if (!query->ticket || query->ticket->empty() || !s.terminal_tickets ||
      !s.terminal_tickets->consume(*id, *query->ticket))
    co_return Response::empty(401);
  if (auto rejection = net::websocket_upgrade_rejection(req)) co_return std::move(*rejection);
  if (!s.terminals)
    co_return error_response(502, "terminal_backend_error",
                             "no terminal core in this Taluvo session");
  // Absent and zero differ: no cols gives 80 and no rows gives 24, while an explicit 0 is raised
  // to 1. `cols=0` alone thus attaches at 1 by 24.
  TerminalSize size{query->cols ? std::max<std::uint16_t>(1, *query->cols) : std::uint16_t(80),
                    query->rows ? std::max<std::uint16_t>(1, *query->rows) : std::uint16_t(24)};
  kc::AttachRequest attach;
  attach.terminal = *id;
  attach.caller = std::string(kBrowserCaller);
  attach.cols = size.cols;
  attach.rows = size.rows;
  attach.history = true;
  attach.observe = false;
  attach.resize_notifications = true;
  // Uses attach_display, not viewer_display, so the terminal starts with all three colours set
  // even if the browser sent none.
  auto attaching = s.terminals->backend->attach_terminal_with_display(
      attach, attach_display(query->bg, query->fg, query->cursor));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return backend_error(attached.error());

  // The first frame the browser gets. It carries the size actually used, after defaults and
  // clamping, which may differ from what was asked for.
  base::json::Value ready = base::json::Value::object();
  ready["type"] = "ready";
  ready["terminal_id"] = *id;
  ready["cols"] = size.cols;
  ready["rows"] = size.rows;
  ready["automatic_input"] = attached->automatic_input;
  // Takes over the attached stream, so the attachment now lives and ends with this session. The
  // system clock steps in when the state has none.
  auto session = std::make_shared<Session>(Session{*id, std::move(attached->stream),
                                                   s.terminals->sizes, s.terminals->observer,
                                                   s.clock ? s.clock : base::time::system_clock()});
  net::WebSocketOptions options;
  options.max_message_bytes = kTerminalSocketMaxMessage;
  std::string ready_text = ready.dump();
  co_return net::upgrade(
      req,
      [session, size, ready_text](net::WebSocket ws) -> base::Awaitable<void> {
        co_await run_terminal_socket(std::move(ws), session, size, ready_text);
      },
      options);
}

}  // namespace routes

}  // namespace taluvo::management_server
