/*
 * Keeps provider API keys in the secret store under one account per silo and provider, and moves
 * plaintext keys out of a silo's config file into that store. SystemProviderKeys does the store
 * calls, while move_silo_keys, clear_keys and the migration work through the ProviderKeyStore
 * interface and so accept another implementation. Both multi-step operations write the new copy
 * before they remove the old one, so a failed store call does not lose a key.
 */
#include "taluvo/core/credentials/provider_keys.hpp"

#include <vector>

#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::core {
namespace {

// The providers that move_silo_keys looks at. Ollama is left out because it has no key, and a new
// provider with a key must be added here or its key stays behind in a move.
constexpr std::array<SupportedProvider, 4> kKeyed = {
    SupportedProvider::Anthropic, SupportedProvider::OpenAI, SupportedProvider::Google,
    SupportedProvider::OpenRouter};

std::shared_ptr<platform::SecretStore> resolve(
    const std::shared_ptr<platform::SecretStore>& store) {
  // A null store means the process-wide one, looked up again on each call, so a later
  // set_keychain_secret_store takes effect on existing objects too.
  return store ? store : keychain_secret_store();
}

}  // namespace

std::string provider_keys::account(std::string_view silo, SupportedProvider provider) {
  // get, store and clear rebuild this string each time, so a change to its form or to a provider
  // name makes saved keys unreachable. The form is provider:<encoded silo>:anthropic.
  return "provider:" + encode_silo_keychain_segment(silo) + ":" + std::string(provider.name());
}

std::expected<std::optional<std::string>, ProviderKeyError> SystemProviderKeys::get(
    std::string_view silo, SupportedProvider provider) {
  auto r = resolve(store_)->get(kKeychainService, provider_keys::account(silo, provider));
  if (!r) return std::unexpected(to_keychain_error(r.error()));
  // An empty optional means success without a key; move_silo_keys relies on this to skip such
  // providers.
  return std::move(*r);
}

std::expected<void, ProviderKeyError> SystemProviderKeys::store(std::string_view silo,
                                                                SupportedProvider provider,
                                                                std::string_view key) {
  auto r = resolve(store_)->set(kKeychainService, provider_keys::account(silo, provider), key);
  if (!r) return std::unexpected(to_keychain_error(r.error()));
  return {};
}

std::expected<void, ProviderKeyError> SystemProviderKeys::clear(std::string_view silo,
                                                                SupportedProvider provider) {
  auto r = resolve(store_)->remove(kKeychainService, provider_keys::account(silo, provider));
  if (!r) return std::unexpected(to_keychain_error(r.error()));
  return {};
}

std::expected<std::optional<std::string>, ProviderKeyError> provider_keys::get(
    std::string_view silo, SupportedProvider provider) {
  return SystemProviderKeys().get(silo, provider);
}

std::expected<void, ProviderKeyError> provider_keys::store(std::string_view silo,
                                                           SupportedProvider provider,
                                                           std::string_view key) {
  return SystemProviderKeys().store(silo, provider, key);
}

std::expected<void, ProviderKeyError> move_silo_keys(ProviderKeyStore& store, std::string_view from,
                                                     std::string_view to) {
  // Without this exit the keys would be copied onto themselves and then deleted by the clear step.
  if (from == to) return {};
  std::vector<SupportedProvider> copied;
  for (SupportedProvider p : kKeyed) {
    auto key = store.get(from, p);
    if (!key) return std::unexpected(key.error());
    if (!*key) continue;
    // An error here or in the read returns before anything is cleared, so the source silo still
    // has its keys. Copies already written to the target stay there.
    if (auto s = store.store(to, p, **key); !s) return std::unexpected(s.error());
    copied.push_back(p);
  }
  // Sources are cleared only after the whole copy loop, and only for providers that had a key. An
  // error from this step means the target is complete but some source keys may remain.
  return clear_keys(store, from, copied);
}

