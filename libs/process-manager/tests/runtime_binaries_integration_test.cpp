/*
 * Tests how runtime programs are found on disk and how their contents are checked before use.
 * Lookup tries the installed place under the given folder first and turns to the system PATH when
 * an environment variable permits it. The digest checks compare one file with a pinned SHA-256,
 * while the integrity baseline records digests of two files and later compares them again. Each
 * test works in its own temporary folder, but the environment variable belongs to the whole
 * process, so a guard clears it at the end of each scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct TempDir : taluvo::testing::TempDir {
  TempDir() : taluvo::testing::TempDir("pm-rt") {}
};

// The stream is a temporary, closed at the end of the statement, so the content is on file before
// the next call hashes it. Writing to an existing path replaces its content.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value)
      ::setenv("TALUVO_DEV_RESOLVE_PATH", value, 1);
    else
      ::unsetenv("TALUVO_DEV_RESOLVE_PATH");
  }
  // Clears the variable instead of restoring an earlier value, so the lookups between two guarded
  // scopes run with it unset.
  ~EnvGuard() { ::unsetenv("TALUVO_DEV_RESOLVE_PATH"); }
};

}  // namespace

TEST(ResolveBinary, InstalledPathThenGuardedFallback) {
  TempDir t;
  const std::string refused =
      "binary 'goose' not found at bundled path; system PATH fallback is disabled in release "
      "builds (set TALUVO_DEV_RESOLVE_PATH=1 to override)";
  {
    EnvGuard e(nullptr);
    auto r = pm::resolve_binary("goose", t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), refused);
  }
  {
    // The value "true" is refused exactly like an unset variable, while "1" opens the fallback
    // further down.
    EnvGuard e("true");
    EXPECT_EQ(pm::resolve_binary("goose", t.path()).error().to_string(), refused);
  }
  // These files are empty and created without an execute bit, so finding them cannot depend on
  // either.
  write(t.path() / "runtime" / "goose", "");
  write(t.path() / "runtime" / "node_modules" / ".bin" / "openclaw", "");
  EXPECT_EQ(pm::resolve_binary("goose", t.path()).value(), t.path() / "runtime" / "goose");
  EXPECT_EQ(pm::resolve_binary("openclaw", t.path()).value(),
            t.path() / "runtime" / "node_modules" / ".bin" / "openclaw");
  {
    // A name outside the table never looks under runtime/ even when such a file exists.
    write(t.path() / "runtime" / "sh", "");
    EnvGuard e("1");
    auto sh = pm::resolve_binary("sh", t.path());
    ASSERT_TRUE(sh) << sh.error().to_string();
    // The bait under runtime/ exists, so a different absolute path shows that the answer came from
    // the system PATH.
    EXPECT_NE(*sh, t.path() / "runtime" / "sh");
    EXPECT_TRUE(sh->is_absolute());
    auto none = pm::resolve_binary("no-such-tool-anywhere", t.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(),
              "binary 'no-such-tool-anywhere' not found (checked bundled at \"" +
                  t.path().string() + "\" and system PATH)");
  }
}

TEST(PinnedDigest, CaseInsensitiveMatchAndRefusalTexts) {
  TempDir t;
  auto empty = t.path() / "goose";
  write(empty, "");
  EXPECT_EQ(pm::file_sha256(empty).value(), kEmptySha);
  std::string upper(kEmptySha);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(pm::verify_goose_hash(empty, upper));
  // Has the length and alphabet of a real digest, so the refusal must come from the comparison and
  // not from a format check.
  const std::string wrong(64, 'a');
  auto g = pm::verify_goose_hash(empty, wrong);
  ASSERT_FALSE(g);
  // Compares the beginning only, which leaves the message free to continue with advice.
  EXPECT_TRUE(g.error().to_string().starts_with("the Goose binary at '" + empty.string() +
                                                "' does not match the build this release was "
                                                "published against: it hashes to " +
                                                std::string(kEmptySha) + ", expected " + wrong +
                                                ". Refusing to launch it."));
  EXPECT_EQ(pm::verify_korvo_core_hash(empty, wrong).error().to_string(),
            "the korvo-core binary at '" + empty.string() +
                "' does not match the pinned release: it hashes to " + std::string(kEmptySha) +
                ", expected " + wrong + ". Refusing to use it.");
  EXPECT_TRUE(pm::verify_agentgateway_hash(empty, kEmptySha));
  // A file that cannot be opened is an error of its own and must not be reported as a mismatch.
  auto missing = pm::verify_agentgateway_hash(t.path() / "absent", kEmptySha);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("cannot open '"));
}

TEST(IntegrityBaseline, VerifyOutcomes) {
  TempDir t;
  using K = pm::integrity::IntegrityError::Kind;
  auto data = t.path() / "data";
  auto node = data / "runtime" / "node";
  auto entry = data / "runtime" / "node_modules" / ".bin" / "openclaw";
  write(node, "node-bytes");
  write(entry, "entry-bytes");
  EXPECT_EQ(pm::integrity::verify(data, node, entry).error().to_string(),
            "integrity baseline not found");
  ASSERT_TRUE(pm::integrity::write_baseline(data, node, entry));
  EXPECT_TRUE(pm::integrity::verify(data, node, entry));

  // Taken before the change, because this is the digest the baseline holds and the message must
  // quote as expected.
  auto before = pm::file_sha256(entry).value();
  write(entry, "tampered");
  auto changed = pm::integrity::verify(data, node, entry);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "integrity mismatch: " + entry.string() + ": expected " +
                                             before + ", got " + pm::file_sha256(entry).value());

  // A moved data directory: the keys are full paths, so nothing matches.
  auto moved = t.path() / "moved";
  fs::rename(data, moved);
  // The entry path does not exist here either, yet the error must name node, so node is looked up
  // first.
  auto m = pm::integrity::verify(moved, moved / "runtime" / "node", moved / "runtime" / "x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "integrity mismatch: path " +
                                       (moved / "runtime" / "node").string() +
                                       " not found in baseline");

  // Overwrites the baseline that the rename carried along.
  write(moved / "integrity-baseline.json", "{not json");
  EXPECT_EQ(pm::integrity::verify(moved, node, entry).error().kind, K::Io);
}
