// Building the management state, its defaults, and the tickets it holds.

#include <gtest/gtest.h>

#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/management_server/state.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

TEST(StateBuilderTest, ReportsTheFirstMissingInputInOrder) {
  auto client = std::make_shared<net::HttpClient>();
  // Everything a state needs, for the rows that then take one shared input away.
  auto complete = [client] {
    return without_terminal_daemon(ManagementStateBuilder())
        .integrity_changed(std::make_shared<std::atomic<bool>>(false))
        .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
        .data_dir("/d")
        .home_dir("/h")
        .token("t")
        .bootstrap_code("c")
        .http_client(client)
        .base_path("/b")
        .dist_dir("/u");
  };
  struct Case {
    std::string name;
    // Each row makes its own builder when it runs, so no input set for one row carries over to the
    // next.
    std::function<ManagementStateBuilder()> make;
    std::string error;
  };
  // With several inputs missing, one is named, in a fixed order: data_dir comes before token, and
  // token before dist_dir. The first row leaves out home_dir and more as well, yet data_dir is
  // reported. In the last four rows a null pointer counts as a missing input.
  const std::vector<Case> cases = {
      {"no data_dir",
       [] {
         return ManagementStateBuilder()
             .integrity_changed(std::make_shared<std::atomic<bool>>(false))
             .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
             .token("t");
       },
       "management state missing required field: data_dir"},
      {"token and dist_dir missing",
       [client] {
         return ManagementStateBuilder()
             .integrity_changed(std::make_shared<std::atomic<bool>>(false))
             .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
             .data_dir("/d")
             .home_dir("/h")
             .bootstrap_code("c")
             .http_client(client)
             .base_path("/b");
       },
       "management state missing required field: token"},
      {"no dist_dir",
       [client] {
         return ManagementStateBuilder()
             .integrity_changed(std::make_shared<std::atomic<bool>>(false))
             .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
             .data_dir("/d")
             .home_dir("/h")
             .token("t")
             .bootstrap_code("c")
             .http_client(client)
             .base_path("/b");
       },
       "management state missing required field: dist_dir"},
      {"no integrity flag shared with the ledger writer",
       [complete] { return complete().integrity_changed(nullptr); },
       "management state missing required field: integrity_changed"},
      {"no update slot shared with the update checker",
       [complete] { return complete().update_slot(nullptr); },
       "management state missing required field: update_slot"},
      {"no change broadcaster shared with the terminal observer",
       [complete] { return complete().harness_agent_events(nullptr); },
       "management state missing required field: harness_agent_events"},
      {"no terminal observer of the application's",
       [complete] { return complete().terminal_state_observer(nullptr); },
       "management state missing required field: terminal_state_observer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = c.make().build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), c.error);
    // A missing input is a fault in setting up the server, not in a request, so it maps to 500.
    EXPECT_EQ(built.error().status_code(), 500);
  }
}

TEST(StateBuilderTest, DefaultsAndSharedStores) {
  taluvo::testing::TempDir dir{"mgmt-state"};
  auto s = make_state(dir.path());
  EXPECT_EQ(s.ollama_base_url, "http://localhost:11434");
  EXPECT_EQ(s.omlx_base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(s.layout_store->path(), dir / "data" / "layout-doc.json");
  ManagementState copy = s;
  copy.bound_port->store(3335);
  EXPECT_EQ(s.bound_port->load(), 3335);
  // Minted through the copy and consumed through the original, which works only if both hold the
  // same ticket store.
  auto ticket = copy.page_event_tickets->mint("page-events");
  EXPECT_TRUE(s.page_event_tickets->consume("page-events", ticket));
  {
    // Both states refer to the same mutex. The inner block releases it before the lock below,
    // which would otherwise have the thread wait for itself.
    std::lock_guard lock(copy.bootstrap_code->mutex);
    copy.bootstrap_code->value.reset();
  }
  std::lock_guard lock(s.bootstrap_code->mutex);
  EXPECT_FALSE(s.bootstrap_code->value);
}

TEST(TicketStoreTest, OneUseExpiringAndBounded) {
  auto clock = std::make_shared<base::time::ManualClock>();
  // The store takes its time from a manual clock, so expiry is tested without waiting.
  TicketStore store(clock);
  auto t = store.mint("page-events");
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Presenting a ticket under the wrong id does not use it up, so the next line can still consume
  // it.
  EXPECT_FALSE(store.consume("terminal-1", t)) << "minted for another id";
  EXPECT_TRUE(store.consume("page-events", t));
  EXPECT_FALSE(store.consume("page-events", t)) << "used";

  auto late = store.mint("page-events");
  // A ticket is already expired at an age of exactly 30 seconds.
  clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(store.consume("page-events", late)) << "expired";

  auto oldest = store.mint("page-events");
  // With the first ticket this makes 1025, one more than the store holds, so the oldest gives way.
  // The clock stands still here, so the ticket is not lost through expiry.
  for (int i = 0; i < 1024; ++i) store.mint("page-events");
  EXPECT_EQ(store.size(), 1024u);
  EXPECT_FALSE(store.consume("page-events", oldest)) << "dropped when full";
}

}  // namespace
}  // namespace taluvo::management_server::testing

