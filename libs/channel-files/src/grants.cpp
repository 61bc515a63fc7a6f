/*
 * Hands out tokens tied to a pair of silo and thread key, and carries out file reads and prepares
 * shares under such a grant. Both kinds of request reach the workspace through confined_file,
 * which walks the path one component at a time without following symlinks and returns an open
 * descriptor with its folder. A read ends at once for plain text, or continues through a document
 * conversion whose text is paged by the same code. A share opens an existing file or first stores
 * the given content, then hard links the file into staging. One mutex guards the map of grants,
 * and replacing or closing a grant cancels its token so that work under way can notice.
 */
#include "taluvo/channel_files/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "folders.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/uuid.hpp"

namespace taluvo::channel_files {

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Used for each refusal in confined_file, so a missing file, a symlink and a denied permission
// look alike to the caller.
const Failure kUnsafeFile{"unsafe_path",
                          "path must name a regular file under attachments/ or shared/ without "
                          "symlinks"};
const Failure kUnsafeDir{"unsafe_path", "directory must be absolute without symlinks"};

// Opens each component relative to the one before, because O_NOFOLLOW on a whole path guards only
// its last component. For "/srv/w" it opens "/", then "srv", then "w", and a symlink at any step
// fails the walk.
std::expected<Dir, Failure> open_abs_dir(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(kUnsafeDir);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kUnsafeDir);
  Dir current(fd);
  for (const auto& part : path) {
    auto name = part.string();
    // Iterating a path yields the root as its own element, and an empty last element after a
    // trailing slash.
    if (name == "/" || name.empty()) continue;
    if (name == "." || name == "..") return std::unexpected(kUnsafeDir);
    int next =
        ::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(kUnsafeDir);
    current = Dir(next);
  }
  return current;
}

