/*
 * Renders pause reasons and silo statuses as debug text by visiting their variants. A Paused
 * status nests the text of its reason, and free-form messages pass through debug_quote.
 */
#include "taluvo/orchestrator/status.hpp"

#include <fmt/format.h>

#include "taluvo/base/text.hpp"
#include "text_helpers.hpp"

namespace taluvo::orchestrator {

std::string debug_string(const PauseReason& reason) {
  // There is no catch-all overload, so adding an alternative to the variant stops the build until
  // it gets its text here.
  struct V {
    std::string operator()(const PauseReason::CloudSessionRevoked&) const {
      return "CloudSessionRevoked";
    }
    std::string operator()(const PauseReason::UserRequested&) const { return "UserRequested"; }
    std::string operator()(const PauseReason::SandboxUnavailable& r) const {
      return fmt::format("SandboxUnavailable {{ detail: {} }}", base::text::debug_quote(r.detail));
    }
    std::string operator()(const PauseReason::CrashLoop& r) const {
      // Doubled braces are fmt's escape for literal ones: count 3 and window 60 give "CrashLoop {
      // count: 3, window_seconds: 60 }".
      return fmt::format("CrashLoop {{ count: {}, window_seconds: {} }}", r.count,
                         r.window_seconds);
    }
    std::string operator()(const PauseReason::OllamaUnavailable&) const {
      return "OllamaUnavailable";
    }
  };
  return std::visit(V{}, reason.value);
}

std::string debug_string(const SiloStatus& status) {
  struct V {
    std::string operator()(const SiloStatus::Running&) const { return "Running"; }
    std::string operator()(const SiloStatus::Paused& p) const {
      // Resolves to the PauseReason overload, so a user pause reads "Paused { reason:
      // UserRequested }".
      return fmt::format("Paused {{ reason: {} }}", debug_string(p.reason));
    }
    std::string operator()(const SiloStatus::Stopped&) const { return "Stopped"; }
    std::string operator()(const SiloStatus::Starting&) const { return "Starting"; }
    std::string operator()(const SiloStatus::Failed& f) const {
      return fmt::format("Failed({})", base::text::debug_quote(f.message));
    }
    std::string operator()(const SiloStatus::Unknown&) const { return "Unknown"; }
  };
  return std::visit(V{}, status.value);
}

}  // namespace taluvo::orchestrator
