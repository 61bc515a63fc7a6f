/*
 * Unpacks the runtime bundle into the data directory and later reports whether the installed tree
 * is usable. Extraction holds a lock file, fills a staging folder with entries checked one by one,
 * then renames the finished `runtime` folder into place, keeping the previous one as a backup
 * during the swap. A sentinel written after the swap records the version and the digest of
 * `runtime/node`. `probe` compares `version.txt`, that binary and the sentinel, so an installed
 * tree without its sentinel is reported as corrupt.
 */
#include "taluvo/core/credentials/runtime_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"

namespace taluvo::core {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "taluvo_core::runtime_bundle";
constexpr std::size_t kReadBlock = 128 * 1024;
constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// Pinned digests of the agent binaries this build accepts; the release build sets them.
#ifndef TALUVO_GOOSE_SHA256
#define TALUVO_GOOSE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef TALUVO_KORVO_CORE_SHA256
#define TALUVO_KORVO_CORE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef TALUVO_AGENTGATEWAY_SHA256
#define TALUVO_AGENTGATEWAY_SHA256 \
  "0000000000000000000000000000000000000000000000000000000000000000"
#endif

std::string errno_text(int err) {
  return base::files::os_error(err, {}, "").message();
}
std::string ec_text(const std::error_code& ec) {
  return errno_text(ec.value());
}

// Uses lstat, so a dangling symbolic link counts as existing and gets cleaned up like a folder
// would. A failing lstat counts as absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::expected<void, std::string> remove_tree(const fs::path& p) {
  auto r = base::files::remove_all_no_follow(p);
  // A tree that is already gone is a success, so callers need not care whether it vanished after
  // their own existence test.
  if (!r && !r.error().is_not_found()) return std::unexpected(r.error().message());
  return {};
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};

std::string archive_text(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : fallback;
}

// An archive member's path: relative, no "..", no empty result.
std::expected<fs::path, std::string> member_path(std::string_view raw) {
  if (raw.empty()) return std::unexpected(std::string("an entry has an empty name"));
  if (raw.front() == '/')
    return std::unexpected(fmt::format("entry `{}` is an absolute path", raw));
  // Rebuilds the path from its parts: `./runtime//bin/node` becomes `runtime/bin/node`. A `..` is
  // refused even where the result would stay inside, as in `runtime/../x`, and a bare `./` leaves
  // nothing and is refused below.
  fs::path out;
  for (const auto& part : fs::path(std::string(raw))) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::unexpected(fmt::format("entry `{}` leaves the bundle", raw));
    out /= part;
  }
  if (out.empty()) return std::unexpected(fmt::format("entry `{}` names no file", raw));
  return out;
}

