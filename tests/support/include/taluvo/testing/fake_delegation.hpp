/*
 * Stands in for the terminal backend and the agent directory, so coordinator tests need no daemon
 * or real agents. A test scripts the answers through setters and public fields, lets the
 * coordinator call the overridden methods, and then reads what was recorded. Each fake guards its
 * data with its own mutex, since the calls arrive on runtime threads while the test reads from its
 * own. Terminals started through the backend join the list it reports, so a later listing shows
 * them.
 */
#pragma once

// In-process fakes of the coordinator's collaborators, over the real state hub and a manual
// clock.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::agent_detect::fake {

// Builds a terminal record with the given id as its address. An empty `program` leaves out the
// program label altogether, which gives a terminal that does not say what runs in it.
inline TerminalRecord record(std::string id, std::string program = "claude",
                             std::optional<std::string> parent = std::nullopt,
                             std::string state = "live") {
  TerminalRecord r;
  r.address = std::move(id);
  r.state = std::move(state);
  r.labels = {{"taluvo", "1"}};
  if (!program.empty()) r.labels["program"] = program;
  r.parent = std::move(parent);
  return r;
}

// Records each request under the lock and answers from the scripted fields. Unless told otherwise,
// sends succeed, reads return `screen` at once and listings return `records`.
class Backend final : public TerminalDelegationBackend {
 public:
  // How a send to one terminal ends: accepted, refused as still starting, refused with a protocol
  // error, or left without an answer.
  enum class SendMode { ok, still_starting, fail, hang };

  std::string debug_string() const override { return "FakeBackend"; }

  Task<KcResult<TerminalRecord>> run_terminal(kc_client::RunRequest request) override {
    std::lock_guard g(mutex);
    runs.push_back(request);
    // The first terminal is "w1", the second "w2". Records seeded by a test do not advance the
    // counter, so a seeded "w1" would share its address with the first one started here.
    auto r = record(fmt_id(++next_id), std::string(kc_client::command_word(request.program)),
                    request.parent);
    records.push_back(r);
    co_return r;
  }
  Task<KcResult<kc_client::SendOutcome>> send_terminal(SendRequest request) override {
    SendMode mode;
    {
      std::lock_guard g(mutex);
      // Every send counts as an attempt, but only an accepted one is also put in `sent`: one send
      // to a terminal set to `fail` gives one attempt and nothing sent.
      attempts.push_back(request);
      auto it = send_modes.find(request.terminal);
      mode = it == send_modes.end() ? SendMode::ok : it->second;
      if (mode == SendMode::ok) sent.push_back(request);
    }
    // Runs after the lock is released, because the `hang` case suspends. A std::mutex held across
    // a suspension would block every other call and might be unlocked on another thread.
    switch (mode) {
      case SendMode::ok:
        co_return kc_client::SendOutcome{};
      case SendMode::still_starting:
        co_return std::unexpected(KcError(kc_client::kc_errors::Rpc{
            -32000,
            "terminal " + request.terminal + " is still starting: its output has not settled",
            "unavailable", std::nullopt}));
      case SendMode::fail:
        co_return std::unexpected(KcError::protocol("send refused"));
      case SendMode::hang: {
        // Local to this call, so nothing can notify it: the send stays pending until the caller
        // drops it.
        base::Notify never;
        co_await never.notified();
        co_return kc_client::SendOutcome{};
      }
    }
    co_return kc_client::SendOutcome{};
  }
  Task<KcResult<kc_client::ReadOutput>> read_terminal(ReadRequest request) override {
    bool hangs = false;
    std::string text;
    {
      std::lock_guard g(mutex);
      reads.push_back(request);
      // With `hang_reads_of` unset no read hangs. Set to 200, a read of 200 lines hangs while one
      // of 50 is answered at once.
      hangs = hang_reads_of && request.lines == hang_reads_of;
      // Copied before the wait, so a read that hangs and is later released returns the screen as
      // it was when the read was made.
      text = screen;
    }
    if (hangs) co_await hang.cancelled();  // until the caller gives up
    co_return kc_client::ReadOutput{text, true, "screen", std::nullopt};
  }
  Task<KcResult<std::vector<TerminalRecord>>> list_terminals() override {
    std::lock_guard g(mutex);
    // Stays in force for every listing until set_list_error(nullopt) clears it.
    if (list_error) co_return std::unexpected(KcError::protocol(*list_error));
    co_return records;
  }
  void observe_terminal(const TerminalRecord& r) override {
    std::lock_guard g(mutex);
    observed.push_back(r.address);
  }
  // The startup figures are fixed here, and a test that moves the clock has to go by them: 600 ms
  // of idle dwell, 6 s for the assignment probe and 12 s until attention.
  bool tracks_startup() const override { return true; }
  std::chrono::milliseconds startup_attention_timeout() const override {
    return std::chrono::seconds(12);
  }
  std::chrono::milliseconds assign_startup_probe_timeout() const override {
    return std::chrono::seconds(6);
  }
  std::chrono::milliseconds startup_idle_dwell() const override {
    return std::chrono::milliseconds(600);
  }

