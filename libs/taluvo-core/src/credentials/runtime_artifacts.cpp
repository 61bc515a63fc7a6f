#include "taluvo/core/credentials/runtime_artifacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "detail.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/minisign.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/platform/user_dirs.hpp"

template <>
struct taluvo::base::json::Record<taluvo::core::ArtifactEntry> {
  using T = taluvo::core::ArtifactEntry;
  static constexpr std::string_view expecting = "struct ArtifactEntry";
  static constexpr auto fields = std::tuple{
      field("sha256", &T::sha256), field("signature", &T::signature), field("url", &T::url)};
  // Members outside `fields` are skipped, so a manifest can gain new ones without this build
  // rejecting it.
  static constexpr auto unknown = Unknown::ignore;
};

template <>
struct taluvo::base::json::Record<taluvo::core::ReleaseManifest> {
  using T = taluvo::core::ReleaseManifest;
  static constexpr std::string_view expecting = "struct ReleaseManifest";
  // These strings are the manifest's JSON keys, so they have to match what is published.
  // `provision_inner` tests `korvo_core` for absence itself after parsing.
  static constexpr auto fields =
      std::tuple{field("version", &T::version), field("runtime_bundle", &T::runtime_bundle),
                 field("goose_binary", &T::goose_binary), field("korvo_core", &T::korvo_core),
                 field("agentgateway", &T::agentgateway)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::core {
namespace {

constexpr std::string_view kTarget = "taluvo_core::runtime_artifacts";
// Placeholder until the release build sets the published key (see TALUVO_RELEASE_SIGNING_KEY).
#ifndef TALUVO_RELEASE_SIGNING_KEY
#define TALUVO_RELEASE_SIGNING_KEY "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
#endif

std::string errno_text(int err) {
  return base::files::os_error(err, {}, "").message();
}

// Drops the category and reads the number as an errno, which holds for the `copy_file` errors on
// POSIX.
std::string ec_text(const std::error_code& ec) {
  return errno_text(ec.value());
}

// Hex digests compare without regard to ASCII case, so a published `AB12` equals a computed
// `ab12`.
bool digest_matches(std::string_view published, std::string_view actual) {
  return credentials_detail::equals_ascii_ci(published, actual);
}

// Cleanup for paths that already have an outcome to report: a failed removal is swallowed so it
// cannot replace that outcome. The call may change errno, so callers that report errno save it
// first.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// `detail_` depends on the kind: for a checksum mismatch it is the expected digest, with `actual_`
// the one found; for the other kinds that print it, it is the cause.
std::string DownloadError::to_string() const {
  switch (kind_) {
    case Kind::ManifestFetch:
      return "failed to fetch release manifest: " + detail_;
    case Kind::MissingEntry:
      return fmt::format("release manifest is missing an entry for '{}'", name_);
    case Kind::Download:
      return fmt::format("failed to download {}: {}", name_, detail_);
    case Kind::ChecksumMismatch:
      return fmt::format("checksum mismatch for {}: expected {}, got {}", name_, detail_, actual_);
    case Kind::CacheWrite:
      return fmt::format("failed to write {} to cache: {}", name_, detail_);
    case Kind::Signature:
      return fmt::format("signature verification failed for {}: {}", name_, detail_);
  }
  return detail_;
}

// Fixed when the program is built, unlike the base URL below, which the environment can replace.
std::string_view release_signing_key() {
  return TALUVO_RELEASE_SIGNING_KEY;
}

std::string releases_base_url() {
  const char* v = std::getenv("TALUVO_RELEASES_BASE_URL");
  // A value that is not valid UTF-8 is passed over as if the variable were unset, and the built-in
  // URL applies.
  if (v != nullptr && base::text::is_valid_utf8(v)) return v;
  return std::string(kDefaultReleasesBaseUrl);
}

bool trusts_machine_runtime_key() {
#ifdef TALUVO_TRUST_MACHINE_RUNTIME_KEY
  return true;
#else
  return false;
#endif
}

std::filesystem::path machine_runtime_key_file() {
  return platform::user_data_dir() / "runtime-key" / "minisign.pub";
}

// Builds the list of accepted keys with the release key first, an order `signing_key_for` relies
// on for its fallback. A machine key file that is missing, unreadable or unusable leaves just the
// release key in the list, so a problem with it does not stop the caller.
std::vector<std::string> runtime_bundle_signing_keys(
    std::string release_key, const std::optional<std::filesystem::path>& machine_key_file) {
  std::vector<std::string> keys{std::move(release_key)};
  if (!machine_key_file) return keys;
  auto text = base::files::read_small_file_if_exists(*machine_key_file, 4096);
  if (!text || !*text) return keys;
  // A minisign public key file: an untrusted comment line, then the key's base64 line.
  std::string_view rest = **text;
  // Looks at the first line that is neither blank nor a comment and ignores what follows. For a
  // comment line followed by a key line, the first pass continues, the second tests the key and
  // leaves the loop, whether or not the key parsed.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = base::text::trim_ascii(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    if (minisign::PublicKey::from_base64(line)) {
      keys.emplace_back(line);
    } else {
      base::log::warn(kTarget, "this machine's runtime signing key at {} is unusable",
                      machine_key_file->string());
    }
    break;
  }
  return keys;
}

// The machine key file is read only in builds that define TALUVO_TRUST_MACHINE_RUNTIME_KEY; in
// other builds `machine` stays empty and the result has one element.
std::vector<std::string> runtime_bundle_signing_keys() {
  std::optional<std::filesystem::path> machine;
  if (trusts_machine_runtime_key()) machine = machine_runtime_key_file();
  return runtime_bundle_signing_keys(std::string(release_signing_key()), machine);
}

// Selects a key by the id inside the signature and verifies nothing; that is the job of
// `verify_entry_signature`. With keys of ids A and B and a signature made by B, the second key is
// returned. An undecodable signature or an unknown id yields the first key, which leaves it to the
// later verification to fail with a precise reason. An empty list gives an empty string.
std::string signing_key_for(const std::vector<std::string>& keys,
                            std::string_view signature_base64) {
  if (keys.empty()) return {};
  auto decoded = base::encoding::base64_decode(base::text::trim_ascii(signature_base64));
  if (!decoded) return keys.front();
  auto sig = minisign::Signature::parse(*decoded);
  if (!sig) return keys.front();
  for (const auto& k : keys)
    if (auto key = minisign::PublicKey::from_base64(k); key && key->key_id == sig->key_id) return k;
  return keys.front();
}

// Parse errors use the same kind as transport errors, so callers handle one manifest failure
// whatever its cause.
std::expected<ReleaseManifest, DownloadError> parse_release_manifest(std::string_view body) {
  auto m = base::json::read<ReleaseManifest>(body);
  if (!m) return std::unexpected(DownloadError::manifest_fetch(m.error().to_string()));
  return std::move(*m);
}

namespace {

constexpr std::string_view kFileScheme = "file://";

// A feed in a local folder (file://<absolute path>): the release layout, read without the
// network, for bundles built and signed on this machine. Its files pass the same checks.
std::optional<std::filesystem::path> local_feed_path(std::string_view url) {
  if (!url.starts_with(kFileScheme)) return std::nullopt;
  return std::filesystem::path(std::string(url.substr(kFileScheme.size())));
}

boost::asio::awaitable<std::expected<ReleaseManifest, DownloadError>> fetch_inner(
    net::RemoteClient& client, std::string base_url) {
  if (auto local = local_feed_path(base_url)) {
    // The lambda owns its copy of the path, so it needs no local of this coroutine while it runs
    // elsewhere.
    auto read = [p = *local / "latest.json"] {
      return base::files::read_small_file(p, kManifestLimit);
    };
    auto body = co_await base::blocking(std::move(read));
    if (!body) co_return std::unexpected(DownloadError::manifest_fetch(body.error().to_string()));
    co_return parse_release_manifest(*body);
  }
  net::RemoteRequest req("GET", base_url + "/latest.json");
  // The same size limit as for the local read above, applied before anything is parsed.
  req.max_response_bytes = kManifestLimit;
  auto resp = co_await client.request(std::move(req));
  if (!resp) co_return std::unexpected(DownloadError::manifest_fetch(resp.error().to_string()));
  // An error page that happens to parse must not pass for a release.
  if (resp->status < 200 || resp->status > 299)
    co_return std::unexpected(DownloadError::manifest_fetch(
        "HTTP status " + credentials_detail::status_text(resp->status)));
  co_return parse_release_manifest(resp->body);
}

}  // namespace

// Not a coroutine itself: `base_url` moves into the frame of `fetch_inner`, while `client` stays a
// reference and must outlive the returned awaitable.
boost::asio::awaitable<std::expected<ReleaseManifest, DownloadError>> fetch_release_manifest(
    net::RemoteClient& client, std::string base_url) {
  return fetch_inner(client, std::move(base_url));
}

// Reads in 8 KiB steps, so memory use does not grow with the file. A read interrupted by a signal
// is retried, and an empty file gives the SHA-256 of zero bytes instead of an error. The call
// blocks until the whole file is read, which is why the download coroutine runs it through
// `base::blocking`.
std::expected<std::string, std::error_code> hash_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  base::UniqueFd file(fd);
  base::crypto::Sha256 hasher;
  char buf[8 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  const auto digest = hasher.finish();
  return base::crypto::to_hex(digest);
}

// Goes from cheap to costly: the signature and key are decoded before the file is opened and read
// in 64 KiB steps. The manifest field is base64 around the complete minisign signature text, so it
// is decoded here first and then parsed. Failures share the Signature kind and differ in their
// detail.
std::expected<void, DownloadError> verify_entry_signature(const std::filesystem::path& file,
                                                          const ArtifactEntry& entry,
                                                          std::string_view name,
                                                          std::string_view signing_key) {
  auto fail = [&](std::string detail) {
    return std::unexpected(DownloadError::signature(std::string(name), std::move(detail)));
  };
  if (!entry.signature) return fail("the release manifest carries no signature for this artifact");
  auto decoded = base::encoding::base64_decode(base::text::trim_ascii(*entry.signature));
  if (!decoded) return fail("signature field is not valid base64: " + decoded.error().to_string());
  if (!base::text::is_valid_utf8(*decoded))
    return fail(fmt::format("decoded signature is not valid UTF-8: invalid sequence at offset {}",
                            base::text::first_invalid_utf8(*decoded)));
  auto sig = minisign::Signature::parse(*decoded);
  if (!sig) return fail("signature is not a valid minisign signature: " + sig.error());
  auto key = minisign::PublicKey::from_base64(signing_key);
  if (!key) return fail("release signing key is unusable: " + key.error());
  // The file is opened by path, so the check covers the bytes on disk and not those that passed
  // through memory during the download.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot reopen downloaded file to verify it: " + errno_text(errno));
  base::UniqueFd in(fd);
  auto verifier = minisign::Verifier::begin(*key, *sig);
  if (!verifier) return fail("cannot begin verification: " + verifier.error());
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed reading file during verification: " + errno_text(errno));
    }
    if (n == 0) break;
    verifier->update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // `update` gives no verdict. The signature is decided here, after the last byte, so this call
  // has to follow a loop that reached end of file.
  if (!verifier->finish()) return fail("signature does not match the release signing key");
  return {};
}

// Tests presence alone, neither digest nor signature. Links are not followed, so a dangling link
// counts as present, while an error looking at the path counts as absent.
std::optional<std::filesystem::path> probe_cached(const std::filesystem::path& data_dir,
                                                  std::string_view name) {
  auto p = data_dir / "downloads" / name;
  std::error_code ec;
  if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::not_found || ec)
    return std::nullopt;
  return p;
}