// These four are the exceptions to is_control, which covers 0 to 31 and 127 to 159; a NUL or an
// escape character therefore marks the source as binary.
bool allowed_control(char32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_control(char32_t c) {
  return c < 32 || (c >= 127 && c <= 159);
}

// Length of the UTF-8 character starting with `lead`, 0 when it cannot start one.
int utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and leads above 0xF4 would pass
  // U+10FFFF. 0x80 to 0xBF are continuation bytes, so they give 0 as well.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The page of `window` (the source from `offset` on; `total` is the source's length).
std::expected<Page, PageError> page_of(std::string_view window, std::uint64_t offset,
                                       std::uint64_t total) {
  if (offset > total) return std::unexpected(PageError{true, "offset is beyond EOF"});
  Page page;
  std::size_t i = 0, chars = 0;
  // The page is limited in characters while i counts bytes, so a page never ends inside a
  // character.
  while (i < window.size() && chars < kPageCharacters) {
    auto lead = static_cast<unsigned char>(window[i]);
    int n = utf8_length(lead);
    if (n == 0) {
      // A continuation byte right at a non-zero offset means that the caller's offset is wrong,
      // which is reported as invalid input; anywhere else it means that the data is not text.
      if (i == 0 && offset != 0 && (lead & 0xC0) == 0x80)
        return std::unexpected(PageError{true, "offset is inside a UTF-8 character"});
      return std::unexpected(PageError{false, "unsupported binary text type"});
    }
    // begin_read compares against this exact wording to tell a cut character from bad data, so the
    // strings must change together.
    if (i + static_cast<std::size_t>(n) > window.size())
      return std::unexpected(PageError{false, "incomplete UTF-8 character"});
    // The mask keeps the payload bits of the lead: five for n = 2, four for n = 3, three for n =
    // 4. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
    char32_t c = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(window[i + k]);
      if ((b & 0xC0) != 0x80)
        return std::unexpected(PageError{false, "stream did not contain valid UTF-8"});
      c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 AF, for instance,
    // decodes to 0x2F, which is below 0x800. Two-byte forms need no check because utf8_length
    // already refuses their overlong leads.
    if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
      return std::unexpected(PageError{false, "stream did not contain valid UTF-8"});
    if (is_control(c) && !allowed_control(c))
      return std::unexpected(PageError{false, "unsupported binary text type"});
    i += static_cast<std::size_t>(n);
    ++chars;
  }
  page.text = std::string(window.substr(0, i));
  // The next offset is in bytes from the start of the source and stays unset at its end. With
  // offset 100 and a page of 50 bytes, a total of 400 gives 150, while a total of 150 gives none.
  if (offset + i < total) page.next_offset = offset + i;
  return page;
}

std::string lower_extension(std::string_view path) {
  // Only the part after the last dot counts: "Report.PDF" gives "pdf", "a.tar.gz" gives "gz" and
  // ".profile" gives an empty string. Only ASCII letters are lowered, whatever the locale.
  auto ext = std::filesystem::path(std::string(path)).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

std::expected<std::string, std::string> read_range(int fd, std::uint64_t offset, std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  // pread may return less than asked, so it repeats until max bytes or end of file; a result
  // shorter than max means that the file ended there.
  while (got < max) {
    auto r = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (r < 0) return std::unexpected(errno_text(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string Failure::to_json() const {
  return "{\"error\":" + base::json::quote(kind) + ",\"message\":" + base::json::quote(message) +
         "}";
}

Failure failure_of(const StoreError& e) {
  switch (e.kind) {
    case StoreError::Kind::TooLarge:
      return {"too_large", e.to_string()};
    case StoreError::Kind::InsufficientSpace:
      return {"insufficient_space", e.to_string()};
    case StoreError::Kind::UnsafePath:
      return {"unsafe_path", e.to_string()};
    case StoreError::Kind::Io:
      break;
  }
  return {"send_failed", e.to_string()};
}

Grant GrantRegistry::open(std::string silo, std::string thread_key, std::filesystem::path workspace,
                          std::shared_ptr<FileSender> sender) {
  auto token = base::Uuid::new_v4().hyphenated();
  auto entry =
      std::make_shared<GrantEntry>(GrantEntry{token, silo, thread_key, workspace, staging_,
                                              WorkspaceStore(workspace, staging_, clock_, probe_),
                                              std::move(sender), base::CancellationToken()});
  // Holds the earlier grant for the same pair, so that it can be cancelled after the mutex is
  // released and whatever that sets off does not run under the lock.
  std::shared_ptr<GrantEntry> replaced;
  {
    std::lock_guard g(mutex_);
    auto& slot = grants_[{silo, thread_key}];
    replaced = std::exchange(slot, entry);
  }
  if (replaced) replaced->cancellation.cancel();
  // The grant holds the registry weakly, so it does not keep it alive. weak_from_this is empty
  // unless a shared_ptr owns the registry, and closing the grant would then have no effect on it.
  return Grant(std::move(silo), std::move(thread_key), std::move(token), weak_from_this());
}

std::shared_ptr<GrantEntry> GrantRegistry::authorise(std::string_view token) const {
  std::lock_guard g(mutex_);
  // The map is keyed by silo and thread, so finding a token means a scan. The constant-time
  // comparison keeps timing from telling how much of a token matched.
  for (const auto& [key, entry] : grants_)
    if (base::crypto::constant_time_equals(entry->token, token)) return entry;
  return nullptr;
}

std::optional<std::string> GrantRegistry::token_for(const std::string& silo,
                                                    const std::string& thread_key) const {
  std::lock_guard g(mutex_);
  auto it = grants_.find({silo, thread_key});
  if (it == grants_.end()) return std::nullopt;
  return it->second->token;
}

void GrantRegistry::close(const std::string& silo, const std::string& thread_key,
                          const std::string& token) {
  std::shared_ptr<GrantEntry> ended;
  {
    std::lock_guard g(mutex_);
    auto it = grants_.find({silo, thread_key});
    // The token must match as well as the key. If a second open has replaced this grant, a late
    // close of the first finds the new token and returns, leaving the newer grant open.
    if (it == grants_.end() || !base::crypto::constant_time_equals(it->second->token, token))
      return;
    // Moved out before the erase, so the entry survives to be cancelled once the lock is gone.
    ended = std::move(it->second);
    grants_.erase(it);
  }
  ended->cancellation.cancel();
}

void Grant::close() {
  // An empty token marks a grant that is already closed, which makes repeated calls harmless.
  if (token_.empty()) return;
  if (auto r = registry_.lock()) r->close(silo_, thread_key_, token_);
  token_.clear();
}

ConfinedFile::~ConfinedFile() {
  if (fd >= 0) ::close(fd);
}

std::expected<ConfinedFile, Failure> confined_file(const std::filesystem::path& root,
                                                   std::string_view path) {
  if (!root.is_absolute()) return std::unexpected(kUnsafeFile);
  std::vector<std::string> parts;
  std::size_t start = 0;
  const std::string raw(path);
  for (;;) {
    auto slash = raw.find('/', start);
    auto part = raw.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Splitting by hand keeps the empty parts, so "/shared/a", "shared//a" and "shared/" are all
    // refused instead of being normalised.
    if (part.empty() || part == "." || part == "..") return std::unexpected(kUnsafeFile);
    parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // At least a folder and a name are needed, so "shared" alone is refused, and the first part must
  // match one of the two folders exactly.
  if (parts.size() < 2 || (parts[0] != "attachments" && parts[0] != "shared"))
    return std::unexpected(kUnsafeFile);
  auto dir = open_abs_dir(root);
  if (!dir) return std::unexpected(kUnsafeFile);
  Dir current = std::move(*dir);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next =
        ::openat(current.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(kUnsafeFile);
    current = Dir(next);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat below then
  // rejects it as not a regular file.
  int fd =
      ::openat(current.fd(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kUnsafeFile);
  ConfinedFile file;
  // Ownership passes to file before the type check, so a refusal below also closes the descriptor.
  file.fd = fd;
  // The folder stays open because private_send_link links the file by name relative to it, without
  // walking the path again.
  file.folder = std::move(current);
  file.name = parts.back();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kUnsafeFile);
  return file;
}

SendLink::~SendLink() {
  // Removes only the staging name; the workspace file keeps its own link and its data.
  if (!name_.empty()) ::unlinkat(staging_.fd(), name_.c_str(), 0);
}

std::expected<SendLink, Failure> private_send_link(const ConfinedFile& file,
                                                   const std::filesystem::path& workspace,
                                                   const std::filesystem::path& staging) {
  // Refuses an overlap in either direction, so staging may neither lie inside the workspace nor
  // contain it.
  if (detail::folders_overlap(staging, workspace))
    return std::unexpected(Failure{"unsafe_path", "send staging must be outside the workspace"});
  auto dir = open_abs_dir(staging);
  if (!dir) return std::unexpected(dir.error());
  // Records the identity of the file that was actually opened. linkat goes by name, and that name
  // may point to another file by then, so the two are compared after linking.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(Failure{"unsafe_path", errno_text(errno)});
  auto name = ".send-" + base::Uuid::new_v4().hyphenated();
  if (::linkat(file.folder.fd(), file.name.c_str(), dir->fd(), name.c_str(), 0) != 0) {
    // Saved at once, before another call can overwrite errno.
    int err = errno;
    if (err == EXDEV)
      return std::unexpected(
          Failure{"send_failed",
                  "cannot send across filesystems: staging and workspace must share a "
                  "filesystem"});
    return std::unexpected(Failure{"unsafe_path", errno_text(err)});
  }
  // Built as soon as the link exists, so that each failure below removes the staging name through
  // the destructor.
  SendLink link(std::move(*dir), staging / name, name);
  struct stat linked {};
  if (::fstatat(link.staging_fd(), link.name().c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(Failure{"unsafe_path", errno_text(errno)});
  // Device and inode together identify a file; a mismatch means that the name was pointed at
  // something else between open and link.
  if (linked.st_dev != st.st_dev || linked.st_ino != st.st_ino)
    return std::unexpected(Failure{"unsafe_path", "file changed while preparing the send"});
  return link;
}

std::expected<Page, PageError> read_utf8_page(std::string_view source, std::uint64_t offset) {
  // Checked before substr, which throws when the offset is past the end. An offset equal to the
  // size is valid and gives an empty page without a next offset.
  if (offset > source.size()) return std::unexpected(PageError{true, "offset is beyond EOF"});
  return page_of(source.substr(offset), offset, source.size());
}

std::string ReadResult::to_json() const {
  return "{\"path\":" + base::json::quote(path) +
         ",\"text\":" + (text ? base::json::quote(*text) : std::string("null")) +
         ",\"next_offset\":" + (next_offset ? std::to_string(*next_offset) : std::string("null")) +
         ",\"text_unavailable\":" + (text_unavailable ? "true" : "false") + "}";
}

std::expected<ReadStep, Failure> begin_read(const GrantEntry& grant, const ReadArgs& args) {
  auto file = confined_file(grant.workspace, args.path);
  if (!file) return std::unexpected(file.error());
  auto fail = [](const PageError& e) {
    return Failure{e.invalid_input ? "invalid_offset" : "unsupported_type", e.text};
  };
  // These leading bytes serve twice: for the document signature and for the plain-text probe.
  auto head = read_range(file->fd, 0, 4096);
  if (!head) return std::unexpected(Failure{"unsupported_type", head.error()});
  struct stat st {};
  if (::fstat(file->fd, &st) != 0)
    return std::unexpected(Failure{"unsupported_type", errno_text(errno)});
  const auto total = static_cast<std::uint64_t>(st.st_size);
  // Decided before the offset is compared with the file size, because for a document the offset
  // counts bytes of the converted text.
  if (auto format = document_format(lower_extension(args.path), *head))
    return PendingDocument{std::move(*file), *format};
  ReadResult result;
  result.path = args.path;
  // Plain text only: the first 4096 bytes must be UTF-8 without binary control characters
  // (a character cut at the end of them does not count).
  auto probe = page_of(*head, 0, head->size());
  if (!probe && probe.error().text != "incomplete UTF-8 character")
    return std::unexpected(Failure{"unsupported_type", "unsupported binary type"});
  if (args.offset > total)
    return std::unexpected(Failure{"invalid_offset", "offset is beyond EOF"});
  // A UTF-8 character takes at most four bytes, so this window can hold a full page even when each
  // character has the greatest length.
  auto window = read_range(file->fd, args.offset, kPageCharacters * 4);
  if (!window) return std::unexpected(Failure{"unsupported_type", window.error()});
  // A window cut inside the last character only matters when the file goes on past it.
  auto page = page_of(*window, args.offset, total);
  if (!page && page.error().text == "incomplete UTF-8 character" &&
      args.offset + window->size() < total) {
    auto shorter = std::string_view(*window);
    // Drops the trailing continuation bytes and then their lead, so a window ending in E2 82 loses
    // both. The file's total is still passed on, so next_offset points at the dropped character
    // and the next page starts with it.
    while (!shorter.empty() && (static_cast<unsigned char>(shorter.back()) & 0xC0) == 0x80)
      shorter.remove_suffix(1);
    if (!shorter.empty()) shorter.remove_suffix(1);
    page = page_of(shorter, args.offset, total);
  }
  if (!page) return std::unexpected(fail(page.error()));
  result.text = std::move(page->text);
  result.next_offset = page->next_offset;
  return result;
}

std::expected<ReadResult, Failure> converted_page(const ReadArgs& args,
                                                  const Conversion& conversion) {
  if (!conversion) return std::unexpected(Failure{"unsupported_type", conversion.error()});
  ReadResult result;
  result.path = args.path;
  // A conversion without text is a successful read with text_unavailable set, whereas a converter
  // that could not start is a failure.
  if (!*conversion) {
    result.text_unavailable = true;
    return result;
  }
  auto page = read_utf8_page(**conversion, args.offset);
  if (!page)
    return std::unexpected(Failure{
        page.error().invalid_input ? "invalid_offset" : "unsupported_type", page.error().text});
  result.text = std::move(page->text);
  result.next_offset = page->next_offset;
  return result;
}

namespace {

// Needs a non-null pointer; rethrowing is how the message is recovered from an exception of
// unknown type.
std::string worker_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "the worker failed";
  }
}

base::Awaitable<std::expected<ReadResult, Failure>> read_job(
    std::shared_ptr<GrantEntry> grant, ReadArgs args,
    std::shared_ptr<const DocumentConverters> converters,
    std::shared_ptr<base::time::Clock> clock) {
  // Copies grant and args because both are needed again after the job. Exceptions are caught on
  // the pool thread and come back as an ordinary Failure.
  auto beginning = [grant, args]() -> std::expected<ReadStep, Failure> {
    try {
      return begin_read(*grant, args);
    } catch (...) {
      return std::unexpected(Failure{"send_failed", worker_failure(std::current_exception())});
    }
  };
  auto first_job = base::blocking(std::move(beginning));
  auto first = co_await std::move(first_job);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto* done = std::get_if<ReadResult>(&*first)) co_return std::move(*done);
  // Refers into first, which lives in the coroutine frame and so outlasts the wait below.
  auto& pending = std::get<PendingDocument>(*first);
  // The confined file stays open here until the converter has its own copy.
  auto converting = convert_document(pending.file.fd, pending.format, std::move(converters),
                                     std::move(clock), grant->cancellation);
  auto conversion = co_await std::move(converting);
  // No converted text is kept here, so asking for the next page of a document runs the converter
  // again.
  co_return converted_page(args, conversion);
}

}  // namespace

base::Awaitable<std::expected<ReadResult, Failure>> read(
    std::shared_ptr<GrantEntry> grant, ReadArgs args,
    std::shared_ptr<const DocumentConverters> converters,
    std::shared_ptr<base::time::Clock> clock) {
  return read_job(std::move(grant), std::move(args), std::move(converters), std::move(clock));
}

std::expected<PreparedShare, Failure> prepare_share(const GrantEntry& grant,
                                                    const ShareArgs& args) {
  const Failure closed{"send_failed", "turn grant closed"};
  if (grant.cancellation.is_cancelled()) return std::unexpected(closed);
  std::optional<ConfinedFile> file;
  std::string workspace_path;
  if (const auto* p = std::get_if<PathArgs>(&args)) {
    workspace_path = p->path;
    auto f = confined_file(grant.workspace, p->path);
    if (!f) return std::unexpected(f.error());
    struct stat st {};
    // The size comes from the open descriptor, so it belongs to the file that was checked and not
    // to whatever the path names by now.
    if (::fstat(f->fd, &st) != 0) return std::unexpected(Failure{"unsafe_path", errno_text(errno)});
    if (static_cast<std::uint64_t>(st.st_size) > kSizeLimit)
      return std::unexpected(Failure{"too_large", "file exceeds the 2 GB limit"});
    file.emplace(std::move(*f));
  } else {
    const auto& c = std::get<ContentArgs>(args);
    auto r = grant.store.reserve(true, c.name, c.content.size());
    if (!r) return std::unexpected(failure_of(r.error()));
    {
      std::ofstream out(r->staging_path(), std::ios::binary | std::ios::trunc);
      out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
      // Flushed before the test so that errors in writing buffered data show in the stream state.
      // The inner scope then closes the file before it is committed.
      out.flush();
      if (!out) {
        (void)r->abort();
        return std::unexpected(Failure{"send_failed", "could not write the file"});
      }
    }
    // Checked again because writing may take a while; this is the last point where the content can
    // still be dropped instead of being committed.
    if (grant.cancellation.is_cancelled()) {
      (void)r->abort();
      return std::unexpected(closed);
    }
    auto saved = r->commit();
    if (!saved) return std::unexpected(failure_of(saved.error()));
    workspace_path = *saved;
    // The stored file takes the same confined route as a caller's path, so the saved path must
    // also start with attachments/ or shared/.
    auto f = confined_file(grant.workspace, *saved);
    if (!f) return std::unexpected(f.error());
    file.emplace(std::move(*f));
  }
  auto link = private_send_link(*file, grant.workspace, grant.staging);
  if (!link) return std::unexpected(link.error());
  // The link moves to the caller, and the staging name lasts as long as the SendLink that owns it.
  return PreparedShare{std::move(workspace_path), std::move(*link)};
}

}  // namespace taluvo::channel_files
