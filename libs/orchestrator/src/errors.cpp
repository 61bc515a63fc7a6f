/*
 * Supplies the text of orchestrator errors and builds the one for a silo without a process. Some
 * kinds carry their own message; the others get a fixed or formatted sentence.
 */
#include "taluvo/orchestrator/errors.hpp"

#include <fmt/format.h>

namespace taluvo::orchestrator {

std::string OrchestratorError::to_string() const {
  // There is no catch-all overload, so a new error kind does not compile until it is given a text
  // here.
  struct Visitor {
    std::string operator()(const NoRuntime& e) const { return e.message; }
    std::string operator()(const ChannelClosed&) const { return "orchestrator channel closed"; }
    std::string operator()(const ReplyDropped& e) const {
      return fmt::format("orchestrator dropped {} reply", e.operation);
    }
    std::string operator()(const ReplyLost&) const { return "orchestrator dropped reply"; }
    std::string operator()(const EngineUnavailable& e) const { return e.message; }
    std::string operator()(const StartFailed& e) const { return e.message; }
    std::string operator()(const Runtime& e) const { return e.message; }
  };
  return std::visit(Visitor{}, value_);
}

OrchestratorError OrchestratorError::no_active_process(std::string_view silo) {
  return {StartFailed{fmt::format("no active process found for silo '{}'", silo), true}};
}

}  // namespace taluvo::orchestrator
