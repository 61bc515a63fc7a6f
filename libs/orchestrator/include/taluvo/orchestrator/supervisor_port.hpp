#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/orchestrator/errors.hpp"

namespace taluvo::orchestrator {

// A host process the supervisor found for a silo.
struct SupervisedInstance {
  std::string silo;
  bool live = false;
  std::optional<std::pair<std::string, std::uint16_t>> addr;  // loopback address and port
};

// The least the orchestrator needs of the process supervisor; the production adapter wraps
// the process manager's supervisor, tests use a fake.
class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;
  // Every supervised silo process known to the host. Blocking.
  virtual std::expected<std::vector<SupervisedInstance>, std::string> discover() = 0;
  // Stops the silo's process; a silo without a process is not an error. Blocking.
  virtual std::expected<void, OrchestratorError> stop(const std::string& silo) = 0;
};

}  // namespace taluvo::orchestrator
