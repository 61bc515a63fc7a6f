#pragma once

// The turn worker of one chat channel: its loop reads due inbox rows, keeps one running turn
// per conversation lane (stop and /silo commands bypass the lanes), and each turn claims its
// row, fetches the message, answers commands, prompts the conversation's silo under a stop
// control and a deadline, delivers the answer and settles the row: completed, dropped, retried
// later, parked until its silo runs again, or given up with a notice.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/active_turns.hpp"
#include "taluvo/channel_core/delivery.hpp"
#include "taluvo/channel_core/lanes.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_core/ports.hpp"

namespace taluvo::channel_core {

struct WorkerConfig {
  std::string default_silo;
  WorkerRetryPolicy retry;
  std::size_t lane_capacity = 32;
  // nanoseconds::max() means no deadline.
  std::chrono::nanoseconds turn_deadline = std::chrono::seconds(600);
  std::uint32_t turn_budget_limit = 10;
  std::chrono::seconds turn_budget_window{300};
  DeliverySettings delivery;
};

// What a turn learns on its way, lent to the processing and read by the scheduling afterwards.
struct TurnRecord {
  std::optional<ReplyTarget> reply_target;
  std::optional<std::string> lane_key;
  std::optional<std::string> target_silo;
  std::shared_ptr<ActiveTurn> active_turn;
  std::optional<std::string> wait_prompt;
  std::optional<OutcomeKind> outcome_override;
};

// The lane a message belongs to, and whether it is a command that must not wait in it.
struct Classification {
  std::string key;
  bool control = false;
  friend bool operator==(const Classification&, const Classification&) = default;
};

// The rows and sizes of one loop pass.
inline constexpr std::uint64_t kRunnableBatch = 64;
inline constexpr std::uint64_t kHeldBackBatch = 16;
inline constexpr std::chrono::milliseconds kIdleWait{500};

class TurnWorker : public std::enable_shared_from_this<TurnWorker> {
 public:
  // `sleep` defaults to sleeping on `clock`.
  static std::shared_ptr<TurnWorker> create(WorkerConfig config,
                                            std::shared_ptr<SourceAdapter> source,
                                            std::shared_ptr<AgentPrompt> prompt,
                                            std::shared_ptr<OutboundPort> outbound,
                                            ChannelLedger ledger,
                                            std::shared_ptr<base::time::Clock> clock,
                                            std::shared_ptr<SleepPort> sleep = nullptr);

  TurnWorker& with_cancellation(base::CancellationToken token);
  TurnWorker& with_outcome_sink(std::string label, std::shared_ptr<OutcomeSink> sink);
  TurnWorker& with_file_grants(std::shared_ptr<FileGrantPort> grants);
  TurnWorker& with_media_ports(std::shared_ptr<Transcriber> transcriber,
                               std::shared_ptr<ImageDescriber> describer);
  TurnWorker& with_attachment_store(std::shared_ptr<AttachmentStore> store);
  // Where a silo's workspace lies, for the file links of saved text documents.
  using WorkspaceRoots = std::function<std::optional<std::filesystem::path>(const std::string&)>;
  TurnWorker& with_workspace_roots(WorkspaceRoots roots);
  bool media_enabled() const { return media_enabled_; }

  // The loop; returns after a cancellation once every running turn has finished, or with the
  // first ledger failure of the listings (running turns are then abandoned). Destroying the
  // awaitable mid-way abandons the running turns as well.
  base::Awaitable<std::expected<void, TurnWorkerError>> run();

  // One turn of message `key`: claim, process, settle, report. Never fails.
  base::Awaitable<void> turn(std::string key);
  // The body of a claimed turn.
  base::Awaitable<ProcessResult> process_message(std::string message, TurnRecord& record);
  base::Awaitable<Classification> classify_message(std::string message);

  std::expected<void, TurnWorkerError> ensure_not_cancelled(const std::string& message) const;
  // Registers the turn for stop commands; appends ":g<generation>" to `conversation.second`
  // in place when the generation is not 0.
  ActiveTurns::Guard register_active_turn(const std::string& lane, const std::string& message,
                                          ConversationKey& conversation, std::uint32_t generation,
                                          TurnRecord& record);
  // After a turn ended in an exception: logs it and puts the row back in the queue.
  base::Awaitable<void> release_failed_turn(std::string key, std::string what);
  // Asks the silo to stop the turn's prompt, bounded; only logs what went wrong.
  base::Awaitable<void> best_effort_cancel(std::shared_ptr<ActiveTurn> turn);
  // A notice through delivery, with the outbound port's client id for `key`.
  base::Awaitable<std::expected<DeliveryReceipt, TurnWorkerError>> post_notice(std::string key,
                                                                               ReplyTarget target,
                                                                               std::string text);

