#pragma once

// The ports of the channel core: everything the turn worker reaches of a chat service, of the
// silos and of the files it keeps goes through these interfaces. Implementations are shared by
// concurrent turns and never block the calling thread; an operation's awaitable may be dropped
// at any point, which abandons its work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <taluvo/base/async_runtime.hpp>
#include <taluvo/channel_core/ledger.hpp>
#include <variant>
#include <vector>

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

class OutcomeSink;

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

}  // namespace taluvo::channel_core
