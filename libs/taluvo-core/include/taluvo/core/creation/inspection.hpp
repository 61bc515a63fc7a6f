#pragma once

// Read-only questions about creations: may a silo be used, is a creation under way, which
// journals are unfinished, what state is one creation in, does a request repeat a journalled
// one. Nothing here writes. Blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/core/creation/journal.hpp"

namespace taluvo::core::silo_creation::journal {

using IssueList = std::vector<std::pair<std::string, std::string>>;

std::expected<void, std::string> ensure_ready(const std::filesystem::path& workspace_root,
                                              const std::filesystem::path& metadata_root,
                                              std::string_view name);
std::expected<void, std::string> ensure_published(const std::filesystem::path& workspace_root,
                                                  const std::filesystem::path& metadata_root,
                                                  std::string_view name);
bool creation_in_progress(const std::filesystem::path& workspace_root,
                          const std::filesystem::path& metadata_root, std::string_view name);
std::expected<IssueList, std::string> creation_issues(const std::filesystem::path& workspace_root,
                                                      const std::filesystem::path& metadata_root);
std::expected<CreationReceipt, std::string> inspect_creation(
    const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
    std::string_view name, const CreationId& creation_id);
std::expected<std::optional<CreationIntent>, std::string> replay_intent(
    const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
    SiloCreateRequest request, CreationAuthority authority,
    std::optional<GoogleWorkspaceOptIn> google_workspace, std::vector<std::string> grants);

}  // namespace taluvo::core::silo_creation::journal
