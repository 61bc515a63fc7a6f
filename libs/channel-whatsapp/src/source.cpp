/*
 * Gives the channel core access to the WhatsApp messages that were queued in the ledger. fetch
 * loads a payload by name, checks it, looks up whether it is an echo of the program's own output
 * and, for voice and images, brings in the bytes through an on-disk cache. The original message
 * travels in the record field of the fetched one, and the later document, voice and echo calls
 * read it back from there. Documents skip the cache and go to a staging path under a size limit,
 * while run_media_sweeper removes cache directories that have grown old.
 */
#include "taluvo/channel_whatsapp/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_core/active_turns.hpp"
#include "taluvo/channel_whatsapp/outbound.hpp"

namespace taluvo::channel_whatsapp {
namespace {

namespace fs = std::filesystem;
using channel_core::Attachment;
using channel_core::FetchError;
using channel_core::MediaError;

constexpr std::string_view kMediaLog = "channel_whatsapp::media";

std::string os_text(int err) {
  return base::files::os_error_text(err);
}
std::string os_text(const std::error_code& ec) {
  return os_text(ec.value());
}

FetchError fetch_error(FetchError::Kind kind, std::string text) {
  return {kind, std::move(text)};
}

MediaError media_failure(std::string text) {
  return MediaError{false, std::move(text)};
}

bool is_voice(std::string_view type) {
  return type == "ptt" || type == "audio";
}

// Removes the listed files when dropped unless the work completed; errors are ignored.
class Cleanup {
 public:
  explicit Cleanup(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  // A copy would delete the files when it was dropped, even while the other one was still in use.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (completed) return;
    for (const auto& p : paths_) ::unlink(p.c_str());
  }
  // Set once the files are finished and should stay. Until then each way out, an exception
  // included, removes them.
  bool completed = false;

 private:
  std::vector<fs::path> paths_;
};

// any_cast needs the exact stored type, which is the shared pointer to const that fetch puts in. A
// message with another kind of record gives null, and callers have to test for it.
std::shared_ptr<const StoredMessage> stored_of(const channel_core::FetchedMessage& m) {
  if (const auto* s = std::any_cast<std::shared_ptr<const StoredMessage>>(&m.record)) return *s;
  return nullptr;
}

}  // namespace

// The comparison is exact and case-sensitive, and an unknown type becomes Other, not an error.
Attachment::Kind media_kind(std::string_view type) {
  if (is_voice(type)) return Attachment::Kind::Voice;
  if (type == "image") return Attachment::Kind::Image;
  if (type == "document") return Attachment::Kind::Document;
  if (type == "sticker") return Attachment::Kind::Sticker;
  if (type == "location") return Attachment::Kind::Location;
  if (type == "video") return Attachment::Kind::Video;
  return Attachment::Kind::Other;
}

// With media, "[Audio]" and "[Album]" are placeholders and not words of the user, so the prompt
// gets no text. Without media the same text was typed and is kept.
std::string prompt_text(std::string_view text, bool has_media) {
  if (has_media && (text == "[Audio]" || text == "[Album]")) return {};
  return std::string(text);
}

channel_core::PromptError prompt_error(const channel_core::AgentPromptError& e) {
  return channel_core::to_prompt_error(e, true);
}

// ---------------------------------------------------------------------------------------------

namespace cache {

// Creates and returns the directory for one message id below the cache root. The id becomes a
// single path component, so anything that could name another place is refused first, and the
// result is checked again on disk.
std::expected<fs::path, std::string> cache_directory(const fs::path& root, std::string_view id) {
  // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
  // view would stop before it. The ".." test refuses it anywhere in the id, so "a..b" fails too.
  if (id.empty() || id == "." || id.find("..") != std::string_view::npos ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected("unsafe media cache id");
  if (auto made = base::files::create_dir_all(root, 0777); !made)
    return std::unexpected(made.error().message());
  struct stat st {};
  // lstat looks at the root itself and not at a link's target, which is what lets the next line
  // notice a symlink.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected("media cache root is a symlink");
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_text(ec));
  const fs::path dir = root / std::string(id);
  // An existing entry is fine at this point; the lstat below decides whether it is really a
  // directory.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("media cache entry is not a directory");
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return std::unexpected(os_text(ec));
  // For root /c and directory /c/ab the relative path is "ab". A path that is empty or begins with
  // ".." lies outside the root.
  auto rel = canonical_dir.lexically_relative(canonical_root);
  if (canonical_dir == canonical_root || rel.empty() || *rel.begin() == "..")
    return std::unexpected("media cache directory escapes its root");
  return dir;
}

// Only a missing file counts as Absent. A symlink or a directory is an error, because lstat does
// not follow links.
std::expected<Presence, std::string> regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Presence::Absent;
    return std::unexpected(os_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("media cache entry is not a regular file");
  return Presence::Present;
}

// Reads a whole file of at most bound bytes and fails if there is more. Up to bound + 1 bytes are
// read: with a bound of 10, an 11th byte proves the file too large without reading the rest.
std::expected<std::string, std::string> read_bounded(const fs::path& path, std::uint64_t bound) {
  auto present = regular_file(path);
  if (!present) return std::unexpected(present.error());
  if (*present == Presence::Absent) return std::unexpected("downloaded media file is missing");
  // O_NOFOLLOW makes the open fail if the file was swapped for a symlink after the check above.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(os_text(errno));
  std::string data;
  char buf[65536];
  while (data.size() <= bound) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, bound + 1 - data.size()));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > bound) return std::unexpected("downloaded media exceeds its size bound");
  return data;
}

