// taluvo-os on a virtual display with a session bus: its tray item's menu as a panel reads it
// over D-Bus, and clicks on it (open the web UI twice, switch the intelligence off, quit). The
// one-time code reaches the browser through a private page, never a command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "taluvo/base/process.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/sanitizer_env.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> labels_and_separators(const std::string& layout) {
  std::vector<std::string> out;
  std::regex entry(R"(<\(\d+, \{([^}]*)\})");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), entry);
       it != std::sregex_iterator(); ++it) {
    std::string props = (*it)[1];
    std::smatch m;
    if (std::regex_search(props, m, std::regex(R"('label': <'([^']*)'>)")))
      out.push_back(m[1]);
    else if (props.find("separator") != std::string::npos)
      out.push_back("---");
  }
  return out;
}

// Runs a session script of tests/e2e under a virtual display and a session bus of its own, with
// taluvo-os, then `args`, then the work folder as its arguments.
auto run_tray_session(const std::string& script, std::vector<std::string> args,
                      const fs::path& work) {
  taluvo::base::process::SpawnOptions o;
  o.program = "/usr/bin/xvfb-run";
  o.args = {"-a", "dbus-run-session", "--", taluvo::testing::source_dir() + "/tests/e2e/" + script,
            taluvo::testing::binary_dir() + "/apps/taluvo-os/taluvo-os"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.args.push_back(work.string());
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work.string()}};
  std::ranges::copy(taluvo::testing::sanitizer_env(), std::back_inserter(o.env));
  return taluvo::base::process::run(o, {.timeout = std::chrono::seconds(150)});
}

TEST(TrayOnADesktop, MenuEntriesAndClicks) {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/gdbus"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  taluvo::testing::TempDir work("tray-e2e");
  auto r = run_tray_session("tray_session.sh", {}, work.path());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->timed_out) << read(work.path() / "app.out");
  EXPECT_EQ(read(work.path() / "rc"), "0\n") << read(work.path() / "app.out");

  EXPECT_EQ(
      labels_and_separators(read(work.path() / "layout-start.txt")),
      (std::vector<std::string>{"Open Taluvo", "Approvals: 0 pending", "---", "Open Taluvo folder",
                                "---", "Switch Off Intelligence", "---", "Quit"}));
  auto off = labels_and_separators(read(work.path() / "layout-off.txt"));
  EXPECT_NE(std::find(off.begin(), off.end(), "Switch On Intelligence"), off.end());

  // The opener is given a private page, never the code: the page sends the browser on to two
  // fresh one-time codes, each in the address of the port the server bound.
  auto lines_of = [&](const char* name) {
    std::ifstream in(work.path() / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto opened = lines_of("opened");
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& page : opened) EXPECT_TRUE(page.starts_with("file:///")) << page;
  EXPECT_EQ(lines_of("page-modes"), (std::vector<std::string>{"600", "600"}));
  auto urls = lines_of("redirects");
  ASSERT_EQ(urls.size(), 2u);
  auto port = read(work.path() / "port");
  ASSERT_FALSE(port.empty());
  port.pop_back();  // its newline
  std::regex url(
      "http://127\\.0\\.0\\.1:" + port +
      "/chat/#bootstrap=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& u : urls) EXPECT_TRUE(std::regex_match(u, url)) << u;
  EXPECT_NE(urls[0], urls[1]);
  // No process showed a code while the opener ran; the pages went after the exchange.
  auto cmdlines = read(work.path() / "cmdlines");
  EXPECT_FALSE(cmdlines.empty());
  for (const auto& u : urls) {
    auto code = u.substr(u.find("#bootstrap=") + 11);
    EXPECT_EQ(cmdlines.find(code), std::string::npos) << code;
  }
  EXPECT_EQ(read(work.path() / "pages-left"), "");
  // The latest code trades for the token once; the second try is refused.
  EXPECT_EQ(read(work.path() / "exchange"), "200\n401\n");

  EXPECT_NE(read(work.path() / "ai-toggle.json").find("\"off\""), std::string::npos);
}

// Quit asks before it stops a terminal agent whose screen shows it working: the question
// comes up and Cancel keeps the app; once the agent has ended, Quit quits without asking.
TEST(TrayOnADesktop, QuitAsksFirstWhileATerminalAgentWorks) {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/gdbus",
                           "/usr/bin/xdotool", "/usr/bin/python3", "/usr/bin/curl"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  taluvo::testing::TempDir work("tray-quit", "/tmp");  // the daemon's socket path stays short
  auto r = run_tray_session("tray_quit_session.sh",
                            {taluvo::testing::source_dir() + "/tests/fakes/kc/fake_kc_daemon.py"},
                            work.path());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->timed_out) << read(work.path() / "app.out");
  EXPECT_FALSE(read(work.path() / "asked").empty())
      << "no question while the agent worked; state: " << read(work.path() / "state.txt");
  EXPECT_EQ(read(work.path() / "kept"), "200\n") << "Cancel did not keep the app running";
  EXPECT_EQ(read(work.path() / "rc"), "0\n") << read(work.path() / "app.out");
}

}  // namespace
