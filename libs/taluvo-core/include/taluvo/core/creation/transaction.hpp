#pragma once

// Crash-safe creation of one silo: begin (reserve the name, write the journal), prepare (build
// and flush hidden stage directories), promote (rename them into place), publish (validate
// strictly, mark ready). Every step records itself in the journal before depending on it, so
// repeating the same request after a crash resumes where it stopped. Blocking.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "taluvo/core/creation/creation_ports.hpp"
#include "taluvo/core/creation/journal.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::core::silo_creation {

class CreationTransaction {
 public:
  CreationTransaction(CreationTransaction&&) noexcept = default;
  CreationTransaction& operator=(CreationTransaction&&) noexcept = default;

  static std::expected<CreationTransaction, std::string> begin(
      const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
      CreationIntent intent, std::shared_ptr<CreationScaffold> scaffold);

  std::expected<void, std::string> prepare(std::optional<std::string> model);
  std::expected<void, std::string> promote();
  std::expected<CreationReceipt, std::string> publish(std::optional<std::string> model);

  const Journal& journal() const noexcept { return journal_; }
  const Paths& paths() const noexcept { return paths_; }

 private:
  CreationTransaction(Journal j, Paths p, agent_settings::SettingsReservation r,
                      std::shared_ptr<CreationScaffold> s)
      : journal_(std::move(j)),
        paths_(std::move(p)),
        reservation_(std::move(r)),
        scaffold_(std::move(s)) {}
  std::expected<void, std::string> write_journal();

  Journal journal_;
  Paths paths_;
  agent_settings::SettingsReservation reservation_;  // the name's settings lock
  std::shared_ptr<CreationScaffold> scaffold_;
};

namespace journal {
// Scaffolds the stages, checks the markers and the first agent settings, flushes the
// metadata stage; the selection digest when the intent selects an agent.
std::expected<std::optional<std::string>, std::string> stage_and_validate(
    CreationScaffold& scaffold, const std::filesystem::path& workspace_stage,
    const std::filesystem::path& final_workspace, const std::filesystem::path& metadata_stage,
    const CreationIntent& intent, const std::optional<std::string>& model);
}  // namespace journal

}  // namespace taluvo::core::silo_creation