// A file that is already gone counts as success.
std::expected<void, std::string> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
  return {};
}

}  // namespace cache

// ---------------------------------------------------------------------------------------------

WhatsAppSource::WhatsAppSource(WacliRunner runner, std::string owner_jid, std::string reply_marker,
                               WhatsAppSourceConfig config, channel_core::ChannelLedger ledger,
                               WhatsAppStore store)
    : runner_(std::move(runner)),
      owner_jid_(std::move(owner_jid)),
      reply_marker_(std::move(reply_marker)),
      config_(std::move(config)),
      ledger_(std::move(ledger)),
      store_(std::move(store)) {}

// Loads and checks one queued message. The error kind tells the caller what a retry could do:
// ledger trouble is Transient, an unknown name is NotFound, and a payload that cannot be used is
// Permanent because it would fail the same way again.
base::Awaitable<std::expected<StoredMessage, FetchError>> WhatsAppSource::stored_message(
    std::string name) {
  auto read = [ledger = ledger_, name] { return ledger.inbox_payload(name); };
  channel_core::LedgerResult<std::optional<std::string>> payload;
  try {
    payload = co_await base::blocking(std::move(read));
  } catch (const std::exception& e) {
    payload = std::unexpected(channel_core::LedgerError::task_join(e.what()));
  }
  if (!payload)
    co_return std::unexpected(
        fetch_error(FetchError::Kind::Transient, payload.error().to_string()));
  if (!*payload) co_return std::unexpected(fetch_error(FetchError::Kind::NotFound, name));
  auto parsed = parse_payload(**payload);
  if (!parsed)
    co_return std::unexpected(
        fetch_error(FetchError::Kind::Permanent, "WhatsApp ingress failure: " + parsed.error()));
  auto* message = std::get_if<WacliMessage>(&*parsed);
  if (!message)
    co_return std::unexpected(fetch_error(FetchError::Kind::Permanent, "payload is not a message"));
  // Reconciliation applies the same filter before it queues a row; here it is applied to whatever
  // the ledger holds.
  if (!prefilter(*message, owner_jid_))
    co_return std::unexpected(
        fetch_error(FetchError::Kind::Permanent, "message is outside the own-number chat"));
  // The raw payload is kept next to the parsed message because document() reads the declared file
  // size from it.
  co_return StoredMessage{std::move(name), std::move(*message), std::move(**payload)};
}

// A message is an echo if its id was recorded as outbound or its text begins with the reply
// marker. The marker still catches a reply whose id is not in the store. It must not be empty,
// since any text starts with an empty string.
base::Awaitable<std::expected<bool, FetchError>> WhatsAppSource::echo(WacliMessage message) {
  auto look = [store = store_, id = message.id] { return store.is_outbound_id(id); };
  std::expected<bool, StoreError> recorded;
  try {
    recorded = co_await base::blocking(std::move(look));
  } catch (const std::exception& e) {
    recorded = std::unexpected(StoreError::storage(e.what()));
  }
  if (!recorded)
    co_return std::unexpected(
        fetch_error(FetchError::Kind::Transient, recorded.error().to_string()));
  co_return *recorded || message.text.starts_with(reply_marker_);
}

