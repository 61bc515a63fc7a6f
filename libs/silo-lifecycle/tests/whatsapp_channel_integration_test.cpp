// The WhatsApp channel as the application starts it: over a temporary data directory with a
// binding file, the fake wacli and a fake silo, from the plan to a signed webhook message that
// becomes an answered turn, and the stop through the guard.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_whatsapp/message.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/silo_lifecycle/channels/whatsapp.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::channels {
namespace {

namespace fs = std::filesystem;
namespace wa = channel_whatsapp;

// The tests use this one address as the binding's owner and as both chat and sender of the
// messages, since the channel is driven by its owner's own messages.
constexpr std::string_view kOwner = "15551234567@s.whatsapp.net";
constexpr std::string_view kSecret = "webhook-secret";

// Records each prompt it gets and answers "noted" at once, or after an hour of slow_on when that
// clock is set. Runtime threads write to it while the test thread reads, hence the mutex around
// the list and the atomic flag.
class FakeSilo final : public channel_core::AgentPrompt {
 public:
  std::mutex mutex;
  std::vector<std::string> prompts;
  std::vector<std::string> prompt_list() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so the caller can compare it while more prompts arrive.
    return prompts;
  }
  // When set, a prompt works for an hour of this clock; `ended` tells when one stopped working.
  std::shared_ptr<base::time::Clock> slow_on;
  std::atomic<bool> ended = false;

  base::Awaitable<std::expected<std::string, channel_core::AgentPromptError>> prompt_with_resources(
      std::string silo, std::string, std::string, std::string text,
      std::vector<channel_core::PromptResource>) override {
    {
      // The lock ends with this block, before the co_await below: a std::mutex must be released by
      // the thread that took it, and the coroutine may resume on another one.
      std::lock_guard lock(mutex);
      prompts.push_back(silo + ": " + text);
    }
    if (slow_on) {
      // The destructor sets the flag when the prompt finishes and also when its coroutine is
      // destroyed while still asleep. The second case is the one the switch-off test waits for.
      struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = true; }
      } mark{ended};
      co_await slow_on->sleep_for(std::chrono::hours(1));
    }
    co_return "noted";
  }
  base::Awaitable<std::expected<Resolved, channel_core::AgentPromptError>> resolve_silo(
      std::string typed) override {
    // Every name counts as found and keeps its spelling, so a silo name spelt differently in a
    // prompt was changed by the channel and not here.
    co_return Resolved{Resolved::Kind::Found, typed};
  }
  base::Awaitable<std::expected<void, channel_core::AgentPromptError>> cancel(
      std::string, std::string, std::string) override {
    co_return std::expected<void, channel_core::AgentPromptError>();
  }
};

std::uint16_t free_port() {
  base::Runtime rt(1);
  // Port 0 lets the system choose. The listener is closed on return, which leaves the number free
  // for the channel to bind.
  auto l = net::Listener::bind_loopback(rt.executor(), 0);
  return l->port();
}

// Holds all that one start of the channel needs: folders, a fake wacli, a free webhook port, the
// fake silo and a toggle manager of its own. The paths are built from dir, so dir stays declared
// before them.
class WhatsAppChannel : public ::testing::Test {
 public:
  testing::StartedRuntime rt;
  testing::TempDir dir{"wa-wiring-"};
  fs::path data = dir / "data";
  fs::path workspace = dir / "workspace";
  fs::path wacli = dir / "wacli";
  fs::path script = dir / "wacli-script.json";
  std::uint16_t port = free_port();
  std::shared_ptr<FakeSilo> silo = std::make_shared<FakeSilo>();
  // The channel's own manager, its telemetry read here instead of forwarded.
  std::pair<std::shared_ptr<WorkspaceEventsToggleManager>, WorkspaceEventsTelemetryReceiver>
      managed = WorkspaceEventsToggleManager::create();
  std::shared_ptr<WorkspaceEventsToggleManager> generations = managed.first;
  // Receiving takes an event out of the queue, so all events are kept here and each query can look
  // through everything since the start of the test.
  std::vector<WorkspaceEventsTelemetryEvent> seen_events;

