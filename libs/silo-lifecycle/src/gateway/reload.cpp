/*
 * Holds what the running agentgateway's config is built from and applies changes to it while the
 * gateway runs. If the secrets hash is unchanged, new targets are stored and the key registry is
 * synced, whose change callback rewrites the config from the slot. If the hash differs, a restart
 * flag is set and the supervisor is woken. The active config, MCP state, LLM state and registry
 * pointer have separate mutexes. The rest adapts the slot to the outer gateway port, which one
 * call installs for the process.
 */
#include "taluvo/silo_lifecycle/gateway/reload.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::silo_lifecycle::gateway {

GatewayReloadSlot::GatewayReloadSlot(std::shared_ptr<GatewayCallerKeys> keys)
    : keys_(std::move(keys)) {}

// From here on, rewrite_with_keys writes the config and the sync methods stop answering Inactive.
// Targets and hashes should be in place by then, which is why spawn_gateway calls activate_mcp and
// activate_llm first.
void GatewayReloadSlot::activate(ActiveGatewayConfig config) {
  std::lock_guard lock(active_mutex_);
  active_ = std::move(config);
}

// Leaves the MCP and LLM state as it is; the next spawn replaces it. The mutex makes this wait for
// a rewrite in progress, so no config is written from the old settings afterwards.
void GatewayReloadSlot::deactivate() {
  std::lock_guard lock(active_mutex_);
  active_.reset();
}

std::optional<fs::path> GatewayReloadSlot::config_path() {
  std::lock_guard lock(active_mutex_);
  if (!active_) return std::nullopt;
  return gateway_config_path(active_->data_dir);
}

// Records the state a new child is about to start with. The hash stands for the secrets in that
// child's environment, and clearing the flag is right because this start fulfils the pending
// restart.
void GatewayReloadSlot::activate_mcp(SecretStore store, std::vector<SiloMcpTargets> targets,
                                     std::string hash) {
  std::lock_guard lock(mcp_mutex_);
  mcp_.store = std::move(store);
  mcp_.targets = std::move(targets);
  mcp_.hash = std::move(hash);
  mcp_.restart = false;
}

void GatewayReloadSlot::activate_llm(std::vector<LlmGatewayTarget> targets,
                                     std::vector<std::string> handled, std::string hash) {
  std::lock_guard lock(llm_mutex_);
  llm_.targets = std::move(targets);
  llm_.handled = std::move(handled);
  llm_.hash = std::move(hash);
  llm_.restart = false;
}

// Takes the two locks one after the other, not nested, so it adds no lock order of its own.
bool GatewayReloadSlot::restart_pending() {
  {
    std::lock_guard lock(mcp_mutex_);
    if (mcp_.restart) return true;
  }
  std::lock_guard lock(llm_mutex_);
  return llm_.restart;
}

// Copies the pointer under the lock, so the registry is called without keys_mutex_ held.
std::shared_ptr<GatewayCallerKeys> GatewayReloadSlot::caller_keys() {
  std::lock_guard lock(keys_mutex_);
  return keys_;
}

std::expected<void, std::string> GatewayReloadSlot::run_registry_sync() {
  auto keys = caller_keys();
  if (!keys) return {};
  return keys->sync_on_change();
}

// Applies newly resolved MCP targets. The answer is Inactive without a running config,
// RestartScheduled when the secrets changed, and ReloadedInPlace when the rewritten config is
// enough.
GatewayResult<GatewayReloadOutcome> GatewayReloadSlot::sync_mcp(GatewayMcpState state) {
  {
    std::lock_guard lock(active_mutex_);
    if (!active_) return GatewayReloadOutcome::Inactive;
  }
  {
    std::lock_guard lock(mcp_mutex_);
    // Secrets reach the child through its environment, which cannot be changed from outside once
    // it runs, so a new hash needs a new process. The stored targets stay untouched, still
    // matching the running child.
    if (state.secrets_hash != mcp_.hash) {
      mcp_.restart = true;
      wakeup_.notify_one();
      return GatewayReloadOutcome::RestartScheduled;
    }
    mcp_.targets = std::move(state.silos);
  }
  // Both mutexes must be free here: the sync leads back into rewrite_with_keys, which locks them
  // itself.
  if (auto synced = run_registry_sync(); !synced)
    return std::unexpected(GatewayError::config_write(synced.error()));
  // Checked again because the rewrite resolves the state afresh and may itself have found a
  // changed hash and asked for a restart.
  std::lock_guard lock(mcp_mutex_);
  return mcp_.restart ? GatewayReloadOutcome::RestartScheduled
                      : GatewayReloadOutcome::ReloadedInPlace;
}