  const std::shared_ptr<ActiveTurns>& active_turns() const { return active_; }
  const WorkerConfig& config() const { return config_; }
  const ChannelLedger& ledger() const { return ledger_; }

  TurnWorker(WorkerConfig config, std::shared_ptr<SourceAdapter> source,
             std::shared_ptr<AgentPrompt> prompt, std::shared_ptr<OutboundPort> outbound,
             ChannelLedger ledger, std::shared_ptr<base::time::Clock> clock,
             std::shared_ptr<SleepPort> sleep);

 private:
  struct PromptRun;
  DeliveryContext delivery_context(std::function<bool()> cancelled);
  std::string turn_silo(const TurnRecord& record) const;
  base::Awaitable<ProcessResult> drop(const std::string& message, DropReason::Kind reason);
  base::Awaitable<void> dead_letter_notice(const std::string& key, const TurnRecord& record);
  base::Awaitable<void> unavailable_notice(const std::string& key, const TurnRecord& record);
  base::Awaitable<ProcessResult> settle_failure(const std::string& key, TurnRecord& record,
                                                std::uint32_t attempt, TurnWorkerError error);
  base::Awaitable<std::optional<ProcessResult>> run_command(const std::string& message,
                                                            FetchedMessage& fetched,
                                                            const std::string& lane,
                                                            TurnRecord& record);
  // One prompt part per attachment; a stop leaves the part empty (the caller ends cancelled).
  base::Awaitable<std::expected<std::vector<std::string>, TurnWorkerError>> attachment_parts(
      const std::string& message, const FetchedMessage& fetched, const std::string& silo,
      const base::CancellationToken& turn, std::vector<PromptResource>& resources);
  base::Awaitable<std::expected<std::string, TurnWorkerError>> voice_part(
      const std::string& message, const FetchedMessage& fetched, const Attachment& a,
      std::size_t index, const std::string& silo, const base::CancellationToken& turn);
  base::Awaitable<std::expected<std::string, TurnWorkerError>> document_part(
      const std::string& message, const FetchedMessage& fetched, const Attachment& a,
      std::size_t index, const std::string& silo, const base::CancellationToken& turn,
      std::vector<PromptResource>& resources);
  // Attachments saved by an earlier attempt of a message: a retry names them again instead of
  // saving another copy. Forgotten once the message is settled for good.
  struct SavedPart {
    std::string part;
    std::optional<PromptResource> resource;
  };
  std::optional<SavedPart> saved_part(const std::string& message, std::size_t index);
  void remember_saved(const std::string& message, std::size_t index, SavedPart part);
  void forget_saved(const std::string& message);
  base::Awaitable<std::expected<std::string, PromptError>> prompt_with_files(
      std::string silo, PromptInput input, base::CancellationToken prompt_token);

  WorkerConfig config_;
  std::shared_ptr<SourceAdapter> source_;
  std::shared_ptr<AgentPrompt> prompt_;
  std::shared_ptr<OutboundPort> outbound_;
  ChannelLedger ledger_;
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<SleepPort> sleep_;
  std::shared_ptr<ActiveTurns> active_ = ActiveTurns::create();
  base::CancellationToken cancel_;
  std::optional<std::pair<std::string, std::shared_ptr<OutcomeSink>>> sink_;
  SendPacer pacer_;
  std::shared_ptr<FileGrantPort> grants_;
  std::shared_ptr<Transcriber> transcriber_;
  std::shared_ptr<ImageDescriber> describer_;
  std::shared_ptr<AttachmentStore> store_;
  WorkspaceRoots roots_;
  bool media_enabled_ = false;
  // Held-back messages already classified as ordinary; touched by the loop alone.
  std::set<std::string> held_;
  std::mutex saved_mutex_;
  std::map<std::pair<std::string, std::size_t>, SavedPart> saved_;
};

}  // namespace taluvo::channel_core
