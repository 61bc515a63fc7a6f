// Fetching the terminal core's binary at run time: accepted only when its digest equals this
// build's pin, and serialised across processes on one data folder by a file lock.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/kc_client/error.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"

namespace taluvo::silo_lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "silo_lifecycle::silo_lifecycle";

std::string os_text(int err) {
  return kc_client::IoError::from_errno(err).to_string();
}

// Closing the descriptor releases the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  // The source is left with -1, so exactly one object closes the descriptor and the lock is not
  // released early by a moved-from one.
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Compares hex digests without regard to ASCII case: "AB12" equals "ab12", while "ab1" and "ab12"
// differ by length at once.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Steps 2 to 4: the folder, the lock file and the lock, on the blocking pool.
std::expected<LockFile, std::string> take_lock(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // An existing folder is not an error here. On POSIX the code's value is an errno, which is what
  // os_text expects.
  if (ec)
    return std::unexpected(fmt::format("failed to create taluvo_dir: {}", os_text(ec.value())));
  auto path = data_dir / kProvisionLock;
  // Close-on-exec matters because a flock belongs to the open file description: a child process
  // that inherited the descriptor would keep the lock after this process closed its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("failed to create korvo-core provisioning lock: {}", os_text(errno)));
  }
  // Wrapped before the lock is requested, so the error return below closes the descriptor too.
  LockFile file(fd);
  int r;
  do {
    // Blocks until whoever holds the lock lets go, which can take as long as a whole download. A
    // signal may interrupt the wait, hence the retry on EINTR.
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    return std::unexpected(
        fmt::format("failed to acquire korvo-core provisioning lock: {}", os_text(errno)));
  }
  // Moved into the result, since copying is deleted; the local is left with -1 and closes nothing.
  return file;
}

}  // namespace

