/*
 * Exercises turn grants, path confinement, paged reading and share preparation on real files in a
 * temporary directory, with the date and the free space faked. A test opens a grant, exchanges its
 * token for an entry through the registry, and passes that entry to a read or a share. The entry
 * outlives its grant as an object, so tests can also show what it refuses once the grant is closed
 * or replaced.
 */
#include "taluvo/channel_files/grants.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_files {
namespace {

class FixedDate : public LocalDateClock {
 public:
  std::string today() const override { return "2026-01-31"; }
};

class Plenty : public SpaceProbe {
 public:
  // Tests change this through the shared pointer after the registry has been built.
  std::uint64_t bytes = 100'000'000'000;
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path&) const override {
    return bytes;
  }
};

class GrantTest : public ::testing::Test {
 protected:
  GrantTest() : dir_("grants") {
    std::filesystem::create_directories(workspace() / "attachments" / "d");
    std::filesystem::create_directories(staging());
  }
  std::filesystem::path workspace() const { return dir_.path() / "silos" / "ops"; }
  std::filesystem::path staging() const { return dir_.path() / "staging"; }
  void write(const std::string& rel, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the code under test looks at it. It creates no folders, which is why the constructor makes
    // attachments/d.
    std::ofstream(workspace() / rel, std::ios::binary) << content;
  }
  // Must stay ahead of registry_, whose initialiser calls staging() and so reads dir_. The same
  // order makes space_ ready before it is passed on.
  taluvo::testing::TempDir dir_;
  std::shared_ptr<Plenty> space_ = std::make_shared<Plenty>();
  std::shared_ptr<GrantRegistry> registry_ =
      std::make_shared<GrantRegistry>(staging(), std::make_shared<FixedDate>(), space_);
};

TEST_F(GrantTest, ANewerGrantReplacesTheOlderAndSurvivesItsClose) {
  auto first = registry_->open("ops", "t", workspace(), nullptr);
  auto first_entry = registry_->authorise(first.token());
  ASSERT_TRUE(first_entry);
  // Opening the same pair again cancels the entry already handed out and makes its token unknown.
  auto second = registry_->open("ops", "t", workspace(), nullptr);
  EXPECT_TRUE(first_entry->cancellation.is_cancelled());
  EXPECT_EQ(registry_->authorise(first.token()), nullptr);
  // Closing the replaced grant must leave the pair's current token alone; dropping whatever is
  // stored for the pair would cut off the second grant.
  first.close();
  EXPECT_EQ(registry_->token_for("ops", "t"), second.token());
  second.close();
  EXPECT_EQ(registry_->token_for("ops", "t"), std::nullopt);
  EXPECT_EQ(registry_->authorise(""), nullptr);
}

TEST_F(GrantTest, PathsStayInsideAttachmentsAndSharedWithoutLinks) {
  write("attachments/d/a.txt", "hello");
  std::ofstream(dir_.path() / "secret") << "x";
  // The link's own path is well formed and inside attachments, so only a check for links can
  // refuse it.
  std::filesystem::create_symlink(dir_.path() / "secret", workspace() / "attachments/d/link.txt");
  EXPECT_TRUE(confined_file(workspace(), "attachments/d/a.txt"));
  // The "./" and "//" spellings lead to the file accepted above and are still refused, so the
  // spelling counts as well as the target.
  for (const char* bad :
       {"attachments/../secret", "attachments/./d/a.txt", "docs/a.txt", "attachments",
        "attachments/d/link.txt", "/attachments/d/a.txt", "attachments//d/a.txt"}) {
    auto f = confined_file(workspace(), bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().kind, "unsafe_path");
  }
}

TEST_F(GrantTest, TextIsReadInPagesOf40000Characters) {
  write("attachments/d/long.txt", std::string(100'000, 'a'));
  // The first character takes two bytes, so offset 1 falls in its middle.
  write("attachments/d/utf.txt", "\xC3\xA9t\xC3\xA9");
  write("attachments/d/x.pdf", std::string("\x01\x02\x03", 3));
  auto grant = registry_->open("ops", "t", workspace(), nullptr);
  auto entry = registry_->authorise(grant.token());
  taluvo::testing::StartedRuntime rt;
  auto converters = std::make_shared<const DocumentConverters>(packaged_converters());
  auto clock = std::make_shared<base::time::ManualClock>();
  struct Case {
    const char* path;
    std::uint64_t offset;
    std::size_t length;
    // Where the next page starts, or none once the text is used up: 40,000 read from offset 40,000
    // gives 80,000.
    std::optional<std::uint64_t> next;
    const char* error;
  };
  // An offset equal to the size, 100,000, is a valid empty page; 100,001 is an error.
  const Case cases[] = {
      {"attachments/d/long.txt", 0, 40'000, 40'000, nullptr},
      {"attachments/d/long.txt", 40'000, 40'000, 80'000, nullptr},
      {"attachments/d/long.txt", 100'000, 0, std::nullopt, nullptr},
      {"attachments/d/long.txt", 100'001, 0, std::nullopt, "invalid_offset:offset is beyond EOF"},
      {"attachments/d/utf.txt", 1, 0, std::nullopt,
       "invalid_offset:offset is inside a UTF-8 character"},
      {"attachments/d/x.pdf", 0, 0, std::nullopt, "unsupported_type:unsupported binary type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset));
    auto r = taluvo::testing::run(rt, read(entry, {c.path, c.offset}, converters, clock));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind + ":" + r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text->size(), c.length);
    EXPECT_EQ(r->next_offset, c.next);
  }
}

TEST_F(GrantTest, SharedContentIsSavedAndPinnedByAPrivateLink) {
  auto grant = registry_->open("ops", "t", workspace(), nullptr);
  auto entry = registry_->authorise(grant.token());
  {
    // The inner block ends the life of the share, and with it the link it owns in staging.
    auto share = prepare_share(*entry, ContentArgs{"notes.md", "# hi"});
    ASSERT_TRUE(share) << share.error().message;
    EXPECT_EQ(share->workspace_path, "shared/2026-01-31/notes.md");
    EXPECT_TRUE(std::filesystem::exists(workspace() / share->workspace_path));
    EXPECT_TRUE(share->link.path().filename().string().starts_with(".send-"));
    EXPECT_TRUE(std::filesystem::exists(share->link.path()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(staging()));

  // The two bytes of content would fit in 1,000, so the refusal shows that more than the content's
  // size must be free.
  space_->bytes = 1'000;
  auto tight = prepare_share(*entry, ContentArgs{"big.md", "xx"});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().kind, "insufficient_space");

  grant.close();
  // The entry is still held here, but the closed grant decides the outcome.
  auto closed = prepare_share(*entry, PathArgs{"shared/2026-01-31/notes.md"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), (Failure{"send_failed", "turn grant closed"}));
  EXPECT_EQ(closed.error().to_json(), R"({"error":"send_failed","message":"turn grant closed"})");
}

}  // namespace
}  // namespace taluvo::channel_files