  void SetUp() override {
    fs::create_directories(data);
    // The folder is spelt "Home" while write_binding says "home". The difference is deliberate
    // input: it shows whose spelling the channel uses.
    fs::create_directories(workspace / "silos" / "Home");
    // A small shell script that names the reply file in the environment and then becomes the fake
    // wacli with the same arguments. The binding can thus point to a single program path and still
    // give each test its own replies.
    std::ofstream(wacli) << "#!/bin/sh\nFAKE_WACLI_STATE='" << script.string()
                         << "' exec '" + taluvo::testing::source_dir() +
                                "/tests/fakes/wacli/wacli' \"$@\"\n";
    fs::permissions(wacli, fs::perms::owner_all);
    base::json::Value replies = base::json::Value::object();
    // The reply that the fake gives to "send text", reporting the message as sent under a fixed
    // id, so that a turn can be completed.
    replies["send text"] = {
        {"stdout", "{\"success\":true,\"data\":{\"sent\":true,\"id\":\"3EB0REPLY\"}}"}};
    base::json::Value s = base::json::Value::object();
    s["replies"] = replies;
    std::ofstream(script) << s.dump();
    write_secret(std::string(kSecret));
  }

  void write_secret(const std::string& text) {
    const fs::path p = dir / "secret";
    // Truncated on each call, so writing an empty text really leaves an empty file, which one
    // refusal case relies on.
    std::ofstream(p, std::ios::trunc) << text;
    ::chmod(p.c_str(), 0600);
  }
  void write_binding(std::string_view marker = "[bot] ", std::string_view silo_name = "home") {
    // Rewrites the whole file, so a later call replaces an earlier or broken binding. The port is
    // the free one picked for this fixture, and the secret and wacli paths lie in its temporary
    // folder.
    std::ofstream(data / std::string(wa::kBindingsFile), std::ios::trunc)
        << "account = \"main\"\n"
        << "owner_jid = \"" << kOwner << "\"\n"
        << "silo = \"" << silo_name << "\"\n"
        << "reply_marker = \"" << marker << "\"\n"
        << "webhook_port = " << port << "\n"
        << "webhook_secret_path = \"" << (dir / "secret").string() << "\"\n"
        << "wacli_path = \"" << wacli.string() << "\"\n";
  }

