#include "taluvo/app_shell/tray.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::tray {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct TrayFixture : ::testing::Test {
  testing::StartedRuntime rt;
  testing::TempDir dir{"tray"};
  fs::path opened() const { return dir.path() / "opened"; }
  std::unique_ptr<platform::Shell> shell;
  AppHandle app;

  void SetUp() override {
    auto opener = dir.path() / "opener";
    std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << opened().string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    shell = platform::make_headless_shell({.opener = opener});
    app = std::make_shared<App>(App{*shell, rt, {}, "0.1.0"});
    ASSERT_TRUE(build_tray(app).has_value());
  }
};

TEST_F(TrayFixture, OpenTaluvoHandsOutAFreshCodeEachTimeAndKeepsOnlyTheLast) {
  handle_tray_menu_event(app, "open_taluvo");  // tray-only: nothing registered, nothing opens
  auto holder = std::make_shared<BootstrapCodeHolder>();
  holder->code = "start-code";
  shell->manage(holder);
  const std::string prefix = "http://127.0.0.1:3333/chat/#bootstrap=";
  auto held = [&] {
    std::lock_guard lock(holder->mutex);
    return prefix + *holder->code;
  };
  handle_tray_menu_event(app, "open_taluvo");
  ASSERT_TRUE(testing::eventually([&] { return lines(opened()).size() == 1; }));
  auto first = lines(opened())[0];
  EXPECT_EQ(first, held());
  handle_tray_menu_event(app, "open_taluvo");
  ASSERT_TRUE(testing::eventually([&] { return lines(opened()).size() == 2; }));
  auto second = lines(opened())[1];
  EXPECT_NE(first, second);
  EXPECT_EQ(second, held()) << "only the latest code is held";
}

TEST_F(TrayFixture, WorkspaceFolderAndApprovalsItem) {
  handle_tray_menu_event(app, "approvals-pending");
  handle_tray_menu_event(app, "open_workspace");  // not registered: nothing
  shell->manage(std::make_shared<WorkspaceDir>(WorkspaceDir{dir.path()}));
  handle_tray_menu_event(app, "open_workspace");
  ASSERT_TRUE(testing::eventually([&] { return !lines(opened()).empty(); }));
  EXPECT_EQ(lines(opened()), (std::vector<std::string>{dir.path().string()}));
  auto menu = shell->menu();
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu[1].text, "Approvals: 0 pending");
}

}  // namespace
}  // namespace taluvo::app_shell::tray
