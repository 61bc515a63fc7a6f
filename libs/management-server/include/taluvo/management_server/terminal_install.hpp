#pragma once

// Installing the agent programs that come with a vendor installer, watching and stopping that
// installation, and how a finished agent terminal ended. The daemon's labelled terminals are the
// whole state: an installer is found again by its "install" label.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server {

struct TerminalEnding {
  std::string address;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;
  std::string output;  // the last lines of its screen
};

inline constexpr std::uint32_t kInstallStatusLines = 200;
inline constexpr std::uint32_t kEndingLines = 20;

class TerminalInstallBackend {
 public:
  virtual ~TerminalInstallBackend() = default;
  virtual KcTask<kc_client::TerminalRecord> start_install(core::TerminalProgram harness) = 0;
  virtual KcTask<core::HarnessInstallStatusResponse> install_status(
      core::TerminalProgram harness) = 0;
  // False when no daemon runs; true once every unfinished installer of the harness is killed.
  virtual KcTask<bool> stop_install(core::TerminalProgram harness) = 0;
  virtual KcTask<std::optional<TerminalEnding>> finished_terminal_ending(std::string terminal) = 0;
};

// The installer interface of the application's relay backend.
std::shared_ptr<TerminalInstallBackend> install_backend(std::shared_ptr<KcTerminalBackend> core);

namespace install {
// {"install": word, "taluvo": "1"}; the word is "claude" or "codex".
std::map<std::string, std::string> install_labels(core::TerminalProgram harness);
bool is_installer_for(const kc_client::TerminalRecord& record, core::TerminalProgram harness);
// The last n lines, joined by line feeds, without a final one; CR before LF dropped.
std::string tail_lines(std::string_view text, std::size_t n);
core::HarnessInstallStatusResponse install_response(core::TerminalProgram harness,
                                                    core::HarnessInstallState state,
                                                    std::optional<std::int32_t> exit_code,
                                                    std::string output);
// The greatest address (longer is greater, then bytewise); of equals the later one.
std::optional<kc_client::TerminalRecord> newest(const std::vector<kc_client::TerminalRecord>& list);
// None when the daemon no longer knows the terminal.
KcTask<std::optional<std::string>> read_output_tail(const kc_client::KcClient& connection,
                                                    std::string terminal, std::uint32_t n);
}  // namespace install

}  // namespace taluvo::management_server
