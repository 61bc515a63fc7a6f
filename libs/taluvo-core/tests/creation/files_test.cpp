/*
 * Checks the file primitives beneath the creation journal and stages, working on real entries in a
 * temporary folder. The cases centre on symlinks, special files, size limits and exact error
 * texts. The numbers in the system errors are Linux errno values, so those expectations are tied
 * to that platform.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "creation_fixture.hpp"

namespace taluvo::core::testing {
namespace {

namespace files = sc::files;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  fs::path p(std::string_view rel) const { return dir_.path() / rel; }
  TempDir dir_;
};

// A dangling link counts as present, since the name itself is taken. A path below a regular file
// is an error and not an absence, so a caller can't mistake a broken parent for a free name.
TEST_F(FilesTest, AbsentDoesNotFollowLinks) {
  fs::create_symlink(p("nowhere"), p("dangling"));
  write_file(p("file"), "x");
  EXPECT_EQ(*files::absent(p("dangling")), false);
  EXPECT_EQ(*files::absent(p("missing")), true);
  auto below = files::absent(p("file/child"));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Not a directory (os error 20)");
}

TEST_F(FilesTest, IdentityAndEnsureRefuseSymlinkedDirectories) {
  fs::create_directory(p("real"));
  fs::create_directory_symlink(p("real"), p("link"));
  EXPECT_EQ(files::identity(p("link")).error(),
            "creation_conflict: expected a non-symlink directory");
  EXPECT_EQ(files::ensure_directory(p("link")).error(),
            "creation_conflict: expected a non-symlink directory");
  // The link is a parent here, not the last component, so every existing step of the path has to
  // be a real directory.
  EXPECT_EQ(files::ensure_directory(p("link/sub")).error(),
            "creation_conflict: expected a non-symlink directory");
  ASSERT_TRUE(files::ensure_directory(p("a/b/c")));
  EXPECT_TRUE(fs::is_directory(p("a/b/c")));
  auto id = files::identity(p("a/b/c"));
  struct stat st {};
  ::lstat(p("a/b/c").c_str(), &st);
  EXPECT_EQ(id->inode, st.st_ino);
  EXPECT_EQ(base::json::write(sc::DirectoryIdentity{1, 2}), R"({"device":1,"inode":2})");
}

// The limit is inclusive: a file of exactly kStateFileLimit bytes is read and one byte more is
// refused. A missing file is a successful empty result, which callers can tell from a failure.
TEST_F(FilesTest, ReadIsBoundedRegularAndNoFollow) {
  write_file(p("exact"), std::string(files::kStateFileLimit, 'a'));
  write_file(p("over"), std::string(files::kStateFileLimit + 1, 'a'));
  // Opening a FIFO for reading normally blocks until a writer appears, so this case also shows
  // that read returns without waiting for one.
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  fs::create_symlink(p("exact"), p("link"));
  EXPECT_EQ((*files::read(p("exact")))->size(), files::kStateFileLimit);
  EXPECT_EQ(files::read(p("over")).error(), "invalid_creation_state: journal too large");
  EXPECT_EQ(files::read(p("fifo")).error(), "invalid_creation_state: not a regular journal");
  EXPECT_EQ(files::read(p("link")).error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(*files::read(p("missing")), std::nullopt);
}

// The old file is first widened to 0644, so the final 0600 can't be a mode left over from it.
TEST_F(FilesTest, WriteReplacesAtomicallyWithOwnerOnlyMode) {
  write_file(p("state.json"), "old");
  ::chmod(p("state.json").c_str(), 0644);
  ASSERT_TRUE(files::write(p("state.json"), sc::DirectoryIdentity{3, 4}));
  EXPECT_EQ(read_file(p("state.json")), R"({"device":3,"inode":4})");
  struct stat st {};
  ::lstat(p("state.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Serialised size is checked before any file is made: {"account":"..."} is 14 bytes + text.
  GoogleWorkspaceOptIn big{std::string(files::kStateFileLimit + 1 - 14, 'x')};
  EXPECT_EQ(files::write(p("big.json"), big).error(), "invalid_creation_state: journal too large");
  // Only state.json may remain, which shows that the refused write left neither big.json nor a
  // temporary file.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    ++entries;
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
  }
  EXPECT_EQ(entries, 1u);
  // A bare file name has no parent path. The value is oversized as well, so this error also fixes
  // the order: the parent is checked before the size.
  EXPECT_EQ(files::write(fs::path("state.json"), big).error(), "missing journal parent");
}

TEST_F(FilesTest, RenameNoReplaceKeepsBoth) {
  write_file(p("from"), "1");
  write_file(p("to"), "2");
  EXPECT_EQ(files::rename_no_replace(p("from"), p("to")).error(),
            "creation_conflict: File exists (os error 17)");
  EXPECT_EQ(read_file(p("from")), "1");
  EXPECT_EQ(read_file(p("to")), "2");
  ASSERT_TRUE(files::rename_no_replace(p("from"), p("new")));
  EXPECT_EQ(read_file(p("new")), "1");
}

// A symlink counts as a special file even when it points to a regular file inside the same tree.
TEST_F(FilesTest, SyncTreeRefusesSpecialFiles) {
  fs::create_directories(p("tree/sub"));
  write_file(p("tree/sub/f"), "x");
  EXPECT_TRUE(files::sync_tree(p("tree")));
  fs::create_symlink(p("tree/sub/f"), p("tree/sub/l"));
  EXPECT_EQ(files::sync_tree(p("tree")).error(), "invalid_creation_state: special file in stage");
}

// The link inside the tree is removed as an entry, while the directory it points to keeps its
// contents.
TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
  fs::create_directories(p("outside"));
  write_file(p("outside/keep"), "precious");
  fs::create_directories(p("silo/deep"));
  fs::create_directory_symlink(p("outside"), p("silo/deep/escape"));
  ASSERT_TRUE(files::remove_tree(p("silo")));
  EXPECT_FALSE(fs::exists(p("silo")));
  EXPECT_EQ(read_file(p("outside/keep")), "precious");
}

}  // namespace
}  // namespace taluvo::core::testing
