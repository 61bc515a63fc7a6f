/*
 * Models one endpoint per silo in three shapes: an upsert request comes in, a config is stored,
 * and a view goes out. validate_endpoint_upsert turns the request into a config, the storage
 * functions keep that config under the silo's name, and build_llm_endpoint_view combines it with a
 * flag for the API key. The key itself has no field in the config or the view; it arrives in the
 * request and is otherwise handled through a secret store.
 */
#pragma once

// A silo's OpenAI-compatible model endpoint: the stored setting
// (`llm-endpoints/<silo>.json` in the data directory), its data label, the management API
// records, and the keychain reference of its API key.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"

namespace taluvo::core::llm_endpoint {

// Has no enumerator for this Mac, so an override cannot claim that an endpoint is local.
enum class EndpointLocalityOverride : std::uint8_t { Remote, AnotherMac };
enum class EndpointDataLabel : std::uint8_t { ThisMac, AnotherMac, LeavesYourMacs };
std::string_view data_label_text(EndpointDataLabel label) noexcept;

// With no key field here, serialising a config cannot put the API key into the settings file.
struct FolderLlmEndpointConfig {
  std::string address;
  std::optional<EndpointLocalityOverride> locality_override;
};

// A default-constructed view has the ThisMac label but an empty data_label_text. Obtain views from
// the two view functions rather than filling one in by hand.
struct FolderLlmEndpointView {
  bool configured = false;
  std::string address;
  std::string normalised_base_url;
  bool is_loopback = false;
  std::optional<EndpointLocalityOverride> locality_override;
  EndpointDataLabel data_label = EndpointDataLabel::ThisMac;
  std::string data_label_text;
  bool has_api_key = false;
  bool applies = true;
};

// Leaving out api_key is not a request to remove the stored key, since clear_api_key exists for
// that. The type also allows both to be given at once.
struct FolderLlmEndpointUpsertRequest {
  std::string address;
  std::optional<EndpointLocalityOverride> locality_override;
  std::optional<std::string> api_key;
  bool clear_api_key = false;
};

class LlmEndpointError {
 public:
  enum class Kind {
    InvalidSilo,
    InvalidUrl,
    InvalidOverride,
    InvalidSecret,
    Corrupt,
    Io,
    SecretStore
  };
  static LlmEndpointError make(Kind k, std::string text);
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const { return text_; }

 private:
  LlmEndpointError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using LlmResult = std::expected<T, LlmEndpointError>;

mcp_servers::McpSecretRef llm_endpoint_secret_ref(std::string_view silo);
LlmResult<std::pair<bool, EndpointDataLabel>> endpoint_data_label(
    std::string_view normalised_url, std::optional<EndpointLocalityOverride> override_);
LlmResult<std::string> validate_endpoint_config(const FolderLlmEndpointConfig& config);
// The returned config has no room for api_key or clear_api_key, so the caller must still act on
// those two from the request.
LlmResult<FolderLlmEndpointConfig> validate_endpoint_upsert(
    const FolderLlmEndpointUpsertRequest& r);
// Receives neither a data directory nor a secret store, so the caller looks up the config and the
// key's presence beforehand.
LlmResult<FolderLlmEndpointView> build_llm_endpoint_view(
    const std::optional<FolderLlmEndpointConfig>& config, bool has_api_key);
FolderLlmEndpointView default_llm_endpoint_view(bool has_api_key = false);
// Unwrap in order: the result for failure, the optional for whether there is a target, then the
// pair. An empty second member is a target without its optional text, not an error.
LlmResult<std::optional<std::pair<std::string, std::optional<std::string>>>>
folder_endpoint_probe_target(const std::filesystem::path& data_dir, std::string_view silo,
                             mcp_secrets::McpSecretStore& secrets);

namespace storage {
inline constexpr std::size_t kEndpointLimit = 16384;
LlmResult<std::filesystem::path> silo_llm_endpoint_path(const std::filesystem::path& data_dir,
                                                        std::string_view silo);
LlmResult<std::optional<std::string>> read_silo_llm_endpoint_raw(
    const std::filesystem::path& data_dir, std::string_view silo);
LlmResult<std::optional<FolderLlmEndpointConfig>> read_silo_llm_endpoint(
    const std::filesystem::path& data_dir, std::string_view silo);
// Takes a config rather than a request, so request data has to pass through
// validate_endpoint_upsert first.
LlmResult<void> write_silo_llm_endpoint(const std::filesystem::path& data_dir,
                                        std::string_view silo,
                                        const FolderLlmEndpointConfig& config);
// Has no access to a secret store, so removing the silo's API key is a separate step.
LlmResult<void> delete_silo_llm_endpoint(const std::filesystem::path& data_dir,
                                         std::string_view silo);
// The declaration promises no order, so sort the names where order matters.
LlmResult<std::vector<std::string>> list_configured_llm_endpoint_silos(
    const std::filesystem::path& data_dir);
}  // namespace storage

}  // namespace taluvo::core::llm_endpoint

namespace taluvo::base::json {
namespace le = core::llm_endpoint;
template <>
struct Enum<le::EndpointLocalityOverride> {
  // These strings are part of the stored config, so renaming one would leave existing files with a
  // value that no longer matches.
  static constexpr std::array<std::pair<le::EndpointLocalityOverride, std::string_view>, 2>
      variants{{{le::EndpointLocalityOverride::Remote, "remote"},
                {le::EndpointLocalityOverride::AnotherMac, "another_mac"}}};
};
template <>
struct Enum<le::EndpointDataLabel> {
  static constexpr std::array<std::pair<le::EndpointDataLabel, std::string_view>, 3> variants{
      {{le::EndpointDataLabel::ThisMac, "this_mac"},
       {le::EndpointDataLabel::AnotherMac, "another_mac"},
       {le::EndpointDataLabel::LeavesYourMacs, "leaves_your_macs"}}};
};
template <>
struct Record<le::FolderLlmEndpointConfig> {
  using T = le::FolderLlmEndpointConfig;
  static constexpr std::string_view expecting = "struct FolderLlmEndpointConfig";
  static constexpr auto fields = std::tuple{
      field("address", &T::address), field("locality_override", &T::locality_override, write_null)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<le::FolderLlmEndpointView> {
  using T = le::FolderLlmEndpointView;
  static constexpr std::string_view expecting = "struct FolderLlmEndpointView";
  static constexpr auto fields =
      std::tuple{field("configured", &T::configured),
                 field("address", &T::address),
                 field("normalised_base_url", &T::normalised_base_url),
                 field("is_loopback", &T::is_loopback),
                 field("locality_override", &T::locality_override, write_null),
                 field("data_label", &T::data_label),
                 field("data_label_text", &T::data_label_text),
                 field("has_api_key", &T::has_api_key),
                 field("applies", &T::applies)};
};
template <>
struct Record<le::FolderLlmEndpointUpsertRequest> {
  using T = le::FolderLlmEndpointUpsertRequest;
  static constexpr std::string_view expecting = "struct FolderLlmEndpointUpsertRequest";
  // The default for clear_api_key lets a request omit it, and a request that only sets an address
  // therefore does not ask for the key to be cleared.
  static constexpr auto fields =
      std::tuple{field("address", &T::address), field("locality_override", &T::locality_override),
                 field("api_key", &T::api_key),
                 field("clear_api_key", &T::clear_api_key, default_value(false))};
  static constexpr auto unknown = Unknown::refuse;
};
}  // namespace taluvo::base::json
