// A WhatsApp turn end to end: the signed webhook queues the owner's prompt, the channel core's
// worker answers it through the WhatsApp source and outbound sender, and the answer's echo
// coming back through the webhook is recognised and not answered.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "taluvo/channel_core/worker.hpp"
#include "taluvo/channel_whatsapp/ingress.hpp"
#include "taluvo/channel_whatsapp/outbound.hpp"
#include "taluvo/channel_whatsapp/source.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_whatsapp {
namespace {

using namespace test;

// Plays the agent: keeps each prompt and gives a fixed Markdown answer with a heading, bold text
// and a link, so that the sender's conversion to WhatsApp formatting can be checked.
class Silo final : public channel_core::AgentPrompt {
 public:
  std::vector<std::string> prompts;
  base::Awaitable<std::expected<std::string, channel_core::AgentPromptError>> prompt_with_resources(
      std::string silo, std::string, std::string, std::string text,
      std::vector<channel_core::PromptResource>) override {
    // Joining silo and text lets one comparison also show that the worker's default silo was used.
    prompts.push_back(silo + ": " + text);
    co_return "## Plan\n**Done**, see [notes](https://notes.test/1).";
  }
  base::Awaitable<std::expected<Resolved, channel_core::AgentPromptError>> resolve_silo(
      std::string typed) override {
    co_return Resolved{Resolved::Kind::Found, typed};
  }
  base::Awaitable<std::expected<void, channel_core::AgentPromptError>> cancel(
      std::string, std::string, std::string) override {
    co_return std::expected<void, channel_core::AgentPromptError>();
  }
};

// Members are initialised in the order they are declared, and later ones use earlier ones: the
// worker needs fake, silo and handle, and the webhook needs handle. Reordering them would hand
// over members not yet built.
class WaTurn : public ChannelFiles {
 protected:
  testing::StartedRuntime rt;
  FakeWacli fake{dir.path()};
  std::shared_ptr<Silo> silo = std::make_shared<Silo>();
  channel_core::ChannelLedger handle = ledger();
  std::shared_ptr<channel_core::TurnWorker> worker = make_worker();
  // Takes the same ledger as the worker, so a row queued here is the one a turn picks up. The key
  // "k" must match the one deliver() signs with.
  net::Router webhook = router(std::make_shared<IngressState>(
      IngressState{std::string(kOwner), "main", handle, std::make_shared<const std::string>("k")}));

  std::shared_ptr<channel_core::TurnWorker> make_worker() {
    channel_core::WorkerConfig config;
    config.default_silo = "Home";
    // The longest possible deadline, so a slow test run cannot end a turn early.
    config.turn_deadline = std::chrono::nanoseconds::max();
    auto source = std::make_shared<WhatsAppSource>(
        fake.runner(), std::string(kOwner), std::string(kMarker),
        WhatsAppSourceConfig{dir / "media", std::chrono::seconds(60), std::nullopt}, handle,
        store());
    auto outbound = std::make_shared<WhatsAppOutbound>(fake.runner(), std::string(kMarker),
                                                       std::nullopt, store());
    return channel_core::TurnWorker::create(config, source, silo, outbound, handle,
                                            base::time::system_clock());
  }
  int deliver(const WacliMessage& m) {
    net::Request req;
    req.method = net::Method::post;
    req.path = req.target = req.nested_path = "/wacli";
    const std::string body = write_payload(m);
    req.headers.add("x-wacli-signature", sign("k", body));
    // The signature covers the exact bytes sent, so the body is written once and used for both.
    req.body = net::RequestBody::from_string(body);
    return testing::run(rt, [&]() -> base::Awaitable<int> {
      auto r = co_await webhook.handle(req);
      co_return r.status;
    });
  }
  void turn(const WacliMessage& m) {
    // Runs the turn for this one row and waits for it, so the checks that follow see its final
    // state. The message must have been delivered first.
    testing::run(rt, [&] { return worker->turn(row_key(m)); });
  }
};

TEST_F(WaTurn, AnswersThePromptOnceAndIgnoresItsOwnEcho) {
  fake.reply("send text", sent_reply("3EB0REPLY"));
  auto asked = prompt("3A10", "plan my day");
  ASSERT_EQ(deliver(asked), 200);
  turn(asked);
  EXPECT_EQ(silo->prompts, std::vector<std::string>{"Home: plan my day"});
  EXPECT_EQ(inbox(row_key(asked)), "completed");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Argument 9 is the value after --message. The heading and the double asterisks both become
  // single asterisks, and the link becomes its text with the address in parentheses.
  EXPECT_EQ(calls[0][9],
            std::string(kMarker) + "*Plan*\n*Done*, see notes (https://notes.test/1).");

  // wacli posts the reply back as a message of the account in the same chat.
  auto echo = prompt("3EB0REPLY", calls[0][9]);
  // The webhook accepts the echo like any other message; that it is ignored shows only after the
  // turn, as a dropped row with no new prompt and no second send.
  ASSERT_EQ(deliver(echo), 200);
  turn(echo);
  EXPECT_EQ(silo->prompts.size(), 1u);
  EXPECT_EQ(inbox(row_key(echo)), "dropped");
  EXPECT_EQ(fake.calls().size(), 1u);
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