  WhatsAppStartContext context() {
    WhatsAppStartContext ctx;
    ctx.data_dir = data;
    ctx.workspace_dir = workspace;
    ctx.generations = generations;
    // The silo is handed out only under the label "WhatsApp". A channel asking with another label
    // would get a null pointer and no prompts would be recorded.
    ctx.prompt = [s = silo](std::string_view label, std::shared_ptr<silo_prompt::ChannelFilePorts>)
        -> std::shared_ptr<channel_core::AgentPrompt> { return label == "WhatsApp" ? s : nullptr; };
    // File sharing always fails in these tests, yet the channel starts and answers text prompts
    // without it.
    ctx.file_runtime = [](fs::path, fs::path)
        -> base::Awaitable<
            std::expected<std::shared_ptr<silo_prompt::ChannelFileRuntime>, std::string>> {
      co_return std::unexpected(std::string("no file sharing here"));
    };
    return ctx;
  }
  std::optional<WhatsAppStopGuard> start() {
    // An empty result covers both a skipped and a refused start; the tests tell them apart by the
    // log lines.
    return testing::run(rt, [&] { return start_whatsapp_channel(context()); });
  }
  // Everything the channel reported so far.
  const std::vector<WorkspaceEventsTelemetryEvent>& events() {
    while (auto e = managed.second.try_receive()) seen_events.push_back(std::move(*e));
    return seen_events;
  }
  // The generation reports among them, in their debug form.
  std::vector<std::string> event_list() {
    std::vector<std::string> out;
    // Other reports are left out because they arrive in the background, so their place among the
    // generation events is not fixed.
    for (const auto& e : events())
      if (std::holds_alternative<telemetry::GenerationStarted>(e) ||
          std::holds_alternative<telemetry::GenerationStopped>(e))
        out.push_back(debug_string(e));
    return out;
  }
  template <class Event>
  std::vector<Event> reported() {
    std::vector<Event> out;
    for (const auto& e : events())
      if (auto* found = std::get_if<Event>(&e)) out.push_back(*found);
    return out;
  }
  // Posts one signed message to the webhook; the status, or 0 when nothing answered.
  unsigned post(const wa::WacliMessage& m, std::string_view secret = kSecret) {
    const std::string body = wa::write_payload(m);
    // The signature is computed over the very string that is sent as the body. Building the
    // payload a second time could change a byte and make the check fail.
    const std::string sig =
        "sha256=" + base::crypto::to_hex(base::crypto::hmac_sha256(secret, body));
    return testing::run(rt, [&]() -> base::Awaitable<unsigned> {
      net::HttpClient client;
      net::HttpRequest req("POST", "http://127.0.0.1:" + std::to_string(port) + "/wacli");
      req.headers.emplace_back("content-type", "application/json");
      req.headers.emplace_back("x-wacli-signature", sig);
      req.body = body;
      auto r = co_await client.fetch(std::move(req), 65536);
      // 0 is no HTTP status, so a request that got no answer cannot be mistaken for one that was
      // refused.
      co_return r ? r->head.status : 0u;
    });
  }
  std::string inbox_status(const std::string& key) {
    // Opens a connection of its own for each question. A failure to open or prepare, or an entry
    // that does not exist yet, gives an empty string, so the function can be polled while the
    // channel is writing.
    auto c = base::sqlite::Connection::open(data / "google-chat-ledger.sqlite");
    if (!c) return "";
    auto s = c->prepare(
        "SELECT status FROM inbox_entries WHERE source = 'whatsapp' AND message_resource_name = "
        "?1");
    if (!s) return "";
    (void)s->bind(1, key);
    auto row = s->step();
    return row && *row ? s->column_text(0) : std::string();
  }
};

wa::WacliMessage owner_prompt(std::string id, std::string text) {
  wa::WacliMessage m;
  m.chat = std::string(kOwner);
  m.id = std::move(id);
  m.sender_jid = std::string(kOwner);
  m.timestamp = "2026-12-27T08:00:00+00:00";
  // Chat and sender are both the owner and the message is marked as sent from the account itself:
  // the owner writing in his own chat.
  m.from_me = true;
  m.text = std::move(text);
  return m;
}

TEST_F(WhatsAppChannel, WithoutBindingFileIsSkippedAndOpensNoGeneration) {
  base::log::testing::Capture logs;
  EXPECT_FALSE(start().has_value());
  EXPECT_EQ(logs.messages(kWhatsAppTarget),
            std::vector<std::string>{"whatsapp channel: skipped: whatsapp-bindings.toml"});
  EXPECT_TRUE(event_list().empty());
  EXPECT_FALSE(generations->active_generation().has_value());
}

