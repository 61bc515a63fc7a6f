/*
 * Exercises the file helpers on disk: bounded reads, atomic replacement, renames that refuse to
 * overwrite, directory creation, tree removal and file locks. The fixture keeps a temporary
 * directory, and its small helpers put files there, read them back and list the names, so tests
 * can compare both the returned error and what is left on disk. Bounded reads and atomic writes
 * also run as tables, where a row carries its options and the expected outcome. Some tests change
 * process-wide state, the umask or the alarm, and reset it right after the call under test, before
 * an assertion can return early.
 */
#include "taluvo/base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace taluvo::base;
using namespace taluvo::base::files;

namespace {

// gtest constructs a new fixture for each test and each table row, so files made by one case are
// not seen by the next.
class FilesTest : public ::testing::Test {
 protected:
  // The argument must be relative: fs::path's operator/ drops the left side when the right side is
  // absolute, which would lead out of the fixture directory.
  fs::path path(const std::string& rel) const { return dir_ / rel; }
  // Creates the parent directories first, so a test can name a nested file directly; an existing
  // file is truncated. The ASSERT returns only from this helper, so the calling test carries on
  // with the failure recorded.
  void put(const std::string& rel, std::string_view data) const {
    fs::create_directories(path(rel).parent_path());
    FILE* f = std::fopen(path(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // A failed read yields the error text in angle brackets instead of stopping the test, so
  // comparing the result with the expected contents fails and prints the reason.
  std::string get(const std::string& rel) const {
    auto r = read_file(path(rel));
    return r ? *r : "<" + r.error().to_string() + ">";
  }
  // Lists direct children only, directories included, without descending. The set makes
  // comparisons independent of the iteration order, and comparing the whole set exposes a leftover
  // temporary file whatever its name is.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // Uses lstat, so a symlink would be described itself and not its target. The mask drops the file
  // type bits and keeps the permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  taluvo::testing::TempDir tmp_{"taluvo-files-"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path dir_ = tmp_.path();
};

// ---------------------------------------------------------------------------------------------

struct ReadCase {
  // Becomes the suffix of the gtest case name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // Receives the directory as an argument because the lambdas in the table are not members and
  // cannot reach the protected dir_ or path().
  std::function<void(FilesTest&, const fs::path& dir)> setup;
  const char* file;  // relative to the fixture directory
  std::size_t limit;
  // When set, the read must also refuse symlinked directories between the fixture directory and
  // the file.
  bool check_ancestors;
  std::optional<FileErrorKind> error;  // empty: success
  const char* content;                 // expected on success; null: `limit` bytes
};

class ReadSmallFile : public FilesTest, public ::testing::WithParamInterface<ReadCase> {};

// Prepares the directory, reads once under the row's limit, then checks either the contents or the
// error kind. Error rows must also mention the path in their text.
TEST_P(ReadSmallFile, Table) {
  const ReadCase& c = GetParam();
  c.setup(*this, dir_);
  SmallFileOptions opts;
  // Left unset, symlinks in parent directories are followed; the symlinked_ancestor_unchecked row
  // relies on that.
  if (c.check_ancestors) opts.real_dirs_below = dir_;
  // A FIFO that made the reader block would hang here; end the test process instead.
  ::alarm(10);
  // The alarm is cancelled straight after this call, before the first assertion, so an early
  // return cannot leave it pending to kill a later test.
  auto r = read_small_file(path(c.file), c.limit, opts);
  ::alarm(0);
  if (!c.error) {
    ASSERT_TRUE(r) << r.error().to_string();
    if (c.content != nullptr) {
      EXPECT_EQ(*r, c.content);
    } else {
      // Used by large_at_limit, where the size alone shows that a file needing a longer read
      // arrived whole.
      EXPECT_EQ(r->size(), c.limit);
    }
  } else {
    ASSERT_FALSE(r) << "read " << r->size() << " bytes";
    EXPECT_EQ(r.error().kind, *c.error) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(dir_.string()), std::string::npos)
        << "the error names the path: " << r.error().to_string();
  }
}

// The first rows pin the limit as inclusive: five bytes pass a limit of 5 and six do not. The
// others cover what may stand at the path instead of a plain file, and which error wins when two
// could apply.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadSmallFile,
    ::testing::Values(
        ReadCase{"regular",
                 [](FilesTest&, const fs::path& d) {
                   std::FILE* f = std::fopen((d / "a").c_str(), "w");
                   std::fputs("hello", f);
                   std::fclose(f);
                 },
                 "a", 100, true, std::nullopt, "hello"},
        ReadCase{"exactly_at_limit",
                 [](FilesTest&, const fs::path& d) {
                   std::FILE* f = std::fopen((d / "a").c_str(), "w");
                   std::fputs("12345", f);
                   std::fclose(f);
                 },
                 "a", 5, false, std::nullopt, "12345"},
        ReadCase{"one_past_limit",
                 [](FilesTest&, const fs::path& d) {
                   std::FILE* f = std::fopen((d / "a").c_str(), "w");
                   // One byte over the limit. The size is visible in the file's metadata, so the
                   // kind is TooLarge, unlike the /proc case below, which ends in GrewPastLimit.
                   std::fputs("123456", f);
                   std::fclose(f);
                 },
                 "a", 5, false, FileErrorKind::TooLarge, ""},
        ReadCase{"large_at_limit",
                 [](FilesTest&, const fs::path& d) {
                   std::FILE* f = std::fopen((d / "a").c_str(), "w");
                   // 30000 times 4 bytes is 120000, exactly the row's limit.
                   for (int i = 0; i < 30000; ++i) std::fputs("abcd", f);
                   std::fclose(f);
                 },
                 "a", 120000, false, std::nullopt, nullptr},
        ReadCase{
            "empty_file",
            [](FilesTest&, const fs::path& d) { std::fclose(std::fopen((d / "a").c_str(), "w")); },
            "a", 0, false, std::nullopt, ""},
        ReadCase{"symlink_to_regular",
                 [](FilesTest&, const fs::path& d) {
                   // The link's target is a regular file well within the limit, so only the link
                   // itself can be the reason for the refusal.
                   std::fclose(std::fopen((d / "real").c_str(), "w"));
                   fs::create_symlink(d / "real", d / "a");
                 },
                 "a", 100, false, FileErrorKind::Symlink, ""},
        ReadCase{"dangling_symlink",
                 [](FilesTest&, const fs::path& d) { fs::create_symlink(d / "nowhere", d / "a"); },
                 "a", 100, false, FileErrorKind::Symlink, ""},
        ReadCase{"symlinked_ancestor_refused",
                 [](FilesTest&, const fs::path& d) {
                   fs::create_directories(d / "real");
                   std::fclose(std::fopen((d / "real" / "f").c_str(), "w"));
                   fs::create_directories(d / "x");
                   // The link sits in the middle of x/link/f while f is a real file, so a check of
                   // the last component alone would let this read through.
                   fs::create_directory_symlink(d / "real", d / "x" / "link");
                 },
                 "x/link/f", 100, true, FileErrorKind::SymlinkedAncestor, ""},
        ReadCase{"symlinked_ancestor_unchecked",
                 [](FilesTest&, const fs::path& d) {
                   fs::create_directories(d / "real");
                   std::FILE* f = std::fopen((d / "real" / "f").c_str(), "w");
                   std::fputs("via link", f);
                   std::fclose(f);
                   // Also reaches a real file through a linked directory, but with the ancestor
                   // check off, so the contents come back.
                   fs::create_directory_symlink(d / "real", d / "link");
                 },
                 "link/f", 100, false, std::nullopt, "via link"},
        ReadCase{"missing_below_symlinked_ancestor",
                 [](FilesTest&, const fs::path& d) {
                   fs::create_directories(d / "real");
                   // No file named none exists behind the link. The expected kind shows that the
                   // symlinked ancestor is reported ahead of the missing file.
                   fs::create_directory_symlink(d / "real", d / "link");
                 },
                 "link/none", 100, true, FileErrorKind::SymlinkedAncestor, ""},
        ReadCase{
            "fifo_does_not_block",
            [](FilesTest&, const fs::path& d) { ASSERT_EQ(::mkfifo((d / "a").c_str(), 0600), 0); },
            "a", 100, false, FileErrorKind::NotRegular, ""},
        ReadCase{"directory",
                 [](FilesTest&, const fs::path& d) { fs::create_directories(d / "a"); }, "a", 100,
                 false, FileErrorKind::NotRegular, ""},
        ReadCase{"missing", [](FilesTest&, const fs::path&) {}, "a", 100, true,
                 FileErrorKind::NotFound, ""},
        ReadCase{"missing_parent", [](FilesTest&, const fs::path&) {}, "no/such/a", 100, true,
                 FileErrorKind::NotFound, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FilesTest, RefusalTextsAndMissingFile) {
  put("big", "123456");
  auto big = read_small_file(path("big"), 5);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "not a bounded regular file");

  auto link_target = path("big");
  // The target is also over the limit of 5, yet the error must be ELOOP: the link is refused
  // before the size of its target matters.
  fs::create_symlink(link_target, path("link"));
  auto link = read_small_file(path("link"), 5);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error_number, ELOOP);

  // The _if_exists variant turns a missing file into success with an empty optional, so there are
  // two levels to check: the result first, then the optional inside it.
  auto missing = read_small_file_if_exists(path("none"), 5);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto present = read_small_file_if_exists(path("big"), 6);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->value(), "123456");
}

TEST_F(FilesTest, FileLargerThanItsMetadataIsCaughtByTheExtraByte) {
  // /proc files report size 0 but hold more: only the limit + 1 read can notice.
  auto r = read_small_file("/proc/self/stat", 8);
  ASSERT_FALSE(r);
  // A separate kind from TooLarge: the reported size passed the check and the excess only showed
  // up while reading.
  EXPECT_EQ(r.error().kind, FileErrorKind::GrewPastLimit);
  EXPECT_EQ(r.error().message(), "file exceeds size limit");
  // The same file under a roomy limit succeeds, so a reported size of 0 is not an error in itself
  // and does not cut the read short.
  EXPECT_TRUE(read_small_file("/proc/self/stat", 4096));
}

// ---------------------------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  // The test copies these options and installs its own stage_hook, so a hook set in a row would be
  // overwritten.
  AtomicWriteOptions options;
  // In force only during the write. The expected mode is the requested one with these bits
  // removed: 0666 under 022 gives 0644.
  mode_t umask;
  mode_t expected_mode;
  // Compared as a whole sequence, so a missing, extra or reordered stage fails the row.
  std::vector<WriteStage> expected_stages;
};