// Adds both content checks to the presence test. Missing, stale and badly signed files all give
// nullopt, with no logging and no deletion, so the caller cannot tell them apart. The file is read
// once for each check, so the call blocks in proportion to its size.
std::optional<std::filesystem::path> probe_cached(const std::filesystem::path& data_dir,
                                                  std::string_view name, const ArtifactEntry& entry,
                                                  std::string_view signing_key) {
  auto p = probe_cached(data_dir, name);
  if (!p) return std::nullopt;
  auto digest = hash_file_hex(*p);
  if (!digest || !digest_matches(entry.sha256, *digest)) return std::nullopt;
  if (!verify_entry_signature(*p, entry, name, signing_key)) return std::nullopt;
  return p;
}

namespace {

// What the streamed body left behind, filled on the blocking pool.
struct StreamState {
  std::filesystem::path partial;
  base::UniqueFd file;
  base::crypto::Sha256 hasher;
  std::uint64_t written = 0;
  // Stays empty when no usable length was announced; progress then reports bytes written without a
  // total.
  std::optional<std::uint64_t> total;
  unsigned status = 0;
  // The callbacks can only return false to stop a transfer, so they leave the reason in these two
  // fields for the coroutine to read afterwards.
  std::optional<std::string> head_failure;   // Download detail
  std::optional<std::string> write_failure;  // CacheWrite detail
  ArtifactProgress progress;
};

// The body of a local feed's file, through the same head and chunk steps as a response.
void stream_local_file(const std::filesystem::path& source, StreamState& state,
                       const std::function<bool(const net::RemoteStreamed&)>& on_head,
                       const net::RemoteBodySink& sink) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    // Open and read errors both go into `head_failure`, which the coroutine turns into a Download
    // error just like a bad HTTP status.
    state.head_failure = "cannot open " + source.string() + ": " + errno_text(errno);
    return;
  }
  struct stat st {};
  net::RemoteStreamed head;
  // A synthetic 200 takes `on_head` down the path of a successful response. If `fstat` fails, the
  // length header is left out and `total` stays empty.
  head.status = 200;
  if (::fstat(in.get(), &st) == 0)
    head.headers.emplace_back("content-length", std::to_string(st.st_size));
  if (!on_head(head)) return;
  std::string buf(128 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      state.head_failure = "cannot read " + source.string() + ": " + errno_text(errno);
      return;
    }
    if (n == 0) return;
    // When the sink returns false it has already recorded the write error, so nothing is added
    // here.
    if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
  }
}