TEST_F(WhatsAppChannel, RefusalsAreLoggedAndLeaveNoLiveGeneration) {
  struct Case {
    std::string name;
    std::function<void(WhatsAppChannel&)> arrange;
    std::string logged;
  };
  // The cases run in order on one fixture, so files and telemetry carry over from one to the next.
  // The broken binding is replaced by the second case, and the third needs the secret that is
  // restored at the end of each pass.
  std::vector<Case> cases = {
      {"unreadable binding",
       [](WhatsAppChannel& t) {
         // An opened array that is never closed is not valid TOML. The refusal then carries the
         // parser's wording, so this case checks only the beginning of the line.
         std::ofstream(t.data / std::string(wa::kBindingsFile), std::ios::trunc) << "account = [";
       },
       ""},
      {"empty secret",
       [](WhatsAppChannel& t) {
         t.write_binding();
         t.write_secret("");
       },
       "whatsapp channel: refused: webhook_secret_path"},
      {"port in use", [](WhatsAppChannel& t) { t.write_binding(); },
       "whatsapp channel: refused: webhook_port"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    // Keeps the webhook port occupied during the start and frees it when the pass ends.
    std::optional<net::Listener> taken;
    if (c.name == "port in use") taken.emplace(*net::Listener::bind_loopback(rt.executor(), port));
    base::log::testing::Capture logs;
    EXPECT_FALSE(start().has_value());
    auto lines = logs.messages(kWhatsAppTarget);
    ASSERT_EQ(lines.size(), 1u);
    if (c.logged.empty())
      EXPECT_TRUE(lines[0].starts_with("whatsapp channel: refused: ")) << lines[0];
    else
      EXPECT_EQ(lines[0], c.logged);
    EXPECT_FALSE(generations->active_generation().has_value());
    write_secret(std::string(kSecret));
  }
  // Only the start that got past the plan opened (and ended) a generation.
  EXPECT_EQ(event_list(), (std::vector<std::string>{"GenerationStarted { generation: 1 }",
                                                    "GenerationStopped { generation: 1 }"}));
}

TEST_F(WhatsAppChannel, SignedWebhookMessageBecomesAnAnsweredTurnUntilTheGuardIsReleased) {
  write_binding();
  base::log::testing::Capture logs;
  auto guard = start();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(generations->active_generation(), 1u);
  auto lines = logs.messages(kWhatsAppTarget);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "whatsapp channel: started for main -> silo Home"),
      lines.end());

  // A wrongly signed post is refused; the owner's signed prompt is queued and answered by the
  // silo the binding names (spelt as its folder is).
  EXPECT_EQ(post(owner_prompt("3A10", "plan my day"), "other-secret"), 401u);
  // The id differs from that of the refused post, so the two would be separate entries if both had
  // been queued.
  auto asked = owner_prompt("3A11", "plan my day");
  ASSERT_EQ(post(asked), 200u);
  const std::string key = wa::row_key(asked);
  EXPECT_TRUE(testing::eventually([&] { return inbox_status(key) == "completed"; }))
      << inbox_status(key);
  // Exactly one prompt: the wrongly signed message never reached the silo. The binding's "home"
  // has become "Home", the spelling of the folder.
  EXPECT_EQ(silo->prompt_list(), std::vector<std::string>{"Home: plan my day"});
  // The finished turn is reported under the channel's name, and the ledger was pruned at the
  // start.
  EXPECT_TRUE(testing::eventually([&] { return !reported<telemetry::TurnOutcome>().empty(); }));
  auto outcomes = reported<telemetry::TurnOutcome>();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].silo_name, "Home");
  EXPECT_EQ(outcomes[0].channel, "whatsapp");
  EXPECT_EQ(outcomes[0].outcome, "replied");
  ASSERT_TRUE(outcomes[0].conversation);
  // The conversation is reported as a 16-character value, which cannot be the chat's address, as
  // that has 26 characters.
  EXPECT_EQ(outcomes[0].conversation->size(), 16u);
  EXPECT_TRUE(
      testing::eventually([&] { return !reported<telemetry::RetentionApplied>().empty(); }));
  // The ledger is new, so the pruning at the start had nothing to remove and both counts are 0.
  EXPECT_EQ(reported<telemetry::RetentionApplied>(),
            (std::vector<telemetry::RetentionApplied>{{0, 0}}));

  // While the channel runs a second start does nothing and says nothing.
  {
    base::log::testing::Capture second;
    EXPECT_FALSE(start().has_value());
    EXPECT_TRUE(second.messages(kWhatsAppTarget).empty());
  }

  // Releasing the guard ends the generation at once, but the listener closes in the background.
  // The port is therefore polled, and a successful bind shows that the webhook has let go of it.
  guard.reset();
  EXPECT_FALSE(generations->active_generation().has_value());
  EXPECT_TRUE(testing::eventually([&] {
    return net::Listener::bind_loopback(rt.executor(), port).has_value();
  })) << "the webhook still listens";
}