std::expected<void, ProviderKeyError> clear_keys(ProviderKeyStore& store, std::string_view silo,
                                                 std::span<const SupportedProvider> providers) {
  std::expected<void, ProviderKeyError> first;
  for (SupportedProvider p : providers) {
    auto r = store.clear(silo, p);
    // A failure does not stop the loop, so the remaining providers are still tried. The first
    // error is the one returned; an empty list succeeds.
    if (!r && first) first = std::unexpected(r.error());
  }
  return first;
}

bool is_plaintext_provider_key(SupportedProvider provider, std::string_view value) {
  // Only the prefix is looked at, with no check of length or of whether the key works. Ollama
  // values are never treated as keys.
  switch (provider) {
    case SupportedProvider::Anthropic:
      return value.starts_with(kAnthropicKeyPrefix);
    case SupportedProvider::OpenAI:
      return value.starts_with(kOpenAIKeyPrefix);
    case SupportedProvider::Google:
      return value.starts_with(kGoogleKeyPrefix) || value.starts_with(kGoogleKeyPrefixShort);
    case SupportedProvider::OpenRouter:
      return value.starts_with(kOpenRouterKeyPrefix);
    case SupportedProvider::Ollama:
      return false;
  }
  return false;
}

std::size_t migrate_silo_plaintext_keys(const std::filesystem::path& silo_folder,
                                        std::string_view silo, ProviderKeyStore& store) {
  const auto folder = silo_folder / ".home" / ".openclaw";
  auto config = read_openclaw_config(folder);
  if (!config) {
    // A file we cannot read is left alone: rewriting it would lose what it holds.
    base::log::warn(provider_keys::kTarget, "migration: skipped silo '{}': {}", silo,
                    config.error().to_string());
    return 0;
  }
  const auto ptr = base::json::Value::json_pointer("/models/providers");
  // A missing config file is read as an empty object and ends here with 0. Testing for the path
  // first avoids indexing a pointer that is not there.
  if (!config->contains(ptr) || !(*config)[ptr].is_object()) return 0;
  // Edits go into a copy that reaches the disk only through atomic_config_write.
  base::json::Value copy = *config;
  auto& providers = copy[ptr];
  std::size_t count = 0;
  for (auto it = providers.begin(); it != providers.end(); ++it) {
    auto provider = SupportedProvider::parse(it.key());
    if (!provider || *provider == SupportedProvider::Ollama) continue;
    auto& entry = it.value();
    if (!entry.is_object()) continue;
    auto key_it = entry.find("apiKey");
    if (key_it == entry.end() || !key_it->is_string()) continue;
    const std::string value = key_it->get<std::string>();
    // References written by an earlier run start with "env:", so running the migration again skips
    // them. Values without a known prefix are left as they are.
    if (value.starts_with("env:") || !is_plaintext_provider_key(*provider, value)) continue;
    // The key must be in the store before the config value is replaced. If storing fails, this
    // entry keeps its plaintext and the loop goes on.
    if (auto r = store.store(silo, *provider, value); !r) {
      base::log::warn(provider_keys::kTarget,
                      "migration: failed to store key for '{}' in silo '{}': {}", it.key(), silo,
                      r.error().to_string());
      continue;
    }
    *key_it = "env:" + std::string(*provider->env_var());
    // By now an "anthropic" entry holds "env:ANTHROPIC_API_KEY". Dereferencing env_var is valid
    // because Ollama, the one provider without a variable, was skipped above.
    ++count;
  }
  // With nothing migrated the file is not rewritten, which keeps its formatting and timestamp.
  if (count > 0) {
    if (auto w = atomic_config_write(folder, copy); !w)
      base::log::error(provider_keys::kTarget,
                       "migration: failed to write updated config for silo '{}': {}", silo,
                       w.error().to_string());
  }
  return count;
}

std::size_t migrate_silo_plaintext_keys(const std::filesystem::path& silo_folder,
                                        std::string_view silo) {
  SystemProviderKeys keys;
  return migrate_silo_plaintext_keys(silo_folder, silo, keys);
}

}  // namespace taluvo::core
