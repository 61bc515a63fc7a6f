#pragma once

#include <memory>
#include <optional>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/orchestrator/commands.hpp"

namespace taluvo::orchestrator {

// The sending side of the orchestrator actor plus the route table it publishes. Cheap to copy;
// every operation is one command and, where there is a reply, one awaited answer.
class OrchestratorHandle {
 public:
  OrchestratorHandle(base::Sender<OrchestratorCommand> tx,
                     std::shared_ptr<core::SharedRouteTable> routes)
      : tx_(std::move(tx)), routes_(std::move(routes)) {}

  // A handle that only serves route lookups: every command fails with ChannelClosed.
  static OrchestratorHandle from_route_table(std::shared_ptr<core::SharedRouteTable> routes);

  base::Awaitable<Result> send(OrchestratorCommand command) const;
  base::Awaitable<Result> reconcile() const;
  base::Awaitable<std::expected<std::optional<SiloRuntime>, OrchestratorError>> get_status(
      std::string name) const;
  base::Awaitable<Result> start(core::SiloId silo, std::optional<std::string> system_token,
                                InferencePath inference) const;
  base::Awaitable<Result> stop(core::SiloId silo) const;
  base::Awaitable<Result> register_silo(std::string name) const;
  base::Awaitable<std::expected<StatusList, OrchestratorError>> list_statuses() const;
  base::Awaitable<Result> forget(core::SiloId silo) const;
  base::Awaitable<Result> pause_cloud_routed_silos() const;
  base::Awaitable<Result> resume_paused_silos() const;
  base::Awaitable<Result> shutdown() const;

  const std::shared_ptr<core::SharedRouteTable>& route_table() const { return routes_; }
  const base::Sender<OrchestratorCommand>& sender() const { return tx_; }

 private:
  mutable base::Sender<OrchestratorCommand> tx_;  // sending is not const in the queue's API
  std::shared_ptr<core::SharedRouteTable> routes_;
};

}  // namespace taluvo::orchestrator