class AtomicWrite : public FilesTest, public ::testing::WithParamInterface<WriteCase> {};

// Replaces an existing file and checks contents, mode, stage order and the absence of leftovers
// together, since a change to the write sequence can break one without the others.
TEST_P(AtomicWrite, ReplacesTargetWithModeFromCreation) {
  const WriteCase& c = GetParam();
  // The old text is longer than the new one, so writing in place without truncation would leave a
  // visible tail. The old file is then set to 0644, so the rows expecting 0600 or 0640 also show
  // that the mode is not inherited from it.
  put("target", "old contents that are longer than the new ones");
  ::chmod(path("target").c_str(), 0644);
  AtomicWriteOptions o = c.options;
  std::vector<WriteStage> stages;
  o.stage_hook = [&](WriteStage s) { stages.push_back(s); };
  // The umask belongs to the whole process, so it is restored before the ASSERT below, which could
  // otherwise return with the row's value still set.
  const mode_t old_umask = ::umask(c.umask);
  auto r = write_file_atomic(path("target"), "new", o);
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(get("target"), "new");
  EXPECT_EQ(mode_of(path("target")), c.expected_mode);
  EXPECT_EQ(stages, c.expected_stages);
  EXPECT_EQ(names(), std::set<std::string>{"target"}) << "no temporary file is left behind";
}

