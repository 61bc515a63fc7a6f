// A silo's past agent sessions: the list, one transcript, and the session of a chat thread.

#include <algorithm>
#include <charconv>
#include <string>

#include "routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/records/session_history.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/query.hpp"

namespace taluvo::management_server::routes {

namespace {

using core::SessionHistoryError;
// Answers three read-only requests about a silo's agent sessions. Each handler first checks its
// path parameters, then has the silo name resolved on the blocking pool, and only then asks
// silo_ops for data, so a bad name is reported before missing history support is. Failures from
// silo_ops pass through one mapping to a status and a plain text, while successes are answered as
// JSON. The transcript handler lists the sessions before it reads one.
constexpr std::size_t kDefaultLimit = 200;
// Caps a requested tail, so tail=10000 reads with a limit of 4096; a request without tail gets
// 200.
constexpr std::size_t kMaxLimit = 4096;

}  // namespace

// Only Failed passes on the message carried by the error; the other kinds have fixed texts. The
// return after the switch covers a value outside the listed kinds, and leaving out a default lets
// the compiler warn when a kind is added.
std::pair<int, std::string> session_failure(const SessionHistoryError& e) {
  switch (e.kind) {
    case SessionHistoryError::Kind::Unavailable:
      return {501, "history unavailable"};
    case SessionHistoryError::Kind::SiloStopped:
      return {409, "Silo is stopped"};
    case SessionHistoryError::Kind::UnknownSilo:
      return {404, "Unknown silo"};
    case SessionHistoryError::Kind::UnknownSession:
      return {404, "Unknown session"};
    case SessionHistoryError::Kind::Failed:
      return {500, e.message};
  }
  return {500, e.message};
}

namespace {

net::Response failure(const SessionHistoryError& e) {
  auto [status, text] = session_failure(e);
  return net::Response::text(status, std::move(text));
}

// The result is either the resolved name or a finished response that the caller returns as it is.
// The job gets copies of the path and strings, because it runs on another thread.
base::Awaitable<std::expected<std::string, net::Response>> resolve(const ManagementState& s,
                                                                   std::string name,
                                                                   std::string invalid_text) {
  auto ws = s.base_path;
  auto job = [ws, name, invalid_text] { return resolve_session_silo(ws, name, invalid_text); };
  std::expected<std::string, StatusMessage> r;
  try {
    r = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    // An exception from the job becomes an ordinary 500 here, so it doesn't escape into the
    // handler.
    r = std::unexpected(StatusMessage{500, "task join error: " + std::string(e.what())});
  }
  if (!r) co_return std::unexpected(net::Response::text(r.error().status, r.error().message));
  co_return std::move(*r);
}

net::Response no_history() {
  return net::Response::text(501, "history unavailable");
}

}  // namespace

H silo_sessions(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto silo = co_await resolve(s, *name, "Unknown silo");
  if (!silo) co_return std::move(silo.error());
  if (!s.silo_ops) co_return no_history();
  auto ops = s.silo_ops;
  core::SiloId id(*silo);
  auto list = ops->list_sessions(id);
  auto sessions = co_await std::move(list);
  if (!sessions) co_return failure(sessions.error());
  co_return json_response(200, *sessions);
}

H silo_session_transcript(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto session = net::path_param(req, "id");
  if (!session) co_return std::move(session.error());
  net::QueryReader q(req);
  auto tail_text = q.optional_text("tail");
  if (!tail_text) co_return net::query_rejection(tail_text.error());
  std::size_t limit = kDefaultLimit;
  if (*tail_text) {
    // The whole text must be decimal digits: "12x" stops before its end and "-5" does not parse as
    // unsigned, so both are rejected, while "0" is accepted and passed on as a limit of 0.
    const std::string& t = **tail_text;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Tested before the error codes, since from_chars reports empty input as invalid too and the
    // answer would then be the invalid digit text.
    if (t.empty()) co_return net::query_rejection("cannot parse integer from empty string");
    if (ec == std::errc::result_out_of_range)
      co_return net::query_rejection("number too large to fit in target type");
    if (ec != std::errc() || p != t.data() + t.size())
      co_return net::query_rejection("invalid digit found in string");
    // The cap is applied while the value still has 64 bits, so the cast to size_t cannot cut it
    // off.
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(v, kMaxLimit));
  }
  auto silo = co_await resolve(s, *name, "Unknown silo");
  if (!silo) co_return std::move(silo.error());
  if (!s.silo_ops) co_return no_history();
  auto ops = s.silo_ops;
  core::SiloId id(*silo);
  auto list = ops->list_sessions(id);
  auto sessions = co_await std::move(list);
  if (!sessions) co_return failure(sessions.error());
  // The id must appear in this silo's own list; otherwise the answer is 404 and no transcript is
  // requested.
  bool known = std::any_of(sessions->begin(), sessions->end(),
                           [&](const core::SessionSummary& x) { return x.id == *session; });
  if (!known) co_return failure({SessionHistoryError::Kind::UnknownSession, {}});
  auto read = ops->session_transcript(id, *session, limit);
  auto transcript = co_await std::move(read);
  if (!transcript) co_return failure(transcript.error());
  co_return json_response(200, *transcript);
}

H silo_thread_session(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto thread = net::path_param(req, "thread");
  if (!thread) co_return std::move(thread.error());
  auto silo = co_await resolve(s, *name, "Unknown session");
  if (!silo) co_return std::move(silo.error());
  if (!s.silo_ops) co_return no_history();
  auto ops = s.silo_ops;
  core::SiloId id(*silo);
  auto ask = ops->thread_session(id, *thread);
  auto found = co_await std::move(ask);
  if (!found) co_return failure(found.error());
  // A lookup can succeed and still find no session for the thread; that empty value is answered as
  // 404, like an unknown session.
  if (!*found) co_return failure({SessionHistoryError::Kind::UnknownSession, {}});
  co_return json_response(200, core::ThreadSession{**found});
}

}  // namespace taluvo::management_server::routes
