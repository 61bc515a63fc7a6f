/*
 * Keeps tokens and port numbers as small files in a directory given by the caller. A token is read
 * back if its file is usable and is otherwise generated and written, while a port is simply
 * overwritten. Every write goes through atomic_write_file, which creates the directory first and
 * applies the secret-file options. A token write failure is returned to the caller, but a port
 * write failure is just logged.
 */
#include "taluvo/core/credentials/token_manager.hpp"

#include "detail.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"

namespace taluvo::core {
namespace {

constexpr std::string_view kTarget = "taluvo_core::token_manager";
// A token file is a few dozen bytes; anything bigger is not ours.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

// A failed read, a file over the limit, invalid UTF-8 and a blank file all lead to a new token
// that replaces the old content. Surrounding whitespace is trimmed, so a trailing newline does not
// become part of the token.
std::expected<std::string, base::files::FileError> load_or_generate(
    const std::filesystem::path& dir, std::string_view name) {
  const auto path = dir / name;
  if (auto text = base::files::read_small_file(path, kTokenFileLimit);
      text && base::text::is_valid_utf8(*text)) {
    const auto trimmed = base::text::trim_ascii(*text);
    if (!trimmed.empty()) {
      base::log::info(kTarget, "reusing persisted token from {}", path.string());
      return std::string(trimmed);
    }
  }
  std::string token = base::Uuid::new_v4().to_string();
  if (auto w = atomic_write_file(path, token); !w) {
    base::log::warn(kTarget, "failed to persist token at {}: {}", path.string(),
                    w.error().to_string());
    // A token that could not be saved is not handed out, since the next start would not find it
    // and would generate a different one.
    return std::unexpected(w.error());
  }
  base::log::info(kTarget, "generated new token at {}", path.string());
  return token;
}

void persist_port(const std::filesystem::path& dir, std::string_view name, std::uint16_t port) {
  const auto path = dir / name;
  if (auto w = atomic_write_file(path, std::to_string(port)); !w)
    base::log::warn(kTarget, "failed to persist {} via atomic rename: {}", path.string(),
                    w.error().to_string());
}

}  // namespace

std::expected<void, base::files::FileError> atomic_write_file(const std::filesystem::path& target,
                                                              std::string_view content) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, so "port" is written as "./port" and create_dir_all gets
  // a real path.
  if (dir.empty()) dir = ".";
  if (auto d = base::files::create_dir_all(dir); !d) return std::unexpected(d.error());
  const std::filesystem::path file = target.parent_path().empty() ? dir / target : target;
  return base::files::write_file_atomic(file, content, base::files::secret_file_options());
}

std::expected<std::string, base::files::FileError> load_or_generate_token(
    const std::filesystem::path& dir) {
  return load_or_generate(dir, kManagementTokenFile);
}

std::expected<std::string, base::files::FileError> load_or_generate_mcp_token(
    const std::filesystem::path& dir) {
  return load_or_generate(dir, kMcpTokenFile);
}

void persist_management_port(const std::filesystem::path& dir, std::uint16_t port) {
  persist_port(dir, kManagementPortFile, port);
}

void persist_otlp_port(const std::filesystem::path& dir, std::uint16_t port) {
  persist_port(dir, kOtlpPortFile, port);
}

}  // namespace taluvo::core