// The final name is taken last: for `goose` the body goes to `downloads/goose.download`, passes
// the digest and then the signature, and is renamed to `downloads/goose`. Both names lie in one
// folder, so the rename replaces an older file in a single step. A failed transfer therefore
// leaves a stale cached file in place, and a leftover partial file is never taken for a finished
// one.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> download_inner(
    std::filesystem::path data_dir, std::string name, std::string version,
    ArtifactProgress progress, std::string signing_key, net::RemoteClient* client,
    ArtifactEntry entry, std::string base_url) {
  const auto downloads = data_dir / "downloads";
  const auto final_path = downloads / name;
  const auto partial = downloads / (name + ".download");

  // 1. A cached file that still matches is reused.
  {
    std::error_code ec;
    if (std::filesystem::exists(final_path, ec)) {
      // Returns nullopt when the cached file can be reused and a reason otherwise; below, just the
      // presence of a reason counts. A stale file stays until the final rename replaces it,
      // whereas one with the right digest but a failing signature is deleted at once.
      auto check = [final_path, entry, name, signing_key]() -> std::optional<std::string> {
        auto digest = hash_file_hex(final_path);
        if (!digest) return std::string("unreadable");
        if (!digest_matches(entry.sha256, *digest)) {
          base::log::info(kTarget, "cached {} checksum stale, re-downloading", name);
          return std::string("stale");
        }
        if (auto v = verify_entry_signature(final_path, entry, name, signing_key); !v) {
          base::log::warn(kTarget, "cached {} failed signature verification, discarding: {}", name,
                          v.error().to_string());
          remove_quietly(final_path);
          return std::string("discarded");
        }
        return std::nullopt;
      };
      auto outcome = co_await base::blocking(std::move(check));
      if (!outcome) co_return final_path;
    }
  }

  // 2. The cache folder.
  if (auto d = base::files::create_dir_all(downloads); !d)
    co_return std::unexpected(DownloadError::cache_write(name, d.error().message()));

  // 3.-4.
  const std::string url =
      entry.url ? *entry.url : fmt::format("{}/v{}/{}", base_url, version, name);
  // An entry without its own `url` follows the release layout: version `1.2.0` and name `goose`
  // give `/v1.2.0/goose` after the base URL.
  base::log::info(kTarget, "downloading {} from {}...", name, url);

  // 5.-8. Stream the body into the partial file while hashing it.
  auto state = std::make_shared<StreamState>();
  // Both callbacks and this coroutine hold the same state through a shared_ptr. The callbacks may
  // be copied or moved into the client, and the hash, counters and failures must still be visible
  // here.
  state->partial = partial;
  state->progress = std::move(progress);
  std::function<bool(const net::RemoteStreamed&)> on_head = [state](
                                                                const net::RemoteStreamed& head) {
    state->status = head.status;
    // The status is tested before the file is opened, so an error response neither creates nor
    // truncates the partial file.
    if (head.status < 200 || head.status > 299) {
      state->head_failure = "HTTP status " + credentials_detail::status_text(head.status);
      return false;
    }
    if (auto len = net::find_header(head.headers, "content-length")) {
      // The header has to be digits to its end: `1048576` sets the total, `12 MB` leaves it empty.
      // The number just feeds the progress callback; a short body is caught by the digest.
      std::uint64_t v = 0;
      const auto* end = len->data() + len->size();
      if (std::from_chars(len->data(), end, v).ptr == end && !len->empty()) state->total = v;
    }
    // O_TRUNC discards what an interrupted attempt left behind. Transfers are not resumed, because
    // the hasher starts from nothing and has to see the whole body.
    const int fd = ::open(state->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      state->write_failure = errno_text(errno);
      return false;
    }
    state->file.reset(fd);
    return true;
  };
  net::RemoteBodySink sink = [state](std::string_view chunk) {
    // Chunks are hashed in arrival order, so the digest is ready when the body ends and the file
    // need not be read back for it.
    state->hasher.update(chunk);
    if (auto w = base::files::write_all(state->file.get(), chunk, {}); !w) {
      state->write_failure = errno_text(w.error().error_number);
      return false;
    }
    state->written += chunk.size();
    if (state->progress) state->progress(state->written, state->total);
    return true;
  };
  // Starts out as success. The local branch reports through `state` alone, so just the remote
  // branch can put an error here.
  std::expected<void, net::ClientError> streamed;
  if (auto local = local_feed_path(url)) {
    auto copy = [state, source = *local, on_head, sink] {
      stream_local_file(source, *state, on_head, sink);
    };
    co_await base::blocking(std::move(copy));
  } else {
    net::RemoteRequest req("GET", url);
    req.follow_redirects = true;
    auto remote = co_await client->stream(std::move(req), std::move(on_head), std::move(sink));
    if (!remote) streamed = std::unexpected(remote.error());
  }
  // Closes the descriptor before the file is opened again by path for verification and then
  // renamed.
  state->file.reset();
  // Reasons recorded by the callbacks come before `streamed`: when a callback stopped the
  // transfer, its reason is the cause, and an error from the client would merely be the
  // consequence.
  if (state->head_failure)
    co_return std::unexpected(DownloadError::download(name, *state->head_failure));
  if (state->write_failure)
    co_return std::unexpected(DownloadError::cache_write(name, *state->write_failure));
  if (!streamed)
    co_return std::unexpected(DownloadError::download(name, streamed.error().to_string()));

  // 9. Digest first.
  const std::string digest = base::crypto::to_hex(state->hasher.finish());
  if (!digest_matches(entry.sha256, digest)) {
    // The rejected body is removed, and the error carries both the published and the computed
    // digest.
    remove_quietly(partial);
    co_return std::unexpected(DownloadError::checksum_mismatch(name, entry.sha256, digest));
  }
  // 10. Signature second.
  auto verify = [partial, entry, name, signing_key]() {
    return verify_entry_signature(partial, entry, name, signing_key);
  };
  // This pass reads the partial file from start to end, so it runs through `base::blocking` and
  // keeps the coroutine's thread free.
  auto verified = co_await base::blocking(std::move(verify));
  if (!verified) {
    remove_quietly(partial);
    co_return std::unexpected(verified.error());
  }
  // 11. Rename last.
  if (::rename(partial.c_str(), final_path.c_str()) != 0)
    co_return std::unexpected(DownloadError::cache_write(name, errno_text(errno)));
  base::log::info(kTarget, "downloaded {} ({} bytes) to {}", name, state->written,
                  final_path.string());
  co_return final_path;
}

}  // namespace

