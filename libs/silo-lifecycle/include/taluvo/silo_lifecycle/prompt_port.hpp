#pragma once

// What the silo lifecycle needs of the prompt turns and browser chats: starting, cancelling
// and looking up browser chats, the recovery mark after a confirmed stop, the capability probe,
// one prompt turn, and the process-wide turn buses. The prompt-turn service installs its
// implementation at start-up; until then every chat answers that turns are not running.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

struct PromptError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

class PromptPort {
 public:
  virtual ~PromptPort() = default;
  virtual base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>>
  start_browser_chat(LifecycleContext ctx, core::SiloId silo, core::ChatRequest request) = 0;
  virtual base::Awaitable<std::optional<std::string>> browser_thread_session(
      std::filesystem::path data_dir, core::SiloId silo, std::string chat_id) = 0;
  virtual base::Awaitable<bool> cancel_browser_chat(core::SiloId silo, std::string chat_id) = 0;
  virtual void confirmed_silo_stop(const core::SiloId& silo) = 0;
  virtual base::Awaitable<core::silo_controller::Result<core::SiloCapabilityReport>>
  probe_capabilities(LifecycleContext ctx, core::SiloId silo) = 0;
  virtual base::Awaitable<std::expected<core::SiloPromptOutcome, PromptError>> prompt(
      LifecycleContext ctx, core::SiloId silo, core::SiloPromptRequest request) = 0;

  // The turn buses.
  virtual core::silo_controller::Result<core::silo_controller::ChatWatch> subscribe_with_current(
      const core::SiloId& silo) = 0;
  virtual std::optional<core::ChatEvent> current_started(const core::SiloId& silo) = 0;
  virtual std::vector<core::ChatEvent> current_turns(const core::SiloId& silo) = 0;
};

std::shared_ptr<PromptPort> prompt_port();
void install_prompt_port(std::shared_ptr<PromptPort> port);

// The silo's agent secret from `<data>/tokens/<silo>.token` (a symbolic link is refused).
// Blocking.
std::optional<std::string> read_silo_secret(const std::filesystem::path& data_dir,
                                            std::string_view silo);

}  // namespace taluvo::silo_lifecycle
