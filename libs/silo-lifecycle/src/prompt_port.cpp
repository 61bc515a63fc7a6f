/*
 * Holds the process-wide prompt port, which prompt_port hands out and install_prompt_port
 * replaces. Until one is installed a quiet default answers, failing with a fixed message where the
 * return type can carry an error and giving an empty or false answer elsewhere. A mutex guards the
 * slot. read_silo_secret is independent of the port and reads a silo's token file.
 */
#include "taluvo/silo_lifecycle/prompt_port.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::silo_lifecycle {

namespace {

constexpr std::string_view NOT_RUNNING = "unavailable: prompt turns are not running";

// Keeps the slot non-null, so callers can use the port without testing for its presence.
class QuietPromptPort final : public PromptPort {
 public:
  base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>>
  start_browser_chat(LifecycleContext, core::SiloId, core::ChatRequest) override {
    co_return std::unexpected(
        core::ChatError::make(core::ChatErrorKind::Infrastructure, NOT_RUNNING));
  }
  base::Awaitable<std::optional<std::string>> browser_thread_session(std::filesystem::path,
                                                                     core::SiloId,
                                                                     std::string) override {
    co_return std::nullopt;
  }
  base::Awaitable<bool> cancel_browser_chat(core::SiloId, std::string) override { co_return false; }
  void confirmed_silo_stop(const core::SiloId&) override {}
  base::Awaitable<core::silo_controller::Result<core::SiloCapabilityReport>> probe_capabilities(
      LifecycleContext, core::SiloId) override {
    co_return std::unexpected(std::string(NOT_RUNNING));
  }
  base::Awaitable<std::expected<core::SiloPromptOutcome, PromptError>> prompt(
      LifecycleContext, core::SiloId, core::SiloPromptRequest) override {
    co_return std::unexpected(PromptError{std::string(NOT_RUNNING)});
  }
  core::silo_controller::Result<core::silo_controller::ChatWatch> subscribe_with_current(
      const core::SiloId&) override {
    return std::unexpected(std::string(NOT_RUNNING));
  }
  std::optional<core::ChatEvent> current_started(const core::SiloId&) override {
    return std::nullopt;
  }
  std::vector<core::ChatEvent> current_turns(const core::SiloId&) override { return {}; }
};

std::mutex& port_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PromptPort>& port_slot() {
  // Built on first use, so code that runs during static initialisation can already ask for the
  // port.
  static std::shared_ptr<PromptPort> p = std::make_shared<QuietPromptPort>();
  return p;
}

}  // namespace

std::shared_ptr<PromptPort> prompt_port() {
  std::lock_guard lock(port_mutex());
  // The caller gets its own reference, so a port replaced during a call stays alive until that
  // caller lets go.
  return port_slot();
}

void install_prompt_port(std::shared_ptr<PromptPort> port) {
  std::lock_guard lock(port_mutex());
  // Null brings the quiet port back. The old port may be destroyed here with the mutex held, so
  // its destructor must not call prompt_port or install_prompt_port.
  port_slot() = port ? std::move(port) : std::make_shared<QuietPromptPort>();
}

std::optional<std::string> read_silo_secret(const std::filesystem::path& data_dir,
                                            std::string_view silo) {
  auto text = base::files::read_small_file_if_exists(
      data_dir / "tokens" / (std::string(silo) + ".token"), 4096);
  // A failed read and a missing file look the same to the caller, and so does a file holding only
  // whitespace, below.
  if (!text || !*text) return std::nullopt;
  auto trimmed = std::string(base::text::trim_ascii(**text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace taluvo::silo_lifecycle