GatewayResult<GatewayReloadOutcome> GatewayReloadSlot::sync_llm(GatewayLlmState state) {
  {
    std::lock_guard lock(active_mutex_);
    if (!active_) return GatewayReloadOutcome::Inactive;
  }
  {
    std::lock_guard lock(llm_mutex_);
    if (state.secrets_hash != llm_.hash) {
      llm_.restart = true;
      wakeup_.notify_one();
      return GatewayReloadOutcome::RestartScheduled;
    }
    llm_.targets = std::move(state.targets);
    llm_.handled = std::move(state.handled_silos);
  }
  if (auto synced = run_registry_sync(); !synced)
    return std::unexpected(GatewayError::config_write(synced.error()));
  // Looks at both flags, so a restart already wanted for MCP secrets is reported for an LLM change
  // too.
  return restart_pending() ? GatewayReloadOutcome::RestartScheduled
                           : GatewayReloadOutcome::ReloadedInPlace;
}

// Renders the config for the given keys and writes it, returning false when the slot is inactive.
// active_mutex_ is held to the end, and the MCP and LLM locks are taken inside it in turn; code
// holding one of those must not ask for active_mutex_.
GatewayResult<bool> GatewayReloadSlot::rewrite_with_keys(const std::vector<GatewayKey>& keys) {
  std::lock_guard active_lock(active_mutex_);
  if (!active_) return false;
  SecretStore store;
  {
    std::lock_guard lock(mcp_mutex_);
    // The store is null until activate_mcp has run; the stored targets are then rendered without
    // being resolved again.
    store = mcp_.store;
  }
  GatewayRenderInput input;
  {
    std::lock_guard lock(llm_mutex_);
    if (store) {
      auto silos = known_silos(active_->data_dir);
      auto fresh = resolve_llm_state_or_refuse_all(active_->data_dir, *store, silos);
      // On a changed hash the old targets are kept, so the config still fits the secrets the
      // running child has. The new ones arrive with the restart. The MCP block below follows the
      // same rule.
      if (fresh.secrets_hash != llm_.hash) {
        llm_.restart = true;
        wakeup_.notify_one();
      } else {
        llm_.targets = std::move(fresh.targets);
        llm_.handled = std::move(fresh.handled_silos);
      }
    }
    input.llm_targets = llm_.targets;
    input.llm_handled_silos = llm_.handled;
  }
  {
    std::lock_guard lock(mcp_mutex_);
    if (store) {
      auto fresh =
          resolve_gateway_mcp_state(active_->data_dir, *store, known_silos(active_->data_dir));
      if (fresh.secrets_hash != mcp_.hash) {
        mcp_.restart = true;
        wakeup_.notify_one();
      } else {
        mcp_.targets = std::move(fresh.silos);
      }
    }
    input.silo_mcp_targets = mcp_.targets;
  }
  // These values were fixed when the child was started, so a rewrite changes routes and keys but
  // not the ports.
  input.backend_secret_env = active_->backend_secret_env;
  input.host_key_hash = active_->host_key_hash;
  input.keys = keys;
  input.llm_port = active_->llm_port;
  input.mcp_port = active_->client_port;
  input.host_mcp_port = active_->host_mcp_port;
  input.stats_port = active_->stats_port;
  input.readiness_port = active_->readiness_port;
  auto written = write_gateway_config(active_->data_dir, input);
  if (!written) return std::unexpected(written.error());
  return true;
}

void GatewayReloadSlot::install_on_registry(std::shared_ptr<GatewayCallerKeys> keys) {
  if (!keys) return;
  // The slot owns the registry pointer and the registry owns this callback, so a strong pointer
  // would be a cycle that frees neither. weak_from_this needs the slot to be owned by a shared_ptr
  // already, which rules out calling this from its constructor.
  std::weak_ptr<GatewayReloadSlot> weak = weak_from_this();
  keys->set_on_change(
      [weak](const std::vector<GatewayKey>& entries) -> std::expected<void, std::string> {
        auto slot = weak.lock();
        // A slot that is gone has no config to write, so the key change counts as applied.
        if (!slot) return {};
        auto written = slot->rewrite_with_keys(entries);
        if (!written) return std::unexpected(written.error().to_string());
        return {};
      });
  std::lock_guard lock(keys_mutex_);
  keys_ = std::move(keys);
}

