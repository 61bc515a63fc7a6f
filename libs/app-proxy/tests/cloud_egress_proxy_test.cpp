// The egress proxy's pure parts: what it forwards of a request and how it reads answers.
#include "taluvo/app_proxy/cloud_egress_proxy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "taluvo/base/crypto.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace ap = taluvo::app_proxy;

TEST(EgressRoutes, OnlyTheFourExactRoutesPass) {
  // The path is compared as it stands, with no clean-up first: "/v1/../v1/models" would resolve to
  // an allowed route and is still refused, as are a trailing slash and a different case.
  const std::pair<std::string, bool> cases[] = {
      {"/v1/chat/completions", true}, {"/v1/responses", true}, {"/v1/models", true},
      {"/v1/embeddings", true},       {"/v1/models/", false},  {"/v1/models/x", false},
      {"/v1/../v1/models", false},    {"/v1/models..", false}, {"/", false},
      {"/V1/models", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(ap::is_allowed_route(path), ok) << path;
}

TEST(EgressHeaders, RequestAndResponseAllowLists) {
  taluvo::net::ClientHeaders h{
      {"Cookie", "a=1"}, {"X-Api-Key", "k"},        {"Authorization", "Bearer x"},
      {"Host", "evil"},  {"User-Agent", "agent/1"}, {"Accept-Encoding", "gzip"},
      {"accept", "a"},   {"accept", "b"},           {"Content-Type", "application/json"}};
  // The list is filtered in place. Names match in any case, while the kept headers retain their
  // spelling, their order and their duplicates, as the two accept entries show. Authorization goes
  // too, since it holds the agent's key and not the cloud's.
  ap::strip_forbidden_headers(h);
  taluvo::net::ClientHeaders kept{{"User-Agent", "agent/1"},
                                  {"Accept-Encoding", "gzip"},
                                  {"accept", "a"},
                                  {"accept", "b"},
                                  {"Content-Type", "application/json"}};
  EXPECT_EQ(h, kept);
  for (auto name : {"Content-Type", "x-request-id", "Retry-After", "x-ratelimit-reset-tokens"})
    EXPECT_TRUE(ap::is_safe_response_header(name)) << name;
  // Length and transfer coding describe the upstream's framing of the body, which need not be that
  // of the proxy's own answer.
  for (auto name : {"set-cookie", "content-encoding", "content-length", "transfer-encoding"})
    EXPECT_FALSE(ap::is_safe_response_header(name)) << name;
}

TEST(EgressInspection, TakesTheLatestUserPromptAndAsksForUsage) {
  struct Case {
    std::string body;
    std::optional<std::string> model;
    std::optional<std::string> prompt;
    std::string forwarded;
  };
  // The prompt is the last user message; of a message in parts, the texts are joined with a
  // newline and the image is skipped. Usage is asked for when stream_options is absent or null,
  // and any other value is left as it is, even include_usage false. JSON is written out again
  // without blanks but with its key order, so "[1, 2]" becomes "[1,2]"; a body that is not JSON
  // passes unchanged.
  const Case cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"old"},{"role":"assistant","content":"x"},{"role":"user","content":"new"}]})",
       "m", "new",
       R"({"model":"m","messages":[{"role":"user","content":"old"},{"role":"assistant","content":"x"},{"role":"user","content":"new"}],"stream_options":{"include_usage":true}})"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},{"type":"text","text":"b"}]}]})",
       std::nullopt, "a\nb",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},{"type":"text","text":"b"}]}],"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"include_usage":false}, "messages":[]})", std::nullopt, std::nullopt,
       R"({"stream_options":{"include_usage":false},"messages":[]})"},
      {R"({"stream_options":null})", std::nullopt, std::nullopt,
       R"({"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":"keep"})", std::nullopt, std::nullopt, R"({"stream_options":"keep"})"},
      {R"([1, 2])", std::nullopt, std::nullopt, "[1,2]"},
      {"not json", std::nullopt, std::nullopt, "not json"},
  };
  for (const auto& c : cases) {
    auto r = ap::inspect_and_inject_request(c.body);
    EXPECT_EQ(r.model, c.model) << c.body;
    EXPECT_EQ(r.prompt_text, c.prompt) << c.body;
    EXPECT_EQ(r.body, c.forwarded) << c.body;
    if (c.prompt) {
      EXPECT_EQ(r.prompt_hash, taluvo::base::crypto::sha256_hex(*c.prompt));
    }
  }
}

