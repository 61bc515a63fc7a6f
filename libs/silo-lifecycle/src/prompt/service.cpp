/*
 * Offers prompting to the rest of the program as one service object whose methods pass their work
 * to a shared prompt client. Calls that start a turn or probe a silo build their dependencies anew
 * from the lifecycle context they are given, while the watch methods read the client's event bus.
 * The install function at the end ties the pieces together.
 */
#include "taluvo/silo_lifecycle/prompt/service.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/silo_lifecycle/prompt/capabilities.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

PromptDeps prompt_deps(const LifecycleContext& ctx) {
  PromptDeps deps;
  deps.workspace_dir = ctx.workspace_dir;
  deps.data_dir = ctx.data_dir;
  // Without an orchestrator, routes keeps its default value, so code using these deps must cope
  // with that.
  if (ctx.orchestrator) deps.routes = ctx.orchestrator->route_table();
  return deps;
}

base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>>
PromptService::start_browser_chat(LifecycleContext ctx, core::SiloId silo,
                                  core::ChatRequest request) {
  auto op = start_chat(*client_, prompt_deps(ctx), silo.as_str(), std::move(request));
  co_return co_await std::move(op);
}

base::Awaitable<std::optional<std::string>> PromptService::browser_thread_session(
    std::filesystem::path data_dir, core::SiloId silo, std::string chat_id) {
  // The lookup reads a file, so it goes through base::blocking. Capturing by reference works
  // because the parameters live in this coroutine's frame, which waits for the result.
  auto read = [&] { return silo_prompt::browser_thread_session(data_dir, silo.as_str(), chat_id); };
  co_return co_await base::blocking(std::move(read));
}

base::Awaitable<bool> PromptService::cancel_browser_chat(core::SiloId silo, std::string chat_id) {
  co_return client_->cancel_browser_chat(silo.as_str(), chat_id);
}

void PromptService::confirmed_silo_stop(const core::SiloId& silo) {
  client_->confirmed_silo_stop(silo.as_str());
}

base::Awaitable<core::silo_controller::Result<core::SiloCapabilityReport>>
PromptService::probe_capabilities(LifecycleContext ctx, core::SiloId silo) {
  auto op = silo_capabilities(*client_, prompt_deps(ctx), silo.as_str());
  co_return co_await std::move(op);
}

base::Awaitable<std::expected<core::SiloPromptOutcome, silo_lifecycle::PromptError>>
PromptService::prompt(LifecycleContext ctx, core::SiloId silo, core::SiloPromptRequest request) {
  auto op = prompt_with_failure_detail(*client_, prompt_deps(ctx), silo.as_str(),
                                       std::move(request), PromptOptions{});
  auto answer = co_await std::move(op);
  // The detailed error is flattened to its sentence here, so callers of the port can't branch on
  // the kind of failure.
  if (!answer.outcome)
    co_return std::unexpected(silo_lifecycle::PromptError{answer.outcome.error().to_string()});
  co_return std::move(*answer.outcome);
}

core::silo_controller::Result<core::silo_controller::ChatWatch>
PromptService::subscribe_with_current(const core::SiloId& silo) {
  return client_->bus().subscribe_with_current(silo.as_str());
}

std::optional<core::ChatEvent> PromptService::current_started(const core::SiloId& silo) {
  return client_->bus().current_started(silo.as_str());
}

std::vector<core::ChatEvent> PromptService::current_turns(const core::SiloId& silo) {
  return client_->bus().current_turns(silo.as_str());
}

// The environment is set before the port is installed, so whoever reaches the service through the
// port finds a client that already has it.
void install_prompt_service(std::shared_ptr<TurnEnvironment> env) {
  auto& client = prompt_client();
  client.set_environment(std::move(env));
  install_prompt_port(std::make_shared<PromptService>(client));
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
