/*
 * Runs harness installers as labelled terminals, reports on them, stops them, and reads how a
 * finished agent terminal ended. The backend keeps no record of the installers it started: it
 * finds them again by their labels in each listing and derives the status from the terminal's
 * state and exit code. Status, stop and ending requests share the retry loop in attempts, while
 * starting an installer bypasses it. The helpers in the install namespace hold the label, ordering
 * and text rules that these requests rely on.
 */
#include "taluvo/management_server/terminal_install.hpp"

#include "taluvo/kc_client/install.hpp"

namespace taluvo::management_server {

namespace kc = kc_client;
using core::HarnessInstallState;
using core::TerminalProgram;

namespace install {

namespace {
// Every program other than Codex maps to "claude". The word is both the label value searched for
// and the one compared in is_installer_for, so the two stay in step.
std::string_view word(TerminalProgram harness) {
  return harness == TerminalProgram::Codex ? "codex" : "claude";
}
bool rpc_not_found(const KcError& e) {
  auto* rpc = e.get_if<kc::kc_errors::Rpc>();
  // The kind is optional, so an RPC error without one does not count as not found.
  return rpc && rpc->kind && *rpc->kind == "not_found";
}
}  // namespace

// Used as the filter of a listing; for Codex it is install=codex and taluvo=1.
std::map<std::string, std::string> install_labels(TerminalProgram harness) {
  return {{"install", std::string(word(harness))}, {"taluvo", "1"}};
}

bool is_installer_for(const kc::TerminalRecord& record, TerminalProgram harness) {
  if (!has_taluvo_label(record)) return false;
  auto it = record.labels.find("install");
  return it != record.labels.end() && it->second == word(harness);
}

// Returns the last n lines joined by '\n', without a newline at the end. With n = 2, "a\r\nb\nc\n"
// is split into a, b and c and gives "b\nc": the final newline adds no empty line, because the
// loop ends once start reaches the size. A '\r' is dropped only in front of a '\n'. Empty text or
// n = 0 gives an empty string.
std::string tail_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // The comparison comes first because the sizes are unsigned: 3 lines with n = 5 would wrap
  // around if subtracted directly.
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

core::HarnessInstallStatusResponse install_response(TerminalProgram harness,
                                                    HarnessInstallState state,
                                                    std::optional<std::int32_t> exit_code,
                                                    std::string output) {
  core::HarnessInstallStatusResponse r;
  r.harness = harness;
  r.state = state;
  r.exit_code = exit_code;
  r.output = std::move(output);
  return r;
}

// Ranks records by address alone, not by time: a longer address wins, and equal lengths are
// compared as text. So "t10" beats "t9", which a plain text comparison would get wrong. This works
// as an age order only while addresses count upwards without padding. An empty list gives no
// record.
std::optional<kc::TerminalRecord> newest(const std::vector<kc::TerminalRecord>& list) {
  const kc::TerminalRecord* best = nullptr;
  for (const auto& r : list) {
    if (!best || r.address.size() > best->address.size() ||
        (r.address.size() == best->address.size() && r.address >= best->address))
      best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Separates three outcomes: the text, an empty optional when the terminal no longer exists, and an
// error for everything else. Callers decide for themselves what a vanished terminal means.
KcTask<std::optional<std::string>> read_output_tail(const kc::KcClient& connection,
                                                    std::string terminal, std::uint32_t n) {
  auto reading = connection.read_terminal(std::move(terminal), n, std::nullopt);
  auto r = co_await std::move(reading);
  if (!r) {
    if (rpc_not_found(r.error())) co_return std::optional<std::string>();
    co_return std::unexpected(r.error());
  }
  // The text is cut to n lines again here, so the limit holds whatever amount the read returned.
  co_return std::optional<std::string>(tail_lines(r->text, n));
}

}  // namespace install

namespace {

class KcInstallBackend final : public TerminalInstallBackend {
 public:
  explicit KcInstallBackend(std::shared_ptr<KcTerminalBackend> core) : core_(std::move(core)) {}

  KcTask<kc::TerminalRecord> start_install(TerminalProgram harness) override {
    auto handle = co_await core_->live_client();
    if (!handle) co_return std::unexpected(handle.error());
    auto params = kc::installer_params(
        harness == TerminalProgram::Codex ? kc::InstallHarness::Codex : kc::InstallHarness::Claude);
    if (!params) co_return std::unexpected(params.error());
    auto running = handle->client.run_terminal(std::move(*params));
    // If the connection is lost while waiting, the caller gets the error although the installer
    // may have started; a later install_status can find it by its labels.
    auto r = co_await std::move(running);
    // Never repeated: one request starts at most one installer.
    if (!r && connection_lost(r.error())) co_await core_->forget_client(handle->generation);
    co_return r;
  }

  KcTask<core::HarnessInstallStatusResponse> install_status(TerminalProgram harness) override {
    // Serves two cases: no daemon is running, or the daemon lists no installer for this harness.
    // The lambda takes a copy because the same value is also passed to attempts.
    auto none = install::install_response(harness, HarnessInstallState::None, std::nullopt, "");
    auto attempt = [harness, none](kc::KcClient c) -> KcTask<core::HarnessInstallStatusResponse> {
      auto listing = c.list_terminals(true, install::install_labels(harness));
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(listed.error());
      std::vector<kc::TerminalRecord> open, done;
      for (auto& r : listed->terminals) {
        // The labels are checked again on each record, so the split below does not depend on the
        // filter of the listing alone.
        if (!install::is_installer_for(r, harness)) continue;
        (r.state == "finished" ? done : open).push_back(r);
      }
      // An unfinished installer takes precedence over all finished ones, whatever their addresses.
      // With t12 finished and t9 still open, t9 is chosen and the answer is Running, not the
      // result of t12.
      auto chosen = install::newest(open.empty() ? done : open);
      if (!chosen) co_return none;
      auto reading = install::read_output_tail(c, chosen->address, kInstallStatusLines);
      auto output = co_await std::move(reading);
      if (!output) co_return std::unexpected(output.error());
      // A terminal that vanished between the listing and the read still gets a status, just with
      // empty output.
      std::string text = output->value_or("");
      if (chosen->state != "finished")
        co_return install::install_response(harness, HarnessInstallState::Running, std::nullopt,
                                            std::move(text));
      // Only an exit code equal to 0 counts as success; anything else falls through to Failed with
      // the code passed along.
      if (chosen->exit_code == 0)
        co_return install::install_response(harness, HarnessInstallState::Succeeded, 0,
                                            std::move(text));
      co_return install::install_response(harness, HarnessInstallState::Failed, chosen->exit_code,
                                          std::move(text));
    };
    co_return co_await attempts<core::HarnessInstallStatusResponse>(std::move(attempt), none);
  }

  // Kills every unfinished installer of the harness, not just the newest. The result is true once
  // the list has been worked through, even if nothing matched, and false only when no daemon is
  // running. A retry starts from a new listing, so repeating it does no harm.
  KcTask<bool> stop_install(TerminalProgram harness) override {
    auto attempt = [harness](kc::KcClient c) -> KcTask<bool> {
      auto listing = c.list_terminals(false, install::install_labels(harness));
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(listed.error());
      for (const auto& r : listed->terminals) {
        if (!install::is_installer_for(r, harness) || r.state == "finished") continue;
        auto killing = c.kill_terminal(r.address, std::nullopt);
        auto killed = co_await std::move(killing);
        if (!killed) {
          auto* rpc = killed.error().get_if<kc::kc_errors::Rpc>();
          if (rpc && rpc->kind && *rpc->kind == "not_found") continue;  // ended meanwhile
          // The first other failure ends the attempt, leaving later terminals in the list
          // untouched.
          co_return std::unexpected(killed.error());
        }
      }
      co_return true;
    };
    co_return co_await attempts<bool>(std::move(attempt), false);
  }

  // Gives an ending only for an agent terminal that is listed as finished. No running daemon, no
  // match and a terminal that vanished before its output was read all give an empty optional.
  KcTask<std::optional<TerminalEnding>> finished_terminal_ending(std::string terminal) override {
    auto attempt = [terminal](kc::KcClient c) -> KcTask<std::optional<TerminalEnding>> {
      auto listing = c.list_terminals(true, {{"taluvo", "1"}});
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(listed.error());
      // Points into listed, which stays in the coroutine frame, so the pointer remains valid
      // across the read below.
      const kc::TerminalRecord* found = nullptr;
      for (const auto& r : listed->terminals) {
        if (r.address == terminal && is_taluvo_agent_terminal(r) && r.state == "finished") {
          found = &r;
          break;
        }
      }
      if (!found) co_return std::optional<TerminalEnding>();
      TerminalEnding ending{found->address, found->exit_code, found->reason, {}};
      auto reading = install::read_output_tail(c, terminal, kEndingLines);
      auto output = co_await std::move(reading);
      if (!output) co_return std::unexpected(output.error());
      // Unlike install_status, which keeps going with empty text, this drops the whole ending when
      // the output can no longer be read.
      if (!*output) co_return std::optional<TerminalEnding>();
      ending.output = std::move(**output);
      co_return std::optional<TerminalEnding>(std::move(ending));
    };
    co_return co_await attempts<std::optional<TerminalEnding>>(std::move(attempt), std::nullopt);
  }

 private:
  // Two attempts on a running daemon, never starting one; a lost connection is forgotten and
  // tried once more.
  template <class T, class Attempt>
  KcTask<T> attempts(Attempt attempt, T when_not_running) {
    for (int i = 0; i < 2; ++i) {
      auto acquiring = core_->running_client();
      auto handle = co_await std::move(acquiring);
      if (!handle) co_return std::unexpected(handle.error());
      // An empty handle means that no daemon is running, which is a normal answer here and not an
      // error.
      if (!*handle) co_return when_not_running;
      // The attempt is a coroutine lambda that reads its captures from the closure, so the closure
      // must outlive the awaited task. Being a parameter, it lives in this coroutine's frame and
      // can be called twice.
      auto trying = attempt((*handle)->client);
      auto r = co_await std::move(trying);
      if (r || !connection_lost(r.error())) co_return r;
      // Forgetting comes before the check of i, so a connection lost on the second attempt is
      // dropped too and the next request does not meet it.
      co_await core_->forget_client((*handle)->generation);
      if (i == 1) co_return r;
    }
    co_return when_not_running;
  }

  std::shared_ptr<KcTerminalBackend> core_;
};

}  // namespace

std::shared_ptr<TerminalInstallBackend> install_backend(std::shared_ptr<KcTerminalBackend> core) {
  return std::make_shared<KcInstallBackend>(std::move(core));
}

}  // namespace taluvo::management_server
