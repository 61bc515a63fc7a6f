#pragma once

// MCP caller keys of harness agent terminals: every terminal an agent runs in gets a key of its
// own, written where the agent's MCP client reads it, and loses it when the terminal or the
// agent goes. A terminal whose key cannot be issued is stopped rather than left keyless.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/kc_client/records.hpp"

namespace taluvo::management_server {

class TerminalRelayBackend;

// The host MCP server's caller-key registry and gateway-mode files, as far as terminal keys go.
// Texts are the registry's own display texts.
class TerminalKeyRegistry {
 public:
  virtual ~TerminalKeyRegistry() = default;
  virtual std::expected<std::string, std::string> issue_terminal_key(std::string_view terminal_id,
                                                                     std::string_view agent,
                                                                     std::string_view folder) = 0;
  virtual void revoke_terminal_key(std::string_view terminal_id) = 0;
  // The text when the gateway could not reload its keys (the key may still be accepted).
  virtual std::expected<void, std::string> try_revoke_terminal_key(
      std::string_view terminal_id) = 0;
  virtual bool has_terminal_key(std::string_view terminal_id) const = 0;
  // Whether the Folder's agents use the gateway, or "the gateway setting of Folder {} is
  // unreadable: {}".
  virtual std::expected<bool, std::string> resolve_terminal_gateway_mode(
      const std::filesystem::path& base, std::string_view folder) = 0;
  virtual std::expected<void, std::string> record_terminal_gateway_mode(
      const std::filesystem::path& base, std::string_view terminal_id, std::string_view agent,
      std::string_view folder, bool gateway) = 0;
  // A failure is only logged.
  virtual void remove_terminal_mode_file(const std::filesystem::path& base,
                                         std::string_view terminal_id) = 0;
};

namespace harness_keys {

// Blocking (file work): mints the key, records the gateway mode, writes the key file (0600 in a
// 0700 folder). Nothing stays behind when a step after minting fails.
std::expected<void, std::string> issue(TerminalKeyRegistry* keys, const std::filesystem::path& base,
                                       std::string_view terminal_id, std::string_view agent,
                                       std::string_view folder);
// Blocking: removes the key file and mode file and withdraws the key.
std::expected<void, std::string> try_revoke(TerminalKeyRegistry* keys,
                                            const std::filesystem::path& base,
                                            std::string_view terminal_id);
// Blocking: revokes every listed terminal labelled with the agent and not in `keep`; all are
// tried; the first failure's text.
std::expected<void, std::string> revoke_agent(TerminalKeyRegistry* keys,
                                              const std::filesystem::path& base,
                                              std::string_view agent,
                                              const std::vector<kc_client::TerminalRecord>& listed,
                                              const std::vector<kc_client::TerminalRecord>& keep);

// Issues the new terminal's key on the blocking pool; on failure kills the terminal and returns
// the issue text.
base::Awaitable<std::expected<void, std::string>> issue_key_or_stop(
    std::shared_ptr<TerminalRelayBackend> backend, std::shared_ptr<TerminalKeyRegistry> keys,
    std::filesystem::path base, core::HarnessAgentRecord record, std::string terminal_id,
    std::filesystem::path silos_dir);

base::Awaitable<std::expected<void, std::string>> try_revoke_async(
    std::shared_ptr<TerminalKeyRegistry> keys, std::filesystem::path base, std::string terminal_id);

}  // namespace harness_keys
}  // namespace taluvo::management_server
