#pragma once

// Model providers: the provider list, the key-form check, OpenAI-compatible endpoint addresses,
// the Ollama model listing, and the OpenClaw provider configuration file.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/errors.hpp"
#include "taluvo/net/remote_client.hpp"

namespace taluvo::core {

class SupportedProvider {
 public:
  enum Value { Anthropic, OpenAI, Google, OpenRouter, Ollama };

  // Implicit both ways, so members read as SupportedProvider::Google and switch like an enum.
  constexpr SupportedProvider(Value v) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }

  // Exact, case-sensitive; no trimming.
  static std::optional<SupportedProvider> parse(std::string_view name) noexcept;
  // "anthropic", "openai", "google", "openrouter", "ollama".
  std::string_view name() const noexcept;
  // The environment variable of the key ("ANTHROPIC_API_KEY", ...); none for Ollama.
  std::optional<std::string_view> env_var() const noexcept;

 private:
  Value value_;
};

// Every provider, in the order providers are iterated.
inline constexpr std::array<SupportedProvider, 5> kSupportedProviders = {
    SupportedProvider::Anthropic, SupportedProvider::OpenAI, SupportedProvider::Google,
    SupportedProvider::OpenRouter, SupportedProvider::Ollama};

// The prefixes providers publish for their API keys.
inline constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";
inline constexpr std::string_view kOpenAIKeyPrefix = "sk-";
inline constexpr std::string_view kGoogleKeyPrefix = "AIza";
inline constexpr std::string_view kGoogleKeyPrefixShort = "AQ.";
inline constexpr std::string_view kOpenRouterKeyPrefix = "sk-or-v1-";

class ValidationError {
 public:
  enum class Kind { InvalidFormat, Rejected, Unreachable, ModelUnavailable, Unsupported };

  ValidationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::string to_string() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

std::expected<void, ValidationError> validate_key_prefix(SupportedProvider provider,
                                                         std::string_view key);

// Normalised address (path ending in "/v1") or the refusal message.
std::expected<std::string, std::string> validate_and_normalise_openai_endpoint_url(
    std::string_view address);
bool is_loopback_endpoint_url(std::string_view address);

// The time limit of every Ollama listing request.
inline constexpr std::chrono::seconds kOllamaListTimeout{5};

// Installed model names, largest first (unknown sizes first), or Unreachable.
boost::asio::awaitable<std::expected<std::vector<std::string>, ValidationError>> list_ollama_models(
    net::RemoteClient& client, std::string base_url);
// The first "gemma4..." model, else the first listed, else none (also on any error).
boost::asio::awaitable<std::optional<std::string>> default_ollama_model(net::RemoteClient& client,
                                                                        std::string base_url);

// The same decoding of a /api/tags body, for callers and tests without a client.
std::expected<std::vector<std::string>, ValidationError> parse_ollama_tags(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The OpenClaw provider configuration, "openclaw.json" in the folder `.openclaw` of a silo's
// `.home`.

inline constexpr std::string_view kOpenclawConfigFile = "openclaw.json";
inline constexpr std::string_view kDefaultOllamaBaseUrl = "http://localhost:11434";
// Larger configuration files are refused rather than read.
inline constexpr std::size_t kOpenclawConfigLimit = 4 * 1024 * 1024;

// The configuration in `folder`. A missing file reads as an empty object; a file that exists
// but cannot be read or is not JSON is an error (kind Runtime) naming the path, so that no
// caller replaces a file it could not read.
std::expected<base::json::Value, AppError> read_openclaw_config(
    const std::filesystem::path& folder);

base::json::Value build_provider_config(SupportedProvider provider,
                                        std::optional<std::string_view> ollama_base_url);

std::expected<base::json::Value, AppError> merge_provider_into_config(base::json::Value config,
                                                                      SupportedProvider provider,
                                                                      base::json::Value entry);

std::expected<void, AppError> atomic_config_write(const std::filesystem::path& folder,
                                                  const base::json::Value& config);

}  // namespace taluvo::core
