#pragma once

// A chat message typed in the web UI as one turn: the request's checks, the turn's link to its
// event stream (bounded, never waited on) and the gate that keeps new browser turns off a silo
// whose last turn may still be running on the agent.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/acp/live.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

inline constexpr std::size_t BROWSER_EVENT_CAPACITY = 64;
inline constexpr std::uint64_t BROWSER_EVENT_BYTES = 65536;
inline constexpr std::uint64_t BROWSER_TURN_EVENTS = 4096;
inline constexpr std::uint64_t BROWSER_TURN_BYTES = 4194304;
inline constexpr std::size_t BROWSER_PROMPT_BYTES = 65536;
inline constexpr std::uint32_t BROWSER_INACTIVITY_SECONDS = 300;

inline constexpr std::string_view INVALID_CHAT_IDENTIFIER = "Invalid chat identifier";
inline constexpr std::string_view PROMPT_SIZE_TEXT = "Prompt must contain 1–65536 bytes";

std::expected<void, core::ChatError> validate_request(std::string_view silo,
                                                      const core::ChatRequest& request);
// The ChatError a browser sees for a turn refused before admission.
core::ChatError admission(const PromptError& error);

// The trimmed label, the default for an empty one, or the refused (trimmed) text.
std::expected<std::string, std::string> normalize_thread_label(
    std::optional<std::string_view> label, std::string_view fallback);

using AdmissionReply = base::OneShotSender<std::expected<void, core::ChatError>>;

class BrowserTurn {
 public:
  BrowserTurn(std::string turn_id, base::CancellationToken cancel,
              base::Sender<core::ChatEvent> events, core::ChatMode mode, AdmissionReply reply)
      : admission_reply_(std::move(reply)),
        turn_id_(std::move(turn_id)),
        cancel_(std::move(cancel)),
        events_(std::move(events)),
        mode_(mode) {}

  core::ChatEvent event(core::ChatEventKind kind) const {
    return core::ChatEvent{1, turn_id_, std::move(kind)};
  }
  // Sends `accepted` (uncounted) and answers the waiting caller.
  void accept();
  // Forwards one live update, or stops the turn when the stream cannot take it.
  void update(const acp::LiveUpdate& update);
  // Answers the waiting caller with a refusal; false when it was already answered.
  bool refuse(core::ChatError error);
  bool admission_pending() const;

  const std::string& turn_id() const noexcept { return turn_id_; }
  core::ChatMode mode() const noexcept { return mode_; }
  const base::CancellationToken& cancel() const noexcept { return cancel_; }
  bool overflowed() const noexcept { return overflowed_.load(); }
  bool settled() const noexcept { return settled_.load(); }
  void set_settled(bool settled) noexcept { settled_.store(settled); }
  // Closes the event stream (the reader then sees its end).
  void close_events() { events_.close(); }

 private:
  mutable std::mutex mutex_;
  std::optional<AdmissionReply> admission_reply_;
  std::string turn_id_;
  base::CancellationToken cancel_;
  base::Sender<core::ChatEvent> events_;
  std::uint64_t event_count_ = 0;
  std::uint64_t event_bytes_ = 0;
  core::ChatMode mode_;
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> settled_{false};
};

// Per silo: the generation of confirmed stops and whether browser turns are held off.
class BrowserRecovery {
 public:
  std::pair<bool, std::uint64_t> admit(const std::string& silo);
  // Blocks only when no stop was confirmed since the turn was admitted at `generation`.
  void block(const std::string& silo, std::uint64_t generation);
  void confirmed_silo_stop(const std::string& silo);

 private:
  struct Entry {
    std::uint64_t generation = 0;
    bool blocked = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace taluvo::silo_lifecycle::silo_prompt
