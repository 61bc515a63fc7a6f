/*
 * Connects two key interfaces of the management server to the key registry and the terminal mode
 * functions of mcp_server. The adapters keep no state of their own; they look up the registry on
 * each call that needs it and turn its typed errors into text through two small helpers. Callers
 * reach them only through the factory functions at the end, which return the interface types.
 */
#include "taluvo/management_server/caller_key_ports.hpp"

#include "taluvo/mcp_server/caller_keys.hpp"

namespace taluvo::management_server {
namespace {

namespace mcp = mcp_server;

// For calls whose value matters to the caller: the value is moved out unchanged, and an error
// keeps only its text.
template <class T>
std::expected<T, std::string> texts(std::expected<T, mcp::CallerKeyError> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// For revocations: both true and false from the registry count as success, so the caller learns
// only whether the call itself failed.
std::expected<void, std::string> done(std::expected<bool, mcp::CallerKeyError> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

// Revocation comes in two forms: the plain one discards the registry's result, the try_ one
// reports a failure. Code that must know whether a revocation went through needs the try_ form.
class RegistryOutsideKeys final : public OutsideSessionKeys {
 public:
  std::vector<std::string> outside_sessions_snapshot() override {
    return mcp::key_registry().outside_sessions_snapshot();
  }
  std::expected<std::string, std::string> issue_outside_key(std::string_view name) override {
    return texts(mcp::key_registry().issue_outside_key(name));
  }
  void revoke_outside_key(std::string_view name) override {
    (void)mcp::key_registry().revoke_outside_key(name);
  }
  std::expected<void, std::string> try_revoke_outside_key(std::string_view name) override {
    return done(mcp::key_registry().try_revoke_outside_key(name));
  }
};

// Key operations go to the registry, while the gateway mode operations go to free functions that
// take a base directory. The same split between plain and try_ revocation applies as for outside
// keys.
class RegistryTerminalKeys final : public TerminalKeyRegistry {
 public:
  std::expected<std::string, std::string> issue_terminal_key(std::string_view terminal_id,
                                                             std::string_view agent,
                                                             std::string_view folder) override {
    return texts(mcp::key_registry().issue_terminal_key(terminal_id, agent, folder));
  }
  void revoke_terminal_key(std::string_view terminal_id) override {
    (void)mcp::key_registry().revoke_terminal_key(terminal_id);
  }
  std::expected<void, std::string> try_revoke_terminal_key(std::string_view terminal_id) override {
    return done(mcp::key_registry().try_revoke_terminal_key(terminal_id));
  }
  bool has_terminal_key(std::string_view terminal_id) const override {
    return mcp::key_registry().has_terminal_key(terminal_id);
  }
  // The mode functions' results are returned directly, without the error conversion that the key
  // calls need.
  std::expected<bool, std::string> resolve_terminal_gateway_mode(const std::filesystem::path& base,
                                                                 std::string_view folder) override {
    return mcp::resolve_terminal_gateway_mode(base, folder);
  }
  std::expected<void, std::string> record_terminal_gateway_mode(const std::filesystem::path& base,
                                                                std::string_view terminal_id,
                                                                std::string_view agent,
                                                                std::string_view folder,
                                                                bool gateway) override {
    return mcp::record_terminal_gateway_mode(base, terminal_id, agent, folder, gateway);
  }
  void remove_terminal_mode_file(const std::filesystem::path& base,
                                 std::string_view terminal_id) override {
    mcp::remove_terminal_mode_file(base, terminal_id);
  }
};

}  // namespace

// Each call makes a new adapter; since it holds no state, callers need not share one.
std::shared_ptr<OutsideSessionKeys> registry_outside_keys() {
  return std::make_shared<RegistryOutsideKeys>();
}

std::shared_ptr<TerminalKeyRegistry> registry_terminal_keys() {
  return std::make_shared<RegistryTerminalKeys>();
}

}  // namespace taluvo::management_server
