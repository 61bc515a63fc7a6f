#include <taluvo/channel_core/ports.hpp>

namespace taluvo::channel_core {

std::string ReplyError::to_string() const {
  switch (kind) {
    case Kind::OutcomeUnknown:
      return "outcome of the outbound post is unknown";
    case Kind::RateLimited:
      return retry_after_secs
                 ? "Rate limit exceeded: retry after " + std::to_string(*retry_after_secs) + "s"
                 : "Rate limit exceeded: retry later";
    case Kind::AlreadyExists:
      return "a message with this client-assigned ID already exists";
    case Kind::Api:
      return "Outbound API error: " + text;
  }
  return text;
}

std::string DeliveryError::to_string() const {
  switch (kind) {
    case Kind::Ledger:
      return "delivery ledger failure: " + (ledger ? ledger->to_string() : std::string());
    case Kind::Reply:
      return "delivery reply failure: " + (reply ? reply->to_string() : std::string());
    case Kind::Cancelled:
      return "delivery cancelled";
  }
  return "delivery cancelled";
}

std::string StoreError::to_string() const {
  switch (kind) {
    case Kind::TooLarge:
      return "document size " + std::to_string(size) + " exceeds limit";
    case Kind::InsufficientSpace:
      return "insufficient free disk space";
    case Kind::Failed:
      return "attachment storage failed";
  }
  return "attachment storage failed";
}

std::string FetchError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return "message not found: " + text;
    case Kind::Transient:
      return "transient fetch failure: " + text;
    case Kind::Permanent:
      return "permanent fetch failure: " + text;
  }
  return text;
}

std::string PromptError::to_string() const {
  switch (kind) {
    case Kind::TargetUnavailable:
      return "Target silo is unavailable: " + text;
    case Kind::Unsupported:
      return "conversation operation is unsupported";
    case Kind::TargetNotRunning:
      return "Target silo is not running or route absent: " + text;
    case Kind::Execution:
      return "Turn execution failed: " + text;
    case Kind::Transient:
      return "Transient prompt failure: " + text;
  }
  return text;
}

std::string AgentPromptError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return "silo '" + silo + "' is unavailable: " + detail;
    case Kind::Failed:
      return "prompting silo '" + silo + "' failed: " + detail;
    case Kind::Unsupported:
      return "'" + detail + "' is not supported by this AgentPrompt";
  }
  return detail;
}

PromptError to_prompt_error(const AgentPromptError& e, bool keep_unsupported) {
  switch (e.kind) {
    case AgentPromptError::Kind::Unavailable:
      return {PromptError::Kind::TargetUnavailable, e.silo};
    case AgentPromptError::Kind::Failed:
      return {PromptError::Kind::Execution, e.to_string()};
    case AgentPromptError::Kind::Unsupported:
      if (keep_unsupported) return {PromptError::Kind::Unsupported, {}};
      return {PromptError::Kind::Execution, e.to_string()};
  }
  return {PromptError::Kind::Execution, e.to_string()};
}

std::string TurnWorkerError::to_string() const {
  switch (kind) {
    case Kind::Fetch:
      return "failed to fetch message: " + (fetch ? fetch->to_string() : std::string());
    case Kind::Ledger:
      return "turn ledger failure: " + (ledger ? ledger->to_string() : std::string());
    case Kind::Prompt:
      return "prompt for '" + message +
             "' failed: " + (prompt ? prompt->to_string() : std::string());
    case Kind::Reply:
      return "reply for '" + message + "' failed: " + (reply ? reply->to_string() : std::string());
    case Kind::Cancelled:
      return "worker cancelled before processing '" + message + "' could continue";
  }
  return message;
}

TurnWorkerError TurnWorkerError::from_delivery(std::string message, const DeliveryError& e) {
  TurnWorkerError w;
  w.message = std::move(message);
  switch (e.kind) {
    case DeliveryError::Kind::Ledger:
      w.kind = Kind::Ledger;
      w.ledger = e.ledger;
      break;
    case DeliveryError::Kind::Reply:
      w.kind = Kind::Reply;
      w.reply = e.reply;
      break;
    case DeliveryError::Kind::Cancelled:
      w.kind = Kind::Cancelled;
      break;
  }
  return w;
}

base::Awaitable<std::expected<void, AgentPromptError>> AgentPrompt::steer() {
  co_return std::unexpected(AgentPromptError{AgentPromptError::Kind::Unsupported, {}, "steer"});
}

}  // namespace taluvo::channel_core
