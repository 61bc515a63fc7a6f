/*
 * Adapts the approval gate and its kill switch to the interfaces the management routes call, so
 * the routes deal in plain text and port records while the gate keeps its own types. Ids arrive as
 * text and are parsed before they reach the gate; proposals, verdicts and errors are turned into
 * text on the way back. Graduation, verdict and history calls go to the log the gate itself holds,
 * so both sides work on the same records. The adapters keep no state beyond their shared pointers.
 */
#include "management_gate.hpp"

#include "taluvo/approval_gate/approval_log.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::app {
namespace {

namespace ms = management_server;
namespace ag = approval_gate;
constexpr std::string_view kTarget = "taluvo_os_lib::approval";

ms::ActionProposal to_port(const ag::ActionProposal& p) {
  ms::ActionProposal out;
  out.id = p.id.to_string();
  out.silo = p.silo;
  out.source = p.source;
  out.domain = p.domain;
  out.action_key = p.action_key;
  out.action_type = p.action_type;
  out.risk_level = std::string(ag::risk_text(p.risk_level));
  out.context_payload = p.context_payload;
  out.context_mime = p.context_mime;
  auto since = p.timestamp.time_since_epoch();
  // A time at or before the epoch leaves both fields at their defaults; a negative count cast to
  // an unsigned type would turn into a huge number.
  if (since.count() > 0) {
    // Whole seconds first, then what is left over: 1.5 s after the epoch gives 1 and 500000000.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    out.secs_since_epoch = static_cast<std::uint64_t>(secs.count());
    out.nanos_since_epoch = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  }
  return out;
}

// Empty when the text is not a UUID. What that means is the caller's choice: take_pending reports
// nothing pending, emit drops the event, persist_verdict returns an error.
std::optional<ag::ActionProposalId> parse_id(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return ag::ActionProposalId{*uuid};
}

// The reason, hint and note count only for a denial; an approval discards them.
ag::Verdict to_verdict(bool approved, core::DenyReason reason, core::RetryHint hint,
                       std::optional<std::string> note) {
  if (approved) return ag::Verdict::approved();
  return ag::Verdict::denied(reason, hint, std::move(note));
}

// The routes await the switch's own operations, which change it, keep its state and record
// the event one call at a time.
class PortKillSwitch final : public ms::KillSwitch {
 public:
  explicit PortKillSwitch(std::shared_ptr<ag::KillSwitch> inner) : inner_(std::move(inner)) {}