AtomicWriteOptions with(mode_t mode, bool sync_file, bool sync_dir) {
  AtomicWriteOptions o;
  o.mode = mode;
  o.sync_file = sync_file;
  o.sync_dir = sync_dir;
  return o;
}

using S = WriteStage;
// FileSynced appears only in rows with sync_file and DirSynced only in rows with sync_dir. A file
// sync comes before the rename, so the new name cannot refer to data not yet flushed; the
// directory sync follows because it covers the rename itself.
INSTANTIATE_TEST_SUITE_P(
    Files, AtomicWrite,
    ::testing::Values(
        WriteCase{"secret_synced",
                  secret_file_options(),
                  0,
                  0600,
                  {S::TempCreated, S::DataWritten, S::FileSynced, S::Renamed, S::DirSynced}},
        WriteCase{"default_mode_synced",
                  with(0666, true, true),
                  022,
                  0644,
                  {S::TempCreated, S::DataWritten, S::FileSynced, S::Renamed, S::DirSynced}},
        WriteCase{"owner_only_unsynced",
                  with(0600, false, false),
                  022,
                  0600,
                  {S::TempCreated, S::DataWritten, S::Renamed}},
        WriteCase{"file_synced_only",
                  with(0640, true, false),
                  0,
                  0640,
                  {S::TempCreated, S::DataWritten, S::FileSynced, S::Renamed}}),
    [](const auto& p) { return std::string(p.param.name); });

