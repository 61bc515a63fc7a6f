#pragma once

// Locating the agent runtime binaries under `runtime/` of the data directory, checking pinned
// binaries against the digest of the build this release ships, and the integrity baseline of
// the JavaScript runtime and the OpenClaw entry script.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "taluvo/core/records/errors.hpp"

namespace taluvo::process_manager {

// The installed binary of a known name, else (only with TALUVO_DEV_RESOLVE_PATH=1) `which`.
std::expected<std::filesystem::path, core::AppError> resolve_binary(
    std::string_view name, const std::filesystem::path& data_dir);

// Lowercase hex SHA-256 of the file's content.
std::expected<std::string, core::AppError> file_sha256(const std::filesystem::path& path);

// Compare with the expected digest ignoring ASCII case; refusal texts name the binary.
std::expected<void, core::AppError> verify_goose_hash(const std::filesystem::path& path,
                                                      std::string_view expected);
std::expected<void, core::AppError> verify_korvo_core_hash(const std::filesystem::path& path,
                                                           std::string_view expected);
std::expected<void, core::AppError> verify_agentgateway_hash(const std::filesystem::path& path,
                                                             std::string_view expected);

namespace integrity {

struct IntegrityError {
  enum class Kind { Mismatch, BaselineNotFound, Io };
  Kind kind = Kind::Io;
  std::string detail;
  // "integrity mismatch: {}", "integrity baseline not found", "integrity io error: {}"
  std::string to_string() const;
};

inline constexpr std::string_view kBaselineFile = "integrity-baseline.json";

// Writes `integrity-baseline.json` in `dir` atomically: {path text: lowercase digest}.
std::expected<void, std::string> write_baseline(const std::filesystem::path& dir,
                                                const std::filesystem::path& first,
                                                const std::filesystem::path& second);
std::expected<void, IntegrityError> verify(const std::filesystem::path& dir,
                                           const std::filesystem::path& first,
                                           const std::filesystem::path& second);

}  // namespace integrity

}  // namespace taluvo::process_manager
