/*
 * Replaces a file in one step, so a reader sees the old content or the new, and provides the
 * directory helpers around that job. The data goes to a temporary file in the target's own
 * directory, then the temporary file is renamed over the target, with optional syncs of the file
 * and then the directory. The rest creates directory chains and private directories and deletes
 * trees without following symbolic links. System call failures come back as errors built from
 * errno, so errno must be read before another call changes it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::base::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// Two hex digits per byte, high half first: byte 0xAF gives "af", and 8 bytes give the 16 digits
// that is_atomic_temp_name looks for. Requests above 16 bytes are cut to 16, the size of the
// buffer.
std::string random_hex(std::size_t bytes) {
  unsigned char raw[16] = {};
  if (bytes > sizeof raw) bytes = sizeof raw;
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes not filled stay zero from the initializer, so the result keeps its length even when
      // no random data arrives.
      break;  // uniqueness also comes from the pid and the O_EXCL retry loop
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

}  // namespace

// write may accept fewer bytes than offered, so the view shrinks by the count taken and the loop
// goes on with the rest. Empty data makes no system call and succeeds.
FileResult<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, path, "write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Matches the default names of write_file_atomic by peeling parts off the right, since the target
// name may itself contain dots. The shortest match has 25 characters: for
// ".a.7.0123456789abcdef.tmp" the suffix goes first, the last dot at index 4 leaves 16 digits, and
// the dot at index 2 leaves the pid "7". Names chosen through the options need not match.
bool is_atomic_temp_name(std::string_view name) noexcept {
  // ".<target>.<pid>.<16 hex>.tmp"
  if (name.size() < 1 + 1 + 1 + 1 + 1 + 16 + kTempSuffix.size() || name.front() != '.' ||
      !name.ends_with(kTempSuffix)) {
    return false;
  }
  name.remove_suffix(kTempSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != 16) return false;
  for (char c : name.substr(dot + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  name = name.substr(0, dot);
  const auto pid_dot = name.rfind('.');
  // A dot at index 0 or 1 would leave no target name after the leading dot.
  if (pid_dot == std::string_view::npos || pid_dot + 1 == name.size() || pid_dot < 2) return false;
  for (char c : name.substr(pid_dot + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Syncing a file does not make its directory entry durable; the directory needs its own fsync
// after a rename. An empty path means the current directory, which is what parent_path gives for a
// bare file name.
FileResult<void> sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno, dir, "open directory"));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno, dir, "fsync directory"));
  return {};
}

// The steps run in a fixed order: create, write, sync, close, before_rename, rename, sync
// directory. Until the rename the target is untouched, and a failure removes the temporary file. A
// failed directory sync is reported although the target already has its new content.
FileResult<void> write_file_atomic(const fs::path& target, std::string_view data,
                                   const AtomicWriteOptions& options) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(FileError{FileErrorKind::Io, EINVAL, target, "write"});
  }
  const fs::path dir = target.parent_path();
  // The temporary file shares the target's directory because rename cannot cross file systems.
  auto in_dir = [&](const std::string& file) { return dir.empty() ? fs::path(file) : dir / file; };
  auto stage = [&](WriteStage s) {
    if (options.stage_hook) options.stage_hook(s);
  };

  fs::path temp;
  UniqueFd fd;
  // O_EXCL makes open fail if the name is taken, links included, so an existing file is not
  // overwritten.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  // A fixed name gets one attempt; generated names are retried up to 64 times, but just for
  // EEXIST, since other errors would not go away with a new name.
  if (!options.temp_name.empty()) {
    temp = in_dir(options.temp_name);
    fd.reset(::open(temp.c_str(), flags, options.mode));
    if (!fd) return std::unexpected(os_error(errno, temp, "create temporary file"));
  } else {
    const std::string stem = "." + name.string() + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
      temp = in_dir(options.make_temp_name ? options.make_temp_name()
                                           : stem + random_hex(8) + std::string(kTempSuffix));
      fd.reset(::open(temp.c_str(), flags, options.mode));
      if (!fd && errno != EEXIST) {
        return std::unexpected(os_error(errno, temp, "create temporary file"));
      }
    }
    if (!fd) return std::unexpected(os_error(EEXIST, temp, "create temporary file"));
  }
  stage(WriteStage::TempCreated);

  // The error is built as the argument, before close and unlink run here and can change errno.
  auto fail = [&](FileError e) -> FileResult<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd.get(), data, temp); !w) return fail(std::move(w.error()));
  stage(WriteStage::DataWritten);
  if (options.sync_file) {
    if (::fsync(fd.get()) != 0) return fail(os_error(errno, temp, "fsync"));
    stage(WriteStage::FileSynced);
  }
  // release gives up ownership first, so fail cannot close the same number twice. Linux has
  // already freed the descriptor when close reports EINTR, hence no retry and no error.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return fail(os_error(errno, temp, "close"));
  }
  // The caller's last chance to cancel: the data is complete and closed, the target not yet
  // changed.
  if (options.before_rename) {
    if (auto r = options.before_rename(); !r) return fail(std::move(r.error()));
  }
  if (!options.replace) {
    if (auto r = rename_no_replace(temp, target); !r) return fail(std::move(r.error()));
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(os_error(errno, temp, "rename to " + target.string()));
  }
  stage(WriteStage::Renamed);
  if (options.sync_dir) {
    if (auto s = sync_directory(dir); !s) return s;
    stage(WriteStage::DirSynced);
  }
  return {};
}

// Moves a name but fails if the new one exists. The flag makes check and rename a single step,
// which a separate existence test could not do.
FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
    return std::unexpected(os_error(err, to, "rename " + from.string() + " to"));
  }
  // The file system does not know the flag: a hard link fails with EEXIST exactly when the
  // target exists, which is the check we need; then drop the old name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(os_error(errno, to, "link " + from.string() + " to"));
  }
  // Both names now refer to the file. If the old one cannot be dropped, the new one is taken back
  // and the first errno is the one reported.
  if (::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return std::unexpected(os_error(unlink_err, from, "unlink"));
  }
  return {};
}

// Tries the directory itself first and climbs to the parent on ENOENT, so an existing chain costs
// one failed mkdir. Created parents get the same mode. An empty path counts as done.
FileResult<void> create_dir_all(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    // The root is its own parent, so this comparison ends the recursion.
    if (!parent.empty() && parent != dir) {
      if (auto p = create_dir_all(parent, mode); !p) return p;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Someone else may have created the directory meanwhile, or the path ends in a slash: for "a/b/"
  // the parent step has just made "a/b". stat follows links, so a link to a directory is accepted.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR, dir, "create directory"));
  }
  return std::unexpected(os_error(err, dir, "create directory"));
}

FileResult<fs::path> create_private_dir(const fs::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // A slash would move the result out of parent, and a zero byte would end the C string early. The
  // view needs its explicit length 2 to include that zero.
  if (prefix.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::unexpected(os_error(EINVAL, pattern, "create"));
  // mkdtemp creates the folder 0700 and may leave the name it last tried in the buffer when it
  // fails: the error names the pattern.
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(os_error(errno, pattern, "create"));
  return fs::path(std::move(name));
}

namespace {

// Empties the directory open as `dirfd`. Entries are opened relative to their parent
// descriptor with O_NOFOLLOW, so a link swapped in during the walk is removed, not entered.
FileResult<std::uint64_t> remove_contents(int dirfd, const fs::path& shown) {
  std::vector<std::string> names;
  {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
    // caller keeps dirfd.
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(os_error(errno, shown, "open directory"));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      const int err = errno;
      ::close(dup);
      return std::unexpected(os_error(err, shown, "open directory"));
    }
    // readdir returns null both at the end and on failure; a cleared errno tells them apart. The
    // names are collected first so that deleting does not disturb the listing.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(os_error(err, shown, "read directory"));
  }
  std::uint64_t removed = 0;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished is what the caller wanted, so it is passed over and not counted.
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(errno, shown / n, "lstat"));
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) {
        auto r = remove_contents(sub.get(), shown / n);
        if (!r) return r;
        removed += *r;
        sub.reset();
        if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return std::unexpected(os_error(errno, shown / n, "remove directory"));
        }
        ++removed;
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno != ELOOP && errno != ENOTDIR) {
        return std::unexpected(os_error(errno, shown / n, "open directory"));
      }
      // Replaced by a non-directory since the fstatat: remove it as a file below.
    }
    if (::unlinkat(dirfd, n.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(errno, shown / n, "remove"));
    }
    ++removed;
  }
  return removed;
}

}  // namespace

// Returns how many entries it removed, the top one included: a directory with two files gives 3, a
// missing path 0. A symbolic link is itself deleted and counts as 1. After an error, entries
// removed so far stay removed.
FileResult<std::uint64_t> remove_all_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::uint64_t{0};
    return std::unexpected(os_error(errno, path, "lstat"));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return std::uint64_t{0};
      return std::unexpected(os_error(errno, path, "remove"));
    }
    return std::uint64_t{1};
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::uint64_t{0};
    if (errno == ELOOP || errno == ENOTDIR) return remove_all_no_follow(path);  // swapped meanwhile
    return std::unexpected(os_error(errno, path, "open directory"));
  }
  auto removed = remove_contents(fd.get(), path);
  if (!removed) return removed;
  fd.reset();
  if (::rmdir(path.c_str()) != 0) {
    if (errno == ENOENT) return *removed;
    return std::unexpected(os_error(errno, path, "remove directory"));
  }
  return *removed + 1;
}

}  // namespace taluvo::base::files
