/*
 * Checks how a silo's sandbox posture is read from its marker file, and how it is changed through
 * a reservation with a revision check. A read returns the posture with a revision; a commit hands
 * that revision back and fails if the state has moved on since. The tests pin what changes the
 * revision, what a commit leaves on disk, and the text form of the related records.
 */
#include "taluvo/core/settings/sandbox_settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "../test_support.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace ss = taluvo::core::sandbox_settings;
namespace as = taluvo::core::agent_settings;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

namespace {
class Sandbox : public ::testing::Test {
 protected:
  // Creates the metadata folder without any marker, so tests start from the default posture.
  void SetUp() override { fs::create_directories(meta()); }
  fs::path meta() const { return tmp_.path() / "silo_metadata" / "s1"; }
  TempDir tmp_;
};
}  // namespace

TEST_F(Sandbox, PostureMarkerReading) {
  struct Case {
    // No marker means the file is absent. No posture means the read must fail with the given
    // error.
    std::optional<std::string> marker;
    std::optional<ss::Posture> posture;
    std::string error;
  };
  // A missing marker means Enforce. Blanks around the word are ignored but its case is not. The
  // size is taken before trimming: 7 letters plus 249 blanks make 256 bytes and pass, while 257
  // bytes are refused.
  const std::vector<Case> cases = {
      {std::nullopt, ss::Posture::Enforce, ""},
      {"  off \n", ss::Posture::Off, ""},
      {"Off", std::nullopt, "invalid sandbox-posture; operator repair required"},
      {"enforce" + std::string(249, ' '), ss::Posture::Enforce, ""},  // 256 bytes
      {std::string(257, ' '), std::nullopt, "sandbox-posture is too large"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's marker, without which a case with no marker would read the old
    // one.
    fs::remove(meta() / "sandbox-posture");
    if (c.marker) write_file(meta() / "sandbox-posture", *c.marker);
    auto r = ss::read_with_agent(meta(), std::nullopt);
    if (c.posture) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->posture, *c.posture);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Sandbox, RevisionFollowsMarkersAndFolderIdentity) {
  const auto r0 = ss::read_with_agent(meta(), std::nullopt)->revision;
  write_file(meta() / "sandbox-posture", "off\n");
  const auto r1 = ss::read_with_agent(meta(), std::nullopt)->revision;
  EXPECT_NE(r1, r0);
  // Same bytes, but the folder was touched.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 678}};
  // UTIME_OMIT leaves the access time alone, so the modification time is what the revision has to
  // notice.
  ASSERT_EQ(::utimensat(AT_FDCWD, meta().c_str(), ts, 0), 0);
  const auto r2 = ss::read_with_agent(meta(), std::nullopt)->revision;
  EXPECT_NE(r2, r1);
  // Reading must not disturb the revision, or a caller could never commit with the one it was
  // given.
  EXPECT_EQ(ss::read_with_agent(meta(), std::nullopt)->revision, r2);
  // With an agent folder, its markers count too.
  const fs::path agent = tmp_.path() / "agent";
  fs::create_directories(agent);
  // Passing an agent folder changes the revision even while that folder is empty.
  const auto a0 = ss::read_with_agent(meta(), agent)->revision;
  EXPECT_NE(a0, r2);
  write_file(agent / "engine-type", "host");
  EXPECT_NE(ss::read_with_agent(meta(), agent)->revision, a0);
}

TEST_F(Sandbox, LinkedMetadataDirectoryIsRefused) {
  // The target is a good metadata folder, so following the link would have succeeded.
  fs::create_directory_symlink(meta(), tmp_.path() / "silo_metadata" / "link");
  EXPECT_EQ(ss::read_with_agent(tmp_.path() / "silo_metadata" / "link", std::nullopt).error(),
            "sandbox metadata is not a regular directory");
}

TEST_F(Sandbox, PostureChangeCommitsAndSecondIsNoop) {
  auto res = as::reserve_with_agent(meta(), meta());
  ASSERT_TRUE(res) << res.error();
  // Reads with the same two folders as the reservation. The agent folder is part of the revision,
  // so reading without it would give a value the commit does not match.
  auto before = ss::read_with_agent(meta(), meta()).value();
  auto after = res->commit_sandbox({before.revision, ss::Posture::Off});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->posture, ss::Posture::Off);
  EXPECT_EQ(read_file(meta() / "sandbox-posture"), "off\n");
  struct stat st {};
  ASSERT_EQ(::stat((meta() / "sandbox-posture").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(after->revision, before.revision);
  // Nothing is left behind next to the lock.
  for (const auto& e : fs::directory_iterator(meta().parent_path() / ".agent-settings-locks"))
    EXPECT_EQ(e.path().filename(), "s1");

  // Asking for the current posture succeeds and keeps the revision, so a caller can repeat a
  // request without making other callers' revisions stale.
  auto same = res->commit_sandbox({after->revision, ss::Posture::Off});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, after->revision);
  // Holding the reservation does not excuse an old revision; it is compared on each of these
  // commits.
  auto stale = res->commit_sandbox({before.revision, ss::Posture::Enforce});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "conflict: stale_revision");
}

TEST(SandboxRecords, StrategiesAndUpdateReader) {
  // The strategy is read with a hyphen but written to JSON with an underscore, and the written
  // spelling is not accepted as input.
  EXPECT_EQ(ss::SandboxEvidence::from_strategy(true, "landlock_only").error(),
            "unknown sandbox strategy");
  auto e = ss::SandboxEvidence::from_strategy(true, "landlock-only");
  ASSERT_TRUE(e);
  EXPECT_EQ(taluvo::base::json::write(*e),
            R"({"requested":true,"strategy":"landlock_only","ready_process":null})");
  // An unknown field is refused, and the error has to name it.
  auto u = taluvo::base::json::read<ss::SandboxUpdate>(
      R"({"expected_revision":"r","desired":"off","x":1})");
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().to_string_with_path().find("x"), std::string::npos);
}
