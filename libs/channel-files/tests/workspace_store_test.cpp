/*
 * Checks the path of a file from a reservation in staging to its final name in a dated workspace
 * folder, including refusals, cleanup and failed copies. A reservation gives a staging path, the
 * caller writes the content there, and commit publishes it and returns a path relative to the
 * workspace. Dropping a reservation without a commit removes its staging file. Each call to
 * store() builds a new object, so name clashes and leftovers are found on disk and not in
 * remembered state.
 */
#include "taluvo/channel_files/workspace_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_files {
namespace {

class FixedDate : public LocalDateClock {
 public:
  std::string today() const override { return "2026-01-31"; }
};

class FixedSpace : public SpaceProbe {
 public:
  std::uint64_t bytes = 100'000'000'000;
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path&) const override {
    return bytes;
  }
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : dir_("store") {
    std::filesystem::create_directories(workspace());
    std::filesystem::create_directories(staging());
  }
  std::filesystem::path workspace() const { return dir_.path() / "silos" / "ops"; }
  std::filesystem::path staging() const { return dir_.path() / "staging"; }
  // An empty argument selects the fixture's staging folder; tests pass another to place it inside
  // the workspace or on a different filesystem.
  WorkspaceStore store(std::filesystem::path staging_root = {}) {
    return WorkspaceStore(workspace(), staging_root.empty() ? staging() : staging_root,
                          std::make_shared<FixedDate>(), space_);
  }
  // Runs the full reserve, write and commit cycle. Failures come back as text, so a comparison
  // with an expected path also prints the reason.
  std::string save(std::string_view name, std::string content = "data") {
    auto r = store().reserve(false, name, content.size());
    if (!r) return "error: " + r.error().to_string();
    // The temporary stream is closed here, so commit sees all the bytes.
    std::ofstream(r->staging_path()) << content;
    auto saved = r->commit();
    return saved ? *saved : "error: " + saved.error().to_string();
  }
  std::size_t staging_files() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(staging()),
                                                  std::filesystem::directory_iterator()));
  }

  taluvo::testing::TempDir dir_;
  std::shared_ptr<FixedSpace> space_ = std::make_shared<FixedSpace>();
};

TEST_F(StoreTest, SavedFilesGetUniqueCleanNamesInTheDatedFolder) {
  EXPECT_EQ(save("report.pdf"), "attachments/2026-01-31/report.pdf");
  EXPECT_EQ(save("report.pdf"), "attachments/2026-01-31/report-2.pdf");
  // The folders are dropped and the control byte is removed, leaving "passwd".
  EXPECT_EQ(save("../../etc/pass\x07wd"), "attachments/2026-01-31/passwd");
  EXPECT_EQ(save(".hidden"), "attachments/2026-01-31/hidden");
  // Leading dots are stripped; when nothing remains, a fixed name is used.
  EXPECT_EQ(save("..."), "attachments/2026-01-31/attachment");
  // The name is 200 bytes and is cut to 120 with its extension kept: 116 letters plus the 4 bytes
  // of ".txt".
  auto long_name = save(std::string(196, 'a') + ".txt");
  EXPECT_EQ(long_name, "attachments/2026-01-31/" + std::string(116, 'a') + ".txt");
  // A 17-byte extension is part of the stem, and cut with it.
  auto odd = std::string(200, 'b') + "." + std::string(17, 'e');
  EXPECT_EQ(save(odd), "attachments/2026-01-31/" + odd.substr(0, 120));
  std::ifstream in(workspace() / "attachments/2026-01-31/report-2.pdf");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "data");
  EXPECT_EQ(staging_files(), 0u);
  // The mask drops special bits such as sticky, leaving the check that group and others have no
  // access.
  EXPECT_EQ(std::filesystem::status(workspace() / "attachments").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StoreTest, RefusalsLeaveNothingBehind) {
  // One byte over the limit, refused from the announced size before anything is written.
  auto big = store().reserve(false, "a", 2'000'000'001);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "file size 2000000001 exceeds limit 2000000000");

  // After the reserve of 1,073,741,824 bytes, 426,258,176 remain: too few for 500,000,000 but
  // enough for 400,000,000.
  space_->bytes = 1'500'000'000;
  auto tight = store().reserve(false, "a", 500'000'000);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().to_string(),
            "available space 1500000000 cannot accommodate 500000000 with reserve 1073741824");
  // The successful reservation is a temporary, so it is dropped at once and does not show in the
  // staging count below.
  EXPECT_TRUE(store().reserve(false, "a", 400'000'000));

  auto inside = store(workspace() / "staging").reserve(false, "a", 1);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, StoreError::Kind::UnsafePath);
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(StoreTest, ASymbolicLinkInTheWorkspaceIsNotFollowed) {
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // The link takes the name of the folder the store saves into, so following it would put files
  // outside the workspace.
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", workspace() / "attachments");
  auto r = store().reserve(false, "a.pdf", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::UnsafePath);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(StoreTest, DroppedReservationsAndLeftoversAreRemoved) {
  {
    auto r = store().reserve(true, "a.pdf", 1);
    ASSERT_TRUE(r);
    // Nothing has been written yet, so the reservation itself created this file.
    EXPECT_EQ(staging_files(), 1u);
  }
  EXPECT_EQ(staging_files(), 0u);
  std::ofstream(staging() / ".partial-left-over") << "x";
  std::ofstream(staging() / ".send-1b4e28ba-2fa1-11d2-883f-0016d3cca427") << "x";
  std::ofstream(staging() / "keep") << "x";
  // The sweep returns how many files it removed: the two with the store's prefixes, while "keep"
  // stays.
  EXPECT_EQ(store().sweep_staging().value(), 2u);
  EXPECT_EQ(staging_files(), 1u);
}

// Staging on another filesystem than the workspace: the commit copies.
TEST_F(StoreTest, ACopyAcrossFilesystemsIsCompleteOrLeavesNoFile) {
  taluvo::testing::TempDir shm("store-staging", "/dev/shm");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(dir_.path().c_str(), &b), 0);
  // On a single device the copy between filesystems would not be exercised.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the workspace's filesystem here";
  auto cross = store(shm.path());
  const std::string content(200'000, 'c');

  auto whole = cross.reserve(false, "big.bin", content.size());
  ASSERT_TRUE(whole);
  std::ofstream(whole->staging_path(), std::ios::binary) << content;
  auto saved = whole->commit();
  ASSERT_TRUE(saved) << saved.error().to_string();
  std::ifstream in(workspace() / *saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  // A copy cut short (the file-size limit stops the write) leaves nothing under the name.
  auto cut = cross.reserve(false, "cut.bin", content.size());
  ASSERT_TRUE(cut);
  // Written in full before the limit is lowered, so that the commit's copy is what gets cut short.
  std::ofstream(cut->staging_path(), std::ios::binary) << content;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default; when it is ignored, the
  // write fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to half the content's size. Keeping the hard limit lets the process
  // raise the soft one again without privileges.
  struct rlimit small = {100'000, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and handler are restored, because a failing
  // ASSERT returns at once and would leave both changed for later tests.
  auto failed = cut->commit();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(std::filesystem::exists(workspace() / "attachments/2026-01-31/cut.bin"));
}

}  // namespace
}  // namespace taluvo::channel_files