TEST(EgressInspection, LongPromptsAreCutAtACharacterBoundary) {
  auto prompt_of = [](const std::string& text) {
    // The additional pair of braces makes messages an array holding one object, not an object
    // itself.
    nlohmann::json body{{"messages", {{{"role", "user"}, {"content", text}}}}};
    return *ap::inspect_and_inject_request(body.dump()).prompt_text;
  };
  // The cap is 4096 bytes, not characters. In the second check the character begins at offset
  // 4095, below the cap, so the result is 4095 + 3 = 4098 bytes and "tail" is lost.
  EXPECT_EQ(prompt_of(std::string(5000, 'a')).size(), 4096u);
  // A three-byte character starting at offset 4095 is kept whole.
  EXPECT_EQ(prompt_of(std::string(4095, 'a') + "\xE2\x82\xAC" + "tail").size(), 4098u);
}

TEST(EgressInspection, CloudRejectionOf401) {
  // An empty body counts as the cloud's own rejection. Otherwise the words are looked for in any
  // case, in error itself or in error.message; under another key or in an array they do not count.
  // A true result costs the user the session, so a login page must give false.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {R"({"error":"Session expired"})", true},
      {R"({"error":{"message":"UNAUTHORIZED"}})", true},
      {R"({"error":{"message":"bad key"}})", false},
      {R"({"error":{"code":1}})", false},
      {R"({"detail":"session"})", false},
      {R"(["session"])", false},
      {"<html>login</html>", false},
      {std::string(65536, '<'), true},  // cut at the read limit
  };
  for (const auto& [body, cloud] : cases)
    EXPECT_EQ(ap::is_taluvo_cloud_401(body), cloud) << body.substr(0, 40);
}

TEST(EgressInspection, Structured503) {
  auto r = ap::structured_503();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.get("content-type"), "application/problem+json");
  EXPECT_EQ(r.headers.get("retry-after"), "60");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  // The body is compared as text, so the order of the fields is fixed as well as their names.
  EXPECT_EQ(
      r.body,
      R"({"status":503,"reason":"cloud-session-revoked","state":"paused","reauthEndpoint":"/api/auth/cloud-session"})");
}

// Holds what the parser carries from one chunk to the next: the unfinished line, the data of the
// unfinished event, and the text and usage gathered so far. One object must be used for one
// stream.
struct Parsed {
  std::string line_buf, event_data, text;
  bool capped = false;
  ap::UsageFields usage;
  // With chat set, text is taken from choices[].delta.content; without it, from a delta that is
  // itself a string.
  void feed(std::string_view chunk, bool chat = true) {
    line_buf += chunk;
    ap::parse_sse_incremental(line_buf, event_data, chat, text, capped, usage);
  }
};

