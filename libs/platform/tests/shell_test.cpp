/*
 * Runs the headless shell and the command table without a display. Most shell cases do their work
 * in the setup callback passed to run(), which executes inside the loop; run() returns the exit
 * code once an exit request goes through. Run events are handed to a second callback that may veto
 * an exit. The dialog and tray cases record callbacks in local vectors and compare them after the
 * loop has ended.
 */
#include "taluvo/platform/shell.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::platform {
namespace {

// Turns run events into text so that a test can compare the whole sequence at once. An exit
// request with code 3 becomes "requested 3" and one without a code becomes plain "requested".
struct Events {
  std::vector<std::string> seen;
  bool prevent_codeless = true;
  // Takes the event by non-const reference because prevent_exit() has to act on the shell's own
  // object.
  void operator()(RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) {
      seen.push_back(e.code ? "requested " + std::to_string(*e.code) : "requested");
      if (!e.code && prevent_codeless) e.prevent_exit();
    } else {
      seen.push_back("exit");
    }
  }
};

TEST(HeadlessShell, CodelessExitIsPreventedAndCodedExitEndsTheLoop) {
  auto shell = make_headless_shell();
  // Passed to run() through a lambda that captures it by reference, so the events land in this
  // object and not in a copy.
  Events events;
  int code = shell->run(
      [&]() -> std::expected<void, std::string> {
        EXPECT_TRUE(shell->on_main_thread());
        // Requested before the coded exit, and the other thread is joined before setup returns, so
        // the order is fixed: the codeless request is recorded and vetoed, the loop goes on, then
        // code 3 ends it.
        shell->request_exit_without_code();
        // From another thread, as the signal watcher does.
        std::thread([&] { shell->request_exit(3); }).join();
        return {};
      },
      [&](RunEvent& e) { events(e); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"requested", "requested 3", "exit"}));
  EXPECT_FALSE(shell->post([] {})) << "posting after the loop ended must fail";
}

TEST(HeadlessShell, SetupErrorEndsWithCodeOneAndNoExitEvent) {
  auto shell = make_headless_shell();
  Events events;
  int code = shell->run([]() -> std::expected<void, std::string> { return std::unexpected("no"); },
                        [&](RunEvent& e) { events(e); });
  // A failed setup makes run() return 1 without calling the event callback, not even for the final
  // exit event.
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(events.seen.empty());
}

TEST(HeadlessShell, StateByTypeKeepsTheFirstObject) {
  auto shell = make_headless_shell();
  EXPECT_EQ(shell->state<int>(), nullptr);
  EXPECT_TRUE(shell->manage(std::make_shared<int>(1)));
  // The slot for int is taken, so the second object is refused and the stored value stays 1.
  EXPECT_FALSE(shell->manage(std::make_shared<int>(2)));
  EXPECT_EQ(*shell->state<int>(), 1);
}

TEST(HeadlessShell, DialogsAnswerTheSecondButtonAndTheTrayIsAModel) {
  auto shell = make_headless_shell();
  std::vector<std::size_t> answers;
  std::vector<std::string> clicks;
  shell->run(
      [&]() -> std::expected<void, std::string> {
        auto t = shell->create_tray({.id = "main-tray", .png = shell_icons::shell_tray_on},
                                    {{"a", "A"}, {"", ""}, {"b", "B"}},
                                    [&](const std::string& id) { clicks.push_back(id); });
        EXPECT_TRUE(t.has_value());
        EXPECT_TRUE(shell->has_tray("main-tray"));
        EXPECT_TRUE(shell->insert_item(0, {"u", "Update"}).has_value());
        // The id "u" is already in the menu, so the insert is refused even though the text
        // differs, and "Update" stays in front.
        EXPECT_FALSE(shell->insert_item(0, {"u", "Again"}).has_value());
        EXPECT_TRUE(shell->set_item_enabled("b", false).has_value());
        EXPECT_EQ(shell->set_item_text("zz", "x").error(), "no menu item zz");
        shell->click("b");  // greyed: ignored
        shell->click("a");
        shell->show_dialog({.message = "Stop?", .buttons = {"Stop", "Cancel"}},
                           [&](std::size_t i) { answers.push_back(i); });
        // No buttons are given here, and the answer is index 0; the two-button dialog above
        // answers 1, its Cancel. The exit is requested from this last callback so that both
        // answers arrive before the loop ends.
        shell->show_dialog({.message = "Info"}, [&](std::size_t i) {
          answers.push_back(i);
          shell->request_exit(0);
        });
        return {};
      },
      [](RunEvent&) {});
  EXPECT_EQ(answers, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(clicks, (std::vector<std::string>{"a"}));
  auto menu = shell->menu();
  // Three tray entries plus the inserted one. Inserting at 0 moved "b" from index 2 to 3, where
  // its disabled state is checked.
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].text, "Update");
  EXPECT_FALSE(menu[3].enabled);
}

TEST(HeadlessShell, OpenerGetsTheUrlAsItsOnlyArgument) {
  testing::TempDir dir("shell-opener");
  auto log = dir.path() / "opened";
  auto opener = dir.path() / "opener";
  {
    // The inner block closes the script before it is launched: this flushes the text, and Linux
    // refuses to execute a file still open for writing.
    std::ofstream f(opener);
    // The script logs its argument count and first argument, so a URL split at its space would
    // show a count of 2 instead of 1.
    f << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  auto shell = make_headless_shell({.opener = opener});
  ASSERT_TRUE(shell->open_url("http://127.0.0.1:1/chat/#bootstrap=x y").has_value());
  // The opener is a separate process, so its log is polled for, up to 2000 times 5 ms, about 10
  // seconds.
  for (int i = 0; i < 2000 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1|http://127.0.0.1:1/chat/#bootstrap=x y");

  auto missing = make_headless_shell({.opener = dir.path() / "none"});
  EXPECT_FALSE(missing->open_url("http://x").has_value());
}

TEST(CommandTable, UnknownAndDuplicateNamesAndThrowingCommands) {
  CommandTable t;
  EXPECT_TRUE(t.add("approval_deny_default",
                    [](nlohmann::json a) -> CommandResult { co_return a.at("id"); }));
  // The duplicate is refused and its null handler is not stored; the first handler still answers
  // "p1" below.
  EXPECT_FALSE(t.add("approval_deny_default", nullptr));
  EXPECT_TRUE(t.add("broken", [](nlohmann::json a) -> CommandResult { co_return a.at("id"); }));
  auto invoke = [&](std::string name, nlohmann::json args) {
    return taluvo::testing::run(t.invoke(std::move(name), std::move(args)));
  };
  EXPECT_EQ(*invoke("approval_deny_default", {{"id", "p1"}}), "p1");
  EXPECT_EQ(invoke("nope", {}).error(), "unknown command nope");
  // The handler's at("id") throws on an object without that key, and invoke() must turn the
  // exception into an error result.
  EXPECT_FALSE(invoke("broken", nlohmann::json::object()).has_value());
}

}  // namespace
}  // namespace taluvo::platform
