#pragma once

// Deleting a silo: its agent and proxies are stopped, plain keys scrubbed from its files, the
// silo moved to the trash, its runtime files removed, its provider keys parked under the trash
// entry and the orchestrator told to forget it. The work runs as a task of its own that
// finishes even when the caller stops waiting.

#include <string>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

struct DeleteRequest {
  std::string silo;
  std::vector<base::json::Value> agents;
  LifecycleContext ctx;
  std::shared_ptr<core::ProviderKeyStore> provider_keys;
};

// The trash entry id (empty when nothing was there to move).
base::Awaitable<LifecycleResult<std::string>> run_silo_delete(DeleteRequest request);

namespace trash_keys {
inline constexpr std::string_view TARGET = "silo_lifecycle::silo_lifecycle::trash_keys";

// Passes every call through, noting whether the deleted silo's own keys began to be cleared.
class SourceClears final : public core::ProviderKeyStore {
 public:
  SourceClears(core::ProviderKeyStore& inner, std::string source)
      : inner_(inner), source_(std::move(source)) {}
  std::expected<std::optional<std::string>, core::ProviderKeyError> get(
      std::string_view silo, core::SupportedProvider provider) override {
    return inner_.get(silo, provider);
  }
  std::expected<void, core::ProviderKeyError> store(std::string_view silo,
                                                    core::SupportedProvider provider,
                                                    std::string_view key) override {
    return inner_.store(silo, provider, key);
  }
  std::expected<void, core::ProviderKeyError> clear(std::string_view silo,
                                                    core::SupportedProvider provider) override {
    if (silo == source_) source_cleared_ = true;
    return inner_.clear(silo, provider);
  }
  bool source_cleared() const noexcept { return source_cleared_; }

 private:
  core::ProviderKeyStore& inner_;
  std::string source_;
  bool source_cleared_ = false;
};

// Parks the silo's provider keys under the entry's pseudo-silo, or clears them. Blocking;
// never fails (problems are logged and left for launch recovery).
void move_blocking(core::ProviderKeyStore& store, std::string_view silo, std::string_view entry);
}  // namespace trash_keys

}  // namespace taluvo::silo_lifecycle
