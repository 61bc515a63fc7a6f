/*
 * Supplies the disk primitives beneath creation journals and stage directories: presence checks,
 * directory identities, durable writes, syncing and renaming. Path checks go through lstat, so a
 * symlink is judged as itself and not as its target. Failures come back as text, and callers tell
 * some of them apart by prefix, such as creation_conflict. The one piece of shared state is the
 * fault hook, which write_text fires between syncing its temporary file and renaming it.
 */
#include "taluvo/core/creation/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core::silo_creation {

namespace {
std::atomic<FaultHook> g_fault_hook{nullptr};
}

void set_fault_hook(FaultHook hook) noexcept {
  g_fault_hook.store(hook);
}
void fault_point(std::string_view point) noexcept {
  // The hook is loaded once into a local, so a concurrent reset to null cannot slip in between the
  // test and the call. An exception from the hook would end the process, because this function is
  // noexcept.
  if (auto hook = g_fault_hook.load()) hook(point);
}

namespace files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotDirectory = "creation_conflict: expected a non-symlink directory";

std::unexpected<std::string> os_err(int err) {
  return std::unexpected(base::files::os_error_text(err));
}

// Flushes the open descriptor's data (a full flush for directories).
int data_sync(int fd) {
  return ::fdatasync(fd);
}

}  // namespace

// A dangling symlink counts as present, since lstat does not follow it. Errors other than ENOENT
// are passed on, so "could not tell" is never reported as absent.
std::expected<bool, std::string> absent(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return os_err(errno);
}

// Device and inode together identify a directory, which lets callers notice that a path now leads
// to a different one under the same name.
std::expected<DirectoryIdentity, std::string> identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_err(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(kNotDirectory));
  return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<void, std::string> ensure_directory(const fs::path& path) {
  auto gone = absent(path);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) {
    auto id = identity(path);
    if (!id) return std::unexpected(id.error());
    return {};
  }
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path)
    return std::unexpected(std::string("directory has no parent"));
  // Parents are made first by recursion, which ends at a directory that exists or at a path
  // without a distinct parent.
  if (auto up = ensure_directory(parent); !up) return up;
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    // Another process may have made the path after the absent check; that is fine as long as the
    // result is a real directory.
    if (err == EEXIST) {
      auto id = identity(path);
      if (!id) return std::unexpected(id.error());
      return {};
    }
    return os_err(err);
  }
  // The new entry lives in the parent, so the parent must be synced for it to survive a crash.
  return sync_dir(parent);
}

std::expected<std::optional<std::string>, std::string> read(const fs::path& path) {
  auto bytes = base::files::read_small_file_if_exists(path, kStateFileLimit);
  if (bytes) return std::move(*bytes);
  using K = base::files::FileErrorKind;
  switch (bytes.error().kind) {
    case K::NotRegular:
      return std::unexpected(std::string("invalid_creation_state: not a regular journal"));
    case K::TooLarge:
    case K::GrewPastLimit:
      return std::unexpected(std::string("invalid_creation_state: journal too large"));
    default:
      return os_err(bytes.error().error_number);
  }
}

std::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("missing journal parent"));
  // The same limit applies in read, so a journal that could not be read back is refused before it
  // is written.
  if (text.size() > kStateFileLimit)
    return std::unexpected(std::string("invalid_creation_state: journal too large"));
  base::files::AtomicWriteOptions o;
  // Paths::load_journal accepts a journal only with mode 0600, so this value has to match.
  o.mode = 0600;
  o.make_temp_name = [] { return "." + base::Uuid::new_v4().hyphenated() + ".tmp"; };
  bool renamed = false;
  o.stage_hook = [&](base::files::WriteStage stage) {
    if (stage == base::files::WriteStage::FileSynced) fault_point("files.write.before_rename");
    if (stage == base::files::WriteStage::Renamed) renamed = true;
  };
  auto w = base::files::write_file_atomic(path, text, o);
  if (w) return {};
  const std::string why = w.error().message();
  // Once the rename has happened the new text may already be in place, so a later failure cannot
  // be reported as "nothing was written".
  if (renamed) return std::unexpected("creation_outcome_unknown: " + why);
  return std::unexpected(why);
}

std::expected<void, std::string> sync_dir(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_err(errno);
  if (::fsync(fd.get()) != 0) return os_err(errno);
  return {};
}

std::expected<void, std::string> sync_tree(const fs::path& path) {
  if (auto id = identity(path); !id) return std::unexpected(id.error());
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return os_err(ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return os_err(ec.value());
    fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return os_err(errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = sync_tree(p); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // O_NOFOLLOW and O_NONBLOCK cover a file swapped after the lstat: a symlink makes the open
      // fail, and a FIFO cannot block it.
      base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd) return os_err(errno);
      if (data_sync(fd.get()) != 0) return os_err(errno);
    } else {
      return std::unexpected(std::string("invalid_creation_state: special file in stage"));
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be caught here.
  if (ec) return os_err(ec.value());
  // The directory itself comes last, after its contents have been flushed.
  return sync_dir(path);
}

std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
  const std::string& a = from.native();
  const std::string& b = to.native();
  for (const std::string* s : {&a, &b}) {
    // c_str() would stop at an embedded NUL and rename some other path: "ab\0c" would act on "ab",
    // and is refused here with position 2.
    if (auto pos = s->find('\0'); pos != std::string::npos)
      return std::unexpected("creation_conflict: nul byte found in provided data at position: " +
                             std::to_string(pos));
  }
  // The kernel checks for the target and renames in one step, leaving no gap such as a separate
  // absent check would have.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::unexpected("creation_conflict: " + base::files::os_error_text(errno));
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
  auto r = base::files::remove_all_no_follow(path);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace files
}  // namespace taluvo::core::silo_creation
