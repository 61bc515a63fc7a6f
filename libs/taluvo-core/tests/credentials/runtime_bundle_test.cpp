/*
 * Builds small gzip tar archives with libarchive, hands them to extract_runtime_bundle and checks
 * both the files left on disk and the status that probe reports for them. The fixture gives each
 * test its own temp folder holding the archive, the `.taluvo` data directory and an `outside`
 * folder that extraction must not touch. Several tests install a good bundle first, then offer a
 * bad archive or damage the installation and look at the result through probe. Error, log and
 * reason texts are compared literally, so a change of wording in the extractor or in probe fails
 * here.
 */
#include "taluvo/core/credentials/runtime_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

namespace fs = std::filesystem;

// One archive entry to be written. Tests build it with positional braces, so the order kind, name,
// data, mode, zeros is relied on throughout the cases.
struct Member {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
  std::string name;
  std::string data;  // File: content; Symlink/Hardlink: target
  unsigned mode = 0644;
  // A non-zero count wins over data, which lets a case describe a large member without holding its
  // content in memory.
  std::size_t zeros = 0;  // File: this many zero bytes instead of data
};

// Writes the members in the order given, which is how a case can place a symlink first and a file
// through it second. Names are passed on as they are, so `..` and absolute paths do reach the
// extractor. A failed ASSERT returns from this helper only, which is also why it must return void;
// the calling test carries on.
void write_bundle(const fs::path& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.kind) {
      case Member::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // Tar keeps the size in the header ahead of the content, so it must be set before the
        // header is written and must match the bytes that follow.
        archive_entry_set_size(e, m.zeros ? m.zeros : m.data.size());
        break;
      case Member::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::Hardlink:
        // libarchive recognises a hard link by its link target rather than by a file type, so the
        // entry stays a regular file and gets no content.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
      case Member::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case Member::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_write_header(a, e);
    if (m.kind == Member::File) {
      if (m.zeros) {
        // Zeros go out in 64 KiB blocks: the 4 MiB case takes 64 rounds, and std::min shortens the
        // last block when the count is not a multiple of the block size.
        const std::string block(1 << 16, '\0');
        for (std::size_t done = 0; done < m.zeros; done += block.size())
          archive_write_data(a, block.data(), std::min(block.size(), m.zeros - done));
      } else {
        archive_write_data(a, m.data.data(), m.data.size());
      }
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip filter; the file is complete only
  // after this step.
  archive_write_close(a);
  archive_write_free(a);
}

// A bundle that installs as Ready. Tests change it by position: index 1 is version.txt and index 2
// is node, so new members belong after those. README lies outside `runtime/` and must not be
// installed.
std::vector<Member> good_bundle(std::string version = std::string(EXPECTED_RUNTIME_VERSION) +
                                                      "\n") {
  return {{Member::Dir, "runtime/", "", 0755},
          {Member::File, "runtime/version.txt", std::move(version)},
          {Member::File, "runtime/node", "#!node", 0755},
          {Member::Dir, "runtime/node_modules/openclaw", "", 0755},
          {Member::File, "runtime/node_modules/openclaw/bin.js", "js", 0755},
          {Member::Dir, "runtime/node_modules/.bin", "", 0755},
          {Member::Symlink, "runtime/node_modules/.bin/openclaw", "../openclaw/bin.js"},
          {Member::File, "README", "top-level extras are dropped"}};
}

std::string slurp(const fs::path& p) {
  return base::files::read_file(p).value();
}

// Only outside() exists when a test starts. data() is left uncreated, so a test that extracts at
// once also checks that extraction creates the directory, and probe can be asked about a folder
// that is not there.
class RuntimeBundleTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / ".taluvo"; }
  fs::path bundle() const { return dir_.path() / "bundle.tar.gz"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void SetUp() override { fs::create_directories(outside()); }
  void install_good() {
    write_bundle(bundle(), good_bundle());
    ASSERT_TRUE(extract_runtime_bundle(bundle(), data()));
  }
  // Counts files and directories at every depth; the empty braces become the end iterator.
  std::size_t entries_in(const fs::path& p) const {
    return std::distance(fs::recursive_directory_iterator(p), {});
  }

  testing::TempDir dir_;
};

