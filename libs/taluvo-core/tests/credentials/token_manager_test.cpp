/*
 * Runs the token and port helpers against real temp folders and checks file content, file mode and
 * log lines. Tokens are read back if a usable one is stored and generated otherwise, while ports
 * are simply written. Failures are provoked by putting a regular file where the data directory
 * should be.
 */
#include "taluvo/core/credentials/token_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

// Drops the file type and keeps the permission and special bits, so the result compares directly
// with 0600. The struct starts zeroed, so a failed stat does not yield garbage.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The fixed 4 and the [89ab] are the version and variant digits of a random UUID; only lower-case
// hex is accepted.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A stored `abc` with a newline comes back as `abc`, while a file of white space alone counts as
// holding no token and is overwritten.
TEST(TokenManagerTest, ReusesTrimmedTokenAndReplacesBlankOnes) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "management-token") << "abc\n";
  std::ofstream(dir.path() / "mcp-token") << "  \n\n ";
  base::log::testing::Capture logs;
  EXPECT_EQ(load_or_generate_token(dir.path()).value(), "abc");
  const auto mcp = load_or_generate_mcp_token(dir.path()).value();
  // Compared before the last load below, whose own log line would otherwise be in the list. The
  // lines name the path, not the token.
  EXPECT_EQ(logs.messages("taluvo_core::token_manager"),
            (std::vector<std::string>{
                "reusing persisted token from " + (dir.path() / "management-token").string(),
                "generated new token at " + (dir.path() / "mcp-token").string()}));
  EXPECT_TRUE(std::regex_match(mcp, kUuidV4)) << mcp;
  EXPECT_EQ(*base::files::read_file(dir.path() / "mcp-token"), mcp);
  EXPECT_EQ(mode_of(dir.path() / "mcp-token"), 0600);
  EXPECT_EQ(load_or_generate_mcp_token(dir.path()).value(), mcp);
}

TEST(TokenManagerTest, CreatesMissingDataDirectory) {
  testing::TempDir dir;
  const auto data = dir.path() / "a" / ".taluvo";
  const auto token = load_or_generate_token(data).value();
  EXPECT_EQ(*base::files::read_file(data / "management-token"), token);
}

// A token that could not be stored must come back as an error and not as a value, with exactly one
// log line giving the path.
TEST(TokenManagerTest, AnUnwritableDirectoryIsReportedNotHidden) {
  testing::TempDir dir;
  // A regular file where the data directory should be: nothing can be written below it.
  std::ofstream(dir.path() / "blocker") << "x";
  base::log::testing::Capture logs;
  auto r = load_or_generate_token(dir.path() / "blocker");
  ASSERT_FALSE(r);
  const auto messages = logs.messages("taluvo_core::token_manager");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("failed to persist token at " +
                                      (dir.path() / "blocker" / "management-token").string() +
                                      ": "))
      << messages[0];
  persist_management_port(dir.path() / "blocker", 3333);  // logs, never throws
  EXPECT_EQ(*base::files::read_file(dir.path() / "blocker"), "x");
}

TEST(TokenManagerTest, PortFilesHoldTheBareNumber) {
  testing::TempDir dir;
  persist_management_port(dir.path(), 3334);
  persist_otlp_port(dir.path(), 4318);
  EXPECT_EQ(*base::files::read_file(dir.path() / "management-port"), "3334");
  EXPECT_EQ(mode_of(dir.path() / "management-port"), 0600);
  EXPECT_EQ(*base::files::read_file(dir.path() / "otlp-port"), "4318");
  // Only the two files: no temporary file is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(TokenManagerTest, AtomicWriteWithoutParentUsesTheCurrentDirectory) {
  testing::TempDir dir;
  // The working directory belongs to the whole process. It is restored before ASSERT_TRUE, which
  // could otherwise leave the test early and strand later tests in a deleted folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = atomic_write_file("plain", "x");
  std::filesystem::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::files::read_file(dir.path() / "plain"), "x");
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0600);
}

}  // namespace
}  // namespace taluvo::core
