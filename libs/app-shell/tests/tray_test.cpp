/*
 * Checks what clicks on the tray menu open, using a shell script in place of the system opener.
 * The script records its arguments and the page it was given in files under the test's folder, and
 * the tests poll those files because opening happens in the background. Bootstrap codes pass
 * through a fake management port that remembers the latest one, so a test decides when a code
 * counts as used. Time comes from a manual clock, so the task that removes a used page moves on
 * only when a test advances it.
 */
#include "taluvo/app_shell/tray.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "taluvo/base/time.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::tray {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty list, so the tests can poll with this before the opener has
// written anything.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The exchange's view of the codes: the one set last is outstanding until the test exchanges it.
struct Codes final : ManagementPort {
  // Guards the code, which tray tasks set in the runtime while the test thread reads or clears it.
  std::mutex mutex;
  std::optional<std::string> current;
  base::Awaitable<void> serve(ManagementServeContext, base::CancellationToken,
                              base::OneShotSender<std::uint16_t>) override {
    co_return;
  }
  void set_bootstrap_code(std::string code) override {
    std::lock_guard lock(mutex);
    current = std::move(code);
  }
  bool bootstrap_code_outstanding(const std::string& code) override {
    std::lock_guard lock(mutex);
    // An empty optional equals no string, so after exchange() no code is outstanding. A code that
    // a newer one replaced is not outstanding either.
    return current == code;
  }
  std::expected<void, std::string> build_state(const ManagementServeContext&) override {
    return {};
  }
  bool has_state() const override { return true; }
  void runtime_changed(const RuntimeState&) override {}
  void start_telemetry_upload(base::CancellationToken) override {}
  base::Awaitable<void> stopped() override { co_return; }
  bool has_silo_lifecycle_ops() const override { return false; }
  base::Awaitable<std::expected<void, std::string>> start_silo(std::string) override {
    co_return std::unexpected(std::string("no silos here"));
  }
  // Plays the browser's use of the code, after which its page may be removed.
  void exchange() {
    std::lock_guard lock(mutex);
    current.reset();
  }
};

struct TrayFixture : ::testing::Test {
  testing::TempDir dir{"tray"};
  std::unique_ptr<platform::Shell> shell;
  // The runtime is declared after what its tasks use, so it stops (and its last tasks end)
  // before the shell and the folder go.
  testing::StartedRuntime rt;
  fs::path opened() const { return dir.path() / "opened"; }
  fs::path pages() const { return dir.path() / "pages"; }
  fs::path runtime_dir() const { return dir.path() / "run-user"; }
  std::shared_ptr<Codes> codes = std::make_shared<Codes>();
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  AppHandle app;
  // The value from before the test, put back in TearDown. Empty means the variable was not set and
  // has to be unset again.
  std::optional<std::string> saved_runtime_dir;