// An older runtime/ is in place before the install, so this covers a replacement and not just a
// first extraction. The vanished `goose` shows that the old directory is swapped out as a whole,
// not merged with the new one.
TEST_F(RuntimeBundleTest, ExtractsSwapsAndWritesTheSentinel) {
  fs::create_directories(data() / "runtime");
  std::ofstream(data() / "runtime" / "goose") << "old";
  install_good();
  EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION),
            RuntimeBundleStatus{RuntimeBundleStatus::Ready{}});
  EXPECT_FALSE(fs::exists(data() / "runtime" / "goose"));
  EXPECT_FALSE(fs::exists(data() / "README"));
  EXPECT_FALSE(fs::exists(data() / ".runtime_backup"));
  EXPECT_FALSE(fs::exists(data() / ".runtime_extract_staging"));
  // The lock file stays on disk after a successful run, unlike the backup and staging directories.
  EXPECT_TRUE(fs::exists(data() / ".runtime_extract.lock"));
  // Reads through the symlink `../openclaw/bin.js`: a relative link that stays inside runtime/ is
  // kept and still resolves at the final location.
  EXPECT_EQ(slurp(data() / "runtime/node_modules/.bin/openclaw"), "js");
  auto sentinel = base::json::parse(slurp(data() / "runtime/.taluvo-extracted")).value();
  EXPECT_EQ(sentinel["version"], EXPECTED_RUNTIME_VERSION);
  EXPECT_EQ(sentinel["node_sha256"], base::crypto::sha256_hex("#!node"));
  EXPECT_TRUE(sentinel["completed_at"].get<std::string>().ends_with("+00:00"));
  // The expected order is not alphabetical, so this holds only if the sentinel is written in this
  // order and the parsed object keeps the order of the text.
  std::vector<std::string> keys;
  for (auto it = sentinel.begin(); it != sentinel.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "node_sha256", "completed_at"}));
}

// Each case must fail with the unpack prefix, leave outside/ as it was, remove the staging
// directory and keep the runtime installed at the start Ready. The last point means that a failing
// archive must be rejected before the installed runtime is replaced.
TEST_F(RuntimeBundleTest, HostileArchivesWriteNothingOutsideStaging) {
  install_good();
  const std::string abs = (outside() / "abs").string();
  struct Case {
    const char* what;
    std::vector<Member> members;
    // Bytes first, then number of entries. The two limit cases each exceed one value only: 4 MiB
    // of zeros against 1 MiB with 2 of 100 entries used, and 3 entries against 2 with just two
    // bytes of content.
    ExtractionLimits limits{};
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{Member::File, "runtime/../../outside/x", "x"}}},
      {"absolute", {{Member::Dir, "runtime/", "", 0755}, {Member::File, abs, "x"}}},
      {"symlink out then file through it",
       {{Member::Dir, "runtime/", "", 0755},
        {Member::Symlink, "runtime/esc", outside().string()},
        {Member::File, "runtime/esc/x", "x"}}},
      {"relative symlink out",
       {{Member::Dir, "runtime/", "", 0755},
        {Member::Symlink, "runtime/esc", "../../outside"},
        {Member::File, "runtime/esc/x", "x"}}},
      {"symlink inside then file through it",
       {{Member::Dir, "runtime/sub/", "", 0755},
        {Member::Symlink, "runtime/in", "sub"},
        {Member::File, "runtime/in/x", "x"}}},
      {"hard link outside",
       {{Member::Dir, "runtime/", "", 0755}, {Member::Hardlink, "runtime/h", "../outside/secret"}}},
      {"hard link absolute",
       {{Member::Dir, "runtime/", "", 0755}, {Member::Hardlink, "runtime/h", abs}}},
      {"device node", {{Member::Dir, "runtime/", "", 0755}, {Member::CharDevice, "runtime/null"}}},
      {"fifo", {{Member::Dir, "runtime/", "", 0755}, {Member::Fifo, "runtime/pipe"}}},
      {"gzip bomb",
       {{Member::Dir, "runtime/", "", 0755}, {Member::File, "runtime/zeros", "", 0644, 4 << 20}},
       ExtractionLimits{1 << 20, 100}},
      {"too many entries",
       {{Member::Dir, "runtime/", "", 0755},
        {Member::File, "runtime/a", "1"},
        {Member::File, "runtime/b", "2"}},
       ExtractionLimits{1 << 20, 2}},
  };
  // The single file that the count of 1 below stands for. One hard link case names it as its
  // target, so its content is compared as well.
  std::ofstream(outside() / "secret") << "keep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bundle(bundle(), c.members);
    auto r = extract_runtime_bundle(bundle(), data(), c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("failed to unpack runtime bundle: "))
        << r.error().to_string();
    EXPECT_EQ(entries_in(outside()), 1u);
    EXPECT_EQ(slurp(outside() / "secret"), "keep");
    EXPECT_FALSE(fs::exists(data() / ".runtime_extract_staging"));
    EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION),
              RuntimeBundleStatus{RuntimeBundleStatus::Ready{}});
  }
}

