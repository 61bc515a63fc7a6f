#pragma once

// The prompt-turn service behind the lifecycle's prompt port: the process-wide client's
// turns, browser chats, capability probes and turn buses.

#include <memory>

#include "taluvo/silo_lifecycle/prompt/client.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

// What a lifecycle context gives a turn: its directories and the shared route table (none
// when the agent services are not running).
PromptDeps prompt_deps(const LifecycleContext& ctx);

class PromptService final : public PromptPort {
 public:
  explicit PromptService(SiloPromptClient& client) : client_(&client) {}

  base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>>
  start_browser_chat(LifecycleContext ctx, core::SiloId silo, core::ChatRequest request) override;
  base::Awaitable<std::optional<std::string>> browser_thread_session(std::filesystem::path data_dir,
                                                                     core::SiloId silo,
                                                                     std::string chat_id) override;
  base::Awaitable<bool> cancel_browser_chat(core::SiloId silo, std::string chat_id) override;
  void confirmed_silo_stop(const core::SiloId& silo) override;
  base::Awaitable<core::silo_controller::Result<core::SiloCapabilityReport>> probe_capabilities(
      LifecycleContext ctx, core::SiloId silo) override;
  base::Awaitable<std::expected<core::SiloPromptOutcome, silo_lifecycle::PromptError>> prompt(
      LifecycleContext ctx, core::SiloId silo, core::SiloPromptRequest request) override;

  core::silo_controller::Result<core::silo_controller::ChatWatch> subscribe_with_current(
      const core::SiloId& silo) override;
  std::optional<core::ChatEvent> current_started(const core::SiloId& silo) override;
  std::vector<core::ChatEvent> current_turns(const core::SiloId& silo) override;

 private:
  SiloPromptClient* client_;
};

// Gives the process-wide client its environment (required) and installs the service as the
// lifecycle's prompt port. Called once at start-up.
void install_prompt_service(std::shared_ptr<TurnEnvironment> env);

}  // namespace taluvo::silo_lifecycle::silo_prompt
