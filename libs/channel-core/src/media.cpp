// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/channel_core/media.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

namespace taluvo::channel_core {

namespace media {

// Rounds up to whole decimal megabytes: 2'000'000 bytes give 2, 2'000'001 give 3, and 0 stays 0.
// Testing the remainder, not adding 999'999 first, avoids overflow near the top of the range.
std::uint64_t megabytes(std::uint64_t bytes) {
  return bytes / 1'000'000 + (bytes % 1'000'000 ? 1 : 0);
}

// Returns one piece of text for an attachment, falling back to a fixed label when it cannot be
// read. item is held by reference across the awaits, so the caller must keep it alive until the
// coroutine ends.
base::Awaitable<std::string> describe_media(const Attachment& item, std::uint32_t images_before,
                                            std::shared_ptr<Transcriber> transcriber,
                                            std::shared_ptr<ImageDescriber> describer) {
  // Absent bytes count as size 0, which passes the limit checks below, so those checks test
  // item.bytes separately.
  const std::uint64_t size = item.bytes ? item.bytes->size() : 0;
  switch (item.kind) {
    case Attachment::Kind::Voice: {
      if (transcriber && item.bytes && item.content_type && size <= kTranscriptionLimit) {
        auto op = transcriber->transcribe(*item.bytes, *item.content_type);
        auto text = co_await std::move(op);
        if (text) co_return "[voice note, transcribed] " + *text;
      }
      // voice_handling compares its result with this exact constant to detect a failure, so no
      // detail may be added to it.
      co_return std::string(kVoiceFailed);
    }
    case Attachment::Kind::Image: {
      // Just the first image is described; with images_before above 0 the describer is not called
      // and the fallback label is returned.
      if (describer && images_before == 0 && item.bytes && item.content_type &&
          size <= kImageLimit) {
        auto op = describer->describe(*item.bytes, *item.content_type, item.caption);
        auto text = co_await std::move(op);
        if (text) {
          // Caption "cat" and description "A cat." give "[image] cat", a line break, then "A
          // cat."; an empty part adds neither its space nor its line break.
          std::string line = "[image]";
          if (item.caption && !item.caption->empty()) line += " " + *item.caption;
          if (!text->empty()) line += "\n" + *text;
          co_return line;
        }
      }
      co_return std::string("[image] could not be processed");
    }
    case Attachment::Kind::Document:
      co_return unreadable_document_label(
          item.file_name ? std::optional<std::string_view>(*item.file_name) : std::nullopt);
    case Attachment::Kind::Sticker:
      co_return std::string("[sticker]");
    case Attachment::Kind::Location:
      co_return std::string("[location]");
    case Attachment::Kind::Video:
      co_return std::string("[video]");
    case Attachment::Kind::Other:
      break;
  }
  co_return std::string("[attachment]");
}

std::string saved_document_label(std::string_view name, std::string_view saved_as) {
  return fmt::format("[document: {}] (saved as {}; read it with the read_attachment tool)", name,
                     saved_as);
}

namespace {
// A missing name gives "[document]", while a name that is present but empty still gives
// "[document: ]".
std::string document_head(std::optional<std::string_view> name) {
  return name ? fmt::format("[document: {}]", *name) : std::string("[document]");
}
}  // namespace

std::string low_disk_document_label(std::optional<std::string_view> name) {
  return document_head(name) + " (not saved: not enough free disk space)";
}

// The 2 GB is literal text here and in too_large_label, so a change of limit has to touch both.
std::string too_large_document_label(std::string_view name, std::uint64_t size) {
  return fmt::format("[document: {}] (too large to save: {} MB, limit 2 GB)", name,
                     megabytes(size));
}

std::string unreadable_document_label(std::optional<std::string_view> name) {
  return document_head(name) + " (attached, but its contents cannot be read here)";
}

// Falls back on the content type when no name was sent: " Audio/OGG; codecs=opus" is cut at the
// semicolon, trimmed and lowercased to "audio/ogg", giving "voice-note.ogg". An unlisted or
// missing type gives "voice-note.bin".
std::string voice_filename(const Attachment& a) {
  if (a.file_name && !a.file_name->empty()) return *a.file_name;
  std::string type = a.content_type.value_or("");
  type = type.substr(0, type.find(';'));
  auto first = type.find_first_not_of(" \t\r\n");
  auto last = type.find_last_not_of(" \t\r\n");
  // A blank type has no first character to cut from; substr at npos would throw.
  type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  std::string ext = "bin";
  if (type == "audio/ogg" || type == "audio/opus")
    ext = "ogg";
  else if (type == "audio/mpeg")
    ext = "mp3";
  else if (type == "audio/mp4")
    ext = "m4a";
  return "voice-note." + ext;
}

std::string too_large_label(std::uint64_t size) {
  return fmt::format("[voice note] (too large to save: {} MB, limit 2 GB)", megabytes(size));
}

// Size alone picks the reason: 30'500'000 bytes read "31 MB is over the 25 MB transcription
// limit", while a note within the limit reads "transcription failed".
std::string voice_saved_label(std::string_view location, std::uint64_t size) {
  auto reason = size <= kTranscriptionLimit
                    ? std::string("transcription failed")
                    : fmt::format("{} MB is over the 25 MB transcription limit", megabytes(size));
  return fmt::format("[voice note] (saved as {}; not transcribed: {})", location, reason);
}

// Builds a file link to a small text file under root, or returns nothing on a refused path or
// failed lookup. The parameters are taken by value so that they live in the coroutine frame across
// the await.
base::Awaitable<std::optional<PromptResource>> resource_link_for(std::filesystem::path root,
                                                                 std::filesystem::path relative,
                                                                 std::string name) {
  if (root.empty() || !root.string().starts_with("/")) co_return std::nullopt;
  // Joining a path that has a root would replace root instead of extending it.
  if (relative.empty() || relative.has_root_path()) co_return std::nullopt;
  // An empty part comes from a trailing slash, as in "notes/".
  for (const auto& part : relative)
    if (part == "." || part == ".." || part.empty()) co_return std::nullopt;
  auto ext = relative.extension().string();
  if (ext != ".md" && ext != ".txt") co_return std::nullopt;
  // These filesystem calls can block, so they run through base::blocking; the lambda carries its
  // own copies of both paths.
  auto look = [root, relative]() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(root / relative, ec);
    if (ec) return std::nullopt;
    auto base = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    // Both paths have their symlinks resolved, then are compared part by part: "/data/ab" is not
    // under "/data/a", and a link leading out of root fails here.
    auto [b, c] = std::mismatch(base.begin(), base.end(), canonical.begin(), canonical.end());
    if (b != base.end()) return std::nullopt;
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65'536)
      return std::nullopt;
    return canonical;
  };
  std::optional<std::filesystem::path> found;
  try {
    auto job = base::blocking(std::move(look));
    found = co_await std::move(job);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!found) co_return std::nullopt;
  std::string uri = "file://";
  // Encodes byte by byte, so a space becomes %20 and a UTF-8 "é" becomes %C3%A9. The unsigned type
  // keeps isalnum within its valid range and the hex at two digits.
  for (unsigned char c : found->string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~')
      uri.push_back(static_cast<char>(c));
    else
      uri += fmt::format("%{:02X}", c);
  }
  co_return PromptResource{std::move(uri), std::move(name)};
}

}  // namespace media

// Leaves out.text unset when the bytes are missing, too large or not transcribed, so the caller
// can tell failure from a transcript. The image arguments 0 and nullptr play no part for a voice
// note.
base::Awaitable<VoiceHandling> SourceAdapter::voice_handling(
    const FetchedMessage&, const Attachment& a, std::shared_ptr<Transcriber> transcriber) {
  VoiceHandling out;
  if (a.bytes && a.bytes->size() <= media::kTranscriptionLimit) {
    auto op = media::describe_media(a, 0, std::move(transcriber), nullptr);
    auto line = co_await std::move(op);
    if (line != media::kVoiceFailed) out.text = std::move(line);
  }
  co_return out;
}

}  // namespace taluvo::channel_core