// Returns the media bytes from the cache or downloads them into it. A cache entry is a directory
// with the file "media" and an empty file ".complete", and the media counts only when both are
// there. Failures come back as text, and those after the lookup also remove the files.
base::Awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
WhatsAppSource::download_media(WacliMessage message, std::uint64_t bound) {
  using Bytes = std::vector<std::uint8_t>;
  using GaveUp = std::unexpected<std::string>;
  auto to_bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // Held until the coroutine returns, so the lookup, download and marker steps of two calls under
  // this lock cannot mix.
  auto guard = co_await download_lock_->write();

  struct Lookup {
    std::optional<std::string> hit;  // the cached content
    fs::path media, marker;
  };
  auto lookup = [root = config_.media_cache_root, id = message.id,
                 bound]() -> std::expected<Lookup, std::string> {
    auto dir = cache::cache_directory(root, id);
    if (!dir) return GaveUp(dir.error());
    Lookup l{std::nullopt, *dir / "media", *dir / ".complete"};
    auto marker = cache::regular_file(l.marker);
    if (!marker) return GaveUp(marker.error());
    bool marker_valid = false;
    if (*marker == cache::Presence::Present) {
      struct stat st {};
      if (::stat(l.marker.c_str(), &st) != 0) return GaveUp(os_text(errno));
      // The marker is written empty, so one with content was not made by the code below and is not
      // accepted.
      marker_valid = st.st_size == 0;
    }
    auto media = cache::regular_file(l.media);
    if (!media) return GaveUp(media.error());
    if (marker_valid && *media == cache::Presence::Present) {
      // A cached file that is over the bound or cannot be read is reported as an error; it does
      // not lead to a new download.
      auto content = cache::read_bounded(l.media, bound);
      if (!content) return GaveUp(content.error());
      l.hit = std::move(*content);
      return l;
    }
    // The marker goes first. If the work stops between the two removals, what is left is media
    // without a marker, which the next lookup does not accept.
    if (auto gone = cache::remove_if_present(l.marker); !gone) return GaveUp(gone.error());
    if (auto gone = cache::remove_if_present(l.media); !gone) return GaveUp(gone.error());
    return l;
  };
  std::expected<Lookup, std::string> found;
  try {
    found = co_await base::blocking(std::move(lookup));
  } catch (const std::exception& e) {
    found = GaveUp(e.what());
  }
  if (!found) co_return GaveUp(found.error());
  if (found->hit) co_return to_bytes(*found->hit);

  // Armed only after the cache hit has returned, so a good entry is not deleted. From here on a
  // failure removes both the media and the marker.
  auto partial = std::make_shared<Cleanup>(std::vector<fs::path>{found->media, found->marker});
  if (!base::text::is_valid_utf8(found->media.native()))
    co_return GaveUp("media cache path is not UTF-8");
  std::vector<std::string> args = {"media",       "download", "--chat",
                                   message.chat,  "--id",     message.id,
                                   "--read-only", "--output", found->media.native()};
  auto ran = co_await runner_.run(std::move(args), config_.media_download_timeout);
  if (!ran || !ran->exited || ran->code != 0)
    co_return GaveUp("media download failed or exceeded its deadline");

  // The closure holds its own reference to partial, so the files cannot be removed while the
  // worker is still using them, even if the coroutine is gone.
  auto finish = [media = found->media, marker = found->marker, bound,
                 partial]() -> std::expected<std::string, std::string> {
    auto content = cache::read_bounded(media, bound);
    if (!content) return GaveUp(content.error());
    // The marker comes last, after the media was read in full and found within the bound. Created
    // earlier, it would present a broken download as complete.
    base::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return GaveUp(os_text(errno));
    // release() hands the descriptor over, so an error from close can be seen and the destructor
    // does not close it a second time.
    if (::close(fd.release()) != 0) return GaveUp(os_text(errno));
    partial->completed = true;
    return std::move(*content);
  };
  std::expected<std::string, std::string> content;
  try {
    content = co_await base::blocking(std::move(finish));
  } catch (const std::exception& e) {
    content = GaveUp(e.what());
  }
  if (!content) co_return GaveUp(content.error());
  co_return to_bytes(*content);
}

