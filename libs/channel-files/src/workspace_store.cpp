/*
 * Takes files into a workspace in two steps, so that a half-written file does not appear under a
 * final name. WorkspaceStore::reserve checks size, paths and free space, makes the dated folder
 * and creates an empty staging file; the Reservation it returns owns that file together with open
 * descriptors for both folders. Once the bytes are in the staging file, commit gives it a free
 * name in the dated folder, by hard link or, across filesystems, by a synced copy. A Reservation
 * dropped without a commit unlinks its staging file, and sweep_staging clears what a crash left
 * behind. Folders are opened component by component without following symlinks, and device and
 * inode numbers tell whether a path still leads to the same object.
 */
#include "taluvo/channel_files/workspace_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "folders.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"

namespace taluvo::channel_files {

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// With O_DIRECTORY and O_NOFOLLOW an open that meets a symlink or a non-directory fails with one
// of these two codes, so they are reported as an unsafe path and not as a plain I/O error.
bool is_unsafe_errno(int err) {
  return err == ENOTDIR || err == ELOOP;
}

// Opens one directory below an already open parent. `name` is looked up relative to the parent's
// descriptor, while `shown` serves the error text alone. A missing entry is an I/O error; a
// symlink or a plain file is an unsafe path.
StoreResult<Dir> open_child(const Dir& parent, const std::string& name,
                            const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(StoreError::io_error(errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(StoreError::unsafe(shown.string()));
  int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (is_unsafe_errno(err)) return std::unexpected(StoreError::unsafe(shown.string()));
    return std::unexpected(StoreError::io_error(errno_text(err)));
  }
  Dir dir(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(StoreError::io_error(errno_text(errno)));
  // The entry could be swapped between the stat and the open. Equal device and inode numbers prove
  // that the directory opened is the one that was examined.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return std::unexpected(StoreError::unsafe(shown.string()));
  return dir;
}

// Makes the directory if it is missing and opens it either way. EEXIST says merely that the name
// is taken, perhaps by a file or a symlink, so open_child still decides whether it is a real
// directory. One that exists already keeps its mode.
StoreResult<Dir> ensure_dir_at(const Dir& parent, const std::string& name,
                               const std::filesystem::path& shown) {
  if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) {
      if (is_unsafe_errno(err)) return std::unexpected(StoreError::unsafe(shown.string()));
      return std::unexpected(StoreError::io_error(errno_text(err)));
    }
  }
  return open_child(parent, name, shown);
}

StoreResult<std::pair<dev_t, ino_t>> identity(const Dir& d) {
  struct stat st {};
  if (::fstat(d.fd(), &st) != 0) return std::unexpected(StoreError::io_error(errno_text(errno)));
  return std::pair(st.st_dev, st.st_ino);
}

StoreResult<void> check_space(const SpaceProbe& probe, const std::filesystem::path& path,
                              std::uint64_t size) {
  auto available = probe.available_bytes(path);
  if (!available) return std::unexpected(StoreError::io_error(available.error()));
  // The first comparison guards the unsigned subtraction: with 5 bytes available and 8 wanted, 5 -
  // 8 would wrap to a huge number and pass. Space that leaves exactly the reserve is enough.
  if (*available < size || *available - size < kFreeSpaceReserve) {
    StoreError e;
    e.kind = StoreError::Kind::InsufficientSpace;
    e.available = *available;
    e.requested = size;
    e.reserve = kFreeSpaceReserve;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace

std::string StoreError::to_string() const {
  switch (kind) {
    case Kind::TooLarge:
      return "file size " + std::to_string(size) + " exceeds limit " + std::to_string(limit);
    case Kind::InsufficientSpace:
      return "available space " + std::to_string(available) + " cannot accommodate " +
             std::to_string(requested) + " with reserve " + std::to_string(reserve);
    case Kind::UnsafePath:
      return "unsafe workspace path: " + path;
    case Kind::Io:
      return io;
  }
  return io;
}

std::string HostLocalDate::today() const {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The date takes ten characters and a terminator, as in 2026-01-31, so it fits.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::expected<std::uint64_t, std::string> StatvfsProbe::available_bytes(
    const std::filesystem::path& path) const {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  std::uint64_t bytes = 0;
  // A product too large for 64 bits is reported as the largest value, since a wrapped one could
  // look like a full disk.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

Dir& Dir::operator=(Dir&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks from the root one component at a time, since O_NOFOLLOW on a whole path guards its last
// component alone. For /a/b it opens /, then a below it, then b below that; a symlink at any step
// ends the walk with an unsafe path.
StoreResult<Dir> open_dir_nofollow(const std::filesystem::path& path) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (is_unsafe_errno(err)) return std::unexpected(StoreError::unsafe("/"));
    return std::unexpected(StoreError::io_error(errno_text(err)));
  }
  Dir current(fd);
  std::filesystem::path so_far = "/";
  for (const auto& part : path) {
    auto name = part.string();
    // Iterating a path also yields the root itself and, after a trailing slash, an empty part;
    // neither names a child to open.
    if (part == path.root_path() || name == "/" || name == "." || name.empty()) continue;
    if (name == "..") return std::unexpected(StoreError::unsafe(path.string()));
    so_far /= part;
    auto next = open_child(current, name, so_far);
    if (!next) return std::unexpected(next.error());
    // The child is open by now, so the assignment may close its parent's descriptor.
    current = std::move(*next);
  }
  return current;
}

// Reduces a name from outside to one plain, visible file name. "a/b\..report.txt" is cut after its
// last separator to "..report.txt" and then loses its leading dots, giving "report.txt". Controls
// go before the dots do, so a dot hidden behind a control byte is stripped too. If nothing
// remains, the name is "attachment".
std::string clean_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  const std::string valid(name);
  std::string out;
  // Drop C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes in UTF-8).
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < valid.size()) {
      auto n = static_cast<unsigned char>(valid[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  auto first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first);
  return out.empty() ? std::string("attachment") : out;
}

WorkspaceStore::WorkspaceStore(std::filesystem::path workspace_root,
                               std::filesystem::path staging_root,
                               std::shared_ptr<LocalDateClock> clock,
                               std::shared_ptr<SpaceProbe> probe)
    : workspace_(std::move(workspace_root)),
      staging_(std::move(staging_root)),
      clock_(std::move(clock)),
      probe_(std::move(probe)) {}

// Fails before creating anything if the size, the paths or the free space do not allow the file.
// The space check is a snapshot: nothing is set aside for the coming bytes.
StoreResult<Reservation> WorkspaceStore::reserve(bool shared, std::string_view name,
                                                 std::uint64_t size) const {
  if (size > kSizeLimit) {
    StoreError e;
    e.kind = StoreError::Kind::TooLarge;
    e.size = size;
    e.limit = kSizeLimit;
    return std::unexpected(e);
  }
  if (!workspace_.is_absolute() || !staging_.is_absolute() ||
      detail::folders_overlap(staging_, workspace_))
    return std::unexpected(StoreError::unsafe(staging_.string()));
  auto workspace = open_dir_nofollow(workspace_);
  if (!workspace) return std::unexpected(workspace.error());
  auto staging = open_dir_nofollow(staging_);
  if (!staging) return std::unexpected(staging.error());
  if (auto s = check_space(*probe_, workspace_, size); !s) return std::unexpected(s.error());
  auto wid = identity(*workspace), sid = identity(*staging);
  if (!wid) return std::unexpected(wid.error());
  if (!sid) return std::unexpected(sid.error());
  // When both folders share a device, the first check has covered staging as well. On separate
  // devices the file needs room on both, as commit will copy it.
  if (wid->first != sid->first)
    if (auto s = check_space(*probe_, staging_, size); !s) return std::unexpected(s.error());

  const std::string folder = shared ? "shared" : "attachments";
  auto top = ensure_dir_at(*workspace, folder, workspace_ / folder);
  if (!top) return std::unexpected(top.error());
  const auto day = clock_->today();
  const auto date_path = workspace_ / folder / day;
  auto date = ensure_dir_at(*top, day, date_path);
  if (!date) return std::unexpected(date.error());
  // Walks to the dated folder afresh from the root and compares it with the descriptor just
  // obtained, so that the path stored for commit and the open folder are known to agree.
  auto again = open_dir_nofollow(date_path);
  if (!again) return std::unexpected(again.error());
  auto did = identity(*date), aid = identity(*again);
  if (!did) return std::unexpected(did.error());
  if (!aid) return std::unexpected(aid.error());
  if (*did != *aid) return std::unexpected(StoreError::unsafe(date_path.string()));

  Reservation r;
  for (;;) {
    auto staging_name = ".partial-" + base::Uuid::new_v4().hyphenated();
    int fd = ::openat(staging->fd(), staging_name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // The random name is taken; the next round draws another.
      if (errno == EEXIST) continue;
      return std::unexpected(StoreError::io_error(errno_text(errno)));
    }
    struct stat st {};
    int stat_rc = ::fstat(fd, &st);
    // Saved at once, because the close below may overwrite errno.
    int stat_err = errno;
    ::close(fd);
    if (stat_rc != 0) {
      ::unlinkat(staging->fd(), staging_name.c_str(), 0);
      return std::unexpected(StoreError::io_error(errno_text(stat_err)));
    }
    r.staging_name_ = staging_name;
    r.staging_path_ = staging_ / staging_name;
    // Commit compares these numbers, so the staging file must be written in place. Replacing it by
    // a rename would give it another inode and make commit refuse it.
    r.staging_dev_ = st.st_dev;
    r.staging_ino_ = st.st_ino;
    break;
  }
  r.staging_dir_ = std::move(*staging);
  r.date_dir_ = std::move(*date);
  r.date_path_ = date_path;
  r.date_relative_ = folder + "/" + day;
  r.date_dev_ = did->first;
  r.date_ino_ = did->second;
  r.name_ = clean_file_name(name);
  // Set last: until then the destructor has nothing to unlink.
  r.armed_ = true;
  return r;
}

// Disarms the source, whose destructor would otherwise unlink the staging file now owned by the
// new object.
Reservation::Reservation(Reservation&& o) noexcept
    : staging_path_(std::move(o.staging_path_)),
      staging_name_(std::move(o.staging_name_)),
      staging_dev_(o.staging_dev_),
      staging_ino_(o.staging_ino_),
      staging_dir_(std::move(o.staging_dir_)),
      date_dir_(std::move(o.date_dir_)),
      date_path_(std::move(o.date_path_)),
      date_relative_(std::move(o.date_relative_)),
      name_(std::move(o.name_)),
      date_dev_(o.date_dev_),
      date_ino_(o.date_ino_),
      armed_(std::exchange(o.armed_, false)) {}

Reservation::~Reservation() {
  (void)abort();
}

// May be called again after success, when it does nothing. A file already gone counts as removed;
// after another failure the object stays armed, so the destructor tries once more.
StoreResult<void> Reservation::abort() {
  if (!armed_) return {};
  if (::unlinkat(staging_dir_.fd(), staging_name_.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(StoreError::io_error(errno_text(errno)));
  armed_ = false;
  return {};
}

// Publishes the staging file and returns its path relative to the workspace, such as
// shared/2026-01-31/a.md. The dated folder and the staging file must still be the objects seen by
// reserve. On failure the reservation stays armed and its staging file is left to abort or the
// destructor.
StoreResult<std::string> Reservation::commit() {
  auto date = open_dir_nofollow(date_path_);
  if (!date) return std::unexpected(date.error());
  auto did = identity(*date);
  if (!did) return std::unexpected(did.error());
  if (did->first != date_dev_ || did->second != date_ino_)
    return std::unexpected(StoreError::unsafe(date_path_.string()));
  struct stat st {};
  if (::fstatat(staging_dir_.fd(), staging_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != staging_dev_ || st.st_ino != staging_ino_)
    return std::unexpected(StoreError::unsafe(staging_path_.string()));

  std::string stem = name_, ext;
  if (auto dot = name_.rfind('.'); dot != std::string::npos) {
    auto after = name_.size() - dot - 1;
    // "report.pdf" splits into "report" and ".pdf", "a.tar.gz" into "a.tar" and ".gz". A trailing
    // dot, or more than 16 bytes after the last dot, makes the whole name the stem.
    if (after >= 1 && after <= 16) {
      stem = name_.substr(0, dot);
      ext = name_.substr(dot);
    }
  }
  // Tries "report.pdf", then "report-2.pdf", "report-3.pdf" and so on until a name is free.
  for (std::uint64_t n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : "-" + std::to_string(n);
    // The stem alone is shortened, which keeps the number and the extension whole. The test avoids
    // an unsigned wrap when those two fill the limit by themselves.
    std::size_t room =
        kMaxNameBytes > ext.size() + suffix.size() ? kMaxNameBytes - ext.size() - suffix.size() : 0;
    auto cut = base::text::truncate_utf8(stem, room);
    std::string candidate = std::string(cut) + suffix + ext;
    // A hard link fails if the name exists, so finding a free name and taking it are one step and
    // no file is overwritten. Dropping the staging name afterwards leaves the data under its final
    // name.
    if (::linkat(staging_dir_.fd(), staging_name_.c_str(), date->fd(), candidate.c_str(), 0) == 0) {
      (void)abort();
      return date_relative_ + "/" + candidate;
    }
    int err = errno;
    if (err == EEXIST) {
      if (n == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(StoreError::io_error("exhausted file collision suffixes"));
      continue;
    }
    // EXDEV means that the folders lie on different filesystems, where a link is impossible; the
    // copy below handles that case alone.
    if (err != EXDEV) return std::unexpected(StoreError::io_error(errno_text(err)));
    int out = ::openat(date->fd(), candidate.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(StoreError::io_error(errno_text(errno)));
    }
    // Across filesystems: a copy, synced before its name is handed out. A copy that fails
    // leaves nothing under the final name.
    auto copied = copy_into(out);
    ::close(out);
    if (!copied) {
      ::unlinkat(date->fd(), candidate.c_str(), 0);
      return std::unexpected(copied.error());
    }
    (void)abort();
    return date_relative_ + "/" + candidate;
  }
}

// Copies the staging file from its start into `out`, which stays open for the caller to close.
StoreResult<void> Reservation::copy_into(int out) const {
  int in = ::openat(staging_dir_.fd(), staging_name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(StoreError::io_error(errno_text(errno)));
  char buf[65536];
  for (;;) {
    auto got = ::read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0) {
      int e = errno;
      ::close(in);
      return std::unexpected(StoreError::io_error(errno_text(e)));
    }
    // A write may take fewer bytes than offered: if 4096 of 65536 are taken, the next one starts
    // at buf + 4096.
    for (ssize_t done = 0; done < got;) {
      auto wrote = ::write(out, buf + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in for it.
        int e = wrote < 0 ? errno : EIO;
        ::close(in);
        return std::unexpected(StoreError::io_error(errno_text(e)));
      }
      done += wrote;
    }
  }
  ::close(in);
  if (::fsync(out) != 0) return std::unexpected(StoreError::io_error(errno_text(errno)));
  return {};
}

// Removes leftovers by name prefix and returns how many went. It does not know of live
// reservations: run while one is armed, it would take that staging file too, and the commit would
// then fail.
std::expected<std::uint64_t, std::error_code> WorkspaceStore::sweep_staging() const {
  auto dir = open_dir_nofollow(staging_);
  if (!dir) return std::unexpected(std::make_error_code(std::errc::io_error));
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `dir` keeps
  // its own for the calls below.
  int fd = ::dup(dir->fd());
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  std::uint64_t removed = 0;
  while (auto* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    // Staging files of downloads and the private links of sends, left by a crash.
    if (!name.starts_with(".partial-") && !name.starts_with(".send-")) continue;
    struct stat st {};
    if (::fstatat(dir->fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished after it was listed, so it is skipped and not counted.
      if (errno == ENOENT) continue;
      int e = errno;
      ::closedir(d);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    // Directories and special files stay, whatever their name. For a symlink, the link itself is
    // removed and not its target.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlinkat(dir->fd(), entry->d_name, 0) != 0) {
      if (errno == ENOENT) continue;
      int e = errno;
      ::closedir(d);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace taluvo::channel_files
