#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "taluvo/core/records/errors.hpp"

namespace taluvo::orchestrator {

// Every failure the orchestrator reports; the display text reaches logs, HTTP bodies and
// tool results unchanged.
class OrchestratorError {
 public:
  struct NoRuntime {
    std::string message;
  };
  struct ChannelClosed {};
  struct ReplyDropped {
    std::string_view operation;  // static text
  };
  struct ReplyLost {};
  struct EngineUnavailable {
    std::string message;
  };
  struct StartFailed {
    std::string message;
    // The stop found no record for the silo: nothing runs, so there is nothing to stop.
    bool no_active_process = false;
  };
  struct Runtime {
    std::string message;
  };
  using Value = std::variant<NoRuntime, ChannelClosed, ReplyDropped, ReplyLost, EngineUnavailable,
                             StartFailed, Runtime>;

  OrchestratorError(Value value) : value_(std::move(value)) {}
  // The display text of an application error becomes a Runtime error.
  OrchestratorError(const core::AppError& e) : value_(Runtime{e.to_string()}) {}

  static OrchestratorError runtime(std::string message) { return {Runtime{std::move(message)}}; }
  static OrchestratorError engine_unavailable(std::string message) {
    return {EngineUnavailable{std::move(message)}};
  }
  static OrchestratorError no_runtime(std::string message) {
    return {NoRuntime{std::move(message)}};
  }
  static OrchestratorError start_failed(std::string message) {
    return {StartFailed{std::move(message)}};
  }
  // "no active process found for silo '{}'", recognisable without reading the text.
  static OrchestratorError no_active_process(std::string_view silo);
  bool is_no_active_process() const noexcept {
    const auto* f = std::get_if<StartFailed>(&value_);
    return f && f->no_active_process;
  }
  // The actor has no process supervisor.
  static OrchestratorError missing_supervisor() {
    return engine_unavailable("host-process engine unavailable: ProcessSupervisor not configured");
  }

  const Value& value() const noexcept { return value_; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value_);
  }
  std::string to_string() const;

 private:
  Value value_;
};

}  // namespace taluvo::orchestrator