TEST_F(WhatsAppChannel, SwitchingOffDropsTheWorkerWithTheTurnItRuns) {
  write_binding();
  auto clock = std::make_shared<base::time::ManualClock>();
  // Set before the channel starts, so no worker thread can read the pointer while it is being
  // changed. The channel and the silo share the one clock.
  silo->slow_on = clock;
  auto ctx = context();
  ctx.clock = clock;
  auto guard = testing::run(rt, [&] { return start_whatsapp_channel(ctx); });
  ASSERT_TRUE(guard.has_value());
  ASSERT_EQ(post(owner_prompt("3A20", "a long task")), 200u);
  // The worker polls the ledger on the virtual clock; a turn starts and its prompt works on.
  ASSERT_TRUE(testing::eventually([&] {
    // Time moves in steps of 500 ms only until the prompt has begun. The prompt needs an hour,
    // which is 7200 such steps, so it cannot finish by itself before the guard is released.
    if (!silo->prompt_list().empty()) return true;
    clock->advance(std::chrono::milliseconds(500));
    return false;
  }));

  // Without moving time on: the running turn is dropped with the worker, not waited for.
  guard.reset();
  // The clock stands still by now, so the flag can be set only by the destruction of the sleeping
  // coroutine.
  EXPECT_TRUE(testing::eventually([&] { return silo->ended.load(); }));
}

TEST_F(WhatsAppChannel, AChangedReplyMarkerIsRefused) {
  // An earlier start pinned another marker in the channel's store.
  auto store = wa::WhatsAppStore::open(data / "google-chat-ledger.sqlite");
  ASSERT_TRUE(store.has_value());
  // The marker is pinned in the same ledger file that the channel opens at its start. The binding
  // then asks for "[other] ", and the difference has to stop the start instead of replacing the
  // pinned marker.
  ASSERT_TRUE(store->pin_marker("[bot] ").has_value());
  write_binding("[other] ");
  base::log::testing::Capture logs;
  EXPECT_FALSE(start().has_value());
  EXPECT_EQ(logs.messages(kWhatsAppTarget),
            std::vector<std::string>{"whatsapp channel: refused: reply_marker"});
}

TEST_F(WhatsAppChannel, SwitchOffEndsTheLiveGeneration) {
  write_binding();
  auto guard = start();
  ASSERT_TRUE(guard.has_value());
  // The generation is ended through the manager while the guard is still held, so the webhook has
  // to close without the guard being released.
  testing::run(rt, [this] { return generations->end_generation(); });
  EXPECT_FALSE(generations->active_generation().has_value());
  EXPECT_TRUE(testing::eventually(
      [&] { return net::Listener::bind_loopback(rt.executor(), port).has_value(); }));
  EXPECT_EQ(event_list().back(), "GenerationStopped { generation: 1 }");
}

TEST(WhatsAppAutostart, BindingSiloIsMadeCanonicalAgainstKnownSilos) {
  testing::TempDir dir{"wa-autostart-"};
  // Without a binding file there is no silo to start, even though a known one is passed in.
  EXPECT_EQ(whatsapp_autostart_silo(dir.path(), {"Home"}), std::nullopt);
  // The secret's path does not exist and the silo is still returned below, so this lookup does not
  // depend on the secret, which only a real start needs.
  std::ofstream(dir / std::string(wa::kBindingsFile))
      << "account = \"main\"\nowner_jid = \"" << kOwner
      << "\"\nsilo = \"home\"\nreply_marker = \"> \"\nwebhook_port = 8766\n"
         "webhook_secret_path = \"/nonexistent\"\n";
  // "home" matches the known "Home" regardless of case, and the known spelling is returned.
  EXPECT_EQ(whatsapp_autostart_silo(dir.path(), {"Home", "Work"}), "Home");
  // With no match among the known silos the name comes back as the binding has it, not as an empty
  // result.
  EXPECT_EQ(whatsapp_autostart_silo(dir.path(), {"Work"}), "home");
}

}  // namespace
}  // namespace taluvo::silo_lifecycle::channels
