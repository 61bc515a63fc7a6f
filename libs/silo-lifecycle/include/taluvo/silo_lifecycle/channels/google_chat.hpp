#pragma once
// The Google Chat binding bridge in the running application: the prompt adapter every chat
// channel talks to silos through, the directory of known silos, the start of one supervised
// task per binding, the application's supervisor slot and the watcher that stops the bridge
// when the shared shutdown token fires.
#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_google_chat/bindings.hpp"
#include "taluvo/channel_google_chat/commands.hpp"
#include "taluvo/channel_google_chat/runner.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"
#include "taluvo/silo_lifecycle/prompt/channel_files.hpp"

namespace taluvo::platform {
class Shell;
class SecretStore;
}  // namespace taluvo::platform

namespace taluvo::silo_lifecycle::channels {

inline constexpr std::string_view GOOGLE_CHAT_SETUP_TARGET =
    "silo_lifecycle::runtime_services::google_chat_setup";
inline constexpr std::string_view CHAT_SHUTDOWN_WATCHER_TARGET =
    "silo_lifecycle::runtime_services::chat_shutdown_watcher";

inline constexpr std::string_view GOOGLE_CHAT_BINDINGS_FILE = "google-chat-bindings.toml";
inline constexpr std::string_view GOOGLE_CHAT_LEDGER_FILE = "google-chat-ledger.sqlite";
inline constexpr std::string_view GOOGLE_CHAT_OVERRIDES_FILE = "google-chat-silo-overrides.sqlite";

// Silo turns for the chat channels: each call is one channel turn of the process-wide prompt
// client, keyed by the digests of the conversation's raw keys. Immutable once built.
class GoogleChatPromptAdapter final : public channel_core::AgentPrompt {
 public:
  GoogleChatPromptAdapter(std::optional<orchestrator::OrchestratorHandle> orchestrator,
                          std::filesystem::path data_dir, std::filesystem::path workspace_dir);

  GoogleChatPromptAdapter with_caller_label(std::string label) const;
  GoogleChatPromptAdapter with_channel_files(
      std::shared_ptr<silo_prompt::ChannelFileRuntime> runtime) const;

  const std::string& caller_label() const { return caller_label_; }

  base::Awaitable<std::expected<std::string, channel_core::AgentPromptError>> prompt_with_resources(
      std::string silo, std::string caller, std::string thread, std::string prompt,
      std::vector<channel_core::PromptResource> resources) override;
  base::Awaitable<std::expected<Resolved, channel_core::AgentPromptError>> resolve_silo(
      std::string name) override;
  base::Awaitable<std::expected<void, channel_core::AgentPromptError>> cancel(
      std::string silo, std::string caller, std::string thread) override;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path workspace_dir_;
  std::string caller_label_ = "Google Chat";
  std::optional<orchestrator::OrchestratorHandle> orchestrator_;
  std::shared_ptr<silo_prompt::ChannelFileRuntime> channel_files_;
};

// The silos the orchestrator holds, for `/silo` listings.
class GoogleChatSiloDirectory final : public channel_google_chat::SiloDirectory {
 public:
  explicit GoogleChatSiloDirectory(std::optional<orchestrator::OrchestratorHandle> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}
  base::Awaitable<std::expected<std::vector<std::string>, channel_google_chat::SiloDirectoryError>>
  list_known_silos() override;

 private:
  std::optional<orchestrator::OrchestratorHandle> orchestrator_;
};

// The bindings file with each binding's silo resolved against the workspace's silos. Blocking.
std::expected<channel_google_chat::BindingRegistry, channel_google_chat::BindingsLoadError>
load_google_chat_bindings(const std::filesystem::path& workspace_dir,
                          const std::filesystem::path& bindings_path);

// What one start of the bridge runs over. The factories build a binding's pull source and Chat
// sender; left empty they are the Google ones over `secrets`.
struct GoogleChatStart {
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::optional<orchestrator::OrchestratorHandle> orchestrator;
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  std::function<std::shared_ptr<channel_google_chat::PullSourceFactory>(
      const channel_google_chat::Binding&)>
      pull_sources;
  std::function<std::shared_ptr<channel_google_chat::ChatSenderFactory>(
      const channel_google_chat::Binding&)>
      senders;
};

inline constexpr channel_google_chat::BackoffPolicy GOOGLE_CHAT_BINDING_BACKOFF{
    std::chrono::milliseconds(250), std::chrono::seconds(30)};

// One supervised task per binding; none when nothing was started (every reason is logged).
base::Awaitable<std::shared_ptr<channel_google_chat::BindingSupervisor>> start_google_chat(
    GoogleChatStart start);

// The application's running bridge, registered once at bootstrap.
struct GoogleChatSupervisorSlot {
  base::AsyncRwLock lock;  // its write side is the slot's mutex
  std::shared_ptr<channel_google_chat::BindingSupervisor> supervisor;
};

// Installs `supervisor`, shutting the previous one down first.
base::Awaitable<void> replace_google_chat_supervisor(
    platform::Shell& shell, std::shared_ptr<channel_google_chat::BindingSupervisor> supervisor);

// Waits for `shutdown`, then shuts `supervisor` down if the slot still holds it.
base::Awaitable<void> chat_shutdown_watcher(
    platform::Shell& shell, base::CancellationToken shutdown,
    std::shared_ptr<channel_google_chat::BindingSupervisor> supervisor);

// Spawns the watcher on the application; nothing without a supervisor or an application.
void spawn_chat_shutdown_watcher(
    const AppHandle& app, base::CancellationToken shutdown,
    std::shared_ptr<channel_google_chat::BindingSupervisor> supervisor);

// The Google Chat part of the launch autostart's bindings: the bound silos of the bindings
// file, made canonical against `known`. Blocking.
std::vector<std::string> google_chat_binding_silos(const std::filesystem::path& data_dir,
                                                   const std::vector<std::string>& known);
// The silos of the stored `/silo` overrides; none when the store does not exist yet.
base::Awaitable<std::expected<std::vector<std::string>, std::string>> google_chat_override_silos(
    std::filesystem::path data_dir);

}  // namespace taluvo::silo_lifecycle::channels