// Mode 06755 is setuid and setgid on top of 0755, and only 0755 may remain. The second
// `runtime/node` comes later in the archive with 04755, so its content must win and its setuid bit
// must be dropped on the overwrite too.
TEST_F(RuntimeBundleTest, SetuidBitsAreDroppedAndDuplicatesOverwrite) {
  auto members = good_bundle();
  members[2].mode = 06755;
  members.push_back({Member::File, "runtime/node", "#!node2", 04755});
  write_bundle(bundle(), members);
  ASSERT_TRUE(extract_runtime_bundle(bundle(), data()));
  struct stat st {};
  ::stat((data() / "runtime/node").c_str(), &st);
  // The mask 07777 keeps setuid, setgid and sticky in the comparison; 0777 would hide the bits
  // this test is about.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(data() / "runtime/node"), "#!node2");
}

// Three refusals with three different texts: an archive without runtime/, an archive that does not
// exist and a lock that is already held.
TEST_F(RuntimeBundleTest, RefusalsKeepTheInstalledRuntime) {
  install_good();
  write_bundle(bundle(), {{Member::File, "other/file", "x"}});
  auto r = extract_runtime_bundle(bundle(), data());
  EXPECT_EQ(r.error().to_string(), "runtime bundle archive does not contain a runtime/ directory");
  EXPECT_FALSE(fs::exists(data() / ".runtime_extract_staging"));
  EXPECT_TRUE(fs::exists(data() / "runtime" / "node"));

  auto missing = extract_runtime_bundle(dir_.path() / "nope.tar.gz", data());
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to open runtime bundle: "));

  // Taking the lock here plays the part of a second instance, so it must conflict even within one
  // process and `lock` must live until the extract call returns. That try_lock succeeds also shows
  // that the failed runs above released it.
  auto lock = base::files::FileLock::try_lock(data() / ".runtime_extract.lock");
  ASSERT_TRUE(lock);
  // A good bundle again, so that the held lock is the only reason left to refuse.
  write_bundle(bundle(), good_bundle());
  EXPECT_EQ(extract_runtime_bundle(bundle(), data()).error().to_string(),
            "another instance is already extracting the runtime bundle");
}

// The junk directory is what an interrupted run would leave behind. Erasing index 1 drops
// version.txt: extraction still succeeds, but without a sentinel, and probe then asks for a new
// extraction.
TEST_F(RuntimeBundleTest, OrphanedStagingIsRemovedAndMissingVersionSkipsTheSentinel) {
  fs::create_directories(data() / ".runtime_extract_staging" / "junk");
  auto members = good_bundle();
  members.erase(members.begin() + 1);
  write_bundle(bundle(), members);
  base::log::testing::Capture logs;
  ASSERT_TRUE(extract_runtime_bundle(bundle(), data()));
  const auto messages = logs.messages("taluvo_core::runtime_bundle");
  // The positions fix the order of events: clean-up, skipped sentinel, final report. The report
  // ends in a duration, so only its beginning and its unit can be compared.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "cleaning up orphaned extraction staging directory");
  EXPECT_EQ(messages[1],
            "extracted runtime missing version.txt — skipping sentinel write; next probe() will "
            "return NeedsExtraction");
  EXPECT_TRUE(messages[2].starts_with("runtime bundle extracted to " +
                                      (data() / "runtime").string() + " in "));
  EXPECT_TRUE(messages[2].ends_with("s"));
  EXPECT_FALSE(fs::exists(data() / ".runtime_extract_staging"));
  EXPECT_FALSE(fs::exists(data() / "runtime" / ".taluvo-extracted"));
  EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION),
            RuntimeBundleStatus{
                RuntimeBundleStatus::NeedsExtraction{"runtime/version.txt missing or unreadable"}});
}