// Has three results: the digest when the installed binary can be used, an empty optional when it
// should be fetched, and an error when its state could not be determined.
std::expected<std::optional<std::string>, std::string> korvo_core_hash_if_satisfied(
    const fs::path& binary, std::string_view expected_sha256, platform::CodeSignature& signatures) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link at this path fails the regular-file test below
  // and counts as not installed, even if its target would match.
  if (::lstat(binary.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(fmt::format("failed to inspect korvo-core binary at {}: {}",
                                       kc_client::path_text(binary), os_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto digest = process_manager::file_sha256(binary);
  if (!digest)
    return std::unexpected(fmt::format("failed to hash the installed korvo-core binary at {}: {}",
                                       kc_client::path_text(binary), digest.error().to_string()));
  // The signature is examined just for a file whose digest already matches.
  if (!same_digest(*digest, expected_sha256)) return std::optional<std::string>();
  if (auto signed_ =
          core::verify_korvo_core_code_signature(binary, signatures, std::string(expected_sha256));
      !signed_) {
    base::log::warn(kTarget,
                    "installed korvo-core matches the pin but fails its code signature: {}",
                    signed_.error().to_string());
    // Reported as not satisfied instead of as an error, so provision goes on to fetch a new copy.
    return std::optional<std::string>();
  }
  return std::optional<std::string>(*digest);
}

ReleaseSource ReleaseSource::built_in() {
  return {core::releases_base_url(), std::string(core::release_signing_key()),
          core::expected_korvo_core_sha256(), platform::default_code_signature()};
}

ProvisionSeams ProvisionSeams::pinned() {
  return from_release(ReleaseSource::built_in());
}

// Builds the three steps provision depends on. The closures hold copies of what they need, because
// source ends when this function returns.
ProvisionSeams ProvisionSeams::from_release(ReleaseSource source) {
  ProvisionSeams s;
  s.expected_sha256 = source.pinned_sha256;
  s.hash_if_satisfied = [signatures = source.signatures](const fs::path& binary,
                                                         std::string_view expected) {
    return korvo_core_hash_if_satisfied(binary, expected, *signatures);
  };
  s.file_sha256 = [](const fs::path& p) -> std::expected<std::string, std::string> {
    auto d = process_manager::file_sha256(p);
    if (!d) return std::unexpected(d.error().to_string());
    return *d;
  };
  // A coroutine lambda's captures live in the closure, not in the coroutine frame. The
  // ProvisionSeams holding it must therefore outlive the returned task; provision ensures this by
  // taking its seams by value.
  s.fetch = [source](fs::path data_dir) -> Task<std::expected<void, std::string>> {
    // Declared outside the try block so that the client outlives it: provision_korvo_core is given
    // a reference and uses it until the await below completes.
    std::unique_ptr<net::RemoteClient> client;
    try {
      net::RemoteClientOptions options;
      options.connect_timeout = std::chrono::seconds(30);
      // No limit on the whole transfer; a read that stalls for 60 seconds ends it.
      options.total_timeout = std::chrono::milliseconds(0);
      options.low_speed_bytes = 1;
      options.low_speed_time = std::chrono::seconds(60);
      client = std::make_unique<net::RemoteClient>(options);
    } catch (const std::exception& e) {
      co_return std::unexpected(
          fmt::format("building the korvo-core download client failed: {}", e.what()));
    }
    core::ArtifactProgress progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
    // Named arguments only: temporaries passed straight into a coroutine call are unsafe here.
    auto signatures = source.signatures;
    std::string base_url = source.base_url;
    std::string key = source.signing_key;
    std::string pin = source.pinned_sha256;
    auto run = core::provision_korvo_core(std::move(data_dir), std::move(progress), *client,
                                          std::move(signatures), std::move(base_url),
                                          std::move(key), std::move(pin));
    auto installed = co_await std::move(run);
    if (!installed) {
      co_return std::unexpected(
          fmt::format("korvo-core provisioning failed: {}", installed.error().to_string()));
    }
    co_return std::expected<void, std::string>();
  };
  return s;
}

// Works in a fixed order: take the lock, check the installed binary, fetch, then hash the result.
// The returned path is data_dir / kCoreBinary both when the binary was already good and when it
// was just fetched.
Task<std::expected<fs::path, std::string>> provision(fs::path data_dir, ProvisionSeams seams) {
  const std::string expected = seams.expected_sha256;
  auto lock_step = [data_dir]() { return take_lock(data_dir); };
  // A placeholder error, needed because the real value is assigned inside the try block and read
  // after it.
  std::expected<LockFile, std::string> lock = std::unexpected(std::string());
  try {
    lock = co_await base::blocking(std::move(lock_step));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        fmt::format("korvo-core provisioning lock task failed: {}", e.what()));
  }
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // Held until this step ends, whatever the outcome.
  LockFile held = std::move(*lock);

  const fs::path binary = data_dir / kCoreBinary;
  // Checked after the lock is held, not before. If two processes start together, the second waits,
  // then finds the first one's binary here and returns without a download.
  auto check = [c = seams.hash_if_satisfied, binary, expected] { return c(binary, expected); };
  auto satisfied = co_await base::blocking(std::move(check));
  if (!satisfied) co_return std::unexpected(std::move(satisfied.error()));
  if (*satisfied) co_return binary;

  auto fetch = seams.fetch(data_dir);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  // Hashes the file on disk again, independently of what fetch reported. A file that cannot be
  // hashed or does not match is removed, so it is not left in place under the expected name.
  auto verify = [hash = seams.file_sha256, binary, expected]() -> std::expected<void, std::string> {
    auto actual = hash(binary);
    // A failed removal is ignored, so the caller still receives the hashing or mismatch error that
    // caused it.
    std::error_code ignored;
    if (!actual) {
      fs::remove(binary, ignored);
      return std::unexpected(
          fmt::format("failed to hash the freshly installed korvo-core binary at {}: {}",
                      kc_client::path_text(binary), actual.error()));
    }
    if (!same_digest(*actual, expected)) {
      fs::remove(binary, ignored);
      return std::unexpected(fmt::format(
          "the fetched korvo-core binary hashes to {}, but this build expects {} — the release "
          "manifest and this build's pin are out of sync. The binary was removed.",
          *actual, expected));
    }
    return {};
  };
  auto verified = co_await base::blocking(std::move(verify));
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  base::log::info(kTarget, "korvo-core provisioned at {}", kc_client::path_text(binary));
  co_return binary;
}

}  // namespace taluvo::silo_lifecycle
