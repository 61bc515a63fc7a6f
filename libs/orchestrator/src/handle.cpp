/*
 * The caller's side of the actor: each operation packs its arguments and a one-shot sender into a
 * command, queues it and waits for the answer. Two failures are kept apart: ChannelClosed means
 * the command never got into the queue, and a dropped or lost reply means it was queued but its
 * sender went away unanswered. No operation sets a time limit, so a call waits behind boot and all
 * commands queued before it.
 */
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::orchestrator {

using E = OrchestratorError;

namespace {

// Names the operation in the text: "reconcile" gives "orchestrator dropped reconcile reply".
// Operations that use lost() get the same sentence without a name.
E dropped(std::string_view op) {
  return E{E::ReplyDropped{op}};
}
E lost() {
  return E{E::ReplyLost{}};
}

}  // namespace

// Gives a handle that carries a route table but has no actor behind it; every operation on it
// fails with ChannelClosed.
OrchestratorHandle OrchestratorHandle::from_route_table(
    std::shared_ptr<core::SharedRouteTable> routes) {
  auto [tx, rx] = base::channel<OrchestratorCommand>(1);
  rx.close();  // no actor: the receiver goes away at once
  return OrchestratorHandle(std::move(tx), std::move(routes));
}

base::Awaitable<Result> OrchestratorHandle::send(OrchestratorCommand command) const {
  // Waits for room; a closed queue drops the command and with it any reply sender.
  const bool sent = co_await tx_.send(std::move(command));
  // Success means only that the command was queued, not that the actor has handled it.
  if (!sent) co_return std::unexpected(E{E::ChannelClosed{}});
  co_return Result{};
}

// Each operation: build the command with a fresh one-shot, send it, await the answer.
// Values going into co_await are named first (a compiler fault destroys temporaries there
// twice).

base::Awaitable<Result> OrchestratorHandle::reconcile() const {
  auto [reply, answer] = base::one_shot<std::monostate>();
  OrchestratorCommand command{cmd::ReconcileWait{std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  // Resumes after the actor's reconcile pass has finished, since the reply is sent behind it.
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(dropped("reconcile"));
  co_return Result{};
}

// The result has two levels: an error means no answer arrived, while an empty optional is itself
// the actor's answer.
base::Awaitable<std::expected<std::optional<SiloRuntime>, E>> OrchestratorHandle::get_status(
    std::string name) const {
  auto [reply, answer] = base::one_shot<std::optional<SiloRuntime>>();
  OrchestratorCommand command{cmd::GetStatus{core::SiloId(std::move(name)), std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error());
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(lost());
  co_return std::move(*got);
}

// On success the silo has been launched and a reconcile pass has run before this resumes.
base::Awaitable<Result> OrchestratorHandle::start(core::SiloId silo,
                                                  std::optional<std::string> system_token,
                                                  InferencePath inference) const {
  auto [reply, answer] = base::one_shot<Result>();
  OrchestratorCommand command{
      cmd::Start{std::move(silo), std::move(system_token), std::move(inference), std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(lost());
  // The answer is a Result of its own, so errors the actor met, such as a missing supervisor, pass
  // through unchanged.
  co_return std::move(*got);
}

base::Awaitable<Result> OrchestratorHandle::stop(core::SiloId silo) const {
  auto [reply, answer] = base::one_shot<Result>();
  OrchestratorCommand command{cmd::Stop{std::move(silo), std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(lost());
  co_return std::move(*got);
}

// A name whose creation journal is not ready, or that gives no valid folder, comes back as a
// runtime error from the actor.
base::Awaitable<Result> OrchestratorHandle::register_silo(std::string name) const {
  auto [reply, answer] = base::one_shot<Result>();
  OrchestratorCommand command{cmd::Register{core::SiloId(std::move(name)), std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(dropped("register"));
  co_return std::move(*got);
}

base::Awaitable<std::expected<StatusList, E>> OrchestratorHandle::list_statuses() const {
  auto [reply, answer] = base::one_shot<StatusList>();
  OrchestratorCommand command{cmd::ListStatuses{std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error());
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(lost());
  co_return std::move(*got);
}

// The reply carries no verdict, so success says that the command was processed, not that the silo
// was known.
base::Awaitable<Result> OrchestratorHandle::forget(core::SiloId silo) const {
  auto [reply, answer] = base::one_shot<std::monostate>();
  OrchestratorCommand command{cmd::Forget{std::move(silo), std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(dropped("forget"));
  co_return Result{};
}

base::Awaitable<Result> OrchestratorHandle::pause_cloud_routed_silos() const {
  auto [reply, answer] = base::one_shot<Result>();
  OrchestratorCommand command{cmd::PauseCloudRoutedSilos{std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(dropped("pause"));
  co_return std::move(*got);
}

base::Awaitable<Result> OrchestratorHandle::resume_paused_silos() const {
  auto [reply, answer] = base::one_shot<Result>();
  OrchestratorCommand command{cmd::ResumePausedSilos{std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(dropped("resume"));
  co_return std::move(*got);
}

// Success means the actor has finished its shutdown handling, not that every process is gone;
// survivors and discovery errors appear only in the log. The queue is closed before the reply, so
// any operation started afterwards fails with ChannelClosed, and commands still waiting behind the
// shutdown lose their reply.
base::Awaitable<Result> OrchestratorHandle::shutdown() const {
  auto [reply, answer] = base::one_shot<std::monostate>();
  OrchestratorCommand command{cmd::Shutdown{std::move(reply)}};
  auto sent = co_await send(std::move(command));
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(dropped("shutdown"));
  co_return Result{};
}

}  // namespace taluvo::orchestrator
