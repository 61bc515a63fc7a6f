#pragma once

// Caller keys: the bearer keys with which a silo's agent (or the system silo, or a terminal)
// proves who it is to the host MCP server, and the gateway mode each caller's leases run
// under. One process-wide registry; every call takes its lock once.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::mcp_server {

struct CallerKeyError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// The key under which a caller's gateway mode is recorded; the reserved silo "system" (any
// letter case) maps to the system key.
struct CallerModeKey {
  bool system = false;
  std::string silo;  // empty for the system key
  static CallerModeKey for_silo(std::string_view silo);
  static CallerModeKey system_key() { return {true, {}}; }
  friend auto operator<=>(const CallerModeKey&, const CallerModeKey&) = default;
};

class CallerKeyRegistry {
 public:
  // A new plain key for the silo's agent; only its "sha256:" hash authenticates. Replaces a
  // key the silo had.
  std::expected<std::string, CallerKeyError> issue_silo_key(std::string_view silo,
                                                            std::string_view agent);
  std::expected<std::string, CallerKeyError> issue_system_key();
  void revoke_silo_key(std::string_view silo);
  void revoke_system_key();
  std::expected<void, CallerKeyError> try_revoke_silo_key(std::string_view silo);
  std::expected<void, CallerKeyError> try_revoke_system_key();
  std::optional<std::string> silo_key(std::string_view silo) const;
  std::optional<std::string> system_key() const;
  // The silo whose agent presents `key`, "system" for the system key.
  std::optional<std::string> authenticate(std::string_view key) const;

  // Conflict when the silo's live leases run under the other mode.
  std::expected<void, CallerKeyError> check_silo_gateway_mode(std::string_view silo,
                                                              bool gateway) const;
  std::expected<void, CallerKeyError> register_caller_gateway_mode(const CallerModeKey& key,
                                                                   bool gateway);
  std::optional<bool> silo_start_gateway_mode(std::string_view silo) const;

  // A new plain key for the agent running in the terminal; replaces one it had.
  std::expected<std::string, CallerKeyError> issue_terminal_key(std::string_view terminal_id,
                                                                std::string_view agent);
  bool has_terminal_key(std::string_view terminal_id) const;
  // The terminal whose agent presents `key`.
  std::optional<std::string> authenticate_terminal(std::string_view key) const;
  void revoke_terminal_key(std::string_view terminal_id);
  // A terminal without a key is no error.
  std::expected<void, CallerKeyError> try_revoke_terminal_key(std::string_view terminal_id);

  // Tests: make removals fail (a store that cannot be written), as a real registry backed by
  // a file can.
  void fail_revocations_for_testing(std::optional<std::string> message);

 private:
  struct Issued {
    std::string plain;
    std::string hash;
    std::string agent;
  };
  std::expected<void, CallerKeyError> remove_locked(const CallerModeKey& key);
  mutable std::mutex mutex_;
  std::map<CallerModeKey, Issued> keys_;
  std::map<CallerModeKey, bool> modes_;
  std::map<std::string, Issued, std::less<>> terminal_keys_;
  std::optional<std::string> revoke_failure_;
};

// The process-wide registry, created on first use.
CallerKeyRegistry& key_registry();

}  // namespace taluvo::mcp_server
