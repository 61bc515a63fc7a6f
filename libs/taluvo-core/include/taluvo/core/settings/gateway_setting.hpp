/*
 * Carries an on/off choice for a silo as an optional<bool>, so that "not set" stays distinct from
 * "off", and merges the choices of several levels into one effective value with its source. The
 * storage functions read, write and delete the folder and tenant choices below a data directory
 * and return failures as GatewaySettingError values. The JSON descriptions at the end name the
 * fields and enumerators of the types above them, so a change to either side needs the other
 * changed too.
 */
#pragma once

// Whether a silo's model and tool traffic goes through the agent gateway: stored per tenant and
// per folder under `gateway-settings` in the data directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "taluvo/base/json.hpp"

namespace taluvo::core::gateway_setting {

// By the rule at resolve_gateway_setting, folder off, workspace unset, tenant on and agent unset
// gives (true, Tenant): a folder's "off" does not beat an "on" from a later level. With only the
// folder set to off, the answer is (false, Folder), not (false, Default).
enum class GatewaySettingSource : std::uint8_t { Folder, Workspace, Tenant, Agent, Default };

struct GatewaySettingView {
  std::optional<bool> value;
  bool effective = false;
  GatewaySettingSource source = GatewaySettingSource::Default;
};

// The plain bool has no form for "not set", so that state cannot be recorded in this struct.
struct StoredSetting {
  bool enabled = false;
};

class GatewaySettingError {
 public:
  enum class Kind { InvalidSilo, Symlink, TooLarge, Corrupt, Io };
  static GatewaySettingError invalid_silo(std::string text);
  static GatewaySettingError symlink(const std::filesystem::path& p);
  static GatewaySettingError too_large(const std::filesystem::path& p, std::uint64_t size);
  static GatewaySettingError corrupt(const std::filesystem::path& p, std::string detail);
  static GatewaySettingError io(std::string os_text);
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const { return text_; }

 private:
  // Private, so a new error has to come from a named factory.
  GatewaySettingError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using GatewayResult = std::expected<T, GatewaySettingError>;

// The first candidate that is on decides; else the first that is set; else (false, Default).
std::pair<bool, GatewaySettingSource> resolve_gateway_setting(std::optional<bool> folder,
                                                              std::optional<bool> workspace,
                                                              std::optional<bool> tenant,
                                                              std::optional<bool> agent);

namespace storage {
GatewayResult<std::filesystem::path> folder_gateway_setting_path(
    const std::filesystem::path& data_dir, std::string_view silo);
std::filesystem::path tenant_gateway_setting_path(const std::filesystem::path& data_dir);
// Check the result first, then the optional, then the bool: a successful result may hold no
// setting, and a held setting may be false.
GatewayResult<std::optional<bool>> read_folder_gateway_setting(
    const std::filesystem::path& data_dir, std::string_view silo);
GatewayResult<std::optional<bool>> read_tenant_gateway_setting(
    const std::filesystem::path& data_dir);
// Accepts the same optional that the read returns, so "not set" can be passed back as it was read.
GatewayResult<void> write_folder_gateway_setting(const std::filesystem::path& data_dir,
                                                 std::string_view silo, std::optional<bool> value);
GatewayResult<void> write_tenant_gateway_setting(const std::filesystem::path& data_dir,
                                                 std::optional<bool> value);
GatewayResult<void> delete_folder_gateway_setting(const std::filesystem::path& data_dir,
                                                  std::string_view silo);
GatewayResult<std::pair<bool, GatewaySettingSource>> resolve_folder_gateway_setting(
    const std::filesystem::path& data_dir, std::string_view silo);
// A successful result only means the question was answered; dereference it for the answer.
GatewayResult<bool> any_gateway_enabled(const std::filesystem::path& data_dir);
}  // namespace storage

}  // namespace taluvo::core::gateway_setting

namespace taluvo::base::json {
template <>
struct Enum<core::gateway_setting::GatewaySettingSource> {
  using S = core::gateway_setting::GatewaySettingSource;
  // Raising the count without adding a pair would leave a value-initialised entry that ties Folder
  // to an empty name.
  static constexpr std::array<std::pair<S, std::string_view>, 5> variants{
      {{S::Folder, "folder"},
       {S::Workspace, "workspace"},
       {S::Tenant, "tenant"},
       {S::Agent, "agent"},
       {S::Default, "default"}}};
};
template <>
struct Record<core::gateway_setting::GatewaySettingView> {
  using T = core::gateway_setting::GatewaySettingView;
  static constexpr std::string_view expecting = "struct GatewaySettingView";
  static constexpr auto fields =
      std::tuple{field("value", &T::value, write_null), field("effective", &T::effective),
                 field("source", &T::source)};
};
template <>
struct Record<core::gateway_setting::StoredSetting> {
  using T = core::gateway_setting::StoredSetting;
  static constexpr std::string_view expecting = "struct StoredSetting";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled)};
  static constexpr auto unknown = Unknown::refuse;
};
}  // namespace taluvo::base::json
