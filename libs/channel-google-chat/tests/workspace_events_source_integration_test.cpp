/*
 * Takes messages from a fake Google server through fetching, addressing and prompting, and replies
 * back out through the poster. The source fetches a message, works out whether it addresses the
 * user, and gives it a conversation key and a reply target. Unaddressed messages go into a pending
 * buffer that the next turn under the same key puts in front of its prompt. The outbound half
 * turns a reply target into a POST and sorts the API's answers into error kinds. Tests prepare
 * answers per method and path, and count the recorded requests to see which lookups took place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_google_chat/workspace_events/reply.hpp"
#include "taluvo/channel_google_chat/workspace_events/source.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
namespace core = taluvo::channel_core;
using taluvo::testing::FakeHttpServer;
using taluvo::testing::FakeRequest;
using taluvo::testing::http_response;
using taluvo::testing::run;

namespace {

struct Tokens : taluvo::core::CloudTokenProvider {
  // Resetting it makes get_token succeed without a token, which is a different case from the
  // provider reporting an error.
  std::optional<std::string> token = "user-token";
  boost::asio::awaitable<std::expected<std::optional<std::string>, taluvo::core::CloudTokenError>>
  get_token() override {
    co_return token;
  }
  boost::asio::awaitable<std::expected<void, taluvo::core::CloudTokenError>> clear_token()
      override {
    co_return std::expected<void, taluvo::core::CloudTokenError>();
  }
};

// A Chat API and userinfo endpoint answering from a table of paths.
struct FakeGoogle {
  // Guards the table, because tests replace answers while the server is already running.
  std::mutex m;
  std::map<std::string, std::string> answers;  // "METHOD path" -> raw response
  // Declared after the mutex and the table so that both exist before the first request and outlast
  // the server.
  FakeHttpServer server{[this](const FakeRequest& r) {
    std::lock_guard g(m);
    std::string path = r.path;
    // A POST is looked up without its query, so one entry serves whatever messageId is sent. A GET
    // keeps its query and has to match in full.
    if (r.method == "POST") path = path.substr(0, path.find('?'));
    auto it = answers.find(r.method + " " + path);
    // A path that no test prepared answers 404, so a forgotten entry appears as a missing
    // resource.
    return it == answers.end() ? http_response(404, "Not Found", "nothing here") : it->second;
  }};
  // Takes a whole raw response, which leaves room for unusual headers, and replaces an earlier
  // answer for the same key.
  void set(std::string key, std::string raw) {
    std::lock_guard g(m);
    answers[std::move(key)] = std::move(raw);
  }
  // Compares the whole line. "GET /v1/spaces/N" is also the start of each message fetch in that
  // space, so a prefix count would mix up the two.
  std::size_t exact(std::string_view line) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += (r.method + " " + r.path) == line;
    return n;
  }
  // For endpoints where the rest of the path or the query does not matter.
  std::size_t count(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += (r.method + " " + r.path).starts_with(prefix);
    return n;
  }
};

std::string ok(std::string body) {
  return http_response(200, "OK", body);
}

struct GoogleChatSource : ::testing::Test {
  FakeGoogle google;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  // Shared with the source, so tests can look into the buffer and push to it in the middle of a
  // turn.
  std::shared_ptr<ws::PendingContextBuffer> pending =
      std::make_shared<ws::PendingContextBuffer>(15, 500);
  // Built after the server, the tokens and the buffer, which its initializer uses. The trailing
  // slash on the address must not end up doubled in the request paths.
  std::shared_ptr<ws::GoogleSource> source = std::make_shared<ws::GoogleSource>(
      std::make_shared<ws::WorkspaceMessageFetcher>(
          tokens, ws::ChatFetchConfig{google.server.url() + "/"}, nullptr),
      std::make_shared<ws::UserinfoSelfIdentity>(tokens, google.server.url(), nullptr), pending);

  // The id "me" corresponds to the resource name users/me, which is what mentions and senders are
  // compared with. A test can overwrite this answer before its first fetch.
  void SetUp() override { google.set("GET /oauth2/v2/userinfo", ok(R"({"id":"me","email":"x"})")); }
};

TEST_F(GoogleChatSource, DirectMessagesAreAddressedAndMentionsAddressNamedSpaces) {
  google.set(
      "GET /v1/spaces/D/messages/1",
      ok(R"({"name":"spaces/D/messages/1","text":"hi","sender":{"name":"users/u","type":"HUMAN"},
                    "space":{"name":"spaces/D","spaceType":"DIRECT_MESSAGE"},"thread":{"name":"spaces/D/threads/t"}})"));
  // Has formattedText but no text, so the formatted version becomes the message text. Its first
  // mention carries no user name and must be passed over for the second, users/me, to be found.
  google.set("GET /v1/spaces/N/messages/2",
             ok(R"({"name":"spaces/N/messages/2","formattedText":"*hey*",
                    "sender":{"name":"users/u","type":"HUMAN"},
                    "space":{"name":"spaces/N","spaceType":"SPACE","spaceThreadingState":"THREADED_MESSAGES"},
                    "thread":{"name":"spaces/N/threads/t"},
                    "annotations":[{"type":"USER_MENTION","userMention":{"user":{"displayName":"x"}}},
                                   {"type":"USER_MENTION","userMention":{"user":{"name":"users/me"}}}]})"));
  // Mentions somebody else, which does not address the user.
  google.set(
      "GET /v1/spaces/N/messages/3",
      ok(R"({"name":"spaces/N/messages/3","text":"other","sender":{"name":"users/u","type":"HUMAN"},
                    "space":{"name":"spaces/N","spaceType":"SPACE","spaceThreadingState":"THREADED_MESSAGES"},
                    "annotations":[{"type":"USER_MENTION","userMention":{"user":{"name":"users/them"}}}]})"));

  auto dm = run(source->fetch("spaces/D/messages/1"));
  ASSERT_TRUE(dm) << dm.error().to_string();
  EXPECT_TRUE(dm->addressed);
  // A direct message is keyed by its space even though it has a thread. The reply target keeps the
  // thread, so the answer still lands there.
  EXPECT_EQ(dm->conversation, (core::ConversationKey{"users/u", "spaces/D"}));
  EXPECT_EQ(dm->reply_target.address, R"({"space":"spaces/D","thread":"spaces/D/threads/t"})");

  auto mentioned = run(source->fetch("spaces/N/messages/2"));
  ASSERT_TRUE(mentioned);
  EXPECT_TRUE(mentioned->addressed);
  EXPECT_EQ(mentioned->text, "*hey*");
  // In a threaded named space the thread is the key, which gives each thread its own conversation.
  EXPECT_EQ(mentioned->conversation.second, "spaces/N/threads/t");

  auto other = run(source->fetch("spaces/N/messages/3"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->addressed);
  // Without a thread the address holds an explicit null.
  EXPECT_EQ(other->reply_target.address, R"({"space":"spaces/N","thread":null})");
  // The metadata was complete: no spaces.get, and the identity was asked for once.
  EXPECT_EQ(google.exact("GET /v1/spaces/N"), 0u);
  EXPECT_EQ(google.count("GET /oauth2"), 1u);

  // An echo is a message whose sender is the user's own identity.
  auto echo = run(source->is_echo(core::FetchedMessage{.sender = "users/me"}));
  ASSERT_TRUE(echo);
  EXPECT_TRUE(*echo);
  EXPECT_FALSE(*run(source->is_echo(core::FetchedMessage{.sender = "users/u"})));
}

TEST_F(GoogleChatSource, SpaceKindIsAskedOnceAndFailuresLeaveItUnknown) {
  // The message names its space without giving a type, so the kind takes a separate request to the
  // space itself.
  google.set(
      "GET /v1/spaces/G/messages/1",
      ok(R"({"name":"spaces/G/messages/1","text":"a","sender":{"name":"users/u","type":"HUMAN"},
                    "space":{"name":"spaces/G"},"thread":{"name":"spaces/G/threads/t"}})"));
  google.set("GET /v1/spaces/G", ok(R"({"name":"spaces/G","spaceType":"GROUP_CHAT"})"));
  google.set(
      "GET /v1/spaces/F/messages/1",
      ok(R"({"name":"spaces/F/messages/1","text":"a","sender":{"name":"users/u","type":"HUMAN"},
                    "space":{"name":"spaces/F"},"thread":{"name":"spaces/F/threads/t"}})"));
  // The refused lookup does not fail the fetch; the space kind just stays unknown.
  google.set("GET /v1/spaces/F", http_response(403, "Forbidden", "no"));

  for (int i = 0; i < 2; ++i) {
    auto m = run(source->fetch("spaces/G/messages/1"));
    ASSERT_TRUE(m);
    // A group conversation is keyed by its space even though the message has a thread.
    EXPECT_EQ(m->conversation.second, "spaces/G");
  }
  // Two fetches, one lookup: the kind found the first time is remembered.
  EXPECT_EQ(google.exact("GET /v1/spaces/G"), 1u);

  auto f = run(source->fetch("spaces/F/messages/1"));
  ASSERT_TRUE(f);
  // With an unknown kind the thread serves as the key, and without a mention the message is not
  // taken as addressed. Compare spaces/G, where the known group type discards the thread.
  EXPECT_EQ(f->conversation.second, "spaces/F/threads/t");
  EXPECT_FALSE(f->addressed);
}

TEST_F(GoogleChatSource, BotMessagesNeedNoIdentity) {
  // Any identity lookup would now fail the fetch, so its success shows that none was made.
  google.set("GET /oauth2/v2/userinfo", http_response(500, "Internal Server Error", "down"));
  google.set(
      "GET /v1/spaces/D/messages/1",
      ok(R"({"name":"spaces/D/messages/1","text":"beep","sender":{"name":"users/b","type":"BOT"},
                    "space":{"name":"spaces/D","spaceType":"DM"}})"));
  auto m = run(source->fetch("spaces/D/messages/1"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->sender_is_bot);
  // The bot flag wins over the space type: a bot's message is not addressed even in a direct
  // message.
  EXPECT_FALSE(m->addressed);
  EXPECT_EQ(google.count("GET /oauth2"), 0u);
}

TEST_F(GoogleChatSource, FailuresKeepTheirClass) {
  google.set("GET /v1/spaces/D/messages/ok",
             ok(R"({"name":"spaces/D/messages/ok","sender":{"name":"users/u","type":"HUMAN"},
                    "space":{"name":"spaces/D","spaceType":"DM"}})"));
  google.set("GET /v1/spaces/D/messages/gone", http_response(404, "Not Found", "deleted"));
  google.set("GET /v1/spaces/D/messages/hidden", http_response(403, "Forbidden", "nope"));
  google.set("GET /v1/spaces/D/messages/busy", http_response(503, "Service Unavailable", "later"));
  google.set("GET /v1/spaces/D/messages/bad", ok(R"({"text":"no name"})"));
  using K = core::FetchError::Kind;
  struct Case {
    std::string name;
    K kind;
    std::string text;
  };
  // 404 means the message is gone, 403 is permanent and 503 may be tried again. A 200 without a
  // message name is permanent as well. Rows with an empty text compare the kind alone.
  const std::vector<Case> cases{
      {"gone", K::NotFound,
       "message not found: Message not found or deleted: message 'spaces/D/messages/gone' "
       "(status 404 Not Found): deleted"},
      {"hidden", K::Permanent, ""},
      {"busy", K::Transient, ""},
      {"bad", K::Permanent, ""},
  };
  for (const auto& c : cases) {
    auto r = run(source->fetch("spaces/D/messages/" + c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }

  // A name that would leave the message resource is refused before any request.
  const auto before = google.server.requests().size();
  // Put into a URL, these would climb out of the message path, add a query, hide dots behind
  // percent signs or name nothing. The unchanged request count shows that they are refused
  // locally.
  for (const std::string bad : {"spaces/D/messages/../../../oauth2/v2/userinfo",
                                "spaces/D/messages/1?alt=media", "spaces/D/messages/%2e%2e", ""}) {
    auto r = run(source->fetch(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, K::Permanent) << bad;
  }
  EXPECT_EQ(google.server.requests().size(), before);

  // An identity failure is transient and is not remembered.
  google.set("GET /oauth2/v2/userinfo", http_response(401, "Unauthorized", "expired"));
  auto r = run(source->fetch("spaces/D/messages/ok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "transient fetch failure: Failed to resolve self user identity: userinfo returned "
            "status 401 Unauthorized: expired");
  // The same fetch works once the endpoint recovers. Had the failure been cached, it would go on
  // failing.
  google.set("GET /oauth2/v2/userinfo", ok(R"({"id":"me"})"));
  EXPECT_TRUE(run(source->fetch("spaces/D/messages/ok")));

  // The identity is known by now, so the missing token shows up in the message fetch itself, again
  // as transient.
  tokens->token.reset();
  auto no_token = run(source->fetch("spaces/D/messages/ok"));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(
      no_token.error().to_string(),
      "transient fetch failure: Transport or API failure: no Workspace access token available");
}

TEST_F(GoogleChatSource, FallbackTargetAndCommanders) {
  // Needs both the spaces/ prefix and a message part; a bare space name gives nothing.
  EXPECT_EQ(ws::space_name_of("spaces/S/messages/M"), "spaces/S");
  EXPECT_EQ(ws::space_name_of("spaces/S"), std::nullopt);
  EXPECT_EQ(ws::space_name_of("rooms/S/messages/M"), std::nullopt);
  // Gives a reply address from the name alone, without a fetch, and so without a thread. An id
  // that is no message name has no target.
  auto t = source->fallback_target("spaces/S/messages/M");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, R"({"space":"spaces/S","thread":null})");
  EXPECT_FALSE(source->fallback_target("poison-event-id"));
  // Without a list of commanders nobody may command. with_commanders changes the source in place,
  // so its result can be ignored here.
  EXPECT_FALSE(source->may_command("users/u"));
  source->with_commanders({"users/u"});
  EXPECT_TRUE(source->may_command("users/u"));
  EXPECT_FALSE(source->may_command("users/v"));
}

// Stands in for the agent: it records the prompt, runs the hook, and only then fails or answers. A
// failing turn therefore still leaves its prompt on record.
struct Agent : core::AgentPrompt {
  std::vector<std::string> prompts;
  std::optional<core::AgentPromptError> fail;
  // Runs while the turn is under way, which lets a test add a message between the peek and the
  // clear.
  std::function<void()> during;
  taluvo::base::Awaitable<std::expected<std::string, core::AgentPromptError>> prompt_with_resources(
      std::string, std::string conversation, std::string thread, std::string text,
      std::vector<core::PromptResource>) override {
    // Joined as conversation|thread|text, so one comparison covers the key and the prompt.
    prompts.push_back(conversation + "|" + thread + "|" + text);
    if (during) during();
    if (fail) co_return std::unexpected(*fail);
    co_return std::string("answer");
  }
  taluvo::base::Awaitable<std::expected<Resolved, core::AgentPromptError>> resolve_silo(
      std::string) override {
    co_return Resolved{};
  }
  taluvo::base::Awaitable<std::expected<void, core::AgentPromptError>> cancel(
      std::string, std::string, std::string) override {
    co_return std::expected<void, core::AgentPromptError>();
  }
};

TEST_F(GoogleChatSource, TurnsCarryThePendingContextAndClearItOnlyOnSuccess) {
  google.set(
      "GET /v1/spaces/N/messages/1",
      ok(R"({"name":"spaces/N/messages/1","text":"chatter","sender":{"name":"users/a","type":"HUMAN"},
                    "space":{"name":"spaces/N","spaceType":"SPACE","spaceThreadingState":"UNTHREADED_MESSAGES"}})"));
  // Both messages are in the unthreaded space spaces/N and so share one key. That is how the
  // chatter of users/a gets into the turn of users/b.
  google.set(
      "GET /v1/spaces/N/messages/2",
      ok(R"({"name":"spaces/N/messages/2","text":"@me question","sender":{"name":"users/b","type":"HUMAN"},
                    "space":{"name":"spaces/N","spaceType":"SPACE","spaceThreadingState":"UNTHREADED_MESSAGES"},
                    "annotations":[{"type":"USER_MENTION","userMention":{"user":{"name":"users/me"}}}]})"));
  auto chatter = run(source->fetch("spaces/N/messages/1"));
  ASSERT_TRUE(chatter);
  // Stores the chatter as number 1 under the key spaces/N.
  run(source->on_unaddressed(*chatter));
  auto question = run(source->fetch("spaces/N/messages/2"));
  ASSERT_TRUE(question);
  ASSERT_TRUE(question->addressed);

  auto agent = std::make_shared<Agent>();
  // An agent that is unavailable comes back as TargetUnavailable, carrying the silo's name and not
  // the reason "stopped".
  agent->fail =
      core::AgentPromptError{core::AgentPromptError::Kind::Unavailable, "silo1", "stopped"};
  auto failed = run(source->prompt_silo(agent, "silo1", core::PromptInput{*question, {}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (core::PromptError{core::PromptError::Kind::TargetUnavailable, "silo1"}));
  // The failed turn leaves the chatter in the buffer, so a retry shows it to the agent again.
  EXPECT_EQ(pending->peek("spaces/N").first.size(), 1u);

  agent->fail.reset();
  // Arrives after the prompt was built and gets number 2. The turn saw number 1 and clears up to
  // there, so "late" stays for the next turn.
  agent->during = [&] { pending->push("spaces/N", "users/c", "late"); };
  auto answered = run(source->prompt_silo(agent, "silo1", core::PromptInput{*question, {}}));
  ASSERT_TRUE(answered);
  EXPECT_EQ(agent->prompts.back(),
            "users/b|spaces/N|Messages since your last reply that were not addressed to you:\n"
            "users/a: chatter\n\nMessage addressed to you:\n@me question");
  EXPECT_EQ(pending->peek("spaces/N").first,
            (std::vector<ws::PendingMessage>{{"users/c", "late", 2}}));

  // A default-built message lacks the payload that the source attaches on fetching, so it is
  // refused with an error.
  auto foreign =
      run(source->prompt_silo(agent, "silo1", core::PromptInput{core::FetchedMessage{}, {}}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "Turn execution failed: fetched payload is not a Google Chat message");
}

struct GoogleChatOutbound : ::testing::Test {
  FakeGoogle google;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::shared_ptr<taluvo::base::time::ManualClock> clock =
      std::make_shared<taluvo::base::time::ManualClock>();
  // Built from the members above it, so their order matters. The posting address again ends in a
  // slash.
  ws::GoogleOutboundOwned port{
      std::make_shared<ws::UserReplyPoster>("acct", google.server.url() + "/", tokens, nullptr),
      clock};
  // The JSON in the second field decides where a reply goes; the first field can be arbitrary, as
  // the "x" targets below show.
  core::ReplyTarget target{"spaces/S", R"({"space":"spaces/S","thread":"spaces/S/threads/T"})"};
};

TEST_F(GoogleChatOutbound, PostsAsTheUserUnderTheClientAssignedId) {
  google.set("POST /v1/spaces/S/messages",
             ok(R"({"name":"spaces/S/messages/client-x","thread":{"name":"spaces/S/threads/T"}})"));
  // A message name contributes its space, which gives a full resource name. "event-id" has no
  // space, so the bare id is returned.
  const std::string id = port.client_id("spaces/S/messages/M", 0);
  EXPECT_EQ(id, "spaces/S/messages/" + ws::client_message_id_for("spaces/S/messages/M", 0));
  EXPECT_EQ(port.client_id("event-id", 0), ws::client_message_id_for("event-id", 0));
  // The quotes in the text show that it is escaped in the JSON body.
  auto r = run(port.post(target, "client-x", "hello \"you\""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message_name, "spaces/S/messages/client-x");
  const auto req = google.server.requests().back();
  EXPECT_EQ(req.path, "/v1/spaces/S/messages?messageId=client-x");
  EXPECT_EQ(req.body, R"({"text":"hello \"you\"","thread":{"name":"spaces/S/threads/T"}})");

  // The empty answer names no message, so the result is put together from the space and the id
  // that was sent: spaces/S/messages/ plus client-y.
  google.set("POST /v1/spaces/S/messages", ok("{}"));
  auto unthreaded =
      run(port.post({"spaces/S", R"({"space":"spaces/S","thread":null})"}, "client-y", "t"));
  ASSERT_TRUE(unthreaded);
  EXPECT_EQ(unthreaded->message_name, "spaces/S/messages/client-y");
  // A null thread is left out of the body instead of being sent as null.
  EXPECT_EQ(google.server.requests().back().body, R"({"text":"t"})");

  // The space becomes part of the request path, so one with further segments is rejected.
  auto crafted = run(port.post({"x", R"({"space":"spaces/S/../../v1/other"})"}, "client-z", "t"));
  ASSERT_FALSE(crafted);
  EXPECT_EQ(crafted.error().to_string(),
            "Outbound API error: conversation target is not a Chat space");

  // Valid JSON without a space gets an error of its own.
  auto no_space = run(port.post({"x", R"({"thread":null})"}, "client-z", "t"));
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error().to_string(), "Outbound API error: conversation target has no space");
}

TEST_F(GoogleChatOutbound, ErrorsAreReportedAsTheWorkerHandlesThem) {
  using K = core::ReplyError::Kind;
  struct Case {
    std::string raw;
    core::ReplyError want;
  };
  // A 429 passes on Retry-After when present, here 30, and otherwise leaves the delay open. A 409
  // counts as AlreadyExists if its body has the status text or the posted id, client-x; any other
  // 409 is an Api error quoting the body. A 200 that cannot be parsed is an Api error too. The
  // first answer is written out by hand because it needs the extra header.
  const std::vector<Case> cases{
      {"HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nRetry-After: 30\r\nContent-Length: "
       "4\r\n\r\nslow",
       {K::RateLimited, 30, {}}},
      {http_response(429, "Too Many Requests", "slow"), {K::RateLimited, std::nullopt, {}}},
      {http_response(409, "Conflict", R"({"status":"ALREADY_EXISTS"})"),
       {K::AlreadyExists, {}, {}}},
      {http_response(409, "Conflict", "client-x is taken"), {K::AlreadyExists, {}, {}}},
      {http_response(409, "Conflict", "other"),
       {K::Api, {}, "conflict (409) not recognised as ALREADY_EXISTS: other"}},
      {http_response(400, "Bad Request", "bad"),
       {K::Api, {}, "Chat API returned status 400 for space 'spaces/S': bad"}},
      {ok("not json"), {K::Api, {}, ""}},
  };
  for (const auto& c : cases) {
    google.set("POST /v1/spaces/S/messages", c.raw);
    auto r = run(port.post(target, "client-x", "t"));
    ASSERT_FALSE(r) << c.raw;
    // An Api row with empty text stands for a parse failure. Its tail comes from the JSON parser,
    // so the test fixes the prefix alone.
    if (c.want.kind == K::Api && c.want.text.empty()) {
      EXPECT_TRUE(r.error().text.starts_with("JSON serialization/deserialization failed: "));
    } else {
      EXPECT_EQ(r.error(), c.want) << c.raw;
    }
  }
  // A provider that succeeds without a token is still an error here, and the text names the
  // account.
  tokens->token.reset();
  auto r = run(port.post(target, "client-x", "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text,
      "failed to obtain access token for account 'acct': token provider returned no access token");
}

}  // namespace
