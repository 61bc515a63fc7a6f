#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::core {

struct AgentStateError;

inline constexpr std::string_view AGENT_NAME_ERROR =
    "agent name must be 1-64 characters of a-z, 0-9, '-' or '_', starting with a letter or digit";
inline constexpr std::string_view TERMINAL_ID_ERROR =
    "terminal id must be 1 to 64 characters of A-Z, a-z, 0-9, '.', '_', '/' or '-'";
inline constexpr std::string_view UNNAMED_RESERVED_ERROR =
    "\"unnamed\" is reserved for the shared operator token";

// Errors of this module are plain texts; none repeats the offending name.
std::expected<void, std::string> validate_name(std::string_view name);
bool is_valid_agent_name(std::string_view name);
std::expected<void, std::string> validate_terminal_id(std::string_view id);
std::expected<void, std::string> validate_outside_session_name(std::string_view name);

// Key files under a key directory root chosen by the caller.
std::filesystem::path outside_keys_dir(const std::filesystem::path& root);
std::expected<std::filesystem::path, std::string> outside_key_path(
    const std::filesystem::path& root, std::string_view name);
// 64 lower-case hexadecimal digits of SHA-256 over the identifier's bytes.
std::expected<std::string, std::string> terminal_key_filename(std::string_view terminal_id);
std::expected<std::filesystem::path, std::string> terminal_key_path(
    const std::filesystem::path& root, std::string_view terminal_id);
std::expected<std::filesystem::path, std::string> terminal_key_mode_path(
    const std::filesystem::path& root, std::string_view terminal_id);

// "chat/" + the name, unchanged and unvalidated.
std::string chat_agent_address(std::string_view name);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex.
std::string percent_encode_unreserved(std::string_view s);
// Accepts exactly what the encoder produces (plus escapes of unreserved bytes and
// lower-case hex); nothing for anything else, or when the result is not UTF-8.
std::optional<std::string> percent_decode_strict(std::string_view s);

// The name of the silo's Local agent, or "local" when it has none. Blocking.
std::expected<std::string, AgentStateError> try_local_agent_name(
    const std::filesystem::path& workspace, std::string_view silo);

}  // namespace taluvo::core
