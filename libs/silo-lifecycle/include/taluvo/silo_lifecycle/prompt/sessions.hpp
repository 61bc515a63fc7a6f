#pragma once

// The agent session each turn key (silo, caller, thread) continues, and whether it began
// under gateway routing: small text files under `<data>/acp_sessions`, replaced whole and read
// leniently (any problem reads as none). All calls are blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::silo_lifecycle::silo_prompt {

inline constexpr std::string_view BROWSER_CALLER = "browser-chat";

struct SessionStoreError {
  enum class Kind { InvalidInput, Io };
  Kind kind = Kind::Io;
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// A lowercase ASCII letter, digit, '_' or '-' throughout, 1 to `max` bytes.
bool is_simple_identifier(std::string_view text, std::size_t max = 64) noexcept;
// The characters of an agent session id: ASCII letters, digits, '_', '.', '-'.
bool is_identifier_char(char c) noexcept;

std::optional<std::string> remembered_session(const std::filesystem::path& data_dir,
                                              std::string_view silo, std::string_view caller,
                                              std::string_view thread);
std::expected<void, SessionStoreError> persist_session(const std::filesystem::path& data_dir,
                                                       std::string_view silo,
                                                       std::string_view caller,
                                                       std::string_view thread,
                                                       std::string_view session_id);
// persist_session, logging a failure instead of returning it.
void remember_session(const std::filesystem::path& data_dir, std::string_view silo,
                      std::string_view caller, std::string_view thread,
                      std::string_view session_id);
void forget_session(const std::filesystem::path& data_dir, std::string_view silo,
                    std::string_view caller, std::string_view thread);
std::optional<std::filesystem::path> session_gateway_path(const std::filesystem::path& data_dir,
                                                          std::string_view silo,
                                                          std::string_view caller,
                                                          std::string_view thread);
std::expected<void, SessionStoreError> record_session_gateway(const std::filesystem::path& data_dir,
                                                              std::string_view silo,
                                                              std::string_view caller,
                                                              std::string_view thread,
                                                              bool gateway);
std::optional<bool> remembered_session_gateway(const std::filesystem::path& data_dir,
                                               std::string_view silo, std::string_view caller,
                                               std::string_view thread);
// The remembered session of a browser chat; none for a chat id that is not a simple
// identifier of at most 64 characters.
std::optional<std::string> browser_thread_session(const std::filesystem::path& data_dir,
                                                  std::string_view silo, std::string_view chat_id);

}  // namespace taluvo::silo_lifecycle::silo_prompt