  void SetUp() override {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_dir = v;
    fs::create_directories(runtime_dir());
    // Owner-only access, as the XDG specification demands of a runtime directory.
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    // Records its arguments and the page it was given; with `hold` present it stays until
    // `release` appears, so the test can look at every command line meanwhile.
    auto opener = dir.path() / "opener";
    const auto d = dir.path().string();
    // The arguments are written to opened.tmp and renamed to `opened` only after the page has been
    // copied, so once `opened` exists both records are complete. The rename also means that
    // `opened` holds the last call only, while `pages` grows with each call. A held script gives
    // up after 600 rounds of 0.05 s, about 30 s, so a failed test leaves no process waiting
    // forever.
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "cd '" << d << "'\n"
                          << "echo \"$@\" >> opened.tmp\n"
                          << "cat \"${1#file://}\" >> pages\n"
                          << "mv opened.tmp opened\n"
                          << "if [ -e hold ]; then i=0; while [ ! -e release ] && [ $i -lt 600 ]; "
                             "do sleep 0.05; i=$((i+1)); done; fi\n";
    fs::permissions(opener, fs::perms::owner_all);
    shell = platform::make_headless_shell({.opener = opener});
    AppServices services;
    services.management = codes;
    app = std::make_shared<App>(App{*shell, rt, std::move(services), "0.1.0"});
    // Set before the tray is built and before any click, so the waits between page checks run on
    // the manual clock.
    app->clock = clock;
    ASSERT_TRUE(build_tray(app).has_value());
  }
  void TearDown() override {
    if (saved_runtime_dir)
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
};

TEST_F(TrayFixture, OpenTaluvoHandsOutAFreshCodeEachTimeAndKeepsOnlyTheLast) {
  handle_tray_menu_event(app, "open_taluvo");  // tray-only: nothing registered, nothing opens
  auto holder = std::make_shared<BootstrapCodeHolder>();
  holder->code = "start-code";
  shell->manage(holder);
  const std::string prefix = "http://127.0.0.1:3333/chat/#bootstrap=";
  // The URL that the page must lead to for the code held now. The lock is needed because a click
  // replaces the code from a runtime task.
  auto held = [&] {
    std::lock_guard lock(holder->mutex);
    return prefix + *holder->code;
  };
  auto page_names = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines(opened())) {
      EXPECT_TRUE(l.starts_with("file://" + (runtime_dir() / "taluvo-os/open-").string())) << l;
      out.push_back(l);
    }
    return out;
  };
  // Looks for one exact URL, because `pages` still contains the pages of earlier clicks.
  auto redirects_to = [&](const std::string& url) {
    for (const auto& l : lines(pages()))
      if (l.find("window.location.replace(\"" + url + "\")") != std::string::npos) return true;
    return false;
  };
  handle_tray_menu_event(app, "open_taluvo");
  ASSERT_TRUE(testing::eventually([&] { return lines(opened()).size() == 1; }));
  auto first = held();
  EXPECT_TRUE(redirects_to(first));
  // Without this the next wait would be satisfied at once by the record of the first click.
  fs::remove(opened());
  handle_tray_menu_event(app, "open_taluvo");
  ASSERT_TRUE(testing::eventually([&] { return lines(opened()).size() == 1; }));
  EXPECT_NE(first, held());
  EXPECT_TRUE(redirects_to(held())) << "only the latest code is held";
  // The management port must accept the very code that the holder keeps, or the page's code could
  // not be exchanged.
  EXPECT_EQ(codes->current, holder->code);
  EXPECT_EQ(page_names().size(), 1u);
}

TEST_F(TrayFixture, OpenTaluvoKeepsTheCodeOffEveryCommandLine) {
  shell->manage(std::make_shared<BootstrapCodeHolder>());
  // Must exist before the click, because the script looks for it only once, after renaming its
  // record.
  std::ofstream(dir.path() / "hold") << "";
  handle_tray_menu_event(app, "open_taluvo");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(opened()); }));
  std::string code;
  {
    std::lock_guard lock(codes->mutex);
    // Stops here if no code was issued, as the searches below need a real one.
    ASSERT_TRUE(codes->current);
    code = *codes->current;
  }
  // The opener is still running: no process shows the code, while its page holds it.
  std::vector<std::string> showing;
  // Entries that are not processes have no cmdline file and read as empty text, so they never
  // match. The arguments inside cmdline are separated by NUL bytes, which is why the whole file is
  // read as binary and searched as one string.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    if (cmdline.find(code) != std::string::npos) showing.push_back(e.path().string());
  }
  // The message after << is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(showing.empty()) << showing.front();
  std::ofstream(dir.path() / "release") << "";
  auto opened_line = lines(opened()).at(0);
  EXPECT_EQ(opened_line.find(code), std::string::npos);
  fs::path page(opened_line.substr(std::string("file://").size()));
  // Mode 0600 for the page and 0700 for its folder, because the page contains the code.
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(page.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  bool holds_code = false;
  for (const auto& l : lines(pages())) holds_code |= l.find(code) != std::string::npos;
  EXPECT_TRUE(holds_code);

  // Kept while the code waits for its exchange, removed once it is used.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  // One poll passes with the code still outstanding. Waiting for the task to sleep again before
  // looking at the page gives it time to make, and act on, its check.
  clock->advance(kOpenPagePoll);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(fs::exists(page));
  codes->exchange();
  ASSERT_TRUE(testing::eventually([&] {
    // Advanced on every attempt, because the task may not be asleep yet when the first step is
    // made.
    clock->advance(kOpenPagePoll);
    return !fs::exists(page);
  }));
}

TEST_F(TrayFixture, WorkspaceFolderAndApprovalsItem) {
  // A click on the approvals item opens nothing: the record checked below contains the folder
  // alone.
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
