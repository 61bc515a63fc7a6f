/*
 * Hands out one process-wide gateway port, guarded by a mutex, along with a few other shared
 * objects and a listing of silos on disk. Until another port is installed, a quiet one answers: it
 * reports reloads as inactive and refuses to issue keys. Shared objects are function-local
 * statics, so each is built on first use, whatever the order of static initialisation.
 */
#include "taluvo/silo_lifecycle/gateway_port.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::silo_lifecycle {

namespace {

class QuietReloadSlot final : public GatewayReloadSlot {
 public:
  base::Awaitable<std::expected<ReloadOutcome, GatewayError>> sync_mcp_servers(
      GatewayMcpState) override {
    co_return ReloadOutcome::Inactive;
  }
  base::Awaitable<std::expected<ReloadOutcome, GatewayError>> sync_llm_endpoints(
      GatewayLlmState) override {
    co_return ReloadOutcome::Inactive;
  }
};

class QuietGatewayPort final : public GatewayPort {
 public:
  std::shared_ptr<GatewayReloadSlot> reload_slot() override { return slot_; }
  std::expected<GatewayLlmState, std::string> resolve_gateway_llm_state(
      const std::filesystem::path&, core::mcp_secrets::McpSecretStore&,
      const std::vector<std::string>& silos) override {
    // Passes the given silos through and leaves the second field null; neither the path nor the
    // secret store is consulted.
    return GatewayLlmState{silos, nullptr};
  }
  std::expected<GatewayMcpState, GatewayError> resolve_gateway_mcp_state(
      const std::filesystem::path&, core::mcp_secrets::McpSecretStore&,
      const std::vector<std::string>& silos) override {
    return GatewayMcpState{silos, nullptr};
  }
  std::expected<std::string, std::string> llm_virtual_key_for(std::string_view silo) override {
    return std::unexpected("no gateway key is issued for '" + std::string(silo) +
                           "'; start the Folder again");
  }

 private:
  std::shared_ptr<GatewayReloadSlot> slot_ = std::make_shared<QuietReloadSlot>();
};

std::mutex& port_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<GatewayPort>& port_slot() {
  static std::shared_ptr<GatewayPort> p = std::make_shared<QuietGatewayPort>();
  return p;
}

}  // namespace

std::string_view to_string(ReloadOutcome outcome) noexcept {
  switch (outcome) {
    case ReloadOutcome::Inactive:
      return "Inactive";
    case ReloadOutcome::ReloadedInPlace:
      return "ReloadedInPlace";
    case ReloadOutcome::RestartScheduled:
      return "RestartScheduled";
  }
  // Reached only if the enum holds a value outside the listed cases.
  return "Inactive";
}

std::shared_ptr<GatewayPort> gateway_port() {
  std::lock_guard lock(port_mutex());
  // Returns a copy of the pointer, so a caller's port stays alive even if another is installed
  // meanwhile.
  return port_slot();
}

void install_gateway_port(std::shared_ptr<GatewayPort> port) {
  std::lock_guard lock(port_mutex());
  // Null puts a fresh quiet port back, so the slot is never null and shared_reload_slot can
  // dereference it unchecked.
  port_slot() = port ? std::move(port) : std::make_shared<QuietGatewayPort>();
}

std::shared_ptr<GatewayReloadSlot> shared_reload_slot() {
  // The mutex is already released when reload_slot runs, so a port may itself call gateway_port
  // there.
  return gateway_port()->reload_slot();
}

GatewayRuntimeSlot& shared_gateway_runtime_slot() {
  static GatewayRuntimeSlot slot;
  return slot;
}

std::shared_mutex& endpoint_settings_lock() {
  static std::shared_mutex m;
  return m;
}

std::vector<std::string> known_silos(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "silo_metadata", ec);
  // A missing or unreadable folder gives an empty list, not an error.
  if (ec) return out;
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    if (!core::is_valid_silo_name(name)) continue;
    // is_directory follows links, so a link to a folder would pass without the second test.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    out.push_back(std::move(name));
  }
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace taluvo::silo_lifecycle
