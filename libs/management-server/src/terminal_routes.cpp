/*
 * Answers the HTTP routes for terminals: list, create, open a shell, kill, issue a socket ticket,
 * stream state, read an ending and send a message. A handler reads its path id or body first, then
 * checks that this session has terminals, then awaits the backend, observer, installation or
 * coordinator. Backend failures become responses through backend_error, and terminal records leave
 * through summary. Kill, ticket and send first look the id up in the application's own listing, so
 * an id outside it gets a 404 before anything is done to it. The colour helpers also serve the
 * terminal socket.
 */
#include "taluvo/management_server/terminal_routes.hpp"

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/management_server/auth.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/sse.hpp"

namespace taluvo::management_server {

namespace kc = kc_client;
using net::Request;
using net::Response;

namespace {

// A missing or unknown label gives no program instead of an error, so the terminal still appears
// in listings. The comparison is exact and case-sensitive: "codex" matches, "Codex" does not.
std::optional<core::TerminalProgram> program_of_label(const kc::TerminalRecord& record) {
  auto it = record.labels.find("program");
  if (it == record.labels.end()) return std::nullopt;
  const auto& w = it->second;
  if (w == "claude") return core::TerminalProgram::ClaudeCode;
  if (w == "codex") return core::TerminalProgram::Codex;
  if (w == "agy") return core::TerminalProgram::Antigravity;
  if (w == "goose") return core::TerminalProgram::Goose;
  if (w == "copilot") return core::TerminalProgram::Copilot;
  return std::nullopt;
}

kc::AgentCliProgram cli_program(core::TerminalProgram p) {
  switch (p) {
    case core::TerminalProgram::ClaudeCode:
      return kc::AgentCliProgram::ClaudeCode;
    case core::TerminalProgram::Codex:
      return kc::AgentCliProgram::Codex;
    case core::TerminalProgram::Antigravity:
      return kc::AgentCliProgram::Antigravity;
    case core::TerminalProgram::Goose:
      return kc::AgentCliProgram::Goose;
    case core::TerminalProgram::Copilot:
      return kc::AgentCliProgram::Copilot;
  }
  // Reached only by a value without a case above, which then runs as ClaudeCode. A new enumerator
  // needs its own case here, and its label in program_of_label, to come back in summaries.
  return kc::AgentCliProgram::ClaudeCode;
}

std::optional<kc::InitialSize> size_of(std::optional<std::uint16_t> cols,
                                       std::optional<std::uint16_t> rows) {
  // A size counts only when both sides are given and non-zero. 80 columns without rows, or 0 by
  // 24, yields no size at all, never half of one.
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return kc::InitialSize{*cols, *rows};
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// The shared answer for a null s.terminals, which handlers test before they dereference it.
Response unavailable() {
  return error_response(502, "terminal_backend_error", "no terminal core in this Taluvo session");
}

// The id when the application lists it; else the answer to give.
base::Awaitable<std::expected<kc::TerminalRecord, Response>> require_app_terminal(
    TerminalRelayBackend& backend, std::string id) {
  auto listing = backend.list_taluvo_terminals();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(backend_error(listed.error()));
  // The id is compared with the record's address, not its name. The match is moved out of the
  // local listing, which is dropped on return anyway.
  for (auto& r : *listed)
    if (r.address == id) co_return std::move(r);
  co_return std::unexpected(terminal_not_found(id));
}

// The body's reader text as the message of a 400 "invalid_request".
Response invalid_request(const Response& rejection) {
  return error_response(400, "invalid_request", rejection.body);
}

}  // namespace

core::TerminalSummary summary(const kc::TerminalRecord& record) {
  core::TerminalSummary s;
  s.id = record.address;
  s.name = record.name;
  s.program = program_of_label(record);
  s.argv = record.argv;
  s.cwd = record.cwd;
  s.state = core::terminal_lifecycle_state_from(record.state);
  s.cols = record.cols;
  s.rows = record.rows;
  s.title = record.title;
  s.parent = record.parent;
  s.exit_code = record.exit_code;
  return s;
}

// Turns a backend failure into a response by its type. A core that is not running or failed to
// install gives 503 with the session name, and the first of these also carries the command that
// starts it. An Rpc error of kind "not_found" gives 404; an Rpc error of another kind, or with
// none, falls through to the logged 502 like the remaining errors.
Response backend_error(const KcError& error) {
  std::string message = error.to_string();
  if (auto* e = error.get_if<kc::kc_errors::SessionNotRunning>()) {
    core::TerminalErrorResponse body{"core_not_running", message, e->start_command, e->session};
    return json_response(503, body);
  }
  if (auto* e = error.get_if<kc::kc_errors::InstallFailed>()) {
    core::TerminalErrorResponse body{"core_install_failed", message, std::nullopt, e->session};
    return json_response(503, body);
  }
  // The kind is optional, so it is tested before it is dereferenced.
  if (auto* e = error.get_if<kc::kc_errors::Rpc>(); e && e->kind && *e->kind == "not_found")
    return error_response(404, "terminal_not_found", message);
  base::log::warn(kRoutesTerminalTarget, "terminal backend failed: {}", message);
  return error_response(502, "terminal_backend_error", message);
}

Response terminal_not_found(std::string_view id) {
  return error_response(404, "terminal_not_found", "no Taluvo terminal " + std::string(id));
}

// Accepts exactly a `#` and six hex digits and returns the text unchanged, letter case included.
// "#1A1D2E" passes; "#FFF" fails on its length of 4 and "#GG0000" on its first digit.
std::optional<std::string> valid_color(std::optional<std::string_view> color) {
  if (!color || color->size() != 7 || (*color)[0] != '#') return std::nullopt;
  // The cast matters because std::isxdigit is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (char c : color->substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(*color);
}

// Checks each colour on its own: an invalid one is left unset and does not spoil the others. Unset
// stays unset here, so a display change during a session touches only what the browser named.
kc::TerminalDisplay viewer_display(std::optional<std::string_view> bg,
                                   std::optional<std::string_view> fg,
                                   std::optional<std::string_view> cursor) {
  kc::TerminalDisplay d;
  d.bg = valid_color(bg);
  d.fg = valid_color(fg);
  d.cursor = valid_color(cursor);
  return d;
}

// The attach variant of viewer_display, which leaves no colour unset. With bg "#000", fg "#00FF00"
// and no cursor, bg fails the check and becomes "#FFFFFF", fg is kept, and cursor becomes
// "#1A1D2E".
kc::TerminalDisplay attach_display(std::optional<std::string_view> bg,
                                   std::optional<std::string_view> fg,
                                   std::optional<std::string_view> cursor) {
  auto d = viewer_display(bg, fg, cursor);
  if (!d.fg) d.fg = "#1A1D2E";
  if (!d.bg) d.bg = "#FFFFFF";
  if (!d.cursor) d.cursor = "#1A1D2E";
  return d;
}

namespace routes {

TerminalHandler terminals_list(ManagementState s, Request&) {
  if (!s.terminals) co_return unavailable();
  auto listing = s.terminals->backend->list_taluvo_terminals();
  auto listed = co_await std::move(listing);
  if (!listed) co_return backend_error(listed.error());
  std::vector<core::TerminalSummary> out;
  out.reserve(listed->size());
  for (const auto& r : *listed) out.push_back(summary(r));
  co_return json_response(200, out);
}

// The body is checked before the backend, so a malformed request gets its 400 even in a session
// without terminals.
TerminalHandler terminals_create(ManagementState s, Request& req) {
  auto body = co_await net::read_json<core::CreateTerminalRequest>(req);
  if (!body) co_return invalid_request(body.error());
  // An absent cwd is fine and stays unset in the run request; only one that is present but empty
  // or all whitespace is refused. Whether the directory exists is not checked here.
  if (body->cwd && is_blank(*body->cwd))
    co_return error_response(400, "invalid_request", "cwd must not be blank");
  if (!s.terminals) co_return unavailable();
  kc::RunRequest run;
  run.program = cli_program(body->program);
  if (body->cwd) run.cwd = std::filesystem::path(*body->cwd);
  run.name = body->name;
  run.size = size_of(body->cols, body->rows);
  auto running = s.terminals->backend->run_terminal(std::move(run));
  auto record = co_await std::move(running);
  if (!record) co_return backend_error(record.error());
  co_return json_response(201, summary(*record));
}

TerminalHandler terminals_shell(ManagementState s, Request& req) {
  // Its own guards behind the API's bearer check: the token again, then the page's origin.
  if (!bearer_matches(req, s.token)) co_return Response::empty(401);
  // Without a bound port the origin check is given 0.
  if (!origin_allowed(req.headers, s.bound_port ? s.bound_port->load() : 0))
    co_return Response::empty(403);
  auto body = co_await net::read_json<core::CreateShellRequest>(req);
  if (!body) co_return invalid_request(body.error());
  // The name becomes a path component just below, so it is checked before the join; an unchecked
  // ".." would step out of the silos folder.
  if (auto v = core::validate_silo_name(body->silo); !v)
    co_return error_response(400, "invalid_request", v.error().to_string());
  auto folder = s.base_path / "silos" / body->silo;
  // The disk lookup goes through base::blocking instead of running inline in the coroutine. The
  // lambda holds its own copy of the path, and the error_code overload turns a failed lookup into
  // false instead of an exception, so an unreadable folder is answered with 404 as well.
  auto probing = base::blocking([folder] {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec);
  });
  bool is_dir = co_await std::move(probing);
  if (!is_dir) co_return error_response(404, "folder_not_found", "no Folder " + body->silo);
  if (!s.terminals) co_return unavailable();
  auto running =
      s.terminals->backend->run_shell_terminal(folder.string(), size_of(body->cols, body->rows));
  auto record = co_await std::move(running);
  if (!record) co_return backend_error(record.error());
  co_return json_response(201, summary(*record));
}

// Runs in a fixed order: find the listed record, mark the stop as the user's, kill, then revoke
// the agent's access. The record found first is kept, because the revocation at the end is built
// from it.
TerminalHandler terminals_kill(ManagementState s, Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (!s.terminals) co_return unavailable();
  auto& t = *s.terminals;
  auto requiring = require_app_terminal(*t.backend, *id);
  auto found = co_await std::move(requiring);
  if (!found) co_return std::move(found.error());
  // Set before the kill, so the mark is already in place while the kill is awaited and the
  // terminal goes down.
  if (t.coordinator) t.coordinator->set_terminal_stopped_by_user(*id, true);
  auto killing = t.backend->kill_terminal(*id);
  auto killed = co_await std::move(killing);
  if (!killed) {
    // The kill failed, so the mark is taken back; otherwise a terminal that was not killed would
    // stay marked as stopped by the user.
    if (t.coordinator) t.coordinator->set_terminal_stopped_by_user(*id, false);
    co_return backend_error(killed.error());
  }
  // The terminal has already been killed at this point. A 500 from here therefore concerns only
  // the revocation, and the stopped mark stays set.
  if (s.agent_teardown) {
    auto info = terminal_info(*found);
    auto revoking = s.agent_teardown->try_revoke(std::move(info));
    auto revoked = co_await std::move(revoking);
    if (!revoked) co_return error_response(500, "agent_key_error", revoked.error());
  }
  co_return json_response(200, summary(*killed));
}

// Mints a ticket bound to this terminal id. The socket route consumes it with the id from its own
// path, so the two must match, and one ticket opens one connection attempt.
TerminalHandler terminals_ticket(ManagementState s, Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (!s.terminals) co_return unavailable();
  auto requiring = require_app_terminal(*s.terminals->backend, *id);
  auto found = co_await std::move(requiring);
  if (!found) co_return std::move(found.error());
  core::TerminalTicketResponse r;
  r.ticket = s.terminal_tickets->mint(*id);
  r.terminal_id = *id;
  r.ws_path = "/ws/terminals/" + *id;
  r.expires_in_secs = static_cast<std::uint64_t>(s.terminal_tickets->lifetime().count());
  co_return json_response(200, r);
}

TerminalHandler terminals_state(ManagementState s, Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (!s.terminals) co_return unavailable();
  auto subscribing = s.terminals->observer->subscribe(*id);
  auto sub = co_await std::move(subscribing);
  // The error is a variant: a KcError is a backend failure and is mapped as such, and the other
  // alternative means the terminal is unknown. This route relies on subscribe for that and does
  // not consult the listing.
  if (!sub) {
    if (auto* e = std::get_if<KcError>(&sub.error())) co_return backend_error(*e);
    co_return terminal_not_found(*id);
  }
  // Shared ownership keeps the stream alive with the producer after this handler has returned its
  // response.
  auto stream =
      std::make_shared<TerminalStateStream>(*id, std::move(sub->state), std::move(sub->pending));
  // Each call waits for one change and yields one event; an empty result ends the event stream.
  // The captured pointer lives in the lambda object, not in the coroutine frame, so the producer
  // must outlive the awaitables it returns.
  net::SseProducer producer = [stream]() -> base::Awaitable<std::optional<net::SseEvent>> {
    auto next = stream->next_change();
    auto event = co_await std::move(next);
    if (!event) co_return std::nullopt;
    net::SseEvent e;
    e.data = base::json::write(*event);
    co_return e;
  };
  net::SseOptions options;
  options.keep_alive = std::chrono::seconds(15);
  auto response = net::sse_response(std::move(producer), options);
  response.headers.set("cache-control", "no-store");
  // Reverse proxies such as nginx honour this header and pass events on as they come instead of
  // buffering them.
  response.headers.set("x-accel-buffering", "no");
  co_return response;
}

TerminalHandler terminals_ending(ManagementState s, Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  // The ending is asked of the installation, not looked up in the listing. Without an installation
  // no ending can be known, so the answer is 404 here, not the 502 of the other routes.
  if (!s.terminals || !s.terminals->install) co_return terminal_not_found(*id);
  auto asking = s.terminals->install->finished_terminal_ending(*id);
  auto ending = co_await std::move(asking);
  if (!ending) co_return backend_error(ending.error());
  // Two layers: the outer result says whether the question could be asked, the inner optional
  // whether an ending is on record.
  if (!*ending) co_return terminal_not_found(*id);
  core::TerminalEndingResponse r;
  r.terminal_id = (*ending)->address;
  r.exit_code = (*ending)->exit_code;
  r.reason = (*ending)->reason;
  r.output = std::move((*ending)->output);
  co_return json_response(200, r);
}

TerminalHandler terminals_send(ManagementState s, Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = co_await net::read_json<core::OperatorTerminalSendRequest>(req);
  // The reader's own rejection goes out unchanged here, while the create routes wrap its text in
  // an "invalid_request" error.
  if (!body) co_return std::move(body.error());
  if (!s.terminals || !s.terminals->coordinator)
    co_return error_response(503, "terminal_delegation_unavailable",
                             "terminal delivery is not available in this Taluvo session");
  auto& t = *s.terminals;
  auto requiring = require_app_terminal(*t.backend, *id);
  auto found = co_await std::move(requiring);
  if (!found) co_return std::move(found.error());
  auto sending = t.coordinator->send_message(std::nullopt, *id, body->text,
                                             body->immediate.value_or(true), std::nullopt);
  auto outcome = co_await std::move(sending);
  if (!outcome) co_return error_response(502, "terminal_delivery_failed", outcome.error());
  // Only a message that reached the terminal counts as input for the observer. One still waiting
  // is reported through status and pending_messages and leaves the observer alone.
  if (outcome->delivered && t.observer) t.observer->note_input(*id);
  core::OperatorTerminalSendResponse r;
  r.terminal_id = *id;
  r.status = outcome->status;
  r.delivered = outcome->delivered;
  r.pending_messages = outcome->pending_messages;
  co_return json_response(200, r);
}

}  // namespace routes

}  // namespace taluvo::management_server
