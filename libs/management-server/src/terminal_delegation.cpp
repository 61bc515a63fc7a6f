/*
 * Passes terminal requests on to a shared core and decides what each one does when the connection
 * to the terminal core is lost. Running and listing go straight through, a send goes out once
 * under a time limit, and a read is tried a second time on a newly acquired client. Clients arrive
 * as handles that carry a generation, which the send and read paths hand back to the core so that
 * it can forget the connection that failed.
 */
#include "taluvo/management_server/terminal_delegation.hpp"

#include "taluvo/base/log.hpp"

namespace taluvo::management_server {

namespace kc = kc_client;

namespace {
constexpr std::string_view kTarget = "management_server::management_server::terminal_relay";
}

// A null clock is replaced by the system clock and a null observer is skipped in observe_terminal,
// but core is dereferenced unchecked and must not be null.
HostDelegationBackend::HostDelegationBackend(std::shared_ptr<KcTerminalBackend> core,
                                             std::shared_ptr<TerminalStateObserver> observer,
                                             std::shared_ptr<base::time::Clock> clock)
    : core_(std::move(core)),
      observer_(std::move(observer)),
      clock_(clock ? std::move(clock) : base::time::system_clock()) {}

std::string HostDelegationBackend::debug_string() const {
  return "HostDelegationBackend { core: " + core_->debug_string() + ", observer: .. }";
}

KcTask<kc::TerminalRecord> HostDelegationBackend::run_terminal(kc::RunRequest request) {
  co_return co_await core_->run_terminal(std::move(request));
}

KcTask<kc::SendOutcome> HostDelegationBackend::send_terminal(agent_detect::SendRequest request) {
  auto handle = co_await core_->live_client();
  if (!handle) co_return std::unexpected(handle.error());
  // The typed text goes out once: a send that times out is abandoned, not repeated.
  auto send = [](kc::KcClient client, agent_detect::SendRequest req) -> KcTask<kc::SendOutcome> {
    // Left empty on purpose: the limit is set by with_timeout below, measured on clock_.
    std::optional<double> timeout;
    std::optional<std::string> caller;
    auto call = client.send_terminal(std::move(req.terminal), std::move(req.text), false, timeout,
                                     std::move(caller));
    co_return co_await std::move(call);
  };
  auto sending = send(handle->client, std::move(request));
  auto limited = base::time::with_timeout(*clock_, std::move(sending), kTerminalSendLimit);
  auto r = co_await std::move(limited);
  // Two results are nested here: the outer one fails when the time limit passes, the inner one is
  // the answer of the send itself. A timeout returns without forgetting the client.
  if (!r) {
    co_return std::unexpected(KcError::io(
        kc::IoError::timed_out_with("timed out waiting for the terminal core to accept input")));
  }
  if (!*r && connection_lost(r->error())) co_await core_->forget_client(handle->generation);
  co_return std::move(*r);
}

KcTask<kc::ReadOutput> HostDelegationBackend::read_terminal(agent_detect::ReadRequest request) {
  const std::optional<std::uint32_t> lines = request.lines;
  auto handle = co_await core_->acquire_client();
  if (!handle) co_return std::unexpected(handle.error());
  // The request is copied from, not moved, because the second attempt needs the same terminal and
  // caller.
  auto first = handle->client.read_terminal(request.terminal, lines, request.caller);
  auto r = co_await std::move(first);
  // Only a lost connection leads to a retry; any other error is the final answer.
  if (r || !connection_lost(r.error())) co_return r;
  base::log::info(kTarget, "terminal core connection lost ({}); reconnecting once",
                  r.error().to_string());
  co_await core_->forget_client(handle->generation);
  handle = co_await core_->acquire_client();
  if (!handle) co_return std::unexpected(handle.error());
  auto second = handle->client.read_terminal(request.terminal, lines, request.caller);
  r = co_await std::move(second);
  // The generation is now that of the second handle, so the newer connection is the one forgotten.
  if (!r && connection_lost(r.error())) co_await core_->forget_client(handle->generation);
  co_return r;
}

KcTask<std::vector<kc::TerminalRecord>> HostDelegationBackend::list_terminals() {
  co_return co_await core_->list_taluvo_terminals();
}

void HostDelegationBackend::observe_terminal(const kc::TerminalRecord& record) {
  if (observer_) observer_->observe_terminal(terminal_info(record));
}

}  // namespace taluvo::management_server