// Builds the core's view of a message from the stored payload. An echo is still returned, but its
// media is not downloaded; is_echo gives the caller the verdict.
base::Awaitable<std::expected<channel_core::FetchedMessage, FetchError>> WhatsAppSource::fetch(
    std::string message_resource_name) {
  auto stored = co_await stored_message(std::move(message_resource_name));
  if (!stored) co_return std::unexpected(stored.error());
  auto echo_op = echo(stored->message);
  auto is_own = co_await std::move(echo_op);
  if (!is_own) co_return std::unexpected(is_own.error());
  const WacliMessage& m = stored->message;

  std::vector<Attachment> attachments;
  if (m.media) {
    Attachment a;
    a.kind = media_kind(m.media->type);
    if (!m.media->filename.empty()) a.file_name = m.media->filename;
    if (!m.media->mime_type.empty()) a.content_type = m.media->mime_type;
    if (!m.media->caption.empty()) a.caption = m.media->caption;
    // Only voice and images get their bytes here. Other kinds carry just their name, type and
    // caption, and documents are downloaded on request.
    const bool cached_kind = a.kind == Attachment::Kind::Voice || a.kind == Attachment::Kind::Image;
    const std::uint64_t bound = a.kind == Attachment::Kind::Voice ? kVoiceBound : kImageBound;
    // A declared length over the bound saves a pointless download. A length of 0 passes, and
    // download_media still measures the real file.
    if (cached_kind && !*is_own && m.media->file_length <= bound) {
      // A download that gives up leaves the attachment without content; the turn goes on.
      auto downloading = download_media(m, bound);
      auto bytes = co_await std::move(downloading);
      if (bytes) {
        a.bytes = std::move(*bytes);
      } else {
        base::log::debug(kMediaLog, "whatsapp media of '{}' not fetched: {}", m.id, bytes.error());
      }
    }
    attachments.push_back(std::move(a));
  }

  const std::string conversation = "whatsapp:" + owner_jid_;
  channel_core::FetchedMessage out;
  // Both halves of the conversation are the same string, because the own-number chat is the only
  // one served.
  out.conversation = {conversation, conversation};
  out.sender = owner_jid_;
  out.text = prompt_text(m.text, m.media.has_value());
  out.reply_target = self_chat_target(owner_jid_);
  out.budget_key = out.reply_target.budget_key;
  out.sender_is_bot = false;
  out.addressed = true;
  out.attachments = std::move(attachments);
  // m refers into stored, so this move has to come after the last use of m. The explicit
  // pointer-to-const type is the one stored_of asks for.
  out.record =
      std::shared_ptr<const StoredMessage>(std::make_shared<StoredMessage>(std::move(*stored)));
  co_return out;
}

// Asks the store again and does not reuse what fetch found, so an outbound id recorded in the
// meantime counts.
base::Awaitable<std::expected<bool, FetchError>> WhatsAppSource::is_echo(
    const channel_core::FetchedMessage& m) {
  auto stored = stored_of(m);
  if (!stored)
    co_return std::unexpected(
        fetch_error(FetchError::Kind::Permanent, "missing original WhatsApp message"));
  auto echo_op = echo(stored->message);
  auto r = co_await std::move(echo_op);
  co_return r;
}