  base::Awaitable<void> activate(std::string source, std::optional<std::string> silo) override {
    return inner_->activate(std::move(source), std::move(silo));
  }
  base::Awaitable<void> deactivate(std::optional<std::string> silo) override {
    return inner_->deactivate(std::move(silo));
  }
  Sources sources() const override {
    Sources out;
    // The snapshot is a flat list of names. Three fixed names set flags, two prefixes carry a silo
    // name after the colon, and a name of another form is passed over.
    for (const auto& [name, on] : inner_->sources_snapshot()) {
      if (name == "api") {
        out.api = on;
      } else if (name == "signal") {
        out.signal = on;
      } else if (name == "sentinel_global") {
        out.sentinel_global = on;
      } else if (name.starts_with("api_silo:")) {
        // The 9 is the length of the prefix, so "api_silo:mail" yields "mail"; the 14 below does
        // the same for "sentinel_silo:". A silo whose entry is off stays out of the set, just like
        // one with no entry.
        if (on) out.api_silos.insert(name.substr(9));
      } else if (name.starts_with("sentinel_silo:")) {
        if (on) out.sentinel_silos.insert(name.substr(14));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<ag::KillSwitch> inner_;
};

class PortGate final : public ms::ApprovalGate {
 public:
  PortGate(std::shared_ptr<ag::ApprovalGate> gate, std::shared_ptr<ms::KillSwitch> killswitch)
      : gate_(std::move(gate)), killswitch_(std::move(killswitch)) {}

  std::vector<ms::ActionProposal> pending() const override {
    std::vector<ms::ActionProposal> out;
    for (const auto& p : gate_->pending_proposals()) out.push_back(to_port(p));
    return out;
  }

  // Takes the proposal out of the gate and hands back its waiter as a callback. The id is a view
  // that is read when the coroutine body runs, so the caller's text must live until then.
  base::Awaitable<std::expected<std::optional<ms::PendingApproval>, std::string>> take_pending(
      std::string_view id) override {
    auto parsed = parse_id(id);
    if (!parsed) co_return std::optional<ms::PendingApproval>{};
    auto taken = gate_->take_pending(*parsed);
    if (!taken) {
      // A proposal that is not there is a normal outcome and gives an empty success, the same as
      // an id that does not parse. The other errors of the gate are passed on as text.
      if (taken.error().kind == ag::ApprovalGateError::Kind::NotFound)
        co_return std::optional<ms::PendingApproval>{};
      co_return std::unexpected(taken.error().to_string());
    }
    // The sender sits behind a shared pointer so that copies of the callback share the one sender
    // instead of needing a copy of it.
    auto waiter = std::make_shared<base::OneShotSender<ag::Verdict>>(std::move(taken->waiter));
    ms::PendingApproval out{
        to_port(taken->proposal), [waiter](ms::ApprovalAnswer a) {
          (void)waiter->send(to_verdict(a.approved, a.reason, a.hint, std::move(a.note)));
        }};
    co_return std::optional<ms::PendingApproval>(std::move(out));
  }

  void reset_backoff(std::string_view silo, std::string_view key) override {
    gate_->reset_backoff(std::string(silo), std::string(key));
  }
  void increment_backoff(std::string_view silo, std::string_view key) override {
    gate_->increment_backoff(std::string(silo), std::string(key));
  }
  void emit(std::string_view id, std::string_view silo, std::string_view verdict) override {
    auto parsed = parse_id(id);
    // With no result to return, an id that does not parse ends here and no event goes out.
    if (!parsed) return;
    gate_->emit(ag::DismissEvent{*parsed, std::string(silo), std::string(verdict)});
  }
  base::Awaitable<void> killswitch_resolve_pending(std::optional<std::string> silo) override {
    return gate_->killswitch_resolve_pending(std::move(silo));
  }
  std::shared_ptr<ms::KillSwitch> killswitch() const override { return killswitch_; }
  std::string current_mode_string() const override {
    return gate_->stopgap().current_mode_string();
  }

  std::string graduation_class_for(std::string_view action_key) const override {
    return std::string(ag::graduation_class_for(action_key));
  }
  std::expected<void, std::string> record_approval(std::string_view action_key,
                                                   std::string_view graduation_class,
                                                   std::int64_t at_ms) override {
    auto r = gate_->log()->record_approval(action_key, graduation_class, at_ms);
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }
  std::expected<void, std::string> reset_graduation(std::string_view action_key,
                                                    std::int64_t at_ms) override {
    auto r = gate_->log()->reset_graduation(action_key, at_ms);
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }
  std::expected<void, std::string> persist_verdict(std::string_view id,
                                                   const ms::VerdictRecord& v) override {
    auto parsed = parse_id(id);
    if (!parsed) return std::unexpected("invalid proposal id: " + std::string(id));
    // Anything other than Approved is recorded as a denial with the reason, hint and note of the
    // record.
    auto verdict =
        to_verdict(v.kind == ms::VerdictRecord::Kind::Approved, v.reason, v.hint, v.note);
    auto r = gate_->log()->persist_verdict_blocking(*parsed, verdict, v.resolved_by, v.at_ms,
                                                    std::nullopt);
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }
  // Copies each log entry into a flat row. A failed read gives an error, while a silo without
  // entries gives an empty list.
  std::expected<std::vector<ms::ApprovalHistoryRow>, std::string> read_approval_history(
      std::string_view silo, std::uint32_t limit) override {
    auto rows = gate_->log()->history(silo, limit);
    if (!rows) return std::unexpected(rows.error().to_string());
    std::vector<ms::ApprovalHistoryRow> out;
    for (const auto& e : *rows) {
      ms::ApprovalHistoryRow r;
      r.proposal_id = e.proposal.id.to_string();
      r.silo = e.proposal.silo;
      r.source = e.proposal.source;
      r.domain = e.proposal.domain;
      r.action_key = e.proposal.action_key;
      r.action_type = e.proposal.action_type;
      r.risk_level = std::string(ag::risk_text(e.proposal.risk_level));
      r.verdict = std::string(e.verdict.word());
      // A denial alone fills the reason and hint, so on other rows they keep their defaults.
      if (e.verdict.kind == ag::Verdict::Kind::Denied) {
        r.deny_reason = std::string(core::wire_word(e.verdict.reason));
        r.retry_hint = std::string(core::wire_word(e.verdict.hint));
      }
      r.operator_note = e.verdict.note;
      r.resolved_at_ms = e.resolved_at_ms;
      r.resolved_by = e.resolved_by;
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::shared_ptr<ag::ApprovalGate> gate_;
  std::shared_ptr<ms::KillSwitch> killswitch_;
};

}  // namespace

std::shared_ptr<ms::KillSwitch> management_killswitch(std::shared_ptr<ag::KillSwitch> killswitch) {
  return std::make_shared<PortKillSwitch>(std::move(killswitch));
}

// The switch adapter is passed in rather than made here, so a caller can give the routes the same
// adapter directly and through the gate, as the application does when it constructs the gate.
std::shared_ptr<ms::ApprovalGate> management_gate(std::shared_ptr<ag::ApprovalGate> gate,
                                                  std::shared_ptr<ms::KillSwitch> killswitch) {
  return std::make_shared<PortGate>(std::move(gate), std::move(killswitch));
}

}  // namespace taluvo::app
