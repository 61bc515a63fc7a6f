/*
 * Lets an operator list, approve and deny proposals waiting at the approval gate, read past
 * verdicts, and switch the killswitch on and off. A decision takes the proposal out of the gate,
 * records the verdict, answers whoever is waiting through the entry's reply callback and then
 * emits the outcome. Storage work runs as blocking jobs, and a verdict that could not be recorded
 * reaches the waiting side as a denial. Turning the killswitch on goes through the gate, while
 * turning it off or listing its sources needs only the killswitch.
 */
#include <boost/uuid/string_generator.hpp>

#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/query.hpp"

namespace taluvo::management_server {
namespace {
struct DenyBody {
  core::DenyReason reason = core::DenyReason::Unknown;
  core::RetryHint hint = core::RetryHint::None;
  std::optional<std::string> operator_note;
};
}  // namespace
}  // namespace taluvo::management_server

namespace taluvo::base::json {
// The specialization has to sit in the JSON namespace and be declared before read_json is used
// with DenyBody, which is why the other namespace is closed and reopened around it.
template <>
struct Record<management_server::DenyBody> {
  using R = management_server::DenyBody;
  static constexpr std::string_view expecting = "struct DenyBody";
  static constexpr auto fields = std::tuple{field("reason", &R::reason), field("hint", &R::hint),
                                            field("operator_note", &R::operator_note)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server::routes {

namespace {

namespace json = base::json;
constexpr std::string_view kGateTarget = "approval_gate::approval_gate";

net::Response no_gate() {
  return ManagementError::service_unavailable("approval gate not configured").into_response();
}
net::Response no_killswitch() {
  return ManagementError::service_unavailable("killswitch not configured").into_response();
}

// The length test comes first because the Boost parser also takes forms without dashes or with
// braces. Only 36 characters pass, which is 32 hex digits plus 4 dashes. The parser throws on
// malformed text, and that becomes false here.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  try {
    boost::uuids::string_generator()(std::string(s));
    return true;
  } catch (...) {
    return false;
  }
}

json::Value proposal_json(const ActionProposal& p) {
  json::Value v = json::Value::object();
  v["id"] = p.id;
  v["silo"] = p.silo;
  v["source"] = p.source;
  v["domain"] = p.domain;
  v["action_key"] = p.action_key;
  v["action_type"] = p.action_type;
  v["risk_level"] = p.risk_level;
  // An absent payload is written as null and an empty one as [], so a client can tell them apart.
  if (p.context_payload) {
    json::Value bytes = json::Value::array();
    for (auto b : *p.context_payload) bytes.push_back(b);
    v["context_payload"] = std::move(bytes);
  } else {
    v["context_payload"] = nullptr;
  }
  v["context_mime"] = p.context_mime ? json::Value(*p.context_mime) : json::Value(nullptr);
  json::Value ts = json::Value::object();
  ts["secs_since_epoch"] = p.secs_since_epoch;
  ts["nanos_since_epoch"] = p.nanos_since_epoch;
  v["timestamp"] = std::move(ts);
  return v;
}

json::Value opt(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// The lookup runs as a blocking job to keep it off the coroutine's executor. The job holds its own
// copies of the path and name.
base::Awaitable<std::expected<std::string, ManagementError>> resolve_silo(const ManagementState& s,
                                                                          std::string name) {
  auto ws = s.base_path;
  auto job = [ws, name] { return resolve_existing_or_requested(ws, name); };
  co_return co_await base::blocking(std::move(job));
}

// Turns an exception from the job into an ordinary error. The decision handlers depend on this:
// they have already taken the proposal, and an escaping exception would skip the reply to the
// waiting side.
template <class F>
base::Awaitable<std::expected<void, std::string>> blocking_step(F f) {
  try {
    co_return co_await base::blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected("join: " + std::string(e.what()));
  }
}

}  // namespace

H approval_pending(ManagementState s, net::Request&) {
  if (!s.approval_gate) co_return no_gate();
  auto pending = s.approval_gate->pending();
  // Groups the proposals by silo and keeps the gate's order within each one. The sort works on a
  // local copy, not on the gate's own list.
  std::stable_sort(
      pending.begin(), pending.end(),
      [](const ActionProposal& a, const ActionProposal& b) { return a.silo < b.silo; });
  json::Value list = json::Value::array();
  for (const auto& p : pending) list.push_back(proposal_json(p));
  co_return net::Response::json(200, json::write_value(list));
}

H approval_history(ManagementState s, net::Request& req) {
  net::QueryReader q(req);
  auto silo = q.text("silo");
  if (!silo) co_return net::query_rejection(silo.error());
  auto limit = q.optional_u32("limit");
  if (!limit) co_return net::query_rejection(limit.error());
  auto resolved = co_await resolve_silo(s, *silo);
  if (!resolved) co_return std::move(resolved.error()).into_response();
  if (!s.approval_gate) co_return no_gate();
  // No limit gives 50 rows, 5000 is cut to 1000, and 0 stays 0.
  std::uint32_t n = std::min<std::uint32_t>(limit->value_or(50), 1000);
  auto gate = s.approval_gate;
  auto name = *resolved;
  std::expected<std::vector<ApprovalHistoryRow>, std::string> rows;
  // Handles exceptions the way blocking_step does, which cannot be used here because it returns no
  // value.
  try {
    auto job = [gate, name, n] { return gate->read_approval_history(name, n); };
    rows = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    rows = std::unexpected("join: " + std::string(e.what()));
  }
  if (!rows) co_return ManagementError::internal("history failed: " + rows.error()).into_response();
  json::Value list = json::Value::array();
  for (const auto& r : *rows) {
    json::Value v = json::Value::object();
    v["proposal_id"] = r.proposal_id;
    v["silo"] = r.silo;
    v["source"] = r.source;
    v["domain"] = r.domain;
    v["action_key"] = r.action_key;
    v["action_type"] = r.action_type;
    v["risk_level"] = r.risk_level;
    v["verdict"] = r.verdict;
    v["deny_reason"] = opt(r.deny_reason);
    v["retry_hint"] = opt(r.retry_hint);
    v["operator_note"] = opt(r.operator_note);
    v["resolved_at_ms"] = r.resolved_at_ms;
    v["resolved_by"] = r.resolved_by;
    list.push_back(std::move(v));
  }
  co_return net::Response::json(200, json::write_value(list));
}

H approval_approve(ManagementState s, net::Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (!s.approval_gate) co_return no_gate();
  // Checked before the gate is asked, so a malformed id is a bad request and not an unknown
  // proposal.
  if (!is_uuid(*id)) co_return ManagementError::bad_request("invalid proposal id").into_response();
  auto gate = s.approval_gate;
  auto taken = co_await gate->take_pending(*id);
  if (!taken)
    co_return ManagementError::internal("approve failed: " + taken.error()).into_response();
  // The result has two layers: an error means the take itself failed, an empty optional means
  // there is no such proposal.
  if (!*taken) co_return ManagementError::not_found("proposal not found").into_response();
  PendingApproval entry = std::move(**taken);
  // Refers into entry, which therefore has to stay alive and unmoved until emit has used it below.
  const auto& p = entry.proposal;
  gate->reset_backoff(p.silo, p.action_key);
  std::int64_t now_ms = base::time::unix_millis(s.clock->now());

  VerdictRecord verdict;
  verdict.kind = VerdictRecord::Kind::Approved;
  verdict.resolved_by = "api";
  verdict.at_ms = now_ms;
  auto record_id = p.id;
  // The job captures copies, so it does not depend on locals of this coroutine.
  auto persist = [gate, record_id, verdict] { return gate->persist_verdict(record_id, verdict); };
  auto persisted = co_await blocking_step(std::move(persist));

  ApprovalAnswer answer;
  answer.approved = true;
  if (!persisted) {
    base::log::warn(kGateTarget, "approval_gate: approve persist_verdict failed: {}",
                    persisted.error());
    // The approval is withdrawn when it could not be recorded, so nothing proceeds on an approval
    // that left no record. The Transient hint tells the waiting side what kind of failure it was,
    // and the HTTP caller still gets 204.
    answer = ApprovalAnswer{false, core::DenyReason::Unknown, core::RetryHint::Transient,
                            "verdict persist failed: " + persisted.error()};
  } else {
    // Graduation counts only approvals that were recorded and delivered as approvals.
    auto key = p.action_key;
    auto record = [gate, key, now_ms] {
      return gate->record_approval(key, gate->graduation_class_for(key), now_ms);
    };
    // A failure here is only logged; the approval is already recorded and stands.
    if (auto r = co_await blocking_step(std::move(record)); !r)
      base::log::warn(kGateTarget, "approval_gate: record_approval failed: {}", r.error());
  }
  // Read before the answer is moved into the reply, so that the emitted word matches what was
  // delivered.
  bool approved = answer.approved;
  if (entry.reply) entry.reply(std::move(answer));
  gate->emit(p.id, p.silo, approved ? "approved" : "denied");
  co_return net::Response::empty(204);
}

H approval_deny(ManagementState s, net::Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  // The body is read before the proposal is taken, so a request with an unreadable body leaves it
  // pending.
  auto body = co_await net::read_json<DenyBody>(req);
  if (!body) co_return std::move(body.error());
  if (!s.approval_gate) co_return no_gate();
  if (!is_uuid(*id)) co_return ManagementError::bad_request("invalid proposal id").into_response();
  auto gate = s.approval_gate;
  auto taken = co_await gate->take_pending(*id);
  if (!taken) co_return ManagementError::internal("deny failed: " + taken.error()).into_response();
  if (!*taken) co_return ManagementError::not_found("proposal not found").into_response();
  PendingApproval entry = std::move(**taken);
  const auto& p = entry.proposal;
  // The counterpart of approving: a denial raises the backoff for this silo and action and resets
  // the graduation of the action key.
  gate->increment_backoff(p.silo, p.action_key);
  std::int64_t now_ms = base::time::unix_millis(s.clock->now());
  auto key = p.action_key;
  auto reset = [gate, key, now_ms] { return gate->reset_graduation(key, now_ms); };
  // A failed reset is logged and the denial goes on, since the waiting side still needs its
  // answer.
  if (auto r = co_await blocking_step(std::move(reset)); !r)
    base::log::warn(kGateTarget, "approval_gate: reset_graduation failed: {}", r.error());

  VerdictRecord verdict;
  verdict.kind = VerdictRecord::Kind::Denied;
  verdict.reason = body->reason;
  verdict.hint = body->hint;
  verdict.note = body->operator_note;
  verdict.resolved_by = "api";
  verdict.at_ms = now_ms;
  auto record_id = p.id;
  auto persist = [gate, record_id, verdict] { return gate->persist_verdict(record_id, verdict); };
  auto persisted = co_await blocking_step(std::move(persist));
  ApprovalAnswer answer{false, body->reason, body->hint, body->operator_note};
  if (!persisted) {
    base::log::warn(kGateTarget, "approval_gate: deny persist_verdict failed: {}",
                    persisted.error());
    // The outcome remains a denial, but the operator's reason, hint and note are replaced by the
    // storage failure. This is why the emitted word below can be fixed.
    answer = ApprovalAnswer{false, core::DenyReason::Unknown, core::RetryHint::Transient,
                            "verdict persist failed: " + persisted.error()};
  }
  if (entry.reply) entry.reply(std::move(answer));
  gate->emit(p.id, p.silo, "denied");
  co_return net::Response::empty(204);
}

H kill_all(ManagementState s, net::Request&) {
  if (!s.approval_gate) co_return no_gate();
  // The switch goes on before the pending proposals are resolved. In the other order, a proposal
  // could arrive after the sweep and before the switch. The empty silo stands for all of them.
  co_await s.approval_gate->killswitch()->activate("api", std::nullopt);
  co_await s.approval_gate->killswitch_resolve_pending(std::nullopt);
  co_return net::Response::empty(204);
}

H kill_silo(ManagementState s, net::Request& req) {
  auto raw = net::path_param(req, "silo_id");
  if (!raw) co_return std::move(raw.error());
  // The resolved name, not the raw path text, goes to both calls below, so the switch and the
  // sweep cover the same silo.
  auto silo = co_await resolve_silo(s, *raw);
  if (!silo) co_return std::move(silo.error()).into_response();
  if (!s.approval_gate) co_return no_gate();
  co_await s.approval_gate->killswitch()->activate("api", *silo);
  co_await s.approval_gate->killswitch_resolve_pending(*silo);
  co_return net::Response::empty(204);
}

H unkill_all(ManagementState s, net::Request&) {
  // Checks the killswitch itself and not the gate, so it can be lifted even where no gate is
  // configured.
  if (!s.killswitch) co_return no_killswitch();
  co_await s.killswitch->deactivate(std::nullopt);
  co_return net::Response::empty(204);
}

H unkill_silo(ManagementState s, net::Request& req) {
  auto raw = net::path_param(req, "silo_id");
  if (!raw) co_return std::move(raw.error());
  auto silo = co_await resolve_silo(s, *raw);
  if (!silo) co_return std::move(silo.error()).into_response();
  if (!s.killswitch) co_return no_killswitch();
  // Lifts the switch for this silo only; the call without a name is the one kill_all pairs with.
  co_await s.killswitch->deactivate(*silo);
  co_return net::Response::empty(204);
}

H killswitch_sources(ManagementState s, net::Request&) {
  if (!s.killswitch) co_return no_killswitch();
  auto src = s.killswitch->sources();
  json::Value map = json::Value::object();
  // These three keys are present whatever their state, whereas a silo gets a key only while it is
  // listed.
  map["api"] = src.api;
  map["signal"] = src.signal;
  map["sentinel_global"] = src.sentinel_global;
  // The prefix keeps the two kinds of source apart in one flat map: a silo "alpha" listed by both
  // gives "api_silo:alpha" and "sentinel_silo:alpha".
  for (const auto& silo : src.api_silos) map["api_silo:" + silo] = true;
  for (const auto& silo : src.sentinel_silos) map["sentinel_silo:" + silo] = true;
  json::Value out = json::Value::object();
  out["sources"] = std::move(map);
  co_return net::Response::json(200, json::write_value(out));
}

}  // namespace taluvo::management_server::routes
