/*
 * Checks how the chat installation id is created, read and shared, using real files, processes and
 * threads. installation_id creates the id file when it is absent, while read_installation_id only
 * reads. Both return one canonical spelling and leave an existing file as it is, even when its
 * content is invalid. The last test races many creators to show that they all settle on the id
 * that ends up in the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "taluvo/core/records/chat_installation.hpp"
#include "test_support.hpp"

namespace core = taluvo::core;
namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

namespace {

bool lower_hyphenated(const std::string& s) {
  // Matches a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, re);
}

TEST(ChatInstallation, CreatesOnceThenReads) {
  TempDir dir;
  const fs::path data = dir.path() / "data" / ".taluvo";
  // Reading must not create anything, not even the directory, which the check on data confirms.
  auto missing = core::read_installation_id(data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(data));

  auto id = core::installation_id(data).value();
  EXPECT_TRUE(lower_hyphenated(id)) << id;
  EXPECT_EQ(read_file(data / "chat-installation-id"), id);
  struct stat st {};
  ASSERT_EQ(::stat((data / "chat-installation-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::installation_id(data).value(), id);
  EXPECT_EQ(core::read_installation_id(data).value(), id);
}

TEST(ChatInstallation, AcceptedSpellingsAndRefusals) {
  TempDir dir;
  const fs::path file = dir.path() / "chat-installation-id";
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Upper case, missing hyphens, braces, surrounding white space and the URN prefix all normalise
  // to the same returned id.
  for (std::string text :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8\n", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "  urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\t"}) {
    write_file(file, text);
    EXPECT_EQ(core::installation_id(dir.path()).value(), canonical) << text;
    EXPECT_EQ(read_file(file), text);  // never rewritten
  }
  // The URN prefix is lower case only.
  for (std::string text : {"not-a-uuid", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    write_file(file, text);
    // The creating call is included because it must not replace an invalid file with a new id.
    for (auto r : {core::installation_id(dir.path()), core::read_installation_id(dir.path())}) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().kind(), core::IoErrorKind::InvalidData) << text;
    }
    EXPECT_EQ(read_file(file), text);
  }

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(core::installation_id(dir.path()));  // refused, not blocked on
  EXPECT_FALSE(core::read_installation_id(dir.path()));
}

TEST(ChatInstallation, ConcurrentCreatorsEndWithOneId) {
  // Repeated with a fresh directory each time, since a single round may not make the creators
  // overlap.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    const fs::path data = dir.path() / "d";
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    std::vector<pid_t> children;
    // Children are forked before this round's threads start, because a forked child keeps only the
    // calling thread.
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto id = core::installation_id(data);
        // The temporary stream is flushed and closed at the end of this statement. The _exit that
        // follows skips destructors, so a child does not delete the directory that the parent
        // still uses.
        std::ofstream(dir.path() / ("child-" + std::to_string(p))) << (id ? *id : "error");
        ::_exit(id ? 0 : 1);
      }
      children.push_back(pid);
    }
    // Sized up front so that each thread writes to its own slot without a lock.
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { got[t] = core::installation_id(data).value_or("error"); });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p)
      got.push_back(read_file(dir.path() / ("child-" + std::to_string(p))));
    // Four threads and four processes give eight results. If all of them were "error" the set
    // would still have one entry, which is why it is also compared with the file.
    std::set<std::string> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), read_file(data / "chat-installation-id"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
    EXPECT_EQ(entries, 1u);  // losers removed their temporary files
  }
}

}  // namespace
