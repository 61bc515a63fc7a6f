/*
 * Checks the two halves of choosing a workspace folder: the JSON pointer file that remembers the
 * path, and the rules that refuse unsuitable paths. The pointer tests write and read real files,
 * while the rule tests pass their own home folder, so results do not depend on the account running
 * them.
 */
#include "taluvo/orchestrator/workspace_location.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = taluvo::orchestrator;

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

TEST(WorkspaceLocation, RoundTripAndFormat) {
  taluvo::testing::TempDir tmp("orch-wsloc-");
  const fs::path dir = tmp / "app" / "data";
  // `dir` does not exist yet, so the write has to create both missing levels.
  ASSERT_TRUE(orch::write_workspace_path(dir, "/srv/work space"));
  EXPECT_EQ(taluvo::testing::read_file(dir / "workspace-path.json"),
            "{\n  \"workspace\": \"/srv/work space\",\n  \"version\": 1\n}");
  EXPECT_EQ(orch::read_workspace_path(dir), "/srv/work space");
}

TEST(WorkspaceLocation, MalformedPointerReadsAsNone) {
  taluvo::testing::TempDir tmp("orch-wsloc-");
  // A wrong type, a non-object and cut-off JSON read as none; an unknown key, or a missing
  // version, does no harm.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"workspace": 3, "version": 1})", std::nullopt},
      {R"(["/a"])", std::nullopt},
      {R"({"workspace": "/a", "extra": true})", "/a"},
      {R"({"workspace": "/a)", std::nullopt},
  };
  for (auto [doc, want] : cases) {
    put(tmp / "workspace-path.json", doc);
    EXPECT_EQ(orch::read_workspace_path(tmp.path()), want) << doc;
  }
  fs::remove(tmp / "workspace-path.json");
  EXPECT_EQ(orch::read_workspace_path(tmp.path()), std::nullopt);
}

TEST(WorkspaceRules, Table) {
  taluvo::testing::TempDir tmp("orch-wsrules-");
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "real");
  // An empty text means the path is accepted. DocumentsArchive passes because folders are compared
  // as whole names, not as string prefixes, and Desktop is refused although it was never created.
  const std::pair<fs::path, std::string_view> cases[] = {
      {home, "workspace path cannot be the home directory"},
      {home / "Documents", "workspace path cannot be inside ~/Documents"},
      {home / "Documents" / "a" / "b", "workspace path cannot be inside ~/Documents"},
      {home / "Desktop" / "w", "workspace path cannot be inside ~/Desktop"},
      {"/usr/local/ws", "workspace path cannot be under /usr"},
      {"/etc", "workspace path cannot be under /etc"},
      {home / "x" / ".taluvo" / "y", "workspace path cannot contain .taluvo/"},
      {home / "DocumentsArchive", ""},
      {home / "new" / "ws", ""},
      {home / "real" / "ws", ""},
  };
  for (const auto& [path, want] : cases) {
    auto r = orch::validate_workspace_path(path, home);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), want) << path;
  }
}

TEST(WorkspaceRules, LinksAreJudgedByWhatTheyReach) {
  taluvo::testing::TempDir tmp("orch-wsrules-");
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  // The link's target would break the /usr rule too; the expected text shows that the symlink
  // check answers first.
  fs::create_directory_symlink("/usr/share", home / "ws");
  EXPECT_EQ(orch::validate_workspace_path(home / "ws", home).error().to_string(),
            "workspace path must not be a symlink");
  // A real folder reached through a linked parent is judged by its canonical form.
  fs::create_directory_symlink("/usr", home / "sys");
  // Here only the parent is a link: home/sys/share resolves to /usr/share, so the /usr rule
  // applies.
  auto r = orch::validate_workspace_path(home / "sys" / "share", home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "workspace path cannot be under /usr");
}

}  // namespace