// The rename replaces the directory entry, which here is the link, so the file it pointed at keeps
// its contents.
TEST_F(FilesTest, AtomicWriteReplacesASymlinkInsteadOfWritingThroughIt) {
  put("elsewhere", "untouched");
  fs::create_symlink(path("elsewhere"), path("target"));
  ASSERT_TRUE(write_file_atomic(path("target"), "new"));
  EXPECT_FALSE(fs::is_symlink(path("target")));
  EXPECT_EQ(get("target"), "new");
  EXPECT_EQ(get("elsewhere"), "untouched");
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveTheOldFileAndNoTemporary) {
  put("target", "old");
  AtomicWriteOptions named;
  // A fixed name leaves no alternative to try, so a clash is reported as AlreadyExists.
  named.temp_name = "target.tmp";
  put("target.tmp", "someone else's");
  auto taken = write_file_atomic(path("target"), "new", named);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, FileErrorKind::AlreadyExists);
  // The clashing file must be neither overwritten nor deleted: cleanup after a failure may remove
  // only a temporary file this write created.
  EXPECT_EQ(get("target.tmp"), "someone else's");

  // A caller's name generator is asked again while its name is taken.
  AtomicWriteOptions generated;
  int calls = 0;
  // The first call returns the name already taken above and the second a free one, so exactly two
  // calls are expected.
  generated.make_temp_name = [&] { return ++calls == 1 ? "target.tmp" : "target.tmp2"; };
  ASSERT_TRUE(write_file_atomic(path("target"), "generated", generated));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(get("target"), "generated");
  EXPECT_EQ(get("target.tmp"), "someone else's");
  // Puts the contents back to "old" for the final comparison, since the generated write has just
  // changed them.
  ASSERT_TRUE(write_file_atomic(path("target"), "old"));

  // Rename fails: the target is a non-empty directory.
  fs::create_directories(path("dir/x"));
  auto r = write_file_atomic(path("dir"), "new");
  ASSERT_FALSE(r);
  // target.tmp is the file planted above. The temporary file made for the failed rename would show
  // up here as a fourth name.
  EXPECT_EQ(names(), (std::set<std::string>{"dir", "target", "target.tmp"}));
  EXPECT_EQ(get("target"), "old");

  // Parent directories are not created by the write: a missing one ends in NotFound.
  auto missing_dir = write_file_atomic(path("nodir/target"), "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, FileErrorKind::NotFound);
}

TEST_F(FilesTest, ConcurrentAtomicWritersNeverShareATemporaryFile) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each thread fills its content with one letter, 'a' to 'd', so a mixture of two writers is
      // recognisable.
      const std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        if (!write_file_atomic(path("target"), content, with(0644, false, false))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // The last rename decides the winner, so any of the four letters is accepted as long as the size
  // is whole and no other letter occurs. The size is asserted first because final[0] needs a
  // non-empty string.
  const std::string final = get("target");
  ASSERT_EQ(final.size(), 4096u);
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
  EXPECT_EQ(names(), std::set<std::string>{"target"});
}

TEST_F(FilesTest, AtomicCreateKeepsTheFirstWritersFile) {
  AtomicWriteOptions create_only;
  // With replace off, the write becomes a create that the first caller wins. The later one gets an
  // error, and its temporary file must go too.
  create_only.replace = false;
  ASSERT_TRUE(write_file_atomic(path("id"), "first", create_only));
  auto second = write_file_atomic(path("id"), "second", create_only);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileErrorKind::AlreadyExists);
  EXPECT_EQ(get("id"), "first");
  EXPECT_EQ(names(), std::set<std::string>{"id"});
}

