/*
 * Stands in for the supervisor port, keeping scripted answers and call records in public fields
 * behind one public mutex. A test sets the answers, lets the code under test call in, then reads
 * the records under that same lock. Discovery can also be held at a gate until release_discovery
 * opens it.
 */
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "taluvo/orchestrator/supervisor_port.hpp"

namespace taluvo::orchestrator::testing {

// A scripted supervisor: answers from fields set by the test and records every call.
class FakeSupervisor : public SupervisorPort {
 public:
  std::expected<std::vector<SupervisedInstance>, std::string> discover(
      const std::set<std::string>& recent) override {
    std::unique_lock lock(mutex);
    // Counted before the gate, so a test can see that a held call has arrived.
    ++discover_calls;
    last_recent = recent;
    // Waiting gives up the mutex, so other calls still go through. `discovered` is read
    // afterwards, so a change made during the hold is what the call returns.
    gate_cv.wait(lock, [&] { return !hold_discovery; });
    return discovered;
  }
  std::expected<void, OrchestratorError> stop(const std::string& silo) override {
    std::lock_guard lock(mutex);
    // Recorded before the error lookup, so a stop that fails is listed too.
    stops.push_back(silo);
    if (auto it = stop_errors.find(silo); it != stop_errors.end())
      return std::unexpected(it->second);
    return {};
  }
  std::expected<void, OrchestratorError> start(const std::string& silo,
                                               const InferencePath&) override {
    std::lock_guard lock(mutex);
    starts.push_back(silo);
    if (start_error) return std::unexpected(*start_error);
    return {};
  }
  void set_system_token(std::optional<std::string> token) override {
    std::lock_guard lock(mutex);
    tokens.push_back(std::move(token));
  }
  void reap_boot_orphans() override {
    std::lock_guard lock(mutex);
    ++reaps;
  }
  std::expected<void, std::string> remove_record(const std::string& silo) override {
    std::lock_guard lock(mutex);
    events.push_back("remove " + silo);
    return {};
  }
  bool terminate_group(int pid) override {
    std::lock_guard lock(mutex);
    events.push_back("term " + std::to_string(pid));
    return false;
  }

  void release_discovery() {
    {
      // Cleared under the lock, so a waiter cannot miss the change between its check and its
      // sleep.
      std::lock_guard lock(mutex);
      hold_discovery = false;
    }
    gate_cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable gate_cv;
  bool hold_discovery = false;
  std::expected<std::vector<SupervisedInstance>, std::string> discovered;
  std::map<std::string, OrchestratorError> stop_errors;
  std::optional<OrchestratorError> start_error;
  int discover_calls = 0;
  int reaps = 0;
  std::set<std::string> last_recent;
  // `events` is shared by remove_record and terminate_group to show their relative order, as in
  // "remove a", "term 42".
  std::vector<std::string> stops, starts, events;
  std::vector<std::optional<std::string>> tokens;
};

}  // namespace taluvo::orchestrator::testing
