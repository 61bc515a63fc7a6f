// The Google Chat stores the host MCP server reads: only stores the channel has created are
// opened, and the history and overrides come through as the channel wrote them.
#include "taluvo/silo_lifecycle/channels/google_chat_mcp.hpp"

#include <gtest/gtest.h>

#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/overrides.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::channels {
namespace {

namespace gc = channel_google_chat;
using testing::run;

TEST(GoogleChatMcpStores, NoStoreIsCreatedWhereTheChannelHasNone) {
  testing::StartedRuntime rt;
  testing::TempDir dir{"gchat-mcp-"};
  auto stores = run(rt, open_google_chat_mcp_stores(dir.path()));
  EXPECT_EQ(stores.ledger, nullptr);
  EXPECT_EQ(stores.overrides, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / GOOGLE_CHAT_LEDGER_FILE));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / GOOGLE_CHAT_OVERRIDES_FILE));
}

TEST(GoogleChatMcpStores, HistoryAndOverridesReadWhatTheChannelWrote) {
  testing::StartedRuntime rt;
  testing::TempDir dir{"gchat-mcp-"};
  {
    auto ledger = run(rt, gc::Ledger::open(dir.path() / GOOGLE_CHAT_LEDGER_FILE)).value();
    ASSERT_TRUE(run(rt, ledger->mark_turn_started(gc::IngressSource::BindingBridge, "m1", "b")));
    ASSERT_TRUE(
        run(rt, ledger->mark_reply_sent(gc::IngressSource::BindingBridge, "m1", "b", "hi")));
    auto overrides = run(rt, gc::OverrideStore::open(dir.path() / GOOGLE_CHAT_OVERRIDES_FILE));
    ASSERT_TRUE(overrides);
    ASSERT_TRUE(run(rt, (*overrides)->set("spaces/A", "alpha")));
  }

  auto stores = run(rt, open_google_chat_mcp_stores(dir.path()));
  ASSERT_NE(stores.ledger, nullptr);
  ASSERT_NE(stores.overrides, nullptr);
  auto rows = run(rt, stores.ledger->delivery_history("b", {}, {}, 10));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].message_id, "m1");
  EXPECT_EQ((*rows)[0].reply_text, std::optional<std::string>("hi"));
  auto pairs = run(rt, stores.overrides->load_all());
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"spaces/A", "alpha"}}));
}

}  // namespace
}  // namespace taluvo::silo_lifecycle::channels
