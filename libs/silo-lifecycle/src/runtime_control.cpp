/*
 * Checks, installs and repairs the Goose binary that silos share, and reports what is wrong with
 * the korvo-core binary. provision_goose_before_create and repair_goose_runtime inspect the
 * installed file first and turn to provision_goose only when it is missing or does not match. That
 * takes an exclusive file lock and calls install_goose_from_release, which checks the hash again,
 * because another process may have installed the binary meanwhile, before it downloads. Hashing
 * and waiting for the lock go through base::blocking.
 */
#include "taluvo/silo_lifecycle/runtime_control.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace {

// symlink_status looks at the link itself, so a symlink to a good binary does not count. A missing
// path gives false and does not throw.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Hex case is ignored, so "AB12" equals "ab12". The sizes are compared first because std::equal
// would otherwise read past a shorter second string. The casts are needed since tolower is
// undefined for negative char values.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

fs::path goose_binary_path(const fs::path& data_dir) {
  return data_dir / "runtime" / "goose";
}

// read_silo_secret builds the same path on its own, so the two must change together.
fs::path host_gateway_token_path(const fs::path& data_dir, std::string_view silo) {
  return data_dir / "tokens" / (std::string(silo) + ".token");
}

ProvisionNeed goose_provision_need(const fs::path& data_dir,
                                   std::optional<std::string_view> runtime,
                                   std::string_view expected) {
  // Answered before the disk is touched, so a silo with another runtime is not held up by the
  // state of the Goose binary.
  if (!runtime || core::agent_runtime_from_marker(*runtime) != core::AgentRuntime::Goose)
    return {ProvisionNeed::Kind::NotGoose, {}};
  auto path = goose_binary_path(data_dir);
  if (!is_regular(path))
    return {ProvisionNeed::Kind::Needed, "no Goose binary at " + path.string()};
  auto ok = process_manager::verify_goose_hash(path, expected);
  if (!ok) return {ProvisionNeed::Kind::Needed, ok.error().to_string()};
  return {ProvisionNeed::Kind::Satisfied, {}};
}

// The lock lives as long as the returned descriptor, and closing that releases it. The lock file
// is left in place on purpose of the protocol: if it were deleted, two processes could each lock a
// different file under the same name.
LifecycleResult<base::UniqueFd> acquire_goose_provision_lock_with_wait(const fs::path& data_dir,
                                                                       bool wait) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected(LifecycleError::runtime("failed to create taluvo_dir: " + ec.message()));
  auto lock_path = data_dir / ".goose_provision.lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock on. O_NOFOLLOW makes the open fail if the path is a symlink.
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0)
    return std::unexpected(
        LifecycleError::runtime("failed to create provisioning lock: " + errno_text()));
  // Owned from here on, so each return below closes it.
  base::UniqueFd file(fd);
  if (!wait) {
    // LOCK_NB makes flock return at once, so a caller that cannot wait gets an error instead of
    // blocking behind another holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return std::unexpected(LifecycleError::runtime(
          "another Goose provisioning or repair is already in progress on this machine"));
    return file;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait without the lock being taken, so the call is simply
    // repeated.
    if (errno == EINTR) continue;
    return std::unexpected(
        LifecycleError::runtime("failed to acquire Goose provisioning lock: " + errno_text()));
  }
  return file;
}

// A matching file gives its digest, and a missing or different one gives nullopt, which means
// fetch. A file that cannot be hashed is an error, so it does not trigger a download.
LifecycleResult<std::optional<std::string>> current_hash_if_satisfied(const fs::path& path,
                                                                      std::string_view expected) {
  if (!is_regular(path)) return std::nullopt;
  auto digest = process_manager::file_sha256(path);
  if (!digest)
    return std::unexpected(LifecycleError::runtime("failed to hash the installed Goose binary at " +
                                                   path.string() + ": " +
                                                   digest.error().to_string()));
  if (same_digest(*digest, expected)) return *digest;
  return std::nullopt;
}

