/*
 * Pins down which workspace, data and dist folders a launch ends up with, and what becomes of a
 * cached runtime archive that has no signature beside it. The path tests lay out a temporary tree,
 * describe it in a SetupEnv and compare the result with that tree. Between two resolutions, state
 * passes only through the workspace path recorded on disk. The base directory test works on the
 * real process environment instead and puts it back afterwards.
 */
#include "taluvo/app_shell/app_bootstrap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "taluvo/base/files.hpp"
#include "taluvo/orchestrator/workspace_location.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::app_bootstrap {
namespace {

namespace fs = std::filesystem;

// The methods only compute paths; nothing exists until a test creates it. The current folder sits
// two levels down so that its parent, which one case turns into a checkout, is not the root
// itself.
struct Layout {
  fs::path root;
  fs::path home() const { return root / "home"; }
  fs::path app_data() const { return root / "appdata" / "com.taluvoos.app"; }
  fs::path cwd() const { return root / "cwd" / "inner"; }
  SetupEnv env() const { return {cwd(), std::nullopt, app_data(), home()}; }
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ResolveSetupPaths, PathRules) {
  // The expected paths are functions because each case gets its own temporary root, unknown when
  // the table is built. `arrange` may change the disk, the environment struct or both, just before
  // the paths are resolved.
  struct Case {
    const char* name;
    std::function<void(const Layout&, SetupEnv&)> arrange;
    std::function<fs::path(const Layout&)> workspace;
    std::function<fs::path(const Layout&)> data;
  };
  const Case cases[] = {
      {"override wins and creates its data folder",
       [](const Layout& l, SetupEnv& e) {
         // A silos folder here would by itself select the current folder, as a later case shows,
         // so this proves that the override ranks above it.
         fs::create_directories(l.cwd() / "silos");
         e.workspace_override = (l.root / "w").string();
       },
       [](const Layout& l) { return l.root / "w"; },
       [](const Layout& l) { return l.root / "w" / ".taluvo"; }},
      {"empty override is no override: fresh home gets ~/Taluvo",
       [](const Layout&, SetupEnv& e) { e.workspace_override = ""; },
       [](const Layout& l) { return l.home() / "Taluvo"; },
       [](const Layout& l) { return l.app_data() / ".taluvo"; }},
      {"development checkout in the current folder",
       [](const Layout& l, SetupEnv&) { fs::create_directories(l.cwd() / "silos"); },
       [](const Layout& l) { return l.cwd(); },
       [](const Layout& l) { return l.cwd() / ".taluvo"; }},
      {"development checkout in the parent folder",
       [](const Layout& l, SetupEnv&) { fs::create_directories(l.cwd().parent_path() / "silos"); },
       [](const Layout& l) { return l.cwd().parent_path(); },
       [](const Layout& l) { return l.cwd().parent_path() / ".taluvo"; }},
      {"remembered workspace",
       [](const Layout& l, SetupEnv&) {
         fs::create_directories(l.root / "kept");
         fs::create_directories(l.app_data() / ".taluvo");
         ASSERT_TRUE(orchestrator::write_workspace_path(l.app_data() / ".taluvo", l.root / "kept"));
       },
       [](const Layout& l) { return l.root / "kept"; },
       [](const Layout& l) { return l.app_data() / ".taluvo"; }},
      {"legacy silos in the application data folder",
       [](const Layout& l, SetupEnv&) { touch(l.app_data() / "silos" / "a" / "x"); },
       [](const Layout& l) { return l.app_data(); },
       [](const Layout& l) { return l.app_data() / ".taluvo"; }},
      {"~/Taluvo is a file: ~/Taluvo-OS",
       [](const Layout& l, SetupEnv&) { touch(l.home() / "Taluvo"); },
       [](const Layout& l) { return l.home() / "Taluvo-OS"; },
       [](const Layout& l) { return l.app_data() / ".taluvo"; }},
      {"both taken by files: ~/Taluvo-1",
       [](const Layout& l, SetupEnv&) {
         // With both names taken by plain files the choice moves on to a number: Taluvo, then
         // Taluvo-OS, then Taluvo-1.
         touch(l.home() / "Taluvo");
         touch(l.home() / "Taluvo-OS");
       },
       [](const Layout& l) { return l.home() / "Taluvo-1"; },
       [](const Layout& l) { return l.app_data() / ".taluvo"; }},
      {"no home: the application data folder", [](const Layout&, SetupEnv& e) { e.home.reset(); },
       [](const Layout& l) { return l.app_data(); },
       [](const Layout& l) { return l.app_data() / ".taluvo"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("paths");
    Layout l{dir.path()};
    fs::create_directories(l.cwd());
    fs::create_directories(l.home());
    auto env = l.env();
    c.arrange(l, env);
    auto p = resolve_setup_paths(env);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->workspace_dir, c.workspace(l));
    // For an override or a checkout the data folder lies inside the workspace; in the other cases
    // it is .taluvo under the application data folder, even when the workspace is in home.
    EXPECT_EQ(p->data_dir, c.data(l));
    EXPECT_EQ(p->traces_db, c.data(l) / "traces.db");
  }
}

TEST(ResolveSetupPaths, NewHomeWorkspaceIsPreparedAndRememberedForTheNextLaunch) {
  testing::TempDir dir("paths");
  Layout l{dir.path()};
  fs::create_directories(l.cwd());
  fs::create_directories(l.home());
  auto first = resolve_setup_paths(l.env());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::is_directory(l.home() / "Taluvo" / "silos"));
  EXPECT_TRUE(fs::exists(l.home() / "Taluvo" / ".metadata_never_index"));
  EXPECT_EQ(orchestrator::read_workspace_path(l.app_data() / ".taluvo"),
            (l.home() / "Taluvo").string());
  // Moved elsewhere by the user: the remembered folder wins over creating ~/Taluvo again.
  fs::create_directories(l.root / "moved");
  ASSERT_TRUE(orchestrator::write_workspace_path(l.app_data() / ".taluvo", l.root / "moved"));
  // With the old folder gone, finding it again after the second call could only mean that this
  // call created it.
  fs::remove_all(l.home() / "Taluvo");
  auto second = resolve_setup_paths(l.env());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->workspace_dir, l.root / "moved");
  EXPECT_FALSE(fs::exists(l.home() / "Taluvo"));
}

