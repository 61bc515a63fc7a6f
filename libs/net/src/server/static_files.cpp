#include "taluvo/net/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "taluvo/base/async.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::net {

namespace {

constexpr std::size_t whole_file_limit = 8 * 1024 * 1024;
constexpr std::size_t piece_size = 64 * 1024;

bool ci_contains(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (base::text::ascii_iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// Opens `rel` beneath the folder `dir_fd`: symbolic links are followed only while they stay
// inside, ".." can't climb out, /proc magic links are refused.
int open_beneath(int dir_fd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  auto fd = static_cast<int>(
      syscall(SYS_openat2, dir_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Kernels before 5.6: resolve the path and check it stays below the folder, then open the
  // resolved path without following a link swapped in meanwhile.
  char dir_real[PATH_MAX];
  char file_real[PATH_MAX];
  auto dir_path = "/proc/self/fd/" + std::to_string(dir_fd);
  if (!realpath(dir_path.c_str(), dir_real)) return -1;
  auto full = std::string(dir_real) + "/" + rel;
  if (!realpath(full.c_str(), file_real)) return -1;
  std::string_view inside(file_real), root(dir_real);
  if (inside != root && (inside.substr(0, root.size()) != root || inside[root.size()] != '/')) {
    errno = EXDEV;
    return -1;
  }
  return ::open(file_real, flags | O_CLOEXEC | O_NOFOLLOW);
}

struct Opened {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  std::string name;  // for the content type
};

// A regular file at `rel` (a folder answers its index.html), or nothing.
std::optional<Opened> open_file(const std::filesystem::path& root, const std::string& rel) {
  base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  base::UniqueFd fd(open_beneath(dir.get(), rel, O_RDONLY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::nullopt;
  std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  if (S_ISDIR(st.st_mode)) {
    base::UniqueFd index(open_beneath(dir.get(), rel.empty() ? "index.html" : rel + "/index.html",
                                      O_RDONLY | O_NONBLOCK));
    if (!index || fstat(index.get(), &st) != 0) return std::nullopt;
    fd = std::move(index);
    name = "index.html";
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Regular file: reads won't block on it, but clear O_NONBLOCK for plain semantics.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return Opened{std::move(fd), static_cast<std::uint64_t>(st.st_size), std::move(name)};
}

std::optional<std::string> read_piece(int fd, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

std::optional<std::string> read_whole(int fd, std::uint64_t size) {
  std::string out;
  out.reserve(size);
  for (;;) {
    auto piece = read_piece(fd, piece_size);
    if (!piece) return std::nullopt;
    if (piece->empty()) return out;
    out += *piece;
    if (out.size() > whole_file_limit) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> static_relative_path(std::string_view raw) {
  std::string out;
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  for (;;) {
    auto slash = raw.find('/');
    auto seg = raw.substr(0, slash);
    // Encoded separators and backslashes would let a segment act as two after decoding.
    if (ci_contains(seg, "%2f") || ci_contains(seg, "%5c") || seg.find('\\') != seg.npos)
      return std::nullopt;
    std::string decoded;
    if (!base::text::percent_decode(seg, decoded, false, true)) return std::nullopt;
    if (decoded.find('\0') != std::string::npos || decoded.find('/') != std::string::npos ||
        decoded.find('\\') != std::string::npos)
      return std::nullopt;
    if (decoded == "..") return std::nullopt;
    if (!decoded.empty() && decoded != ".") {
      if (!out.empty()) out += '/';
      out += decoded;
    }
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> types{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"css", "text/css"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"txt", "text/plain"},        {"md", "text/markdown"},
      {"csv", "text/csv"},          {"xml", "text/xml"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
  }};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = name.substr(dot + 1);
  for (auto& [e, t] : types)
    if (base::text::ascii_iequals(e, ext)) return t;
  return "application/octet-stream";
}

Handler static_files(std::filesystem::path root, StaticOptions options) {
  auto cfg = std::make_shared<const std::pair<std::filesystem::path, StaticOptions>>(
      std::move(root), std::move(options));
  return [cfg](Request& req) -> Awaitable<Response> {
    if (req.method != Method::get && req.method != Method::head) {
      auto r = Response::empty(status::method_not_allowed);
      r.headers.set("allow", "GET,HEAD");
      co_return r;
    }
    auto rel = static_relative_path(req.nested_path.empty() ? req.path : req.nested_path);
    if (!rel) co_return Response::empty(status::not_found);
    const auto& [dir, opt] = *cfg;
    bool head = req.method == Method::head;
    auto found = co_await base::blocking([&dir, &rel, &opt]() -> std::optional<Opened> {
      if (auto f = open_file(dir, *rel)) return f;
      if (opt.spa_fallback) {
        if (auto spa = static_relative_path(*opt.spa_fallback)) return open_file(dir, *spa);
      }
      return std::nullopt;
    });
    if (!found) co_return Response::empty(status::not_found);
    auto type = std::string(content_type_for(found->name));
    if (head || found->size <= whole_file_limit) {
      std::optional<std::string> bytes;
      if (!head) {
        bytes =
            co_await base::blocking([&found] { return read_whole(found->fd.get(), found->size); });
        if (!bytes) co_return Response::empty(status::internal_server_error);
      }
      Response r;
      r.status = status::ok;
      r.headers.set("content-type", std::move(type));
      if (bytes) {
        r.body = std::move(*bytes);
      } else {
        // HEAD: the length the GET would send; the server sends no body.
        r.body.assign(found->size, ' ');
      }
      co_return r;
    }
    auto fd = std::make_shared<base::UniqueFd>(std::move(found->fd));
    co_return Response::streaming(status::ok, std::move(type),
                                  [fd]() -> Awaitable<std::optional<std::string>> {
                                    auto read = [fd] { return read_piece(fd->get(), piece_size); };
                                    auto piece = co_await base::blocking(std::move(read));
                                    if (!piece || piece->empty()) co_return std::nullopt;
                                    co_return piece;
                                  });
  };
}

}  // namespace taluvo::net