TEST(EgressAccounting, StreamedEventsAcrossChunks) {
  Parsed p;
  // The line is complete but its event is not: the blank line that closes it is the first byte of
  // the next chunk. That chunk also shows that CRLF endings and comment lines are accepted.
  p.feed("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n");
  p.feed("\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n: comment\n");
  // There is no blank after the colon here, and such a line adds nothing to the text.
  p.feed("data:{\"choices\":[{\"delta\":{\"content\":\"IGNORED\"}}]}\n\n");
  // The chunk ends in the middle of the JSON, so the partial line has to wait in line_buf until
  // the next chunk completes it.
  p.feed("event: x\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,");
  p.feed("\"completion_tokens\":34}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(p.text, "Hello");
  EXPECT_EQ(p.usage.input_tokens, 12);
  EXPECT_EQ(p.usage.output_tokens, 34);
  EXPECT_TRUE(p.line_buf.empty());

  Parsed responses;
  responses.feed("data: {\"delta\":\"a\"}\n\ndata: {\"delta\":\"b\"}\n\n", false);
  EXPECT_EQ(responses.text, "ab");
}

TEST(EgressAccounting, CapsDropAccountingDataOnly) {
  Parsed big;
  std::string half(ap::kResponseTextCap / 2, 'x');
  big.feed("data: {\"delta\":\"" + half + "\"}\n\n", false);
  // The two pieces add up to one byte less than the cap, so the two-byte character that follows
  // starts on the last free byte and ends one past it. The z after it and the whole next event are
  // dropped.
  big.feed("data: {\"delta\":\"" + half.substr(1) + "\"}\n\n", false);
  big.feed("data: {\"delta\":\"\xC3\xA9z\"}\n\ndata: {\"delta\":\"later\"}\n\n", false);
  // The character straddling the cap is kept whole; nothing after it.
  EXPECT_EQ(big.text.size(), ap::kResponseTextCap + 1);
  EXPECT_TRUE(big.capped);

  Parsed flood;
  // Five MiB without a newline are more than the parser will hold, so it lets the buffer go. The
  // newline that opens the next chunk ends the lost line, and the event after it is read normally.
  flood.feed(std::string(5 * 1024 * 1024, 'y'));
  EXPECT_TRUE(flood.line_buf.empty());
  flood.feed("\ndata: {\"delta\":\"ok\"}\n\n", false);
  EXPECT_EQ(flood.text, "ok");
}

TEST(EgressAccounting, JsonUsageOfABufferedAnswer) {
  auto u = ap::extract_json_usage(
      R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  EXPECT_EQ(u.input_tokens, 3);
  EXPECT_EQ(u.output_tokens, 4);
  EXPECT_EQ(u.response_text, "hi");
  // A token count given as a string is not converted; the field stays empty, which differs from a
  // count of 0. A body that is not JSON leaves the fields empty too.
  auto none = ap::extract_json_usage(R"({"usage":{"prompt_tokens":"3"}})");
  EXPECT_FALSE(none.input_tokens);
  EXPECT_FALSE(none.response_text);
  EXPECT_FALSE(ap::extract_json_usage("nope").output_tokens);
}

}  // namespace

namespace {

TEST(KeychainTokenProvider, ReadsTheKeychainOnceAMinuteAndClearsIt) {
  // The clock moves only when the test advances it, so the minute passes without waiting.
  auto clock = std::make_shared<taluvo::base::time::ManualClock>();
  std::atomic<int> reads{0};
  std::atomic<int> clears{0};
  auto provider = std::make_shared<ap::KeychainTokenProvider>(
      [&]() -> std::expected<std::optional<std::string>, taluvo::core::KeychainError> {
        ++reads;
        // After a clear the keychain reports no session, so a "tok" seen later could come only
        // from a stale cache.
        if (clears > 0) return std::nullopt;
        return std::optional<std::string>("tok");
      },
      [&]() -> std::expected<void, taluvo::core::KeychainError> {
        ++clears;
        return {};
      },
      clock);
  taluvo::testing::StartedRuntime rt;
  auto get = [&] {
    auto op = provider->get_token();
    return taluvo::testing::run(rt, std::move(op));
  };
  EXPECT_EQ(*get(), std::optional<std::string>("tok"));
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(*get(), std::optional<std::string>("tok"));
  EXPECT_EQ(reads.load(), 1);
  // This makes 60 seconds since the first read: at 59 the cached token was still served, at
  // exactly 60 the keychain is read again.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(*get(), std::optional<std::string>("tok"));
  EXPECT_EQ(reads.load(), 2);

  auto clear = provider->clear_token();
  EXPECT_TRUE(taluvo::testing::run(rt, std::move(clear)));
  EXPECT_EQ(clears.load(), 1);
  // The cache went with the token, and a cached "no session" is served like a token.
  EXPECT_EQ(*get(), std::nullopt);
  EXPECT_EQ(*get(), std::nullopt);
  // Of the two lookups after the clear, the first made the third read and the second was served
  // from the cache.
  EXPECT_EQ(reads.load(), 3);
}

TEST(KeychainTokenProvider, KeychainFailureIsAnErrorAndLeavesTheCacheAlone) {
  auto clock = std::make_shared<taluvo::base::time::ManualClock>();
  auto provider = std::make_shared<ap::KeychainTokenProvider>(
      []() -> std::expected<std::optional<std::string>, taluvo::core::KeychainError> {
        return std::unexpected(taluvo::core::KeychainError::read("locked"));
      },
      []() -> std::expected<void, taluvo::core::KeychainError> { return {}; }, clock);
  taluvo::testing::StartedRuntime rt;
  auto op = provider->get_token();
  auto got = taluvo::testing::run(rt, std::move(op));
  // A failed read comes back as an error and not as an empty token, so a locked keychain can be
  // told apart from a user with no session.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "keychain read failed: locked");
}

}  // namespace

namespace {

TEST(SessionRevoked, PausesTheSiloAndRecordsTheRevocation) {
  namespace orch = taluvo::orchestrator;
  // The callback has two outputs: a pause command for the orchestrator and a telemetry event. Each
  // gets its own channel here, so both can be checked.
  auto [otx, orx] = taluvo::base::channel<orch::OrchestratorCommand>(4);
  auto [ttx, trx] = taluvo::base::make_thread_channel<taluvo::core::TelemetryEvent>(4);
  auto callback =
      ap::create_session_revoked_callback("s1", otx, taluvo::core::TelemetryWriter(ttx));
  taluvo::testing::StartedRuntime rt;
  // The callback is handed the executor to work on, so the runtime must be started before it and
  // live until the command has been received.
  callback(rt.executor());
  auto receive = orx.receive();
  auto command = taluvo::testing::run(rt, std::move(receive));
  ASSERT_TRUE(command);
  auto* pause = std::get_if<orch::cmd::PauseSilo>(&*command);
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(pause->silo.as_str(), "s1");
  EXPECT_TRUE(std::holds_alternative<orch::PauseReason::CloudSessionRevoked>(pause->reason.value));
  // std::get throws if the event is of another type, which fails the test.
  auto event = std::get<taluvo::core::LifecycleEvent>(*trx.recv());
  EXPECT_EQ(event.silo_name, "s1");
  EXPECT_EQ(event.engine_type, "host");
  EXPECT_EQ(event.event_type, "cloud_session_revoked");
  EXPECT_FALSE(event.detail_json);
}

}  // namespace
