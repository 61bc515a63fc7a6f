/*
 * Runs one session turn against an agent and turns its events into a RunReport. drive_request
 * spawns the client task on its own executor, then reads events from a channel until that task
 * closes it. Inside the task, run_session goes through the protocol in a fixed order: initialize,
 * create or load the session, apply the model policy, send the prompt, close. Both sides meet in
 * TurnState: run_session leaves the outcome there, and the spawned wrapper leaves the connection's
 * result. A driver that leaves early triggers AbandonGuard, which cancels a prompt in flight and
 * aborts the connection.
 */
#include "taluvo/acp/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "taluvo/acp/connection.hpp"
#include "taluvo/acp/model_policy.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::acp::driver {

namespace asio = boost::asio;
using base::json::Value;
using transport::TransportEvent;

namespace {
constexpr std::string_view kTarget = "taluvo_acp::driver";

// What the client task, the handlers and the driver loop share for one call.
struct TurnState {
  asio::any_io_executor executor;
  transport::PromptClock clock;
  transport::CommandsCell commands = std::make_shared<std::pair<std::mutex, std::vector<Value>>>();
  std::mutex mutex;  // guards everything below
  std::optional<SessionOutcome> outcome;
  // Stored before the channel is closed, so the driver loop may dereference it once the channel
  // has run dry.
  std::optional<std::expected<void, ProtocolError>> run_result;
  // Weak: the connection's handlers hold this state, so a strong link would be a cycle.
  std::weak_ptr<Connection> conn;
  // Empty until session/new or session/load has succeeded; until then send_cancel has nothing to
  // address and returns.
  std::optional<std::string> session_id;
  std::optional<std::string> cancel_failure;
  bool abandoned = false;
  // Both the caller's cancel token and abandon can reach send_cancel; the first to flip this flag
  // sends, the other returns.
  std::atomic<bool> cancel_sent{false};
  // Filled in by drive_request before the client task is spawned and not reassigned afterwards,
  // which is why it is read without the mutex.
  std::optional<TurnCancel> cancel;
  TurnActivity activity;
  base::CancellationToken stop;
};

// Tells the agent to stop the prompt in flight, at most once per turn. A failure is recorded
// and ends the connection, so the waiting prompt request fails.
base::Awaitable<void> send_cancel(std::shared_ptr<TurnState> st) {
  std::shared_ptr<Connection> conn;
  std::string session_id;
  {
    // Copies what is needed and drops the lock before the co_await below. A stored outcome means
    // the prompt has already been answered, so nothing is left to cancel.
    std::lock_guard g(st->mutex);
    conn = st->conn.lock();
    if (!conn || !st->session_id || st->outcome) co_return;
    session_id = *st->session_id;
  }
  // Comes after the checks above, so a call that finds no session yet does not use up the single
  // attempt.
  if (st->cancel_sent.exchange(true)) co_return;
  std::string method = "session/cancel";
  Value params{{"sessionId", session_id}};
  // Failure can show at two levels: the outer result belongs to with_timeout, the inner one to
  // notify. Both lead to the same handling below.
  auto sent = co_await base::with_timeout(conn->notify(std::move(method), std::move(params)),
                                          std::chrono::seconds(2));
  std::optional<std::string> failure;
  if (!sent) {
    failure = "session/cancel could not be sent to the agent: " + sent.error().to_string();
  } else if (!*sent) {
    failure = "session/cancel could not be sent to the agent: " + sent->error();
  }
  if (failure) {
    if (st->cancel) st->cancel->record_delivery(CancelFailed{*failure});
    {
      // Must be stored before the abort: the abort makes the pending prompt request fail, and
      // run_session then looks here for the real cause.
      std::lock_guard g(st->mutex);
      st->cancel_failure = *failure;
    }
    conn->abort();
  } else if (st->cancel) {
    st->cancel->record_delivery(CancelDelivered{});
  }
}

// The driver went away before the turn ended (dropped, or a limit tripped): the agent is told to
// stop the prompt in flight, then the connection goes.
base::Awaitable<void> abandon(std::shared_ptr<TurnState> st) {
  // The acquire load pairs with the release store in run_session. Before the prompt starts there
  // is nothing to cancel, so the connection is simply aborted.
  bool prompt_in_flight = st->clock.started.load(std::memory_order_acquire);
  if (prompt_in_flight) co_await send_cancel(st);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard g(st->mutex);
    conn = st->conn.lock();
  }
  // Comes after send_cancel, since stop ends the wait on run_connection and would take away the
  // connection the notification needs.
  st->stop.cancel();
  if (conn) conn->abort();
}