TEST_F(FilesTest, ACheckBeforeTheRenameCanAbandonTheWrite) {
  put("target", "old");
  AtomicWriteOptions checked;
  // The hook runs once the temporary file is complete, and an error it returns stops the write
  // before the target changes.
  checked.before_rename = [&]() -> FileResult<void> {
    EXPECT_EQ(names().size(), 2u) << "the temporary file is written before the check";
    return std::unexpected(FileError{FileErrorKind::AlreadyExists, 0, path("target"), "commit"});
  };
  auto r = write_file_atomic(path("target"), "new", checked);
  ASSERT_FALSE(r);
  // The operation name set in the hook comes back to the caller, so its error is passed on and not
  // replaced by a generic one.
  EXPECT_EQ(r.error().operation, "commit");
  EXPECT_EQ(get("target"), "old");
  EXPECT_EQ(names(), std::set<std::string>{"target"});
}

// The accepted form is a leading dot, the target's name, a decimal number, sixteen lowercase hex
// digits and .tmp. The refusals differ by missing parts, a letter in the number field, or
// uppercase hex.
TEST(FilesTempName, RecognisesOnlyGeneratedNames) {
  EXPECT_TRUE(is_atomic_temp_name(".config.json.1234.0123456789abcdef.tmp"));
  EXPECT_FALSE(is_atomic_temp_name("config.json"));
  EXPECT_FALSE(is_atomic_temp_name("config.json.tmp"));
  EXPECT_FALSE(is_atomic_temp_name(".config.json.x.0123456789abcdef.tmp"));
  EXPECT_FALSE(is_atomic_temp_name(".config.json.12.0123456789ABCDEF.tmp"));
}

// ---------------------------------------------------------------------------------------------

TEST_F(FilesTest, RenameNoReplace) {
  put("a", "A");
  put("b", "B");
  // A clash must leave both files as they were, so both are read back.
  auto clash = rename_no_replace(path("a"), path("b"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, FileErrorKind::AlreadyExists);
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(get("b"), "B");

  ASSERT_TRUE(rename_no_replace(path("a"), path("c")));
  EXPECT_EQ(get("c"), "A");
  EXPECT_FALSE(fs::exists(path("a")));

  // "a" has just been moved to "c", so it now serves as the missing source.
  auto gone = rename_no_replace(path("a"), path("d"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, FileErrorKind::NotFound);
}

TEST_F(FilesTest, CreateDirAll) {
  // With the umask cleared, the requested 0750 must arrive unchanged; the intermediate directory x
  // is checked as well as the last one.
  const mode_t old = ::umask(0);
  auto r = create_dir_all(path("x/y/z"), 0750);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(path("x/y/z")), 0750);
  EXPECT_EQ(mode_of(path("x")), 0750);
  EXPECT_TRUE(create_dir_all(path("x/y/z")));  // existing is fine

  put("file", "");
  // A regular file blocks the path both as a parent and as the final component. Existing
  // directories are accepted, but an existing file is not.
  auto blocked = create_dir_all(path("file/sub"));
  ASSERT_FALSE(blocked);
  auto is_file = create_dir_all(path("file"));
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().error_number, ENOTDIR);
}

TEST_F(FilesTest, CreatePrivateDir) {
  // With no umask to help, the 0700 checked below has to come from the call itself.
  const mode_t old = ::umask(0);
  auto first = create_private_dir(dir_, "scratch-");
  auto second = create_private_dir(dir_, "scratch-");
  ::umask(old);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), dir_);
    EXPECT_TRUE(made.filename().string().starts_with("scratch-")) << made;
    // The six placeholder characters are replaced one for one: 8 for the prefix plus 6 gives 14.
    EXPECT_EQ(made.filename().string().size(), std::string("scratch-XXXXXX").size());
    // symlink_status does not follow links, so a link to a directory would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(made)));
    EXPECT_EQ(mode_of(made), 0700);
  }

  struct Case {
    const char* parent;
    std::string_view prefix;
    FileErrorKind kind;
    int error_number;
    const char* text;  // "{}" stands for the fixture directory; null: not checked
  };
  // The slash row makes sure a prefix cannot name a place in another directory. The NUL row passes
  // its length of 5 explicitly, because building the view from the bare literal would stop at the
  // NUL and lose the rest.
  const Case cases[] = {
      {"missing", "p-", FileErrorKind::NotFound, ENOENT,
       "create {}/missing/p-XXXXXX: No such file or directory (os error 2)"},
      {"", "a/b-", FileErrorKind::Io, EINVAL,
       "create {}/a/b-XXXXXX: Invalid argument (os error 22)"},
      {"", std::string_view("n\0ul-", 5), FileErrorKind::Io, EINVAL, nullptr},
  };
  for (const auto& c : cases) {
    const auto before = names();
    auto r = create_private_dir(*c.parent ? path(c.parent) : dir_, c.prefix);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().kind, c.kind) << c.prefix;
    EXPECT_EQ(r.error().error_number, c.error_number) << c.prefix;
    if (c.text) {
      std::string expected = c.text;
      expected.replace(expected.find("{}"), 2, dir_.string());
      EXPECT_EQ(r.error().to_string(), expected);
    }
    // A refused call must not leave a directory behind.
    EXPECT_EQ(names(), before) << c.prefix;
  }
}

