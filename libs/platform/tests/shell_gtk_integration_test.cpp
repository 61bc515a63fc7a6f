// The GTK shell on a virtual display: a message dialog with custom buttons is on screen (a
// screenshot is kept in the build folder), Escape answers its last button, and the loop's run
// events work as in the headless shell. The test runs itself again inside xvfb-run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

#include "taluvo/base/process.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/sanitizer_env.hpp"

namespace taluvo::platform {
namespace {

namespace fs = std::filesystem;

bool run_tool(std::vector<std::string> args) {
  base::process::SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH", "HOME"})
    if (const char* v = std::getenv(name)) o.env.emplace_back(name, v);
  auto r = base::process::run(o, {.timeout = std::chrono::seconds(20)});
  return r && r->status.code() == 0;
}

TEST(GtkShell, DialogWithCustomButtonsOnAVirtualDisplay) {
  if (!std::getenv("TALUVO_IN_XVFB")) {
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool", "/usr/bin/import"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    base::process::SpawnOptions o;
    o.program = "/usr/bin/xvfb-run";
    o.args = {"-a", "-s", "-screen 0 800x600x24", self,
              "--gtest_filter=GtkShell.DialogWithCustomButtonsOnAVirtualDisplay"};
    o.env = {{"PATH", "/usr/bin:/bin"}, {"TALUVO_IN_XVFB", "1"}, {"NO_AT_BRIDGE", "1"}};
    if (const char* h = std::getenv("HOME")) o.env.emplace_back("HOME", h);
    std::ranges::copy(taluvo::testing::sanitizer_env(), std::back_inserter(o.env));
    auto r = base::process::run(o, {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code(), 0) << r->stdout_data << r->stderr_data;
    return;
  }

  auto shell = make_shell({});
  ASSERT_FALSE(shell->headless()) << "GTK did not start on the virtual display";
  const fs::path shots = fs::path(taluvo::testing::binary_dir()) / "screenshots";
  fs::create_directories(shots);
  const fs::path shot = shots / "busy-dialog.png";
  fs::remove(shot);
  std::optional<std::size_t> answer;
  int code = shell->run(
      [&]() -> std::expected<void, std::string> {
        shell->show_dialog({"Taluvo OS",
                            "Agents are still working. Stop them and quit?",
                            DialogKind::Warning,
                            {"Stop and Quit", "Cancel"}},
                           [&](std::size_t i) {
                             answer = i;
                             shell->request_exit(0);
                           });
        // The desktop side, as a user would: look, then press Escape.
        std::thread([&] {
          for (int i = 0; i < 100 && !run_tool({"/usr/bin/xdotool", "search", "--sync", "--name",
                                                "Taluvo OS"});
               ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          run_tool({"/usr/bin/import", "-window", "root", shot.string()});
          // No window manager here: focus the dialog directly, then press the key.
          for (int i = 0; i < 100 && !answer; ++i) {
            run_tool({"/usr/bin/xdotool", "search", "--name", "Taluvo OS", "windowfocus", "key",
                      "Escape"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }).detach();
        return {};
      },
      [](RunEvent&) {});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer, 1u) << "Escape means the last button (Cancel)";
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace taluvo::platform
