#pragma once

// Model-provider API keys: one keychain item per silo and provider, never in silo files.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/credentials/provider_validation.hpp"

namespace taluvo::core {

// Same kinds, messages and display as KeychainError.
using ProviderKeyError = KeychainError;

class ProviderKeyStore {
 public:
  virtual ~ProviderKeyStore() = default;
  virtual std::expected<std::optional<std::string>, ProviderKeyError> get(
      std::string_view silo, SupportedProvider provider) = 0;
  virtual std::expected<void, ProviderKeyError> store(std::string_view silo,
                                                      SupportedProvider provider,
                                                      std::string_view key) = 0;
  virtual std::expected<void, ProviderKeyError> clear(std::string_view silo,
                                                      SupportedProvider provider) = 0;
};

// The keychain implementation. Without a store it uses keychain_secret_store().
class SystemProviderKeys final : public ProviderKeyStore {
 public:
  SystemProviderKeys() = default;
  explicit SystemProviderKeys(std::shared_ptr<platform::SecretStore> store)
      : store_(std::move(store)) {}

  std::expected<std::optional<std::string>, ProviderKeyError> get(
      std::string_view silo, SupportedProvider provider) override;
  std::expected<void, ProviderKeyError> store(std::string_view silo, SupportedProvider provider,
                                              std::string_view key) override;
  std::expected<void, ProviderKeyError> clear(std::string_view silo,
                                              SupportedProvider provider) override;

 private:
  std::shared_ptr<platform::SecretStore> store_;
};

namespace provider_keys {

inline constexpr std::string_view kTarget = "taluvo_core::provider_keys";

// "provider:" + the silo's keychain segment + ":" + the provider's key name.
std::string account(std::string_view silo, SupportedProvider provider);

std::expected<std::optional<std::string>, ProviderKeyError> get(std::string_view silo,
                                                                SupportedProvider provider);
std::expected<void, ProviderKeyError> store(std::string_view silo, SupportedProvider provider,
                                            std::string_view key);

}  // namespace provider_keys

// Copies every key-bearing provider's key (never Ollama) from `from` to `to`, then clears the
// copies under `from`. Stops at the first get or store failure, leaving what was copied.
std::expected<void, ProviderKeyError> move_silo_keys(ProviderKeyStore& store, std::string_view from,
                                                     std::string_view to);
// Clears every listed provider, even after a failure; returns the first failure.
std::expected<void, ProviderKeyError> clear_keys(ProviderKeyStore& store, std::string_view silo,
                                                 std::span<const SupportedProvider> providers);

bool is_plaintext_provider_key(SupportedProvider provider, std::string_view value);

// Moves plain-text API keys of the silo's OpenClaw configuration into `store` and rewrites
// the entries as "env:" references. Returns the number moved; failures only reach the log.
std::size_t migrate_silo_plaintext_keys(const std::filesystem::path& silo_folder,
                                        std::string_view silo, ProviderKeyStore& store);
// The same with SystemProviderKeys.
std::size_t migrate_silo_plaintext_keys(const std::filesystem::path& silo_folder,
                                        std::string_view silo);

}  // namespace taluvo::core
