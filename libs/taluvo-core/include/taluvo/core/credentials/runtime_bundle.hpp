#pragma once

// The runtime bundle (a gzip-compressed tar of the JavaScript runtime and OpenClaw): unpacking
// it into the data directory's `runtime` folder, deciding whether an unpacked runtime is usable,
// and the build's expected runtime version and pinned agent-binary digests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/core/records/errors.hpp"

namespace taluvo::core {

inline constexpr std::string_view EXPECTED_RUNTIME_VERSION = "openclaw=2026.6.34\nnode=v22.23.2";

inline constexpr std::string_view kRuntimeDir = "runtime";
inline constexpr std::string_view kRuntimeVersionFile = "version.txt";
inline constexpr std::string_view kSentinelFile = ".taluvo-extracted";
inline constexpr std::string_view kExtractLockFile = ".runtime_extract.lock";
inline constexpr std::string_view kExtractStagingDir = ".runtime_extract_staging";
inline constexpr std::string_view kRuntimeBackupDir = ".runtime_backup";

struct ExtractionSentinel {
  std::string version;
  std::string node_sha256;
  std::string completed_at;
};

struct RuntimeBundleStatus {
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct NeedsExtraction {
    std::string reason;
    friend bool operator==(const NeedsExtraction&, const NeedsExtraction&) = default;
  };
  struct Corrupt {
    std::string reason;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
  };
  std::variant<Ready, NeedsExtraction, Corrupt> value;
  friend bool operator==(const RuntimeBundleStatus&, const RuntimeBundleStatus&) = default;
};

// Removes its folder (recursively, without following links) when destroyed; errors are ignored.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Limits of an extraction: a bundle that unpacks past them is refused (a decompression bomb).
struct ExtractionLimits {
  std::uint64_t max_total_bytes = 8ull * 1024 * 1024 * 1024;
  std::uint64_t max_entries = 1'000'000;
};

// Unpacks `archive` into `data_dir/runtime` through a staging folder, under the non-blocking
// extraction lock, keeping the previous runtime until the new one is in place. Blocking.
std::expected<void, AppError> extract_runtime_bundle(const std::filesystem::path& archive,
                                                     const std::filesystem::path& data_dir,
                                                     const ExtractionLimits& limits = {});

// Reads only; never fails.
RuntimeBundleStatus probe(const std::filesystem::path& data_dir, std::string_view expected_version);

std::string bundled_openclaw_version();

std::string expected_goose_sha256();
std::string expected_korvo_core_sha256();
std::string expected_agentgateway_sha256();

}  // namespace taluvo::core
