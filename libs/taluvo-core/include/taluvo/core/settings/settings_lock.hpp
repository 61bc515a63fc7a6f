#pragma once

// The per-silo settings lock and the commits of agent settings and sandbox posture. A lock is
// an exclusive flock on its own open file description of
// `<parent>/.agent-settings-locks/<name>`, taken without waiting, so a second reservation fails
// at once also within this process. Blocking.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "taluvo/base/files.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"

namespace taluvo::core::agent_settings {

class SettingsReservation {
 public:
  SettingsReservation(SettingsReservation&&) noexcept = default;
  SettingsReservation& operator=(SettingsReservation&&) noexcept = default;

  const std::filesystem::path& metadata_dir() const noexcept { return metadata_dir_; }
  const std::optional<std::filesystem::path>& settings_dir() const noexcept {
    return settings_dir_;
  }

  std::expected<SettingsEnvelope, std::string> commit(const SettingsUpdate& update) const;
  std::expected<SettingsEnvelope, std::string> commit_with_defaults(
      const SettingsUpdate& update, const std::map<std::string, std::string>& default_models) const;
  std::expected<sandbox_settings::SandboxState, std::string> commit_sandbox(
      const sandbox_settings::SandboxUpdate& update) const;

 private:
  friend std::expected<std::optional<SettingsReservation>, std::string> lock_settings(
      const std::filesystem::path&, bool);
  friend std::expected<SettingsReservation, std::string> reserve_with_agent(
      const std::filesystem::path&, const std::optional<std::filesystem::path>&);
  SettingsReservation(std::filesystem::path meta, std::optional<std::filesystem::path> settings,
                      base::UniqueFd fd)
      : metadata_dir_(std::move(meta)), settings_dir_(std::move(settings)), fd_(std::move(fd)) {}

  std::filesystem::path metadata_dir_;
  std::optional<std::filesystem::path> settings_dir_;
  base::UniqueFd fd_;  // closing it releases the lock
};

// None when `create` is false and the lock folder or file does not exist.
std::expected<std::optional<SettingsReservation>, std::string> lock_settings(
    const std::filesystem::path& metadata_dir, bool create);
std::expected<SettingsReservation, std::string> reserve_with_agent(
    const std::filesystem::path& metadata_dir,
    const std::optional<std::filesystem::path>& settings_dir);
// Reserves the folder, commits, releases.
std::expected<SettingsEnvelope, std::string> commit(const std::filesystem::path& metadata_dir,
                                                    const SettingsUpdate& update);
std::expected<void, std::string> apply_identity(SettingsEnvelope& envelope,
                                                const IdentityAction& action);

}  // namespace taluvo::core::agent_settings
