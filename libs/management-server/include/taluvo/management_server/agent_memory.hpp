#pragma once

// Memory of running agents, measured from the process table: a terminal agent owns the
// processes that carry its terminal id in their environment; a local agent owns its silo's
// supervised host process and that process's descendants. Blocking.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/platform/process_table.hpp"

namespace taluvo::management_server {

class AgentMemorySource {
 public:
  virtual ~AgentMemorySource() = default;
  // Silo id to the bytes of its host process tree, from the identities in processes.db.
  virtual std::map<std::string, std::uint64_t> sample_local(
      const std::filesystem::path& processes_db) = 0;
  // Terminal id to bytes of the processes of that terminal (those of the daemon at `scope`
  // when given), and the current pressure.
  virtual std::pair<std::map<std::string, std::uint64_t>, core::MemoryPressure> sample_on(
      const std::optional<std::filesystem::path>& scope) = 0;
};

// The process table of this machine.
class SystemAgentMemorySource final : public AgentMemorySource {
 public:
  using Table = std::function<std::vector<platform::ProcessEntry>(bool with_environment)>;
  SystemAgentMemorySource();
  // Seams for tests: the process table, boot time and pressure readers.
  SystemAgentMemorySource(Table table, std::function<std::uint64_t()> boot_time,
                          std::function<platform::MemoryPressure()> pressure);

  std::map<std::string, std::uint64_t> sample_local(
      const std::filesystem::path& processes_db) override;
  std::pair<std::map<std::string, std::uint64_t>, core::MemoryPressure> sample_on(
      const std::optional<std::filesystem::path>& scope) override;

 private:
  Table table_;
  std::function<std::uint64_t()> boot_time_;
  std::function<platform::MemoryPressure()> pressure_;
};

}  // namespace taluvo::management_server