// An empty optional means the message has no document at this index, while an error means it could
// not be determined. Voice messages count as documents too, which is how a recording can be saved
// as a file.
base::Awaitable<std::expected<std::optional<DocumentRecord>, std::string>> WhatsAppSource::document(
    std::string name, std::uint64_t index) {
  using R = std::optional<DocumentRecord>;
  // A message holds at most one media item, so only index 0 can exist.
  if (index != 0) co_return R();
  auto stored = co_await stored_message(std::move(name));
  if (!stored) co_return std::unexpected("document metadata is unavailable");
  const auto& media = stored->message.media;
  if (!media || !(is_voice(media->type) || media->type == "document")) co_return R();
  auto raw = base::json::parse(stored->payload);
  if (!raw) co_return std::unexpected("invalid document metadata");
  std::optional<std::uint64_t> declared;
  if (raw->is_object()) {
    auto m = raw->find("Media");
    if (m != raw->end() && m->is_object()) {
      auto len = m->find("FileLength");
      // A missing FileLength, or one that is not an unsigned number, leaves declared empty.
      // Callers can thus tell an unknown size from a size of 0.
      if (len != m->end() && len->is_number_unsigned()) declared = len->get<std::uint64_t>();
    }
  }
  co_return R(DocumentRecord{std::make_shared<const StoredMessage>(std::move(*stored)), declared});
}

namespace {

// The time between size checks, so a file can pass the limit by as much as is written in about 100
// ms before the download is stopped.
constexpr auto kGrowthCheck = std::chrono::milliseconds(100);

// Ends once the file at `path` is larger than `limit` bytes.
base::Awaitable<void> outgrows(fs::path path, std::uint64_t limit,
                               std::shared_ptr<base::time::Clock> clock) {
  // A file that does not exist yet is waited for. The loop has no other end than outgrowing the
  // limit, so this must run in a race with the download.
  for (;;) {
    auto pause = clock->sleep_for(kGrowthCheck);
    co_await std::move(pause);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit)
      co_return;
  }
}

}  // namespace

// Downloads a document to the staging path and returns its size, NoDocument or OversizedDocument.
// On success the file stays for the caller. Once the download has been set up, any other outcome
// deletes it.
base::Awaitable<std::expected<DocumentDownload, std::string>> WhatsAppSource::download_document_to(
    std::string name, std::uint64_t index, fs::path staging, std::uint64_t limit) {
  using Fail = std::unexpected<std::string>;
  auto doc = co_await document(std::move(name), index);
  if (!doc) co_return Fail(doc.error());
  if (!*doc) co_return DocumentDownload(NoDocument{});
  const std::uint64_t effective = std::min(limit, kDocumentLimit);
  const auto& declared = (*doc)->declared_size;
  // A document that admits to being too large is refused before wacli is started; a size equal to
  // the limit is allowed.
  if (declared && *declared > effective) co_return Fail("document exceeds its size bound");
  const WacliMessage& m = (*doc)->stored->message;
  auto echo_op = echo(m);
  auto own = co_await std::move(echo_op);
  if (!own) co_return Fail("echo lookup failed");
  if (*own) co_return Fail("echo documents cannot be downloaded");
  if (!base::text::is_valid_utf8(staging.native())) co_return Fail("staging path is not UTF-8");
  {
    struct stat st {};
    // A path that does not exist yet is fine and so is a regular file. Anything else, such as a
    // symlink or directory, is refused before wacli writes to it.
    if (::lstat(staging.c_str(), &st) != 0) {
      if (errno != ENOENT) co_return Fail("staging path is not a regular file");
    } else if (!S_ISREG(st.st_mode)) {
      co_return Fail("staging path is not a regular file");
    }
  }
  // Created after the checks above, so a refused path is left untouched.
  auto partial = std::make_shared<Cleanup>(std::vector<fs::path>{staging});
  // Without a configured timeout the deadline follows the declared size, or the full limit if none
  // was declared. wacli and the runner both get this same deadline.
  const auto deadline =
      config_.document_download_timeout.value_or(size_deadline(declared.value_or(effective)));
  std::vector<std::string> args = {
      "--timeout", timeout_arg(deadline), "media",    "download",      "--chat", m.chat, "--id",
      m.id,        "--read-only",         "--output", staging.native()};
  // The declared size may be a lie: wacli is stopped as soon as the file outgrows the bound,
  // not after it has written all of it.
  auto running = runner_.run(std::move(args), deadline);
  auto watching = outgrows(staging, effective, runner_.clock());
  auto raced = base::detail::race(std::move(running), std::move(watching));
  auto ran = co_await std::move(raced);
  // An empty result means the watcher finished first, so the file outgrew the limit.
  if (!ran) co_return DocumentDownload(OversizedDocument{effective});
  struct stat st {};
  const bool present = ::lstat(staging.c_str(), &st) == 0;
  // A download can end between two size checks, so the final size is tested as well. This comes
  // before the exit status, so that a file that is too large is reported as such even when wacli
  // also failed.
  if (present && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > effective)
    co_return DocumentDownload(OversizedDocument{effective});
  if (!*ran || !(*ran)->exited || (*ran)->code != 0)
    co_return Fail("document download failed or exceeded its deadline");
  if (!present) co_return Fail("downloaded document metadata is unavailable");
  if (!S_ISREG(st.st_mode))
    co_return Fail("downloaded document exceeds its size bound or is not a file");
  partial->completed = true;
  co_return DocumentDownload(static_cast<std::uint64_t>(st.st_size));
}