// A symbolic link may point anywhere inside the bundle, never above its top.
bool link_stays_inside(const fs::path& member, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Counts how many folders deep the link itself sits, since a relative target is resolved from
  // there. For `runtime/bin/node` the count starts at 2.
  int depth = 0;
  for (const auto& part : member.parent_path()) {
    (void)part;
    ++depth;
  }
  for (const auto& part : fs::path(std::string(target))) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // Tested at each step, not just at the end. From depth 2, `../lib/node` goes 1, 2, 3 and
      // passes, while `../../../runtime/x` reaches -1 and is refused although it would come back
      // down.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Every existing component of `rel` below `root` is a real folder or, last, a regular file.
bool no_symlink_below(const fs::path& root, const fs::path& rel) {
  fs::path cur = root;
  for (const auto& part : rel) {
    cur /= part;
    struct stat st {};
    // A missing component fails too, so a hard link's target has to appear in the archive before
    // the link does.
    if (::lstat(cur.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Reads the gzip-compressed tar entry by entry and writes each one below `staging`, which must be
// an absolute path free of symbolic links. The first problem stops the run and leaves what was
// already written; the caller's TempDirGuard removes it.
std::expected<void, std::string> unpack(const base::UniqueFd& file, const fs::path& staging,
                                        const ExtractionLimits& limits) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The writer repeats the symbolic link and `..` checks on its own. Its option against absolute
  // paths is left out, because the entries are deliberately given absolute paths below and it
  // would refuse them.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in.get(), file.get(), kReadBlock) != ARCHIVE_OK)
    return std::unexpected(archive_text(in.get(), "cannot read archive"));
  // Both counters run across the whole archive, so many small files are limited just as one large
  // file is.
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so reading goes on; other codes end the
    // extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(archive_text(in.get(), "corrupt archive"));
    // Exactly `max_entries` entries pass: with a limit of 3, the fourth header is the one refused.
    if (++entries > limits.max_entries)
      return std::unexpected(
          fmt::format("the archive has more than {} entries", limits.max_entries));
    const char* raw_name = archive_entry_pathname(entry);
    auto rel = member_path(raw_name ? raw_name : "");
    if (!rel) return std::unexpected(rel.error());
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    // Tested before the file type, because a hard link is marked by its target name and its type
    // is not relied on.
    if (hardlink != nullptr) {
      auto target = member_path(hardlink);
      if (!target) return std::unexpected(target.error());
      if (!no_symlink_below(staging, *target))
        return std::unexpected(fmt::format("hard link `{}` points outside the bundle", raw_name));
      // The target becomes absolute like the entry's own path; a relative one would be resolved
      // against the process's working directory.
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (to == nullptr || !link_stays_inside(*rel, to))
        return std::unexpected(
            fmt::format("symbolic link `{}` points outside the bundle", raw_name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(fmt::format("entry `{}` is not a file, folder or link", raw_name));
    }
    // Only the rwx bits are applied: no set-user-id, set-group-id or sticky bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(archive_text(out.get(), "cannot write entry"));
    // Folders and symbolic links have no body to copy. A hard link may carry data in some tar
    // variants, so its size decides.
    if (archive_entry_size(entry) > 0 && (type == AE_IFREG || hardlink != nullptr)) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK && d != ARCHIVE_WARN)
          return std::unexpected(archive_text(in.get(), "corrupt archive"));
        // Counts the bytes actually unpacked, not the size claimed in the header, and tests the
        // limit before the block is written to disk.
        total += size;
        if (total > limits.max_total_bytes)
          return std::unexpected(
              fmt::format("the archive unpacks to more than {} bytes", limits.max_total_bytes));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return std::unexpected(archive_text(out.get(), "cannot write entry"));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(archive_text(out.get(), "cannot finish entry"));
  }
  // libarchive applies delayed folder permissions and times on close, so errors can still surface
  // here and have to be checked.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(archive_text(out.get(), "cannot finish extraction"));
  return {};
}

std::string rfc3339_now() {
  return base::time::format_rfc3339(base::time::system_clock()->now(),
                                    {base::time::Fraction::micros, false});
}

// Failures here are only logged, because the runtime is already in place. The missing or
// incomplete sentinel then makes `probe` ask for another extraction. The digest is taken from the
// installed `node`, so later changes to that file can be noticed.
void write_sentinel(const fs::path& runtime, const std::string& version) {
  auto digest = hash_file_hex(runtime / "node");
  if (!digest) {
    base::log::warn(kTarget,
                    "failed to hash runtime/node for extraction sentinel: {} — next probe() will "
                    "return Corrupt and trigger re-extraction",
                    ec_text(digest.error()));
    return;
  }
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  v["node_sha256"] = *digest;
  v["completed_at"] = rfc3339_now();
  std::string text;
  try {
    text = v.dump(2);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "failed to serialise extraction sentinel: {}", e.what());
    return;
  }
  const auto path = runtime / kSentinelFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // Open and write errors are gathered in one number, so a single warning below covers both.
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    base::UniqueFd f(fd);
    if (auto w = base::files::write_all(f.get(), text, path); !w) err = w.error().error_number;
  }
  if (err != 0)
    base::log::warn(kTarget,
                    "failed to write {} sentinel: {} — next probe() will return Corrupt and "
                    "trigger re-extraction",
                    kSentinelFile, errno_text(err));
}

// Merges a missing file and a failed read into nullopt, since callers respond to both in the same
// way.
std::optional<std::string> read_text(const fs::path& p) {
  auto t = base::files::read_small_file(p, kSmallFileLimit);
  if (!t) return std::nullopt;
  return std::move(*t);
}

}  // namespace

TempDirGuard::~TempDirGuard() {
  // Runs on success as well, when the `runtime` folder has been moved out and just the staging
  // shell is left. A failed removal is ignored; the next extraction clears the leftover before it
  // starts.
  if (exists_no_follow(path_)) (void)base::files::remove_all_no_follow(path_);
}

// The installed runtime is not touched until the archive is fully unpacked and found to hold a
// `runtime` folder, so a corrupt bundle leaves the old version as it was. Blocks for the whole
// extraction.
std::expected<void, AppError> extract_runtime_bundle(const fs::path& archive,
                                                     const fs::path& data_dir,
                                                     const ExtractionLimits& limits) {
  auto fail = [](std::string text) { return std::unexpected(AppError::runtime(std::move(text))); };
  const auto started = std::chrono::steady_clock::now();
  if (auto d = base::files::create_dir_all(data_dir); !d)
    return fail("failed to create taluvo_dir: " + d.error().message());
  const auto lock_path = data_dir / kExtractLockFile;
  const int lfd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (lfd < 0) return fail("failed to create extraction lock: " + errno_text(errno));
  // Does not wait: if another process holds the lock, the call fails at once. `lock` lives until
  // the function returns, and the guard declared after it is destroyed first, so the staging
  // folder is cleaned up with the lock still held.
  auto lock = base::files::FileLock::try_lock_fd(base::UniqueFd(lfd), lock_path);
  if (!lock) {
    if (lock.error().kind == base::files::FileErrorKind::LockHeld)
      return fail("another instance is already extracting the runtime bundle");
    return fail("failed to create extraction lock: " + lock.error().message());
  }
  const auto staging = data_dir / kExtractStagingDir;
  // A process that was killed ran no destructor, so its staging folder can still be here, and the
  // mkdir below would fail on it.
  if (exists_no_follow(staging)) {
    base::log::info(kTarget, "cleaning up orphaned extraction staging directory");
    if (auto r = remove_tree(staging); !r)
      return fail("failed to clean orphaned staging dir: " + r.error());
  }
  TempDirGuard guard(staging);
  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return fail("failed to open runtime bundle: " + errno_text(errno));
  const base::UniqueFd archive_file(archive_fd);
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail("failed to unpack runtime bundle: " + errno_text(errno));
  // Entries are written by absolute path below the staging folder's real location, so the
  // link checks of the writer see no symbolic link above it.
  std::error_code ec;
  const auto real_staging = fs::canonical(staging, ec);
  if (ec) return fail("failed to unpack runtime bundle: " + ec_text(ec));
  if (auto r = unpack(archive_file, real_staging, limits); !r)
    return fail("failed to unpack runtime bundle: " + r.error());
  const auto staged_runtime = staging / kRuntimeDir;
  struct stat st {};
  // lstat does not follow links, so an archive whose `runtime` is a symbolic link is refused.
  if (::lstat(staged_runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("runtime bundle archive does not contain a runtime/ directory");
  const auto backup = data_dir / kRuntimeBackupDir;
  const auto runtime = data_dir / kRuntimeDir;
  // A leftover backup has to go first, because a rename onto a folder that is not empty fails.
  if (exists_no_follow(backup))
    if (auto r = remove_tree(backup); !r)
      return fail("failed to remove stale backup: " + r.error());
  // On a first install there is no `runtime` to move, so no backup is made.
  if (exists_no_follow(runtime) && ::rename(runtime.c_str(), backup.c_str()) != 0)
    return fail("failed to backup existing runtime: " + errno_text(errno));
  if (::rename(staged_runtime.c_str(), runtime.c_str()) != 0) {
    // Saved before the attempt to restore the backup, whose own rename would overwrite errno; the
    // message for a double failure needs both numbers.
    const int install_err = errno;
    if (exists_no_follow(backup) && ::rename(backup.c_str(), runtime.c_str()) != 0)
      return fail(fmt::format(
          "CRITICAL: failed to install new runtime ({}) AND failed to restore backup ({})",
          errno_text(install_err), errno_text(errno)));
    return fail("failed to install new runtime: " + errno_text(install_err));
  }
  const auto version = read_text(runtime / kRuntimeVersionFile);
  const std::string trimmed =
      version ? std::string(base::text::trim_ascii(*version)) : std::string();
  // Without a version there is nothing for the sentinel to record. The extraction still succeeds,
  // and a later `probe` reports the gap.
  if (trimmed.empty()) {
    base::log::warn(kTarget,
                    "extracted runtime missing version.txt — skipping sentinel write; next "
                    "probe() will return NeedsExtraction");
  } else {
    write_sentinel(runtime, trimmed);
  }
  // The old runtime is deleted after the new one is in place. A failure just leaves disk space in
  // use, and the next extraction removes the backup.
  if (auto r = remove_tree(backup); !r && exists_no_follow(backup))
    base::log::warn(kTarget, "failed to clean up runtime backup: {}", r.error());
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::log::info(kTarget, "runtime bundle extracted to {} in {:.1f}s", runtime.string(), secs);
  return {};
}

// Tests run from cheap to costly, ending with a hash of `node`. A missing runtime folder or a
// wrong version gives NeedsExtraction; a matching version with a damaged binary or sentinel gives
// Corrupt.
RuntimeBundleStatus probe(const fs::path& data_dir, std::string_view expected_version) {
  using S = RuntimeBundleStatus;
  const auto runtime = data_dir / kRuntimeDir;
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0) return {S::NeedsExtraction{"runtime/ dir missing"}};
  const auto version = read_text(runtime / kRuntimeVersionFile);
  if (!version) return {S::NeedsExtraction{"runtime/version.txt missing or unreadable"}};
  const auto expected = base::text::trim_ascii(expected_version);
  // Both sides are trimmed, so a file holding `1.2.0` and a newline matches an expected `1.2.0`.
  if (base::text::trim_ascii(*version) != expected)
    return {S::NeedsExtraction{fmt::format("runtime/version.txt={} does not match bundled={}",
                                           base::text::trim_ascii(*version), expected)}};
  const auto node = runtime / "node";
  if (::stat(node.c_str(), &st) != 0) return {S::Corrupt{"runtime/node binary missing"}};
  if (st.st_size == 0) return {S::Corrupt{"runtime/node binary is zero-length"}};
  // Root may execute a file if any execute bit is set, and the owner needs the owner bit: mode
  // 0644 fails for both.
  const uid_t euid = ::geteuid();
  const mode_t m = st.st_mode;
  const bool executable = euid == 0           ? (m & 0111) != 0
                          : st.st_uid == euid ? (m & 0100) != 0
                                              : ((m & 0001) != 0 || (m & 0010) != 0);
  // The message prints the whole st_mode, so a regular file with 0644 appears as 100644.
  if (!executable)
    return {S::Corrupt{
        fmt::format("runtime/node not executable (mode={:o})", static_cast<unsigned>(m))}};
  const auto sentinel_text = read_text(runtime / kSentinelFile);
  if (!sentinel_text) return {S::Corrupt{fmt::format("{} sentinel missing", kSentinelFile)}};
  auto parsed = base::json::parse(*sentinel_text);
  std::string sentinel_version;
  std::string node_sha;
  if (!parsed)
    return {
        S::Corrupt{fmt::format("{} unparseable: {}", kSentinelFile, parsed.error().to_string())}};
  {
    const auto& v = *parsed;
    // Gives nullopt for a missing key and for a value of another type; the code below separates
    // the two cases for `version`, which is required.
    auto string_at = [&](const char* key) -> std::optional<std::string> {
      if (!v.is_object()) return std::nullopt;
      auto it = v.find(key);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto ver = string_at("version");
    if (!v.is_object())
      return {S::Corrupt{fmt::format(
          "{} unparseable: invalid type: expected struct ExtractionSentinel", kSentinelFile)}};
    if (!ver) {
      const bool present = v.contains("version");
      return {S::Corrupt{fmt::format(
          "{} unparseable: {}", kSentinelFile,
          present ? "invalid type for `version`, expected a string" : "missing field `version`")}};
    }
    sentinel_version = *ver;
    node_sha = string_at("node_sha256").value_or("");
  }
  // `version.txt` comes from the archive while the sentinel is written after the swap, so both
  // have to agree with the expected version.
  if (base::text::trim_ascii(sentinel_version) != expected)
    return {S::Corrupt{fmt::format("{}.version={} does not match bundled={}", kSentinelFile,
                                   base::text::trim_ascii(sentinel_version), expected)}};
  // The digest recorded at extraction catches a runtime/node replaced or damaged since.
  if (!node_sha.empty()) {
    auto actual = hash_file_hex(node);
    // A file that cannot be read counts as a mismatch. Hex case is ignored.
    if (!actual || !credentials_detail::equals_ascii_ci(*actual, node_sha))
      return {S::Corrupt{fmt::format("runtime/node sha256 {} does not match {} recorded in {}",
                                     actual ? *actual : std::string("unreadable"), node_sha,
                                     kSentinelFile)}};
  }
  return {S::Ready{}};
}

// Searches the built-in text line by line and accepts either line ending: `openclaw=1.4.2` yields
// `1.4.2`, with 9 being the length of the prefix. A text without such a line is a build error with
// no sensible fallback, so the process aborts.
std::string bundled_openclaw_version() {
  std::string_view text = EXPECTED_RUNTIME_VERSION;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("openclaw=")) return std::string(line.substr(9));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  base::log::error(kTarget, "EXPECTED_RUNTIME_VERSION always declares an openclaw= line");
  std::abort();
}

// The three pins are compiled in, so neither the environment nor a manifest can change them at run
// time.
std::string expected_goose_sha256() {
  return TALUVO_GOOSE_SHA256;
}
std::string expected_korvo_core_sha256() {
  return TALUVO_KORVO_CORE_SHA256;
}
std::string expected_agentgateway_sha256() {
  return TALUVO_AGENTGATEWAY_SHA256;
}

}  // namespace taluvo::core
