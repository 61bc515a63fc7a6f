#pragma once

// The runtime release feed: its manifest, verified downloads into the `downloads` cache of the
// data directory (SHA-256 first, minisign signature second, rename last), and the installation
// of the agent binaries into `runtime`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/platform/code_signature.hpp"

namespace taluvo::core {

class DownloadError {
 public:
  enum class Kind {
    ManifestFetch,
    MissingEntry,
    Download,
    ChecksumMismatch,
    CacheWrite,
    Signature
  };

  static DownloadError manifest_fetch(std::string detail) {
    return {Kind::ManifestFetch, {}, std::move(detail)};
  }
  static DownloadError missing_entry(std::string key) {
    return {Kind::MissingEntry, std::move(key), {}};
  }
  static DownloadError download(std::string name, std::string detail) {
    return {Kind::Download, std::move(name), std::move(detail)};
  }
  static DownloadError checksum_mismatch(std::string name, std::string expected,
                                         std::string actual) {
    DownloadError e{Kind::ChecksumMismatch, std::move(name), std::move(expected)};
    e.actual_ = std::move(actual);
    return e;
  }
  static DownloadError cache_write(std::string name, std::string detail) {
    return {Kind::CacheWrite, std::move(name), std::move(detail)};
  }
  static DownloadError signature(std::string name, std::string detail) {
    return {Kind::Signature, std::move(name), std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }  // file name or manifest key
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

 private:
  DownloadError(Kind kind, std::string name, std::string detail)
      : kind_(kind), name_(std::move(name)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string name_;
  std::string detail_;  // ChecksumMismatch: the expected digest
  std::string actual_;
};

struct ArtifactEntry {
  std::string sha256;
  std::optional<std::string> signature;  // base64 of the whole .minisig text
  std::optional<std::string> url;
};

struct ReleaseManifest {
  std::string version;
  std::optional<ArtifactEntry> runtime_bundle;
  std::optional<ArtifactEntry> goose_binary;
  std::optional<ArtifactEntry> korvo_core;
  std::optional<ArtifactEntry> agentgateway;
};

inline constexpr std::string_view kRuntimeBundleFile = "runtime-bundle.tar.gz";
inline constexpr std::string_view kGooseFile = "goose";
inline constexpr std::string_view kKorvoCoreFile = "korvo-core";
inline constexpr std::string_view kAgentgatewayFile = "agentgateway";

inline constexpr std::string_view kDefaultReleasesBaseUrl = "https://releases.taluvoos.com";
// The manifest is a few hundred bytes; anything past this is not a manifest.
inline constexpr std::size_t kManifestLimit = 1024 * 1024;

// The release signing key (base64 minisign public key) built into this application.
std::string_view release_signing_key();

// TALUVO_RELEASES_BASE_URL when set and valid Unicode, used as given; else the built-in feed.
// A file://<absolute path> feed is a local folder with the release layout (latest.json,
// v<version>/<name>); its files pass the same digest and signature checks.
std::string releases_base_url();

// Whether this build accepts runtime bundles signed with this machine's own key (the build
// setting TALUVO_TRUST_MACHINE_RUNTIME_KEY; off for published releases).
bool trusts_machine_runtime_key();
// The public half of this machine's runtime signing key, as scripts/runtime-bundle keeps it.
std::filesystem::path machine_runtime_key_file();
// The keys a runtime bundle is accepted from: the release key, then the key in
// `machine_key_file` when given and it holds a usable minisign public key.
std::vector<std::string> runtime_bundle_signing_keys(
    std::string release_key, const std::optional<std::filesystem::path>& machine_key_file);
// As above with this build's release key, and the machine's key when this build trusts it.
std::vector<std::string> runtime_bundle_signing_keys();
// Of `keys`, the one whose key id the signature (base64 of a .minisig file) names; the first
// when none does or the signature does not parse, so the verification reports why.
std::string signing_key_for(const std::vector<std::string>& keys,
                            std::string_view signature_base64);

using ArtifactProgress =
    std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

// GET {base}/latest.json. A non-success status and an oversized body are refused.
boost::asio::awaitable<std::expected<ReleaseManifest, DownloadError>> fetch_release_manifest(
    net::RemoteClient& client, std::string base_url = releases_base_url());
std::expected<ReleaseManifest, DownloadError> parse_release_manifest(std::string_view body);

// Brings one artifact into downloads/<name>, verified; reuses a cached file that still matches.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> download_artifact(
    std::filesystem::path data_dir, std::string name, std::string version,
    ArtifactProgress progress, std::string signing_key, net::RemoteClient& client,
    ArtifactEntry entry, std::string base_url = releases_base_url());

// downloads/<name> when something exists there. Not verified: prefer the overload below.
std::optional<std::filesystem::path> probe_cached(const std::filesystem::path& data_dir,
                                                  std::string_view name);
// downloads/<name> only when it still matches `entry`'s digest and signature.
std::optional<std::filesystem::path> probe_cached(const std::filesystem::path& data_dir,
                                                  std::string_view name, const ArtifactEntry& entry,
                                                  std::string_view signing_key);

std::expected<std::string, std::error_code> hash_file_hex(const std::filesystem::path& path);

std::expected<void, DownloadError> verify_entry_signature(const std::filesystem::path& file,
                                                          const ArtifactEntry& entry,
                                                          std::string_view name,
                                                          std::string_view signing_key);

// ----- installation into runtime/ ------------------------------------------------------------

std::expected<std::filesystem::path, DownloadError> install_goose_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified);
std::expected<std::filesystem::path, DownloadError> install_korvo_core_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified);
std::expected<std::filesystem::path, DownloadError> install_agentgateway_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified);

// The code requirement the terminal-session daemon must satisfy: this build's pin, or the
// given one.
std::string korvo_core_code_requirement(
    const std::string& pinned_sha256 = expected_korvo_core_sha256());

std::expected<void, DownloadError> verify_korvo_core_code_signature(
    const std::filesystem::path& executable,
    platform::CodeSignature& signatures = *platform::default_code_signature(),
    const std::string& pinned_sha256 = expected_korvo_core_sha256());

// Manifest, verified download, code signature, install. A manifest entry whose digest is not
// `pinned_sha256` (ASCII case aside) is refused before anything is downloaded, so no binary
// other than the pinned one is ever installed, not even for a moment.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> provision_korvo_core(
    std::filesystem::path data_dir, ArtifactProgress progress, net::RemoteClient& client,
    std::shared_ptr<platform::CodeSignature> signatures = platform::default_code_signature(),
    std::string base_url = releases_base_url(),
    std::string signing_key = std::string(release_signing_key()),
    std::string pinned_sha256 = expected_korvo_core_sha256());

}  // namespace taluvo::core