namespace taluvo::management_server::testing {
namespace {

class RecordingCoordinator : public TerminalDelegationCoordinator {
 public:
  // Keeps the check that is handed over, so that the test can call it directly with launches of
  // its choice.
  void set_launch_check(LaunchCheck c) override { check = std::move(c); }
  LaunchCheck check;
};

TEST(LaunchCheckTest, OnlyNamedAgentsOfFourProgramsAreChecked) {
  taluvo::testing::TempDir dir{"mgmt-launch"};
  auto coordinator = std::make_shared<RecordingCoordinator>();
  auto built = without_terminal_daemon(ManagementStateBuilder())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token("t")
                   .bootstrap_code("c")
                   .http_client(std::make_shared<net::HttpClient>())
                   .base_path(dir / "ws")
                   .dist_dir(dir / "dist")
                   .data_dir(dir / "data")
                   .home_dir(dir / "home")
                   .terminal_coordinator(coordinator)
                   .install_launch_check(true)
                   .build();
  ASSERT_TRUE(built);
  // Filled during build(), because a coordinator was given and install_launch_check was on.
  ASSERT_TRUE(coordinator->check);
  auto& check = coordinator->check;
  // An empty result lets the launch go ahead, and a string is the reason for refusing it. Nothing
  // in the fresh home directory connects codex, so it is refused, while copilot is not checked for
  // that.
  EXPECT_EQ(check({"copilot", true, "s"}, std::nullopt), std::nullopt);
  EXPECT_EQ(
      check({"codex", true, "s"}, std::nullopt),
      "codex is not connected to Taluvo, so it would start without the Taluvo tools; delegate to a "
      "connected program instead");
  // The silo name would climb out of its directory, so the check answers with a message about the
  // name.
  auto escape = check({"claude", true, "../../etc"}, std::nullopt);
  ASSERT_TRUE(escape);
  EXPECT_NE(escape->find("invalid silo name"), std::string::npos);

  // The same inputs without a coordinator: asking for the launch check must not make the build
  // fail.
  auto plain = without_terminal_daemon(ManagementStateBuilder())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token("t")
                   .bootstrap_code("c")
                   .http_client(std::make_shared<net::HttpClient>())
                   .base_path(dir / "ws")
                   .dist_dir(dir / "dist")
                   .data_dir(dir / "data")
                   .home_dir(dir / "home")
                   .install_launch_check(true)
                   .build();
  EXPECT_TRUE(plain) << "no coordinator: nothing to install";
}

}  // namespace
}  // namespace taluvo::management_server::testing