TEST(ResolveSetupPaths, ApplicationDataFolderFollowsTheBaseDirectoryRules) {
  // Restores a variable when the test ends, early or not. An empty optional means it was unset,
  // which is restored by removing it, since a variable set to the empty string is a different
  // state.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
    explicit Saved(const char* n) : name(n) {
      // Copied into a string at once, because later setenv calls may invalidate the pointer getenv
      // returned.
      if (const char* v = std::getenv(n)) value = v;
    }
    ~Saved() {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  } home("HOME"), xdg("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    std::optional<std::string> xdg;
    fs::path expect;
  };
  // Just the absolute value serves as the base; a relative, empty or unset one falls back to
  // .local/share under HOME.
  const Case cases[] = {
      {"/data/share", "/data/share/com.taluvoos.app"},
      {"relative/share", "/home/someone/.local/share/com.taluvoos.app"},
      {"", "/home/someone/.local/share/com.taluvoos.app"},
      {std::nullopt, "/home/someone/.local/share/com.taluvoos.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir_from_env(), c.expect);
  }
}

// The override names an existing plain file, which cannot serve as a workspace. Resolution has to
// fail instead of choosing another folder, and only the fixed start of the message is compared.
TEST(ResolveSetupPaths, UnusableOverrideIsFatal) {
  testing::TempDir dir("paths");
  touch(dir.path() / "file");
  SetupEnv env{dir.path(), (dir.path() / "file").string(), std::nullopt, std::nullopt};
  auto p = resolve_setup_paths(env);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().starts_with("TALUVO_WORKSPACE_DIR set but unusable: ")) << p.error();
}

TEST(RuntimeBootstrap, CachedBundleWithoutAKeptSignatureIsDiscarded) {
  testing::TempDir dir("bootstrap");
  // Only the archive is written, with no signature beside it, so it must be deleted and the status
  // must start at downloading.
  touch(dir.path() / "downloads" / "runtime-bundle.tar.gz");
  auto b = determine_runtime_bootstrap(dir.path());
  EXPECT_TRUE(b.runtime_work_pending);
  EXPECT_FALSE(b.cached_bundle.has_value());
  EXPECT_EQ(b.initial_status, "downloading");
  EXPECT_FALSE(fs::exists(dir.path() / "downloads" / "runtime-bundle.tar.gz"));
}

TEST(ResolveDistDir, ResourceWhenPresentElseWorkspaceDist) {
  testing::TempDir dir("dist");
  EXPECT_EQ(resolve_dist_dir(std::nullopt, dir.path()), dir.path() / "dist");
  // A resource path that does not exist counts the same as none given.
  EXPECT_EQ(resolve_dist_dir(dir.path() / "none", dir.path()), dir.path() / "dist");
  EXPECT_EQ(resolve_dist_dir(dir.path(), "/w"), dir.path());
}

}  // namespace
}  // namespace taluvo::app_shell::app_bootstrap