// `client` is passed on as a pointer and must outlive the returned awaitable; the other arguments
// move into the coroutine's frame.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> download_artifact(
    std::filesystem::path data_dir, std::string name, std::string version,
    ArtifactProgress progress, std::string signing_key, net::RemoteClient& client,
    ArtifactEntry entry, std::string base_url) {
  return download_inner(std::move(data_dir), std::move(name), std::move(version),
                        std::move(progress), std::move(signing_key), &client, std::move(entry),
                        std::move(base_url));
}

// ----- installation --------------------------------------------------------------------------

namespace {

// Copies instead of moving, so the verified file stays in the download cache for reuse. `goose` is
// staged as `runtime/.goose.installing`, given mode 0755, and renamed to `runtime/goose`. Staging
// in the same folder keeps the rename on one filesystem, where it replaces an older binary in one
// step.
std::expected<std::filesystem::path, DownloadError> install_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified,
    const std::string& name, bool read_metadata) {
  const auto runtime = data_dir / "runtime";
  if (auto d = base::files::create_dir_all(runtime); !d)
    return std::unexpected(DownloadError::cache_write(name, d.error().message()));
  const auto staging = runtime / ("." + name + ".installing");
  const auto installed = runtime / name;
  std::error_code ec;
  // Overwriting matters because an interrupted install may have left a staging file of the same
  // name.
  std::filesystem::copy_file(verified, staging, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec)
    return std::unexpected(
        DownloadError::cache_write(name, "staging the binary failed: " + ec_text(ec)));
  if (read_metadata) {
    struct stat st {};
    if (::stat(staging.c_str(), &st) != 0)
      return std::unexpected(DownloadError::cache_write(name, errno_text(errno)));
  }
  // The mode is set before the rename, so the installed name does not appear without its execute
  // bits.
  if (::chmod(staging.c_str(), 0755) != 0) {
    // errno is saved first because the cleanup makes system calls of its own.
    const int err = errno;
    remove_quietly(staging);
    return std::unexpected(DownloadError::cache_write(
        name, "making the binary executable failed: " + errno_text(err)));
  }
  if (::rename(staging.c_str(), installed.c_str()) != 0) {
    const int err = errno;
    remove_quietly(staging);
    return std::unexpected(
        DownloadError::cache_write(name, "installing the binary failed: " + errno_text(err)));
  }
  return installed;
}

}  // namespace

