#pragma once

// The ports of the channel core: everything the turn worker reaches of a chat service, of the
// silos and of the files it keeps goes through these interfaces. Implementations are shared by
// concurrent turns and never block the calling thread; an operation's awaitable may be dropped
// at any point, which abandons its work.

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_core {

// The conversation a message belongs to. Its lane key (the parts joined by U+001F) keys the
// worker's lanes, the running-turn registry and the ledger's conversation state.
struct ConversationKey {
  std::string first;
  std::string second;
  std::string lane_key() const { return first + "\x1F" + second; }
  friend bool operator==(const ConversationKey&, const ConversationKey&) = default;
};

// Where answers and notices for a conversation go: the key of its send budget and pacing, and
// an address only the outbound port reads (a JSON object).
struct ReplyTarget {
  std::string budget_key;
  std::string address;
  friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

// ---------------------------------------------------------------------------------------------
// Errors crossing the ports.

struct ReplyError {
  enum class Kind { OutcomeUnknown, RateLimited, AlreadyExists, Api };
  Kind kind = Kind::Api;
  std::optional<std::uint64_t> retry_after_secs;  // RateLimited
  std::string text;                               // Api
  std::string to_string() const;
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

struct DeliveryError {
  enum class Kind { Ledger, Reply, Cancelled };
  Kind kind = Kind::Cancelled;
  std::optional<LedgerError> ledger;
  std::optional<ReplyError> reply;
  std::string to_string() const;
};

struct MediaError {
  bool unsupported = true;
  std::string text;  // when not unsupported
  // A download that ran past its limit and was stopped there; the file holds more than this.
  std::optional<std::uint64_t> beyond_limit;
  std::string to_string() const {
    return unsupported ? "media processing is unsupported" : "media processing failed: " + text;
  }
};

struct StoreError {
  enum class Kind { TooLarge, InsufficientSpace, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t size = 0;  // TooLarge
  std::string to_string() const;
};

struct FetchError {
  enum class Kind { NotFound, Transient, Permanent };
  Kind kind = Kind::Transient;
  std::string text;
  std::string to_string() const;
};

struct PromptError {
  enum class Kind { TargetUnavailable, Unsupported, TargetNotRunning, Execution, Transient };
  Kind kind = Kind::Execution;
  std::string text;
  std::string to_string() const;
  friend bool operator==(const PromptError&, const PromptError&) = default;
};

struct AgentPromptError {
  enum class Kind { Unavailable, Failed, Unsupported };
  Kind kind = Kind::Failed;
  std::string silo;    // Unavailable, Failed
  std::string detail;  // Unavailable, Failed; the operation name for Unsupported
  std::string to_string() const;
};

// What the channel adapters make of an agent prompt error; `whatsapp` keeps Unsupported as is.
PromptError to_prompt_error(const AgentPromptError& e, bool keep_unsupported = false);

struct TurnWorkerError {
  enum class Kind { Fetch, Ledger, Prompt, Reply, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string message;  // the message resource name (Prompt, Reply, Cancelled)
  std::optional<FetchError> fetch;
  std::optional<LedgerError> ledger;
  std::optional<PromptError> prompt;
  std::optional<ReplyError> reply;
  std::string to_string() const;

  static TurnWorkerError from_delivery(std::string message, const DeliveryError& e);
  static TurnWorkerError of_ledger(LedgerError e) {
    TurnWorkerError w;
    w.kind = Kind::Ledger;
    w.ledger = std::move(e);
    return w;
  }
};

// ---------------------------------------------------------------------------------------------
// Shared-object ports.

class AgentPrompt {
 public:
  virtual ~AgentPrompt() = default;
  struct Resolved {
    enum class Kind { Found, NoSuchSilo, NotUsable };
    Kind kind = Kind::NoSuchSilo;
    std::string name;  // Found: the host's spelling
  };
  virtual base::Awaitable<std::expected<std::string, AgentPromptError>> prompt_with_resources(
      std::string silo, std::string conversation, std::string thread, std::string text,
      std::vector<PromptResource> resources) = 0;
  virtual base::Awaitable<std::expected<Resolved, AgentPromptError>> resolve_silo(
      std::string typed) = 0;
  virtual base::Awaitable<std::expected<std::string, AgentPromptError>> prompt(
      std::string silo, std::string conversation, std::string thread, std::string text) {
    return prompt_with_resources(std::move(silo), std::move(conversation), std::move(thread),
                                 std::move(text), {});
  }
  virtual base::Awaitable<std::expected<void, AgentPromptError>> cancel(std::string silo,
                                                                        std::string conversation,
                                                                        std::string thread) = 0;
  virtual base::Awaitable<std::expected<void, AgentPromptError>> steer();
};

// ---------------------------------------------------------------------------------------------
// Media, attachments and files.

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual base::Awaitable<std::expected<std::string, MediaError>> transcribe(
      std::vector<std::uint8_t> audio, std::string mime_type) = 0;
};

class ImageDescriber {
 public:
  virtual ~ImageDescriber() = default;
  virtual base::Awaitable<std::expected<std::string, MediaError>> describe(
      std::vector<std::uint8_t> image, std::string mime_type,
      std::optional<std::string> caption) = 0;
};

// A reserved place for one received document: the staging file the adapter writes into, and
// the identity commit and abort name it by. Dropping it deletes the staging file.
class Reservation {
 public:
  Reservation(std::filesystem::path staging, std::uint64_t id)
      : staging_(std::move(staging)), id_(id) {}
  Reservation(Reservation&& o) noexcept : staging_(std::move(o.staging_)), id_(o.id_) {
    o.staging_.clear();
  }
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  ~Reservation();
  const std::filesystem::path& staging_path() const { return staging_; }
  std::uint64_t id() const { return id_; }

 private:
  std::filesystem::path staging_;
  std::uint64_t id_;
};

class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  virtual base::Awaitable<std::expected<std::shared_ptr<Reservation>, StoreError>> reserve(
      std::string silo, std::string file_name, std::uint64_t size) = 0;
  // The stored file's path relative to the silo's workspace.
  virtual base::Awaitable<std::expected<std::string, StoreError>> commit(std::uint64_t id) = 0;
  virtual base::Awaitable<void> abort(std::uint64_t id) = 0;
};

// What became of one file a silo shared into the conversation.
struct FileSendOutcome {
  enum class Kind { Sent, BudgetExhausted, Failed };
  Kind kind = Kind::Failed;
  std::int64_t retry_at_unix_secs = 0;  // BudgetExhausted
  std::string text;                     // Failed
  friend bool operator==(const FileSendOutcome&, const FileSendOutcome&) = default;
};

class FileSender {
 public:
  virtual ~FileSender() = default;
  virtual base::Awaitable<FileSendOutcome> send(std::filesystem::path path,
                                                std::string display_name) = 0;
};

// An open per-turn file grant; destroying it (or close) ends the grant.
class OpenGrant {
 public:
  virtual ~OpenGrant() = default;
  virtual void close() = 0;
};

class FileGrantPort {
 public:
  virtual ~FileGrantPort() = default;
  virtual std::string thread_key(std::string_view thread) = 0;
  virtual base::Awaitable<std::expected<std::unique_ptr<OpenGrant>, std::string>> open(
      std::shared_ptr<FileSender> sender, std::string silo, std::string thread_key) = 0;
};

// ---------------------------------------------------------------------------------------------
// Outcomes.

struct ProcessOutcome {
  enum class Kind { Replied, Dropped, DeadLettered };
  Kind kind = Kind::Replied;
  DeliveryReceipt receipt;  // Replied
  DropReason reason;        // Dropped
  std::string detail;       // DeadLettered

  static ProcessOutcome replied(DeliveryReceipt r) { return {Kind::Replied, std::move(r), {}, {}}; }
  static ProcessOutcome dropped(DropReason r) { return {Kind::Dropped, {}, std::move(r), {}}; }
  static ProcessOutcome dropped(DropReason::Kind k) { return dropped(DropReason{k, {}}); }
  static ProcessOutcome dead_lettered(std::string d) {
    return {Kind::DeadLettered, {}, {}, std::move(d)};
  }
  friend bool operator==(const ProcessOutcome&, const ProcessOutcome&) = default;
};

using ProcessResult = std::expected<ProcessOutcome, TurnWorkerError>;

struct OutcomeKind {
  enum class Kind { Replied, Dropped, DeadLetter, TurnDeadline, RetryScheduled, Cancelled };
  Kind kind = Kind::Replied;
  DropReason reason;  // Dropped
  std::string label() const;
  static OutcomeKind of(const ProcessResult& r);
  friend bool operator==(const OutcomeKind&, const OutcomeKind&) = default;
};

struct OutcomeEvent {
  std::string channel;
  std::optional<std::string> conversation;
  OutcomeKind kind;
  std::uint32_t attempt = 0;
  friend bool operator==(const OutcomeEvent&, const OutcomeEvent&) = default;
};

// Never fails towards the caller: a sink that cannot take an event drops it.
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  virtual void record(const OutcomeEvent& event) = 0;
  virtual void record_for_silo(const OutcomeEvent& event, const std::string& silo) = 0;
};

// ---------------------------------------------------------------------------------------------
// The sleep port: waits on the worker's clock.

class SleepPort {
 public:
  virtual ~SleepPort() = default;
  virtual base::Awaitable<void> sleep(std::chrono::steady_clock::duration d) = 0;
};

// Sleeps on a base clock (the system clock in the application, a manual one in tests).
class ClockSleep final : public SleepPort {
 public:
  explicit ClockSleep(std::shared_ptr<base::time::Clock> clock) : clock_(std::move(clock)) {}
  base::Awaitable<void> sleep(std::chrono::steady_clock::duration d) override {
    return clock_->sleep_for(d);
  }

 private:
  std::shared_ptr<base::time::Clock> clock_;
};

// ---------------------------------------------------------------------------------------------
// The channel adapters' ports.

struct Attachment {
  enum class Kind { Voice, Image, Sticker, Location, Video, Document, Other };
  Kind kind = Kind::Other;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::optional<std::string> caption;
  std::optional<std::vector<std::uint8_t>> bytes;  // when they came with the message
};

struct FetchedMessage {
  ConversationKey conversation;
  std::string sender;
  std::string text;
  ReplyTarget reply_target;
  std::string budget_key;
  bool sender_is_bot = false;
  bool addressed = true;
  std::vector<Attachment> attachments;
  std::any record;  // the channel's own record of the message
};

// What a turn hands the silo: the message (its text replaced by the prompt text) and the
// resources of its stored documents.
struct PromptInput {
  FetchedMessage message;
  std::vector<PromptResource> resources;
};

// The voice note as the channel handles it: a transcript, or an offer to save it.
struct VoiceHandling {
  std::optional<std::string> text;
  bool offer_save = false;
  std::optional<std::uint64_t> declared_size;
};

class ActiveTurn;

struct CancelOutcome {
  enum class Kind { Completed, Failed, BoundReached };
  Kind kind = Kind::Completed;
  PromptError error;  // Failed
};

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;
  virtual base::Awaitable<std::expected<FetchedMessage, FetchError>> fetch(
      std::string message_resource_name) = 0;
  virtual base::Awaitable<std::expected<bool, FetchError>> is_echo(const FetchedMessage& m) = 0;
  virtual bool may_command(const std::string& sender) = 0;
  virtual base::Awaitable<void> on_unaddressed(const FetchedMessage& m) = 0;
  virtual std::optional<ReplyTarget> fallback_target(const std::string& message_resource_name);
  virtual base::Awaitable<std::expected<std::optional<std::uint64_t>, MediaError>> document_info(
      const FetchedMessage& m, const Attachment& a);
  // Writes at most `limit` bytes (the reserved size) into the reservation; a larger file is
  // stopped while it is written and reported with `beyond_limit`.
  virtual base::Awaitable<std::expected<void, MediaError>> download_document(
      const FetchedMessage& m, const Attachment& a, std::shared_ptr<Reservation> reservation,
      std::uint64_t limit);
  // Provided: the transcript of a voice note whose bytes came with the message (at most
  // 25 MiB), else nothing and no offer to save it.
  virtual base::Awaitable<VoiceHandling> voice_handling(const FetchedMessage& m,
                                                        const Attachment& a,
                                                        std::shared_ptr<Transcriber> transcriber);
  // Provided: `cancel` raced against the bound on the sleep port.
  virtual base::Awaitable<CancelOutcome> cancel_turn(std::shared_ptr<AgentPrompt> prompt,
                                                     std::shared_ptr<ActiveTurn> turn,
                                                     std::chrono::nanoseconds bound,
                                                     std::shared_ptr<SleepPort> sleep);
  // Provided: `prompt` with the turn's conversation and the prompt text, its error mapped.
  virtual base::Awaitable<std::expected<std::string, PromptError>> prompt_silo(
      std::shared_ptr<AgentPrompt> prompt, std::string silo, PromptInput input);

 protected:
  // Whether a cancel the agent cannot do stays an "unsupported" failure of its own, rather than
  // reading as a plain prompt failure.
  virtual bool cancel_keeps_unsupported() const { return false; }
};

class OutboundPort {
 public:
  struct SendBudget {
    std::chrono::seconds window{300};
    std::uint32_t limit = 20;
  };
  virtual ~OutboundPort() = default;
  virtual bool idempotent_posts() const = 0;
  virtual std::optional<SendBudget> send_budget() const = 0;
  virtual std::string client_id(const std::string& message_resource_name, std::uint64_t chunk) = 0;
  virtual std::string notice_client_id(const std::string& key) = 0;
  virtual base::Awaitable<std::expected<DeliveryReceipt, ReplyError>> post(ReplyTarget target,
                                                                           std::string client_id,
                                                                           std::string text) = 0;
  // Provided: "file sending is unsupported".
  virtual base::Awaitable<std::expected<void, ReplyError>> send_file(ReplyTarget target,
                                                                     std::filesystem::path path,
                                                                     std::string display_name);
  // Cuts an answer into the chunks posted in order (the channel's own limits and format).
  virtual std::vector<std::string> split_reply(const std::string& answer) = 0;
};

}  // namespace taluvo::channel_core