// A value without a size means that the document exists but its size is unknown. A message without
// a document gives a default MediaError, unlike the failures, which carry a text.
base::Awaitable<std::expected<std::optional<std::uint64_t>, MediaError>>
WhatsAppSource::document_info(const channel_core::FetchedMessage& m, const Attachment&) {
  auto stored = stored_of(m);
  if (!stored) co_return std::unexpected(media_failure("missing original WhatsApp message"));
  auto doc_op = document(stored->name, 0);
  auto doc = co_await std::move(doc_op);
  if (!doc) co_return std::unexpected(media_failure(doc.error()));
  if (!*doc) co_return std::unexpected(MediaError{});
  co_return (*doc)->declared_size;
}

// Downloads into the staging file of the reservation. The coroutine holds the reservation by
// shared pointer, so it stays alive until the download ends.
base::Awaitable<std::expected<void, MediaError>> WhatsAppSource::download_document(
    const channel_core::FetchedMessage& m, const Attachment&,
    std::shared_ptr<channel_core::Reservation> reservation, std::uint64_t limit) {
  auto stored = stored_of(m);
  if (!stored) co_return std::unexpected(media_failure("missing original WhatsApp message"));
  auto download_op = download_document_to(stored->name, 0, reservation->staging_path(), limit);
  auto r = co_await std::move(download_op);
  if (!r) co_return std::unexpected(media_failure(r.error()));
  if (std::holds_alternative<NoDocument>(*r)) co_return std::unexpected(MediaError{});
  if (const auto* over = std::get_if<OversizedDocument>(&*r)) {
    auto e = media_failure("downloaded document exceeds its reserved size");
    // Passes on the limit that was really applied, which can be lower than the one asked for,
    // since download_document_to also caps it at kDocumentLimit.
    e.beyond_limit = over->limit;
    co_return std::unexpected(std::move(e));
  }
  co_return std::expected<void, MediaError>();
}

// Runs the base class's handling first and keeps its result if it produced text. Otherwise the
// recording is offered for saving as a file, if document() finds one.
base::Awaitable<channel_core::VoiceHandling> WhatsAppSource::voice_handling(
    const channel_core::FetchedMessage& m, const Attachment& a,
    std::shared_ptr<channel_core::Transcriber> transcriber) {
  auto voice_op = SourceAdapter::voice_handling(m, a, std::move(transcriber));
  auto handled = co_await std::move(voice_op);
  if (handled.text) co_return handled;
  auto stored = stored_of(m);
  if (!stored) co_return handled;
  auto doc_op = document(stored->name, 0);
  auto doc = co_await std::move(doc_op);
  // A failed lookup is not reported; the result of the base class stands without the offer.
  if (!doc || !*doc) co_return handled;
  const std::uint64_t audio = a.bytes ? a.bytes->size() : 0;
  handled.offer_save = true;
  if (const auto& declared = (*doc)->declared_size) {
    // Takes the larger figure: with 1000 bytes declared and 1200 already fetched, 1200 is used, so
    // the size is not understated.
    handled.declared_size = std::max(*declared, audio);
  } else if (audio > 0) {
    handled.declared_size = audio;
  }
  co_return handled;
}