// Precondition for the three install functions: they check neither digest nor signature, so
// `verified` has to be a file that already passed those checks.
std::expected<std::filesystem::path, DownloadError> install_goose_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified) {
  return install_binary(data_dir, verified, "goose", true);
}
std::expected<std::filesystem::path, DownloadError> install_korvo_core_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified) {
  return install_binary(data_dir, verified, "korvo-core", false);
}
std::expected<std::filesystem::path, DownloadError> install_agentgateway_binary(
    const std::filesystem::path& data_dir, const std::filesystem::path& verified) {
  return install_binary(data_dir, verified, "agentgateway", false);
}

std::string korvo_core_code_requirement(const std::string& pinned_sha256) {
  return platform::pinned_digest_requirement(pinned_sha256);
}

// Builds a requirement from the pinned digest and has the platform test the executable against it.
// CannotRun means no verdict was reached and Failed means a negative one; both are errors, with
// separate messages.
std::expected<void, DownloadError> verify_korvo_core_code_signature(
    const std::filesystem::path& executable, platform::CodeSignature& signatures,
    const std::string& pinned_sha256) {
  const std::string requirement = korvo_core_code_requirement(pinned_sha256);
  auto run = signatures.check_requirement(executable, requirement);
  using O = platform::CodeSignatureRun::Outcome;
  switch (run.outcome) {
    case O::Passed:
      return {};
    case O::CannotRun:
      return std::unexpected(
          DownloadError::signature("korvo-core", "failed to run /usr/bin/codesign: " + run.detail));
    case O::Failed:
      // Leaves the switch for the shared error below, which reports the requirement, the status
      // and the tool's output.
      break;
  }
  return std::unexpected(DownloadError::signature(
      "korvo-core",
      fmt::format("code signature of '{}' does not satisfy {} ({}): {}", executable.string(),
                  requirement, run.status, base::text::trim_ascii(run.detail))));
}

