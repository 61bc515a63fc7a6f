/*
 * Drives one chat message from a pulled event to a posted answer, with a fake HTTP server in place
 * of Google and a stub agent. The ingress writes the event to the ledger, and the worker, sharing
 * that ledger, fetches the message text, prompts the agent and posts the reply. The event must be
 * ingested before the turn runs, since the turn is started by the message's resource name alone.
 * The test then checks the prompt, the posts and the stored status.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_core/worker.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/workspace_events/ingress.hpp"
#include "taluvo/channel_google_chat/workspace_events/reply.hpp"
#include "taluvo/channel_google_chat/workspace_events/source.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace gc = taluvo::channel_google_chat;
namespace ws = taluvo::channel_google_chat::workspace_events;
namespace core = taluvo::channel_core;
using taluvo::testing::FakeHttpServer;
using taluvo::testing::FakeRequest;
using taluvo::testing::http_response;
using taluvo::testing::run;

namespace {

// Hands out a fixed token without any network call, and one instance serves the message fetcher,
// the identity lookup and the reply poster.
struct Tokens : taluvo::core::CloudTokenProvider {
  boost::asio::awaitable<std::expected<std::optional<std::string>, taluvo::core::CloudTokenError>>
  get_token() override {
    co_return std::optional<std::string>("user-token");
  }
  boost::asio::awaitable<std::expected<void, taluvo::core::CloudTokenError>> clear_token()
      override {
    co_return std::expected<void, taluvo::core::CloudTokenError>();
  }
};

// Records every prompt and answers with a fixed text long enough to need two posts.
struct Agent : core::AgentPrompt {
  // Guards `prompts` while a turn may be running; the test reads the list without it, after `run`
  // has returned.
  std::mutex m;
  std::vector<std::string> prompts;
  taluvo::base::Awaitable<std::expected<std::string, core::AgentPromptError>> prompt_with_resources(
      std::string silo, std::string conversation, std::string thread, std::string text,
      std::vector<core::PromptResource>) override {
    std::lock_guard g(m);
    prompts.push_back(silo + "|" + conversation + "|" + thread + "|" + text);
    // One character over 4000, so the reply splits into a chunk of 4000 and a chunk holding a
    // single `a`.
    co_return std::string(4001, 'a');
  }
  taluvo::base::Awaitable<std::expected<Resolved, core::AgentPromptError>> resolve_silo(
      std::string typed) override {
    co_return Resolved{Resolved::Kind::Found, typed};
  }
  taluvo::base::Awaitable<std::expected<void, core::AgentPromptError>> cancel(
      std::string, std::string, std::string) override {
    co_return std::expected<void, core::AgentPromptError>();
  }
};

// A pulled event goes through the ingress into the ledger, and the turn worker answers it as
// the user, in two chunks under their client-assigned ids.
TEST(WorkspaceEventsTurn, PulledMessageIsAnsweredInTheSpaceAsTheUser) {
  taluvo::testing::TempDir dir("ws-turn");
  FakeHttpServer google([](const FakeRequest& r) {
    // The account's own id differs from the sender `users/u`, so the message is not taken for one
    // of its own.
    if (r.path == "/oauth2/v2/userinfo") return http_response(200, "OK", R"({"id":"me"})");
    if (r.method == "GET" && r.path == "/v1/spaces/D/messages/1")
      return http_response(200, "OK", R"({"name":"spaces/D/messages/1","text":"hello",
        "sender":{"name":"users/u","type":"HUMAN"},"space":{"name":"spaces/D","spaceType":"DIRECT_MESSAGE"},
        "thread":{"name":"spaces/D/threads/t"}})");
    if (r.method == "POST") {
      // `messageId=` is 10 characters long, so the substring starts at the id itself. The reply
      // echoes it: id `x` gives the name `spaces/D/messages/x`.
      const auto id = r.path.substr(r.path.find("messageId=") + 10);
      return http_response(200, "OK", R"({"name":"spaces/D/messages/)" + id + R"("})");
    }
    // Any other request gets a 404, so a call to a wrong path cannot pass for a success.
    return http_response(404, "Not Found", "");
  });

  auto opened = run(gc::Ledger::open(dir.path() / "google-chat-ledger.sqlite"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto ledger = *opened;
  ws::WorkspaceEventsIngressPipeline pipeline("acct", ledger);
  // The event body names the message but carries no text; `hello` can only reach the agent through
  // the fetch from the server.
  const ws::ReceivedMessage delivery{"ack-1",
                                     "pubsub-1",
                                     R"({"message":{"name":"spaces/D/messages/1"}})",
                                     {{"ce-type", "google.workspace.chat.message.v1.created"},
                                      {"ce-subject", "//chat.googleapis.com/spaces/D"}},
                                     std::nullopt};
  EXPECT_EQ(pipeline.ingest(delivery).kind, ws::IngestOutcome::Kind::Committed);
  // Pub/Sub may deliver an event more than once, so the identical second delivery must be
  // recognised and not committed again.
  EXPECT_EQ(pipeline.ingest(delivery).kind, ws::IngestOutcome::Kind::Deduped);

  auto tokens = std::make_shared<Tokens>();
  auto pending = std::make_shared<ws::PendingContextBuffer>(15, 500);
  auto source = std::make_shared<ws::GoogleSource>(
      std::make_shared<ws::WorkspaceMessageFetcher>(tokens, ws::ChatFetchConfig{google.url()},
                                                    nullptr),
      std::make_shared<ws::UserinfoSelfIdentity>(tokens, google.url(), nullptr), pending);
  auto outbound = std::make_shared<ws::GoogleOutboundOwned>(
      std::make_shared<ws::UserReplyPoster>("acct", google.url(), tokens, nullptr));
  auto agent = std::make_shared<Agent>();
  core::WorkerConfig config;
  config.default_silo = "main";
  // No practical limit, so a slow machine cannot cut the turn short.
  config.turn_deadline = std::chrono::nanoseconds::max();
  // No pause between chunks, which keeps the two posts from slowing the test.
  config.delivery.send_interval = std::chrono::nanoseconds(0);
  auto worker = core::TurnWorker::create(config, source, agent, outbound, ledger->channel_ledger(),
                                         taluvo::base::time::system_clock());
  run(worker->turn("spaces/D/messages/1"));

  ASSERT_EQ(agent->prompts.size(), 1u);
  // In this direct message the sender fills the conversation slot and the space fills the thread
  // slot; the message's own thread `spaces/D/threads/t` is not part of the prompt.
  EXPECT_EQ(agent->prompts[0], "main|users/u|spaces/D|hello");
  std::vector<FakeRequest> posts;
  // The server also recorded the GET requests, so the posts are picked out, in the order they
  // arrived.
  for (const auto& r : google.requests())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 2u);
  // The id is derived from the message name and the chunk index alone, so the test can compute the
  // same value and a repeated send would carry it again.
  EXPECT_EQ(posts[0].path, "/v1/spaces/D/messages?messageId=" +
                               ws::client_message_id_for("spaces/D/messages/1", 0));
  EXPECT_EQ(posts[1].path, "/v1/spaces/D/messages?messageId=" +
                               ws::client_message_id_for("spaces/D/messages/1", 1));
  // The leftover character, 4001 - 4000 = 1, sent into the thread the incoming message came from.
  EXPECT_EQ(posts[1].body, R"({"text":"a","thread":{"name":"spaces/D/threads/t"}})");

  // A separate read-only connection sees what was really committed to the file, not what the open
  // ledger holds in memory.
  auto db =
      taluvo::base::sqlite::Connection::open_read_only(dir.path() / "google-chat-ledger.sqlite");
  ASSERT_TRUE(db);
  auto st = db->prepare(
      "SELECT status FROM inbox_entries WHERE message_resource_name = 'spaces/D/messages/1'");
  ASSERT_TRUE(st);
  auto row = st->step();
  // Two checks: the step itself succeeded, and it produced a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->column_text(0), "completed");
}

}  // namespace
