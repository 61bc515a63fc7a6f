#pragma once

// The WhatsApp channel in the running application: the start plan from the binding file, and
// the start that opens a generation of the channel's own toggle manager (the AI switch-off ends
// the live one), opens the stores, binds the webhook and spawns the channel's tasks under the
// generation's token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_whatsapp/binding.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"
#include "taluvo/silo_lifecycle/prompt/channel_files.hpp"

namespace taluvo::silo_lifecycle::channels {

inline constexpr std::string_view kWhatsAppTarget =
    "silo_lifecycle::runtime_services::whatsapp_wiring";
inline constexpr std::string_view kWhatsAppChannel = "whatsapp";
inline constexpr std::string_view kWhatsAppCallerLabel = "WhatsApp";
inline constexpr std::string_view kChannelLedgerFile = "google-chat-ledger.sqlite";
inline constexpr std::string_view kDescriberBase = "http://127.0.0.1:8000";
inline constexpr std::string_view kTranscriberBase = "http://127.0.0.1:8020";

struct WhatsAppStartPlan {
  channel_whatsapp::WhatsAppBinding binding;  // `silo` as the silo list spells it when found
  std::shared_ptr<const std::string> secret;
  std::filesystem::path ledger_path;
  std::filesystem::path media_cache;
};

struct WhatsAppNotConfigured {};
struct WhatsAppInvalid {
  std::string message;
};
using WhatsAppPlan = std::variant<WhatsAppNotConfigured, WhatsAppInvalid, WhatsAppStartPlan>;

// Blocking: reads the binding, the webhook secret and the silo list.
WhatsAppPlan plan_whatsapp_start_resolved(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& workspace_dir);

// The silo the binding file names, made canonical against `known` (as written when no single
// silo matches); none without a usable binding. For the launch autostart. Blocking.
std::optional<std::string> whatsapp_autostart_silo(const std::filesystem::path& data_dir,
                                                   const std::vector<std::string>& known);

// Cancels the channel's token when destroyed: holding it keeps the channel running.
class WhatsAppStopGuard {
 public:
  explicit WhatsAppStopGuard(base::CancellationToken token) : token_(std::move(token)) {}
  WhatsAppStopGuard(WhatsAppStopGuard&& other) noexcept
      : token_(std::exchange(other.token_, std::nullopt)) {}
  WhatsAppStopGuard& operator=(WhatsAppStopGuard&& other) noexcept {
    if (this != &other) {
      release();
      token_ = std::exchange(other.token_, std::nullopt);
    }
    return *this;
  }
  WhatsAppStopGuard(const WhatsAppStopGuard&) = delete;
  WhatsAppStopGuard& operator=(const WhatsAppStopGuard&) = delete;
  ~WhatsAppStopGuard() { release(); }
  void release() {
    if (token_) token_->cancel();
    token_.reset();
  }

 private:
  std::optional<base::CancellationToken> token_;
};

// The silo prompt adapter of the channel's turns, built by the application with the caller
// label "WhatsApp" and, when given, the channel file ports.
using WhatsAppPromptFactory = std::function<std::shared_ptr<channel_core::AgentPrompt>(
    std::string_view caller_label, std::shared_ptr<silo_prompt::ChannelFilePorts> files)>;
// The shared channel files runtime (the default asks silo_prompt::shared_runtime).
using ChannelFileRuntimeSource = std::function<
    base::Awaitable<std::expected<std::shared_ptr<silo_prompt::ChannelFileRuntime>, std::string>>(
        std::filesystem::path data_dir, std::filesystem::path workspace_dir)>;

struct WhatsAppStartContext {
  std::filesystem::path data_dir;
  std::filesystem::path workspace_dir;
  WhatsAppPromptFactory prompt;
  ChannelFileRuntimeSource file_runtime;  // empty: silo_prompt::shared_runtime
  // The channel's generations and telemetry (empty: whatsapp_toggle_manager()).
  std::shared_ptr<WorkspaceEventsToggleManager> generations;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

// Opens the stores, binds the webhook and spawns the channel's tasks, which run until `token`
// is cancelled. A failure is the step's name: "webhook_port", "ledger", "reply_marker",
// "media-cache", "transcriber" or "describer".
base::Awaitable<std::expected<void, std::string>> run_whatsapp_start(WhatsAppStartPlan plan,
                                                                     WhatsAppStartContext ctx,
                                                                     base::CancellationToken token);

// Plans, opens a generation and starts the channel in it, logging the outcome. None when the
// channel is not configured, refused, or already live.
base::Awaitable<std::optional<WhatsAppStopGuard>> start_whatsapp_channel(WhatsAppStartContext ctx);

}  // namespace taluvo::silo_lifecycle::channels