// A missing member, a member of another type and a reply that is not an object all give the same
// error. For example, a session/new reply of {"sessionId": 7} yields "invalid response to
// `session/new`: missing sessionId".
std::expected<std::string, ProtocolError> string_member(const Value& v, const char* name,
                                                        std::string_view method) {
  if (v.is_object())
    if (auto it = v.find(name); it != v.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected(ProtocolError::internal(std::string("invalid response to `") +
                                                 std::string(method) + "`: missing " + name));
}

// The reference parameters point into the tuple that drive_request shares with the client task, so
// that tuple has to outlive every co_await in here.
base::Awaitable<std::expected<void, ProtocolError>> run_session(
    std::shared_ptr<TurnState> st, const HttpTransport& transport, const DriverRequest& request,
    const std::vector<Value>& resource_links, std::shared_ptr<Connection> conn) {
  {
    std::lock_guard g(st->mutex);
    st->conn = conn;
    if (st->abandoned) co_return std::unexpected(ProtocolError::internal("turn abandoned"));
  }
  auto init = co_await initialize(*conn);
  if (!init) co_return std::unexpected(std::move(init.error()));
  st->activity.touch();

  Value servers = mcp_server_list(request.commands, request.http_servers);
  std::string session_id;
  if (!request.session_to_load) {
    Value params{{"cwd", request.working_directory}, {"mcpServers", std::move(servers)}};
    if (request.recipe_deeplink)
      params["_meta"] = Value{{"recipeDeeplink", *request.recipe_deeplink}};
    std::string method = "session/new";
    auto r = co_await conn->request(std::move(method), std::move(params));
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto id = string_member(*r, "sessionId", "session/new");
    if (!id) co_return std::unexpected(std::move(id.error()));
    session_id = std::move(*id);
  } else {
    // A loaded session keeps the id that was asked for; only the success of the reply matters, its
    // body is not read.
    session_id = *request.session_to_load;
    std::string method = "session/load";
    Value params{{"sessionId", session_id},
                 {"cwd", request.working_directory},
                 {"mcpServers", std::move(servers)}};
    auto r = co_await conn->request(std::move(method), std::move(params));
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  st->activity.touch();
  {
    std::lock_guard g(st->mutex);
    st->session_id = session_id;
  }
  if (transport.model_policy) {
    auto r = co_await model_policy::apply(*conn, session_id, *transport.model_policy);
    if (!r) co_return std::unexpected(std::move(r.error()));
    st->activity.touch();
  }

  // These defaults stand when there is no prompt: zero duration and EndTurn.
  SessionOutcome outcome{session_id, {}, std::chrono::nanoseconds{0}, StopReason::EndTurn};
  if (request.prompt) {
    // The start time is written before the flag is released, so a reader that sees started as true
    // also finds a valid start. From that store on, drive_request no longer labels a failure as a
    // setup failure.
    auto start = st->clock.source->steady_now();
    {
      std::lock_guard g(st->clock.mutex);
      st->clock.start = start;
    }
    st->clock.started.store(true, std::memory_order_release);
    st->activity.touch();
    Value prompt = Value::array();
    prompt.push_back(Value{{"type", "text"}, {"text", *request.prompt}});
    for (const auto& link : resource_links) prompt.push_back(link);
    // Watched from the moment the prompt is on the wire, so "session/cancel" never overtakes it.
    base::CancellationToken::Registration on_cancel;
    // Holds on_cancel by reference, which relies on this frame staying suspended in the request
    // while the hook can run. The token callback captures only st and spawns send_cancel, because
    // a plain callback cannot await it.
    std::function<void()> watch_cancel;
    if (request.cancel)
      watch_cancel = [&on_cancel, &request, st] {
        on_cancel = request.cancel->token().on_cancel(
            [st] { asio::co_spawn(st->executor, send_cancel(st), asio::detached); });
      };
    std::string method = "session/prompt";
    Value params{{"sessionId", session_id}, {"prompt", std::move(prompt)}};
    auto r = co_await conn->request(std::move(method), std::move(params), nullptr,
                                    std::move(watch_cancel));
    // Unregisters as soon as the request is over, so a later cancel does not start send_cancel for
    // a finished prompt.
    on_cancel.reset();
    if (!r) {
      // When the cancel could not be delivered, the request failed because send_cancel aborted the
      // connection. The recorded reason says more than that secondary error, so it takes
      // precedence.
      std::lock_guard g(st->mutex);
      if (st->cancel_failure)
        co_return std::unexpected(ProtocolError::internal(*st->cancel_failure));
      co_return std::unexpected(std::move(r.error()));
    }
    outcome.prompt_duration = st->clock.source->steady_now() - start;
    auto token = string_member(*r, "stopReason", "session/prompt");
    if (!token) co_return std::unexpected(std::move(token.error()));
    // An unrecognised stop reason fails the turn instead of being mapped to a default.
    auto reason = parse_stop_reason(*token);
    if (!reason)
      co_return std::unexpected(ProtocolError::internal(
          "invalid response to `session/prompt`: unknown stopReason " + *token));
    outcome.stop_reason = *reason;
  }
  bool can_close = init->can_close;
  {
    // Stored before close_session, so a send_cancel that arrives while the session is closing sees
    // the outcome and returns.
    std::lock_guard g(st->mutex);
    st->outcome = std::move(outcome);
  }
  if (can_close) co_await close_session(*conn, session_id);
  co_return std::expected<void, ProtocolError>{};
}

// Disarmed once the driver has its outcome; otherwise the turn is abandoned (also when the
// caller drops the driver, which unwinds or destroys this frame).
struct AbandonGuard {
  std::shared_ptr<TurnState> st;
  bool armed = true;
  // A destructor cannot await, so the cleanup is spawned with its own share of st and can outlive
  // this frame. Exceptions are swallowed because one leaving a destructor would terminate the
  // program.
  ~AbandonGuard() {
    if (!armed) return;
    try {
      asio::co_spawn(st->executor, abandon(st), asio::detached);
    } catch (...) {
    }
  }
};
}  // namespace

// Leaves the prompt unset, which is what makes drive_request open the session just to report its
// available commands.
DriverRequest DriverRequest::enumerate(std::string working_directory) {
  DriverRequest r;
  r.working_directory = std::move(working_directory);
  return r;
}

base::Awaitable<RunReport> drive_request(HttpTransport transport, DriverRequest request,
                                         std::vector<Value> resource_links,
                                         transport::EventSink sink) {
  SessionAccumulator acc =
      SessionAccumulator::with_limits(request.byte_limit, request.update_limit);
  std::uint64_t permission_requests = 0;
  // Every error return of drive_request goes through here, so the token is stripped from the error
  // and the report still carries what was accumulated up to then.
  auto fail = [&](TurnError e) {
    return RunReport::from_error(acc, std::move(e).without_credential(transport.token),
                                 permission_requests);
  };
  for (const auto& c : request.commands)
    if (c.argv.empty()) co_return fail(TurnError::new_("MCP command must not be empty"));
  auto connector = transport.connector();
  if (!connector) co_return fail(std::move(connector.error()));

  auto st = std::make_shared<TurnState>();
  st->executor = co_await asio::this_coro::executor;
  st->cancel = request.cancel;
  st->clock.source = request.clock;
  st->activity = request.activity ? *request.activity : TurnActivity(request.clock);
  auto [tx, rx] = base::channel<TransportEvent>(1);
  bool loading = request.session_to_load.has_value();
  auto policy = request.permission_policy;

  Handlers handlers;
  handlers.on_session_update = [st, tx, loading](Value params) mutable -> base::Awaitable<void> {
    return transport::on_session_update(tx, st->clock, loading, std::move(params));
  };
  handlers.on_request_permission = [tx, policy](Value params) mutable {
    return transport::on_request_permission(tx, policy, std::move(params));
  };

  // Armed before the client task is spawned, so there is no moment at which a running connection
  // has nobody to end it.
  AbandonGuard guard{st};
  // The transport is copied because fail still reads its token. The request is moved from, so code
  // below has to read it through shared.
  auto shared = std::make_shared<std::tuple<HttpTransport, DriverRequest, std::vector<Value>>>(
      transport, std::move(request), std::move(resource_links));
  ClientTask task = [st, shared](std::shared_ptr<Connection> conn) {
    return run_session(st, std::get<0>(*shared), std::get<1>(*shared), std::get<2>(*shared),
                       std::move(conn));
  };
  auto run = [st, tx, connector = *connector, handlers = std::move(handlers),
              task = std::move(task)]() mutable -> base::Awaitable<void> {
    auto r = co_await base::until_cancelled(
        st->stop, run_connection(connector, std::move(handlers), std::move(task)));
    {
      // An empty r means stop fired before the connection finished. The result has to be in place
      // before the channel closes, because the driver reads it as soon as its loop ends.
      std::lock_guard g(st->mutex);
      st->run_result = r ? std::move(*r)
                         : std::expected<void, ProtocolError>(
                               std::unexpected(ProtocolError::internal("turn abandoned")));
    }
    // Closing the channel tells the driver loop that the run is over; queued events stay.
    tx.close();
  };
  asio::co_spawn(st->executor, std::move(run), asio::detached);

  transport::SinkContext ctx{acc, permission_requests};
  while (auto event = co_await rx.receive()) {
    st->activity.touch();
    if (auto r = transport::observe_event(*event, st->commands, sink, ctx); !r) {
      rx.close();
      co_return fail(std::move(r.error()));  // the guard abandons the connection
    }
  }
  // The loop ended because the run is over, so there is no connection left to abandon.
  guard.armed = false;

  std::expected<void, ProtocolError> run_result;
  std::optional<SessionOutcome> outcome;
  {
    std::lock_guard g(st->mutex);
    run_result = std::move(*st->run_result);
    outcome = std::move(st->outcome);
  }
  // A failed run wins over a stored outcome: an error after the prompt was answered still yields
  // an error report.
  if (!run_result) {
    auto e = error::acp_error(run_result.error());
    // If the prompt never started, the failure becomes a Setup failure whatever acp_error derived.
    // A failed initialize ends up as Setup, while a failed session/prompt keeps its derived kind.
    if (!st->clock.started.load(std::memory_order_acquire)) e = std::move(e).during_setup();
    co_return fail(std::move(e));
  }
  if (!outcome) co_return fail(TurnError::new_("ACP connection ended without a session result"));
  {
    // The commands cell carries its own mutex as the first half of the pair; the TurnState mutex
    // does not cover it.
    std::lock_guard g(st->commands->first);
    outcome->available_commands = st->commands->second;
  }
  const bool enumerate_run = !std::get<1>(*shared).prompt.has_value();
  auto report = RunReport::from_session(outcome->session_id, acc, *outcome,
                                        outcome->prompt_duration, permission_requests);
  // Without a prompt the duration is just the zero default, so it is cleared rather than reported
  // as a measurement.
  if (enumerate_run) {
    report.available_commands = std::move(outcome->available_commands);
    report.prompt_duration_ms.reset();
  }
  co_return report;
}

}  // namespace taluvo::acp::driver
