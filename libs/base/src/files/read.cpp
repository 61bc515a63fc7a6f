/*
 * Reads whole files into strings, either without a bound or under a size limit that also refuses
 * links and anything but regular files. The bounded read checks the path before opening, the
 * descriptor after opening and the byte count after reading, because the file can change between
 * these steps. On request it first makes sure that the directories below a given root are not
 * links. Another variant reports a missing file as an empty optional instead of an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "taluvo/base/files.hpp"

namespace taluvo::base::files {

namespace fs = std::filesystem;

namespace {

FileError refusal(FileErrorKind kind, const fs::path& path, int err = 0) {
  return FileError{kind, err, path, "read"};
}

// Reads until `max` bytes arrived or end of file; `hint` is the size the metadata showed.
FileResult<std::string> read_up_to(int fd, std::size_t max, std::size_t hint,
                                   const fs::path& path) {
  std::string out;
  // One spare byte lets an unchanged file reach its end without growing the buffer: 5000 bytes get
  // 5001, and the second read returns 0.
  out.resize(std::min(max, std::max<std::size_t>(hint + 1, 4096)));
  std::size_t have = 0;
  while (have < max) {
    // Doubles but stops at max, comparing with max / 2 so the product cannot overflow: with max
    // 10001, 8192 grows to 10001. A full buffer must grow, as a read of zero bytes would look like
    // end of file.
    if (have == out.size()) out.resize(out.size() > max / 2 ? max : out.size() * 2);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, path, "read"));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

// Checks the directories between root and the last component: for root /a and path /a/b/c that is
// /a/b alone. Neither root nor the final name is examined.
FileResult<void> check_real_dirs_below(const fs::path& root, const fs::path& path) {
  const fs::path base = root.lexically_normal();
  const fs::path rel = path.lexically_normal().lexically_relative(base);
  // An empty result means the paths cannot be related, for example one absolute and one relative;
  // a leading ".." means path lies outside root.
  if (rel.empty() || *rel.begin() == "..") {
    return std::unexpected(
        FileError{FileErrorKind::Io, EINVAL, path, "check path below " + base.string()});
  }
  fs::path cur = base;
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != last; ++it) {
    if (*it == ".") continue;
    cur /= *it;
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and hide it.
    if (::lstat(cur.c_str(), &st) != 0) {
      // Nothing can exist below a missing directory, so there is nothing more to check.
      if (errno == ENOENT) return {};
      return std::unexpected(os_error(errno, cur, "lstat"));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          FileError{FileErrorKind::SymlinkedAncestor, 0, cur, "check directory"});
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(os_error(ENOTDIR, cur, "check directory"));
    }
  }
  return {};
}

FileResult<std::string> read_small_file(const fs::path& path, std::size_t limit,
                                        const SmallFileOptions& options) {
  if (options.real_dirs_below) {
    if (auto ok = check_real_dirs_below(*options.real_dirs_below, path); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Look first, so that a FIFO or directory is refused without even being opened.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    return std::unexpected(os_error(errno, path, "read"));
  }
  if (S_ISLNK(before.st_mode)) return std::unexpected(refusal(FileErrorKind::Symlink, path, ELOOP));
  if (!S_ISREG(before.st_mode)) return std::unexpected(refusal(FileErrorKind::NotRegular, path));
  if (static_cast<std::uint64_t>(before.st_size) > limit) {
    return std::unexpected(refusal(FileErrorKind::TooLarge, path));
  }

  // The path may have been swapped since the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
  // FIFO from blocking the open, and the fstat below judges what was actually opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    // The path became a link after the lstat; it gets the same error as one found earlier.
    if (err == ELOOP) return std::unexpected(refusal(FileErrorKind::Symlink, path, ELOOP));
    return std::unexpected(os_error(err, path, "open"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, path, "fstat"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(FileErrorKind::NotRegular, path));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(refusal(FileErrorKind::TooLarge, path));
  }
  // One byte more than the limit tells a file that grew since the fstat from one that did not.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  auto data = read_up_to(fd.get(), want, static_cast<std::size_t>(st.st_size), path);
  if (!data) return std::unexpected(std::move(data.error()));
  // With a limit of 10, up to 11 bytes are requested; getting all 11 proves the file is too long
  // now.
  if (data->size() > limit) return std::unexpected(refusal(FileErrorKind::GrewPastLimit, path));
  return std::move(*data);
}

FileResult<std::optional<std::string>> read_small_file_if_exists(const fs::path& path,
                                                                 std::size_t limit,
                                                                 const SmallFileOptions& options) {
  auto r = read_small_file(path, limit, options);
  if (r) return std::optional<std::string>(std::move(*r));
  // Only absence becomes an empty optional; a link, a wrong file type or an excessive size still
  // fails.
  if (r.error().is_not_found()) return std::optional<std::string>();
  return std::unexpected(std::move(r.error()));
}

// Follows links and goes by end of file alone, so the result can grow as large as the file.
FileResult<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(os_error(errno, path, "open"));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, path, "read"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace taluvo::base::files