  void set_records(std::vector<TerminalRecord> r) {
    std::lock_guard g(mutex);
    records = std::move(r);
  }
  // Holds for all later sends to this terminal, not just the next one, until another mode is set.
  void set_send_mode(const std::string& terminal, SendMode mode) {
    std::lock_guard g(mutex);
    send_modes[terminal] = mode;
  }
  std::vector<SendRequest> sent_texts() {
    std::lock_guard g(mutex);
    return sent;
  }
  std::size_t attempt_count() {
    std::lock_guard g(mutex);
    return attempts.size();
  }
  // Copies taken under the lock: the coordinator adds to these on the runtime's threads.
  std::vector<kc_client::RunRequest> run_requests() {
    std::lock_guard g(mutex);
    return runs;
  }
  std::vector<ReadRequest> read_requests() {
    std::lock_guard g(mutex);
    return reads;
  }
  std::vector<TerminalRecord> terminal_records() {
    std::lock_guard g(mutex);
    return records;
  }
  void set_list_error(std::optional<std::string> error) {
    std::lock_guard g(mutex);
    list_error = std::move(error);
  }

  // Guards all the fields below. `screen`, `observed` and `hang_reads_of` have no accessor, so a
  // test that touches them while the coordinator runs must take this lock itself. It is not
  // recursive: calling an accessor while holding it would deadlock.
  std::mutex mutex;
  std::vector<TerminalRecord> records;
  std::map<std::string, SendMode> send_modes;
  std::vector<SendRequest> attempts;
  std::vector<SendRequest> sent;
  std::vector<ReadRequest> reads;
  std::vector<kc_client::RunRequest> runs;
  std::vector<std::string> observed;
  std::optional<std::string> list_error;
  std::string screen;
  // Reads of this many history lines never answer.
  std::optional<std::optional<std::uint32_t>> hang_reads_of;
  // Shared by all hanging reads: cancelling it releases them together.
  base::CancellationToken hang;
  int next_id = 0;

 private:
  static std::string fmt_id(int n) { return "w" + std::to_string(n); }
};

// Answers lookups by agent name from maps the test fills. A name that is missing gives a different
// result in each method: an error, no parent, or an unknown agent.
class Directory final : public HarnessAgentDirectory {
 public:
  std::string debug_string() const override { return "FakeDirectory"; }
  Task<std::expected<TaskReopen, std::string>> reopen_for_task(std::string name) override {
    std::lock_guard g(mutex);
    auto it = reopened.find(name);
    if (it == reopened.end()) co_return std::unexpected(std::string("no agent named " + name));
    co_return it->second;
  }
  Task<std::expected<std::optional<std::string>, std::string>> chat_address_of(
      std::string) override {
    co_return std::optional<std::string>();
  }
  Task<std::expected<std::optional<std::string>, std::string>> parent_of(
      std::string name) override {
    std::lock_guard g(mutex);
    auto it = parents.find(name);
    // A missing entry is a success without a value, meaning no parent, and not a failed lookup.
    if (it == parents.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }
  Task<std::expected<TerminalRecord, std::string>> start_child(
      AgentCliProgram, ChildAgent child, std::optional<std::string> parent) override {
    std::lock_guard g(mutex);
    // The request is kept although the call always fails, so a test can check what the coordinator
    // asked for and how it takes the refusal.
    children.emplace_back(std::move(child), std::move(parent));
    co_return std::unexpected(std::string("not scripted"));
  }
  Task<std::expected<TerminalRecord, std::string>> reopen(std::string) override {
    co_return std::unexpected(std::string("not scripted"));
  }
  Task<LiveAgent> live_terminal(std::string name) override {
    std::lock_guard g(mutex);
    auto it = agents.find(name);
    co_return it == agents.end() ? LiveAgent::unknown() : it->second;
  }
  Task<std::expected<std::vector<std::string>, std::string>> agents_in_folder(
      std::filesystem::path) override {
    co_return std::vector<std::string>{};
  }
  // Reports success without touching the disk or the maps.
  Task<std::expected<void, std::string>> delete_folder_with_agents(std::filesystem::path,
                                                                   FolderDeletion) override {
    co_return std::expected<void, std::string>();
  }

  // Guards the maps and `children`. There are no setters here, so fill the maps before the
  // coordinator runs or hold this lock.
  std::mutex mutex;
  std::map<std::string, LiveAgent> agents;
  std::map<std::string, std::string> parents;
  std::map<std::string, TaskReopen> reopened;
  // What start_child was asked for: the child and the delegating terminal.
  std::vector<std::pair<ChildAgent, std::optional<std::string>>> children;
};

}  // namespace taluvo::agent_detect::fake