TEST_F(FilesTest, RemoveAllNeverFollowsSymlinks) {
  put("outside/keep", "precious");
  put("tree/a/b/file", "x");
  put("tree/top", "y");
  fs::create_directory_symlink(path("outside"), path("tree/a/dirlink"));
  fs::create_symlink(path("outside/keep"), path("tree/filelink"));
  auto r = remove_all_no_follow(path("tree"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 7u);  // tree, a, b, file, top, dirlink, filelink
  // Checks the entry without following it, so even a dangling link left at this path would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
  EXPECT_EQ(get("outside/keep"), "precious");

  // A link given as the root is removed as a link.
  fs::create_directory_symlink(path("outside"), path("rootlink"));
  auto l = remove_all_no_follow(path("rootlink"));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, 1u);
  EXPECT_EQ(get("outside/keep"), "precious");

  // A missing root is success with a count of 0, so callers can remove without checking first.
  auto none = remove_all_no_follow(path("none"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// ---------------------------------------------------------------------------------------------

TEST_F(FilesTest, SecondLockInTheSameProcessFails) {
  auto first = FileLock::try_lock(path("lock"));
  ASSERT_TRUE(first) << first.error().to_string();
  // The conflict must arise within one process, so the lock has to belong to the open handle:
  // POSIX fcntl record locks belong to the process and would let the second attempt succeed.
  auto second = FileLock::try_lock(path("lock"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileErrorKind::LockHeld);

  // Waiting in vain is reported as Timeout, which callers can tell from the immediate LockHeld.
  auto timed = FileLock::lock(path("lock"), std::chrono::milliseconds(50));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, FileErrorKind::Timeout);

  LockOptions shared;
  shared.shared = true;
  EXPECT_FALSE(FileLock::try_lock(path("lock"), shared)) << "shared conflicts with exclusive";

  // Releases explicitly while the object is still in scope, so the third attempt shows that
  // unlock() works without waiting for destruction.
  first->unlock();
  auto third = FileLock::try_lock(path("lock"));
  EXPECT_TRUE(third);
}

TEST_F(FilesTest, SharedLocksCoexist) {
  LockOptions shared;
  shared.shared = true;
  auto a = FileLock::try_lock(path("lock"), shared);
  auto b = FileLock::try_lock(path("lock"), shared);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Both shared holders are still alive here, so an exclusive request must fail.
  EXPECT_FALSE(FileLock::try_lock(path("lock")));
}

TEST_F(FilesTest, BlockingLockIsTakenWhenReleased) {
  auto held = FileLock::try_lock(path("lock"));
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held->unlock();
  });
  // The wait starts while the lock is held and should end after about 50 ms; the 20 seconds are
  // only an upper bound for slow machines.
  auto waited = FileLock::lock(path("lock"), std::chrono::seconds(20));
  // Joined before the check, since the thread refers to held and must finish before that goes out
  // of scope.
  releaser.join();
  EXPECT_TRUE(waited) << waited.error().to_string();
}

TEST_F(FilesTest, LockWithoutCreateOnMissingFile) {
  LockOptions o;
  // The lock file must not be created as a side effect of the attempt; its absence is the error.
  o.create = false;
  auto r = FileLock::try_lock(path("absent"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileErrorKind::NotFound);
}

}  // namespace