// Expects the caller to hold the provisioning lock, as provision_goose does. Without it, two
// processes could both find the file outdated and install over each other.
base::Awaitable<LifecycleResult<ProvisionOutcome>> install_goose_from_release(
    LifecycleContext ctx, std::string expected) {
  auto path = goose_binary_path(ctx.data_dir);
  auto check = [path, expected] { return current_hash_if_satisfied(path, expected); };
  auto current = co_await base::blocking(std::move(check));
  if (!current) co_return std::unexpected(current.error());
  // The false marks that nothing was fetched; repair_goose_runtime passes it on as its repaired
  // flag.
  if (*current) co_return ProvisionOutcome{**current, false};

  net::RemoteClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.total_timeout = std::chrono::milliseconds(0);
  options.low_speed_time = std::chrono::seconds(60);
  net::RemoteClient client(options);
  // An empty setting selects the built-in value, for the release address here and for the signing
  // key below.
  std::string feed = ctx.settings->releases_base_url.empty() ? core::releases_base_url()
                                                             : ctx.settings->releases_base_url;
  std::string key = ctx.settings->release_key.empty() ? std::string(core::release_signing_key())
                                                      : ctx.settings->release_key;
  auto op72 = core::fetch_release_manifest(client, feed);
  auto manifest = co_await std::move(op72);
  if (!manifest) co_return std::unexpected(LifecycleError::runtime(manifest.error().to_string()));
  // A manifest can be readable and still carry no Goose entry, so this is checked before the entry
  // is dereferenced.
  if (!manifest->goose_binary)
    co_return std::unexpected(
        LifecycleError::runtime(core::DownloadError::missing_entry("goose_binary").to_string()));
  auto op73 = core::download_artifact(ctx.data_dir, "goose", manifest->version, {}, key, client,
                                      *manifest->goose_binary, feed);
  auto downloaded = co_await std::move(op73);
  if (!downloaded)
    co_return std::unexpected(LifecycleError::runtime(downloaded.error().to_string()));
  auto install = [data = ctx.data_dir, file = *downloaded] {
    return core::install_goose_binary(data, file);
  };
  auto installed = co_await base::blocking(std::move(install));
  if (!installed) co_return std::unexpected(LifecycleError::runtime(installed.error().to_string()));
  log::info(TARGET, "Goose provisioned at {}", installed->string());
  // The file is hashed where it now lies and compared with the hash this build expects, because
  // the manifest may describe a different release. On a mismatch the file stays installed but the
  // call fails, and the next attempt finds the mismatch and downloads again.
  auto hash = [p = *installed] { return process_manager::file_sha256(p); };
  auto digest = co_await base::blocking(std::move(hash));
  if (!digest)
    co_return std::unexpected(
        LifecycleError::runtime("failed to hash the freshly installed Goose binary at " +
                                installed->string() + ": " + digest.error().to_string()));
  if (!same_digest(*digest, expected))
    co_return std::unexpected(LifecycleError::runtime(
        "the fetched Goose binary hashes to " + *digest + ", but this build expects " + expected +
        " — the release manifest and this build's pin are out of sync. The binary was installed "
        "but is rejected as a provisioning outcome: it would not pass launch-time verification "
        "either, so reporting success here would be false"));
  co_return ProvisionOutcome{*digest, true};
}

base::Awaitable<LifecycleResult<ProvisionOutcome>> provision_goose(LifecycleContext ctx,
                                                                   std::string expected,
                                                                   bool wait) {
  // Waiting for the lock can take as long as another process's download, so it must not happen on
  // the coroutine's own thread.
  auto take = [data = ctx.data_dir, wait] {
    return acquire_goose_provision_lock_with_wait(data, wait);
  };
  auto lock = co_await base::blocking(std::move(take));
  if (!lock) co_return std::unexpected(lock.error());
  auto op74 = install_goose_from_release(ctx, std::move(expected));
  auto outcome = co_await std::move(op74);
  // Released only after the check, download and install are all done. If the coroutine ends early
  // by an exception, the descriptor's destructor releases it instead.
  lock->reset();
  co_return outcome;
}

// Success means that the runtime is not Goose or that a matching binary is in place. An error
// means the silo must not be created.
base::Awaitable<LifecycleResult<void>> provision_goose_before_create(
    LifecycleContext ctx, std::optional<std::string> runtime, bool wait) {
  std::string expected = ctx.settings->expected_goose_sha256();
  // The job holds its own copies of the strings, because goose_provision_need takes views that
  // must stay valid while it runs on another thread.
  auto need_job = [data = ctx.data_dir, runtime, expected] {
    return goose_provision_need(data, runtime, expected);
  };
  auto need = co_await base::blocking(std::move(need_job));
  if (need.kind == ProvisionNeed::Kind::NotGoose) co_return LifecycleResult<void>{};
  if (need.kind == ProvisionNeed::Kind::Satisfied) {
    log::info(TARGET, "Goose {} is already installed for this machine — nothing to fetch",
              GOOSE_VERSION);
    co_return LifecycleResult<void>{};
  }
  log::info(TARGET, "provisioning the Goose agent binary before the silo is created: {}",
            need.reason);
  auto op75 = provision_goose(ctx, expected, wait);
  auto outcome = co_await std::move(op75);
  // The cause is wrapped so that the caller learns the silo was not created, and not just that a
  // download failed.
  if (!outcome)
    co_return std::unexpected(LifecycleError::runtime(
        "Goose provisioning failed, so the silo was not created: " + outcome.error().to_string()));
  co_return LifecycleResult<void>{};
}