base::Awaitable<std::expected<std::string, channel_core::PromptError>> WhatsAppSource::prompt_silo(
    std::shared_ptr<channel_core::AgentPrompt> prompt, std::string silo,
    channel_core::PromptInput input) {
  auto r_op = prompt->prompt_with_resources(std::move(silo), input.message.conversation.first,
                                            input.message.conversation.second, input.message.text,
                                            std::move(input.resources));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(prompt_error(r.error()));
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> WhatsAppSource::sweep_media_cache(
    base::time::SystemTime now) const {
  // Deletes entry directories older than kCacheMaxAgeSecs and returns how many were removed. The
  // first error stops the sweep, and what was deleted before it stays deleted.
  const fs::path& root = config_.media_cache_root;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // The root is created on the first download, so a missing one just means there is nothing to
    // sweep.
    if (errno == ENOENT) return 0;
    return std::unexpected(os_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected("media cache root is not a directory");
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_text(ec));
  std::uint64_t removed = 0;
  fs::directory_iterator it(canonical_root, ec), end;
  if (ec) return std::unexpected(os_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(os_text(ec));
    const fs::path entry = it->path();
    struct stat es {};
    if (::lstat(entry.c_str(), &es) != 0) return std::unexpected(os_text(errno));
    // Loose files and symlinks are left alone; lstat reports a link as a link, even one that
    // points to a directory.
    if (!S_ISDIR(es.st_mode)) continue;
    const fs::path canonical = fs::canonical(entry, ec);
    if (ec) return std::unexpected(os_text(ec));
    auto rel = canonical.lexically_relative(canonical_root);
    // Entries that resolve to the root itself or to a place outside it are passed over, not
    // treated as errors.
    if (canonical == canonical_root || rel.empty() || *rel.begin() == "..") continue;
    // The clock counts nanoseconds in 64 bits: some 292 years either side of 1970.
    using Ticks = base::time::SystemTime::duration;
    constexpr auto kReach = std::chrono::duration_cast<std::chrono::seconds>(Ticks::max()).count();
    // With nanosecond ticks kReach is 9223372036 seconds. The bounds are strict, so adding
    // tv_nsec, which is less than a second, cannot overflow the conversion below.
    if (es.st_mtim.tv_sec >= kReach || es.st_mtim.tv_sec <= -kReach)
      return std::unexpected("invalid timestamp");
    const auto mtime = base::time::SystemTime(std::chrono::duration_cast<Ticks>(
        std::chrono::seconds(es.st_mtim.tv_sec) + std::chrono::nanoseconds(es.st_mtim.tv_nsec)));
    // An entry dated in the future, for example after the clock was set back, has no age yet and
    // is kept.
    if (mtime > now) continue;
    // A directory's modification time changes when files are created or removed in it, not when
    // they are read. The age therefore runs from the last download, and cache hits do not extend
    // it.
    if (now - mtime > std::chrono::seconds(kCacheMaxAgeSecs)) {
      if (auto gone = base::files::remove_all_no_follow(canonical); !gone)
        return std::unexpected(gone.error().message());
      ++removed;
    }
  }
  // When increment fails, the iterator becomes the end iterator and the loop stops without
  // reaching the check inside it. This line keeps such a failure from looking like a finished
  // sweep.
  if (ec) return std::unexpected(os_text(ec));
  return removed;
}

// Waits before each sweep, so the first one comes a full interval after the start. Cancellation is
// noticed during the wait; a sweep that has begun runs to its end.
base::Awaitable<void> run_media_sweeper(std::shared_ptr<const WhatsAppSource> source,
                                        std::shared_ptr<base::time::Clock> clock,
                                        base::CancellationToken cancel) {
  for (;;) {
    auto pause = clock->sleep_for(kMediaSweepInterval);
    auto pause_race = base::until_cancelled(cancel, std::move(pause));
    if (!co_await std::move(pause_race)) co_return;
    // The closure shares ownership of the source and takes a new time for each round.
    auto sweep = [source, now = clock->now()] { return source->sweep_media_cache(now); };
    std::expected<std::uint64_t, std::string> swept;
    try {
      swept = co_await base::blocking(std::move(sweep));
    } catch (const std::exception& e) {
      // Turning the exception into an error result keeps one failed sweep from ending the loop.
      swept = std::unexpected(std::string(e.what()));
    }
    if (!swept) base::log::warn(kMediaLog, "whatsapp media cache sweep failed: {}", swept.error());
  }
}

}  // namespace taluvo::channel_whatsapp