namespace {
std::expected<ReloadOutcome, silo_lifecycle::GatewayError> to_port(
    GatewayResult<GatewayReloadOutcome> r) {
  if (r) return *r;
  return std::unexpected(silo_lifecycle::GatewayError{r.error().to_string()});
}
// A state not resolved by this supervision carries nothing to apply.
const silo_lifecycle::GatewayError kForeignState{
    "gateway config write failed: the resolved gateway state is missing"};
}  // namespace

base::Awaitable<std::expected<ReloadOutcome, silo_lifecycle::GatewayError>>
GatewayReloadSlot::sync_mcp_servers(silo_lifecycle::GatewayMcpState state) {
  if (!state.detail) co_return std::unexpected(kForeignState);
  // The cast is unchecked. It relies on detail having been filled by to_port_state, which stores
  // exactly this type.
  auto resolved = *std::static_pointer_cast<const GatewayMcpState>(state.detail);
  // The job runs on the blocking pool, so it holds its own reference to keep the slot alive until
  // the sync is done.
  auto self = shared_from_this();
  auto job = [self, resolved = std::move(resolved)]() mutable {
    return to_port(self->sync_mcp(std::move(resolved)));
  };
  co_return co_await base::blocking(std::move(job));
}

base::Awaitable<std::expected<ReloadOutcome, silo_lifecycle::GatewayError>>
GatewayReloadSlot::sync_llm_endpoints(silo_lifecycle::GatewayLlmState state) {
  if (!state.detail) co_return std::unexpected(kForeignState);
  auto resolved = *std::static_pointer_cast<const GatewayLlmState>(state.detail);
  auto self = shared_from_this();
  auto job = [self, resolved = std::move(resolved)]() mutable {
    return to_port(self->sync_llm(std::move(resolved)));
  };
  co_return co_await base::blocking(std::move(job));
}

// One slot for the process, created on first use. The port installed below and the supervisor from
// start_gateway must meet in the same object, or a sync would change a slot that no child uses.
std::shared_ptr<GatewayReloadSlot> shared_reload_slot() {
  static const std::shared_ptr<GatewayReloadSlot> slot = std::make_shared<GatewayReloadSlot>();
  return slot;
}

silo_lifecycle::GatewayMcpState to_port_state(GatewayMcpState state) {
  silo_lifecycle::GatewayMcpState out;
  // The silo names are copied before the state is moved into detail; the other way round the loop
  // would find an emptied state.
  for (const auto& s : state.silos) out.silos.push_back(s.silo);
  out.detail = std::make_shared<const GatewayMcpState>(std::move(state));
  return out;
}

silo_lifecycle::GatewayLlmState to_port_state(GatewayLlmState state) {
  silo_lifecycle::GatewayLlmState out;
  for (const auto& t : state.targets) out.silos.push_back(t.silo);
  out.detail = std::make_shared<const GatewayLlmState>(std::move(state));
  return out;
}

namespace {
class SupervisionPort final : public GatewayPort {
 public:
  std::shared_ptr<silo_lifecycle::GatewayReloadSlot> reload_slot() override {
    return shared_reload_slot();
  }
  // The caller holds the endpoint-settings lock (shared) around this call.
  std::expected<silo_lifecycle::GatewayLlmState, std::string> resolve_gateway_llm_state(
      const fs::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
      const std::vector<std::string>& silos) override {
    auto state = resolve_gateway_llm_state_locked(data_dir, secrets, silos);
    if (!state) return std::unexpected(state.error());
    return to_port_state(std::move(*state));
  }
  std::expected<silo_lifecycle::GatewayMcpState, silo_lifecycle::GatewayError>
  resolve_gateway_mcp_state(const fs::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
                            const std::vector<std::string>& silos) override {
    // The namespace qualifier is needed: the bare name would find this member and not the free
    // function.
    return to_port_state(gateway::resolve_gateway_mcp_state(data_dir, secrets, silos));
  }
  std::expected<std::string, std::string> llm_virtual_key_for(std::string_view silo) override {
    return gateway::llm_virtual_key_for(silo);
  }
};
}  // namespace

// Can be called on each gateway start; the work is done once. The registry callback is set before
// the port becomes reachable, so a sync coming through the port can already rewrite the config.
void install_gateway_supervision() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto slot = shared_reload_slot();
    slot->install_on_registry(gateway_caller_keys());
    install_gateway_port(std::make_shared<SupervisionPort>());
  });
}

}  // namespace taluvo::silo_lifecycle::gateway
