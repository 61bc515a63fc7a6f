/*
 * Posts signed and unsigned requests to the webhook route and checks both the HTTP status and what
 * reached the inbox table. The webhook tests build a request, run the router's coroutine to its
 * end on a started runtime, then read the ledger back through the fixture's inbox helpers. A
 * second fixture writes secret files with chosen content and mode and checks which of them
 * read_secret accepts.
 */
#include "taluvo/channel_whatsapp/ingress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_whatsapp {
namespace {

using namespace test;

constexpr std::string_view kSecret = "s3cret-bytes";

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class WaWebhook : public ChannelFiles {
 protected:
  testing::StartedRuntime rt;
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  // Members are initialised in declaration order, so the clock must stand before the routes that
  // share it.
  net::Router routes = router(std::make_shared<IngressState>(IngressState{
      std::string(kOwner), "main", ledger(), std::make_shared<const std::string>(kSecret), clock}));

  // An empty optional leaves the signature header out altogether. Only the status is returned;
  // effects are read from the inbox.
  int post(std::string body, std::optional<std::string> signature, std::string path = "/wacli",
           net::Method method = net::Method::post) {
    net::Request req;
    req.method = method;
    req.path = req.target = req.nested_path = path;
    if (signature) req.headers.add("x-wacli-signature", *signature);
    req.body = net::RequestBody::from_string(std::move(body));
    return testing::run(rt, [&]() -> base::Awaitable<int> {
      auto r = co_await routes.handle(req);
      co_return r.status;
    });
  }
  int post_signed(const std::string& body) { return post(body, sign(kSecret, body)); }
};

TEST_F(WaWebhook, QueuesAnOwnersPromptOnceUnderChatAndId) {
  const std::string body = write_payload(prompt("3A01"));
  EXPECT_EQ(post_signed(body), 200);
  // A repeated delivery is acknowledged like the first, and the row count at the end shows that it
  // added nothing.
  EXPECT_EQ(post_signed(body), 200);
  const std::string name = std::string(kOwner) + "/3A01";
  EXPECT_EQ(inbox(name), "queued");
  EXPECT_EQ(inbox(name, "payload"), body);
  EXPECT_EQ(inbox(name, "account_id"), "main");
  EXPECT_EQ(inbox(name, "space_name"), kOwner);
  EXPECT_EQ(inbox(name, "ingested_at"), "1700000000");
  EXPECT_EQ(inbox_rows(), 1);
}

TEST_F(WaWebhook, RefusesMissingOrWrongSignatures) {
  const std::string body = write_payload(prompt("3A02"));
  const std::string good = sign(kSecret, body);
  // Skips the seven characters of "sha256=", leaving the 64 hex digits.
  const std::string hex = good.substr(7);
  struct Case {
    std::optional<std::string> header;
    int status;
  };
  // The prefix is case-sensitive, the digits are not. The "zz" case keeps the right length, 62 + 2
  // = 64, so it fails on its digits alone.
  const std::vector<Case> cases = {
      {std::nullopt, 401},
      {"sha256=" + hex.substr(1), 401},
      {"sha256=" + hex + "0", 401},
      {"SHA256=" + hex, 401},
      {sign(kSecret, body + " "), 401},
      {sign("other", body), 401},
      {"sha256=" + hex.substr(0, 62) + "zz", 401},
      {"sha256=" + upper(hex), 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post(body, c.header), c.status) << c.header.value_or("(none)");
  // Only the last case was accepted, so the refused ones left no row.
  EXPECT_EQ(inbox_rows(), 1);
}

TEST_F(WaWebhook, AnswersWhatNeedsNoRetryWithOkAndStoresOnlyPrompts) {
  auto other_chat = prompt("b");
  other_chat.chat = "15550000000@s.whatsapp.net";
  auto not_mine = prompt("c");
  not_mine.from_me = false;
  auto blank = prompt("d", "  \n ");
  auto media_only = prompt("e", "");
  media_only.media = WacliMedia{"image", "", "p.jpg", "image/jpeg", 10};
  struct Case {
    std::string body;
    int status;
    bool stored;
  };
  // The receipt's numeric Chat shows that the event type decides before message fields are
  // checked. A message may lack its media length and chat name, but a missing FromMe or a repeated
  // key is malformed.
  const std::vector<Case> cases = {
      {R"({"EventType":"receipt","Chat":1})", 200, false},
      {write_payload(other_chat), 200, false},
      {write_payload(not_mine), 200, false},
      {write_payload(blank), 200, false},
      {R"({"Chat":"15551234567@s.whatsapp.net","ID":"f","SenderJID":"x","Timestamp":"t","Text":null,)"
       R"("Media":{"Type":"ptt","Caption":"","Filename":"","MimeType":"audio/ogg"},"FromMe":true})",
       200, true},
      {write_payload(media_only), 200, true},
      {R"({"Chat":"c","ID":"g","SenderJID":"x","Timestamp":"t"})", 400, false},
      {R"({"Chat":"c","Chat":"c","ID":"g","SenderJID":"x","Timestamp":"t","FromMe":true})", 400,
       false},
      {"not json", 400, false},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(post_signed(c.body), c.status) << c.body;
    // Adds 0 or 1, so the count checked after each request ties a wrong insert to its own case.
    stored += c.stored;
    EXPECT_EQ(inbox_rows(), stored) << c.body;
  }
}

TEST_F(WaWebhook, BodyLimitIsOneMebibyteAndOtherRoutesUseTheDefaults) {
  // A signed, valid message padded with spaces to exactly the limit is read.
  std::string body = write_payload(prompt("big"));
  body.append(kWebhookBodyLimit - body.size(), ' ');
  EXPECT_EQ(post_signed(body), 200);
  EXPECT_EQ(post_signed(body + " "), 413);
  // Both requests are unsigned, yet neither gets 401: path and method are decided before the
  // signature.
  EXPECT_EQ(post("{}", std::nullopt, "/other"), 404);
  EXPECT_EQ(post("{}", std::nullopt, "/wacli", net::Method::get), 405);
}

TEST_F(WaWebhook, AFailedInsertIsAServerError) {
  // A second connection drops the table under the open ledger, so a valid, signed prompt fails
  // only at the insert.
  auto c = base::sqlite::Connection::open(ledger_path);
  ASSERT_TRUE(c->execute("DROP TABLE inbox_entries").has_value());
  EXPECT_EQ(post_signed(write_payload(prompt("h"))), 500);
}

class WaSecret : public ::testing::Test {
 protected:
  testing::TempDir dir{"wa-secret-"};
  std::filesystem::path file(std::string_view content, mode_t mode) {
    auto p = dir / "secret";
    // The temporary stream is flushed and closed at the end of this statement. The mode is set
    // explicitly afterwards, because reopening an existing file keeps its old mode and a new one
    // is subject to the umask.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(WaSecret, ReadsPrivateFilesWithoutSurroundingWhitespace) {
  // Only the ends are trimmed; the inner space and the byte 0xFF, which is not valid UTF-8,
  // survive.
  EXPECT_EQ(read_secret(file("  key\xff bytes\n", 0600)).value(), "key\xff bytes");
  EXPECT_EQ(read_secret(file("k", 0640)).error(), "secret file must have private permissions");
  EXPECT_EQ(read_secret(file(" \r\n\t", 0600)).error(), "secret file must not be empty");
  EXPECT_EQ(read_secret(dir.path()).error(), "secret must be a regular file");
  EXPECT_EQ(read_secret(dir / "none").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
