#pragma once

// The bearer-token and port files of the application's loopback services, and the owner-only
// atomic writer that they and many other writers use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "taluvo/base/files.hpp"

namespace taluvo::core {

inline constexpr std::string_view kManagementTokenFile = "management-token";
inline constexpr std::string_view kMcpTokenFile = "mcp-token";
inline constexpr std::string_view kManagementPortFile = "management-port";
inline constexpr std::string_view kOtlpPortFile = "otlp-port";

// Replaces `target` through a uniquely named hidden temporary file in the same folder (created
// with its parents when missing), mode 0600, flushed, renamed, folder flushed (best effort).
std::expected<void, base::files::FileError> atomic_write_file(const std::filesystem::path& target,
                                                              std::string_view content);

// The token stored in `dir`, or a new random UUID v4 token written there. A token that could not
// be written is an error (logged as well): a token no file holds could never be presented by the
// local clients that read it.
std::expected<std::string, base::files::FileError> load_or_generate_token(
    const std::filesystem::path& dir);
std::expected<std::string, base::files::FileError> load_or_generate_mcp_token(
    const std::filesystem::path& dir);

// Failures are logged.
void persist_management_port(const std::filesystem::path& dir, std::uint16_t port);
void persist_otlp_port(const std::filesystem::path& dir, std::uint16_t port);

}  // namespace taluvo::core