base::Awaitable<LifecycleResult<core::silo_controller::GooseRepairOutcome>> repair_goose_runtime(
    LifecycleContext ctx) {
  std::string expected = ctx.settings->expected_goose_sha256();
  auto list = [data = ctx.data_dir] { return list_goose_silos(data); };
  // Listing comes first, so an unreadable marker stops the repair before anything is downloaded.
  auto silos = co_await base::blocking(std::move(list));
  if (!silos) co_return std::unexpected(LifecycleError::runtime(silos.error()));
  auto path = goose_binary_path(ctx.data_dir);
  // Returns the digest whether or not it matches, unlike current_hash_if_satisfied, because the
  // outcome reports which hash was replaced.
  auto inspect = [path]() -> LifecycleResult<std::optional<std::string>> {
    if (!is_regular(path)) return std::nullopt;
    auto digest = process_manager::file_sha256(path);
    if (!digest)
      return std::unexpected(
          LifecycleError::runtime("failed to hash the installed Goose binary at " + path.string() +
                                  ": " + digest.error().to_string()));
    return *digest;
  };
  auto previous = co_await base::blocking(std::move(inspect));
  if (!previous) co_return std::unexpected(previous.error());
  core::silo_controller::GooseRepairOutcome out;
  out.goose_silos = std::move(*silos);
  // The binary already matches, so the lock is not taken and both hashes in the outcome are the
  // same.
  if (*previous && same_digest(**previous, expected)) {
    out.hash = **previous;
    out.previous_hash = **previous;
    out.repaired = false;
    co_return out;
  }
  auto op76 = provision_goose(ctx, expected);
  auto provisioned = co_await std::move(op76);
  if (!provisioned)
    co_return std::unexpected(LifecycleError::runtime(
        "Goose repair failed to fetch a replacement binary: " + provisioned.error().to_string()));
  out.hash = provisioned->sha256;
  // Empty when no regular file was there before the repair.
  out.previous_hash = *previous;
  // Can be false although the two hashes differ: if another process installs the right binary
  // after the inspection above, the check under the lock finds it and nothing is fetched here.
  out.repaired = provisioned->refetched;
  co_return out;
}

// Returns the reason the binary cannot be used, or nullopt when it passes. The file type, the
// pinned hash and the code signature are checked in that order, and the first failure is the one
// reported.
std::optional<std::string> korvo_core_provision_need(const fs::path& data_dir) {
  auto path = data_dir / "runtime" / "korvo-core";
  if (!is_regular(path)) return "no korvo-core binary at " + path.string();
  if (auto pinned =
          process_manager::verify_korvo_core_hash(path, core::expected_korvo_core_sha256());
      !pinned)
    return pinned.error().to_string();
  if (auto signed_ = core::verify_korvo_core_code_signature(path); !signed_)
    return signed_.error().to_string();
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> list_goose_silos(const fs::path& data_dir) {
  auto locals = core::list_local_silos(data_dir);
  if (!locals) return std::unexpected(locals.error().to_string());
  std::vector<std::string> out;
  for (const auto& [silo, dir] : *locals) {
    auto marker = dir / "agent-runtime";
    auto text = base::files::read_small_file_if_exists(marker, 128);
    // One unreadable marker fails the whole listing, since leaving the silo out would give a list
    // that looks complete but is not.
    if (!text)
      return std::unexpected("failed to read the agent-runtime marker for '" + marker.string() +
                             "': " + text.error().to_string());
    // No marker means the silo is not counted as Goose, which is not an error.
    if (!*text) continue;
    // Trimming lets a marker written with a trailing newline still match.
    if (core::agent_runtime_from_marker(base::text::trim_ascii(**text)) ==
        core::AgentRuntime::Goose)
      out.push_back(silo);
  }
  // Sorted so that the result does not depend on the order in which the silos were listed.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace taluvo::silo_lifecycle