namespace {

// Runs manifest, pin comparison, download, code signature and install in that order, and a failure
// at one step ends the run before the next. The code signature is tested on the cached download,
// so a binary that fails it does not reach `runtime`.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> provision_inner(
    std::filesystem::path data_dir, ArtifactProgress progress, net::RemoteClient* client,
    std::shared_ptr<platform::CodeSignature> signatures, std::string base_url,
    std::string signing_key, std::string pinned_sha256) {
  // A copy, because `base_url` is needed again to build the artifact's URL.
  std::string manifest_base = base_url;
  auto manifest = co_await fetch_inner(*client, std::move(manifest_base));
  if (!manifest) co_return std::unexpected(manifest.error());
  if (!manifest->korvo_core) co_return std::unexpected(DownloadError::missing_entry("korvo_core"));
  // The download is checked against the manifest's digest; checking that digest against the pin
  // first means the copy installed below can only be the pinned binary.
  if (!base::text::ascii_iequals(manifest->korvo_core->sha256, pinned_sha256)) {
    // The pin is reported as the expected digest and the manifest's as the one found. No artifact
    // bytes have been requested at this point.
    co_return std::unexpected(DownloadError::checksum_mismatch(
        std::string(kKorvoCoreFile), std::move(pinned_sha256), manifest->korvo_core->sha256));
  }
  // Named arguments only: temporaries passed straight into a coroutine call are unsafe here.
  std::filesystem::path dir_arg = data_dir;
  std::string name_arg(kKorvoCoreFile);
  std::string version_arg = manifest->version;
  std::string key_arg = signing_key;
  ArtifactEntry entry_arg = *manifest->korvo_core;
  std::string base_arg = base_url;
  auto cached = co_await download_inner(
      std::move(dir_arg), std::move(name_arg), std::move(version_arg), std::move(progress),
      std::move(key_arg), client, std::move(entry_arg), std::move(base_arg));
  if (!cached) co_return std::unexpected(cached.error());
  // Captures by value, including the shared_ptr, so the checker stays alive for as long as the job
  // runs.
  auto finish = [data_dir, file = *cached, signatures,
                 pinned_sha256]() -> std::expected<std::filesystem::path, DownloadError> {
    if (auto v = verify_korvo_core_code_signature(file, *signatures, pinned_sha256); !v) {
      // Without this removal the next attempt would reuse the same file, since its digest and
      // minisign signature still match, and fail here again.
      remove_quietly(file);
      return std::unexpected(v.error());
    }
    return install_korvo_core_binary(data_dir, file);
  };
  co_return co_await base::blocking(std::move(finish));
}

}  // namespace

// `client` must outlive the returned awaitable, while `signatures` is kept alive by shared
// ownership.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> provision_korvo_core(
    std::filesystem::path data_dir, ArtifactProgress progress, net::RemoteClient& client,
    std::shared_ptr<platform::CodeSignature> signatures, std::string base_url,
    std::string signing_key, std::string pinned_sha256) {
  return provision_inner(std::move(data_dir), std::move(progress), &client, std::move(signatures),
                         std::move(base_url), std::move(signing_key), std::move(pinned_sha256));
}

}  // namespace taluvo::core
