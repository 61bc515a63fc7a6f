/*
 * Checks how attachments turn into the lines of text an agent reads, which file names and labels
 * they get, and which saved files are offered as resource links. The transcriber and describer are
 * replaced by fakes with fixed answers, so the expected lines depend only on the attachment and
 * the limits. The link test works on real files in a temporary directory, because size and
 * symbolic links have to come from the file system.
 */
#include "taluvo/channel_core/media.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_core::media {
namespace {

class FakeTranscriber : public Transcriber {
 public:
  // Lets a test show that an oversized note is turned away before any transcription is tried.
  int calls = 0;
  base::Awaitable<std::expected<std::string, MediaError>> transcribe(std::vector<std::uint8_t>,
                                                                     std::string) override {
    ++calls;
    co_return std::string("hello there");
  }
};

class FakeDescriber : public ImageDescriber {
 public:
  // Open to change by a test; cleared, it stands for a describer that answers with nothing.
  std::string description = "a cat on a mat";
  base::Awaitable<std::expected<std::string, MediaError>> describe(
      std::vector<std::uint8_t>, std::string, std::optional<std::string>) override {
    co_return description;
  }
};

// Only the number of bytes matters, not their value. Every kind other than Voice gets the image
// type, stickers included.
Attachment item(Attachment::Kind kind, std::size_t size, std::optional<std::string> caption = {}) {
  Attachment a;
  a.kind = kind;
  a.content_type = kind == Attachment::Kind::Voice ? "audio/ogg" : "image/png";
  a.bytes = std::vector<std::uint8_t>(size, 1);
  a.caption = std::move(caption);
  return a;
}

TEST(Media, EachItemBecomesOneLine) {
  auto t = std::make_shared<FakeTranscriber>();
  auto d = std::make_shared<FakeDescriber>();
  auto line = [&](const Attachment& a, std::uint32_t images_before = 0) {
    return taluvo::testing::run(describe_media(a, images_before, t, d));
  };
  EXPECT_EQ(line(item(Attachment::Kind::Voice, 10)), "[voice note, transcribed] hello there");
  EXPECT_EQ(line(item(Attachment::Kind::Voice, kTranscriptionLimit + 1)),
            "[voice note] could not be processed");
  // Still 1 after two notes: the one a byte over the limit never reached the transcriber.
  EXPECT_EQ(t->calls, 1);
  EXPECT_EQ(line(item(Attachment::Kind::Image, 10, "cat")), "[image] cat\na cat on a mat");
  // With one image already before it, this one is not described.
  EXPECT_EQ(line(item(Attachment::Kind::Image, 10), 1), "[image] could not be processed");
  // An empty description leaves the caption alone, without a trailing line break.
  d->description.clear();
  EXPECT_EQ(line(item(Attachment::Kind::Image, 10, "cat")), "[image] cat");
  EXPECT_EQ(line(item(Attachment::Kind::Sticker, 0)), "[sticker]");
  EXPECT_EQ(line(item(Attachment::Kind::Other, 0)), "[attachment]");
  // Without a transcriber a voice note gets the same line as a failed one.
  EXPECT_EQ(taluvo::testing::run(describe_media(item(Attachment::Kind::Voice, 10), 0, nullptr, d)),
            "[voice note] could not be processed");
}

TEST(Media, LabelsAndNames) {
  EXPECT_EQ(too_large_document_label("big.zip", 2'500'000'000),
            "[document: big.zip] (too large to save: 2500 MB, limit 2 GB)");
  // Sizes are rounded up to whole decimal megabytes, so one byte over 2 GB shows as 2001 MB and
  // never as the limit itself; a single byte shows as 1 MB.
  EXPECT_EQ(too_large_label(2'000'000'001),
            "[voice note] (too large to save: 2001 MB, limit 2 GB)");
  EXPECT_EQ(too_large_label(1), "[voice note] (too large to save: 1 MB, limit 2 GB)");
  EXPECT_EQ(unreadable_document_label(std::nullopt),
            "[document] (attached, but its contents cannot be read here)");
  EXPECT_EQ(low_disk_document_label("a.pdf"),
            "[document: a.pdf] (not saved: not enough free disk space)");
  EXPECT_EQ(saved_document_label("a.pdf", "attachments/2026-01-02/a.pdf"),
            "[document: a.pdf] (saved as attachments/2026-01-02/a.pdf; read it with the "
            "read_attachment tool)");
  EXPECT_EQ(voice_saved_label("x.ogg", 30'000'000),
            "[voice note] (saved as x.ogg; not transcribed: 30 MB is over the 25 MB "
            "transcription limit)");
  // The limit is 25 * 1024 * 1024 = 26,214,400 bytes. One byte more is 26.2 decimal megabytes,
  // shown as 27.
  EXPECT_EQ(voice_saved_label("x.ogg", 26'214'401),
            "[voice note] (saved as x.ogg; not transcribed: 27 MB is over the 25 MB "
            "transcription limit)");
  // Exactly at the limit the size is allowed, so the label blames the transcription instead.
  EXPECT_EQ(voice_saved_label("x.ogg", 26'214'400),
            "[voice note] (saved as x.ogg; not transcribed: transcription failed)");

  struct Case {
    std::optional<std::string> name, type;
    const char* expected;
  };
  // A given name wins over the type. Otherwise the type decides, with case and parameters ignored:
  // "Audio/OGG; codecs=opus" counts as audio/ogg. A type without a known extension, or no type,
  // ends in .bin.
  for (const auto& c :
       {Case{"memo.m4a", {}, "memo.m4a"}, Case{{}, "Audio/OGG; codecs=opus", "voice-note.ogg"},
        Case{{}, "audio/opus", "voice-note.ogg"}, Case{{}, "audio/mpeg", "voice-note.mp3"},
        Case{{}, "audio/mp4", "voice-note.m4a"}, Case{{}, "audio/wav", "voice-note.bin"},
        Case{{}, {}, "voice-note.bin"}}) {
    Attachment a;
    a.file_name = c.name;
    a.content_type = c.type;
    EXPECT_EQ(voice_filename(a), c.expected);
  }
}

TEST(Media, ResourceLinksOnlyForSmallTextFilesInsideTheWorkspace) {
  taluvo::testing::TempDir dir("media");
  // The space in the name forces the link to be percent-encoded, which the check for "my%20work"
  // relies on.
  auto root = dir.path() / "my work";
  std::filesystem::create_directories(root / "attachments/2026-01-02");
  auto write = [&](const std::string& rel, std::size_t size) {
    // The temporary stream is closed at the end of the statement, so the file has its full size
    // before a link is asked for.
    std::ofstream(root / rel) << std::string(size, 'x');
  };
  // 65,536 bytes is the largest size that still gets a link; big.txt is one byte over.
  write("attachments/2026-01-02/notes.md", 65'536);
  write("attachments/2026-01-02/big.txt", 65'537);
  write("attachments/2026-01-02/LOUD.MD", 10);
  std::ofstream(dir.path() / "outside.md") << "x";
  // The link's own path lies inside the workspace but its target does not, so checking the path
  // text alone would let it through.
  std::filesystem::create_symlink(dir.path() / "outside.md", root / "attachments/escape.md");

  auto link = [&](const std::string& rel) {
    return taluvo::testing::run(resource_link_for(root, rel, "n"));
  };
  auto good = link("attachments/2026-01-02/notes.md");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->uri.starts_with("file://")) << good->uri;
  EXPECT_NE(good->uri.find("my%20work"), std::string::npos) << good->uri;
  for (const char* rel : {"attachments/2026-01-02/big.txt", "attachments/2026-01-02/LOUD.MD",
                          "../outside.md", "attachments/escape.md", "/etc/hosts.txt"})
    EXPECT_EQ(link(rel), std::nullopt) << rel;
}

}  // namespace
}  // namespace taluvo::channel_core::media
