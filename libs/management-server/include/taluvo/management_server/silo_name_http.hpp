#pragma once

// Typed silo names to stored spellings, with the refusal shape of each route family: the name
// is checked first (never touching the disk when invalid), then the silo folders are listed
// afresh and matched without regard to letter case. Blocking (one directory listing).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/management_server/errors.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::management_server {

struct ChatRefusal {
  int status = 500;
  core::ChatError error;
};
net::Response chat_refusal_response(const ChatRefusal& refusal);

struct StatusMessage {
  int status = 500;
  std::string message;
};

// A name that matches no folder is returned as typed.
std::expected<std::string, ManagementError> resolve_existing_or_requested(
    const std::filesystem::path& workspace, std::string_view name);
std::expected<std::string, ChatRefusal> resolve_chat_turn_silo(
    const std::filesystem::path& workspace, std::string_view name);
// An unknown silo is refused 404 "Unknown silo".
std::expected<std::string, ChatRefusal> resolve_chat_watch_silo(
    const std::filesystem::path& workspace, std::string_view name);
// `invalid_text` answers an invalid name (404).
std::expected<std::string, StatusMessage> resolve_session_silo(
    const std::filesystem::path& workspace, std::string_view name, std::string_view invalid_text);
std::expected<std::string, StatusMessage> resolve_configure_provider_silo(
    const std::filesystem::path& workspace, std::string_view name);

// Harness-agent routes answer JSON error objects.
net::Response silo_inventory_unavailable(const core::IoError& e);
std::expected<std::string, net::Response> resolve_harness_agent_silo_in(
    const std::vector<std::string>& inventory, std::string_view name);
std::expected<std::string, net::Response> resolve_or_create_harness_agent_silo(
    const std::filesystem::path& workspace, const std::vector<std::string>& inventory,
    std::string_view name, bool create_folder);

std::expected<void, core::silo_trash::SiloTrashError> validate_trash_restore_target(
    const std::filesystem::path& workspace, std::string_view target, bool resuming);

}  // namespace taluvo::management_server