// Goes through the answers of probe. A missing runtime/ or a version.txt that does not match gives
// NeedsExtraction; once the version matches, trouble with node or the sentinel gives Corrupt.
TEST_F(RuntimeBundleTest, ProbeReasons) {
  using S = RuntimeBundleStatus;
  EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION), S{S::NeedsExtraction{"runtime/ dir missing"}});
  install_good();
  const auto rt = data() / "runtime";
  // Truncating keeps the mode of an existing file, but a file created anew gets no execute bit, so
  // `node` needs its permissions set again after it was removed.
  auto put = [&](const char* name, std::string_view text) {
    std::ofstream(rt / name, std::ios::trunc) << text;
  };
  // Surrounding white space is cut before the comparison: this text is reported as plain `other`,
  // and the padded expected version further down is still Ready.
  put("version.txt", "  other \n");
  EXPECT_EQ(
      probe(data(), EXPECTED_RUNTIME_VERSION),
      S{S::NeedsExtraction{
          "runtime/version.txt=other does not match bundled=openclaw=2026.6.34\nnode=v22.23.2"}});
  put("version.txt", std::string(" ") + std::string(EXPECTED_RUNTIME_VERSION) + "\n");
  EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION), S{S::Ready{}});

  const std::string good_sentinel = slurp(rt / ".taluvo-extracted");
  struct Case {
    std::function<void()> damage;
    std::string reason;
  };
  // The first row also fixes an order of checks: an empty node no longer matches the recorded hash
  // either, yet it is reported as zero-length. The mode in the third row is the whole st_mode in
  // octal, file type included.
  const std::vector<Case> cases = {
      {[&] { put("node", ""); }, "runtime/node binary is zero-length"},
      {[&] { fs::remove(rt / "node"); }, "runtime/node binary missing"},
      {[&] { fs::permissions(rt / "node", fs::perms(0644)); },
       "runtime/node not executable (mode=100644)"},
      {[&] { fs::remove(rt / ".taluvo-extracted"); }, ".taluvo-extracted sentinel missing"},
      {[&] { put(".taluvo-extracted", R"({"version":"x"})"); },
       ".taluvo-extracted.version=x does not match bundled=openclaw=2026.6.34\nnode=v22.23.2"},
      {[&] { put("node", "#!swapped"); },
       "runtime/node sha256 " + base::crypto::sha256_hex("#!swapped") + " does not match " +
           base::crypto::sha256_hex("#!node") + " recorded in .taluvo-extracted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Restores everything a case may have damaged, so the cases do not depend on their order. The
    // content must be exactly `#!node`, since the saved sentinel records the hash of those bytes.
    put("node", "#!node");
    fs::permissions(rt / "node", fs::perms(0755));
    put(".taluvo-extracted", good_sentinel);
    c.damage();
    EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION), S{S::Corrupt{c.reason}});
  }
  put("node", "#!node");
  fs::permissions(rt / "node", fs::perms(0755));
  put(".taluvo-extracted", "not json");
  auto unparseable = probe(data(), EXPECTED_RUNTIME_VERSION);
  ASSERT_TRUE(std::holds_alternative<S::Corrupt>(unparseable.value));
  EXPECT_TRUE(std::get<S::Corrupt>(unparseable.value)
                  .reason.starts_with(".taluvo-extracted unparseable: "));
  // A sentinel without node_sha256 and with an unknown key is still Ready, so the hash is compared
  // only when it was recorded. The doubled backslash leaves a JSON escape in the text, which the
  // parser turns into the newline between the two version lines.
  put(".taluvo-extracted",
      fmt::format(R"({{"version":"{}","extra":1}})", "openclaw=2026.6.34\\nnode=v22.23.2"));
  EXPECT_EQ(probe(data(), EXPECTED_RUNTIME_VERSION), S{S::Ready{}});
}

TEST(RuntimeBundleConstantsTest, VersionAndDigests) {
  // 18 characters for `openclaw=2026.6.34`, one newline and 13 for `node=v22.23.2`.
  EXPECT_EQ(EXPECTED_RUNTIME_VERSION.size(), 32u);
  EXPECT_EQ(bundled_openclaw_version(), "2026.6.34");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; only the length is checked.
  for (const auto& d :
       {expected_goose_sha256(), expected_korvo_core_sha256(), expected_agentgateway_sha256()})
    EXPECT_EQ(d.size(), 64u);
}

}  // namespace
}  // namespace taluvo::core
