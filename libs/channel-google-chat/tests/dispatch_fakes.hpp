/*
 * Lets dispatch run from a raw Chat payload to a settled message without a network or a real
 * agent. `deliver` decodes a payload, pairs it with a fake acknowledger and runs dispatch to its
 * end, while the fakes record what was sent, prompted and settled. The ledger and override store
 * are real databases in a temporary directory, so repeated deliveries in one test see what earlier
 * ones left. Time comes from one manual clock shared by the stores and dispatch.
 */
#pragma once

// Fakes of the ports dispatch talks to, and a fixture with a real ledger and override store.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "taluvo/channel_google_chat/dispatch.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_google_chat::testing_fakes {

struct AckLog {
  std::mutex mutex;
  std::vector<std::string> settled;  // "ack m" / "nack m"
  // Returns a copy made under the lock, so the caller can inspect it while another thread settles
  // messages.
  std::vector<std::string> get() {
    std::lock_guard g(mutex);
    return settled;
  }
};

// Each acknowledger belongs to one delivery, but the log is shared, so results survive after
// dispatch has destroyed the acknowledger.
class FakeAck final : public Acknowledger {
 public:
  FakeAck(std::shared_ptr<AckLog> log, std::string id) : log_(std::move(log)), id_(std::move(id)) {}
  // The `&&` means the call needs an rvalue: settling uses the acknowledger up.
  void ack() && override {
    std::lock_guard g(log_->mutex);
    log_->settled.push_back("ack " + id_);
  }
  void nack() && override {
    std::lock_guard g(log_->mutex);
    log_->settled.push_back("nack " + id_);
  }

 private:
  std::shared_ptr<AckLog> log_;
  std::string id_;
};

// Records every call as one line; scripted failures are taken in order per operation.
class FakeSender final : public OutboundSender {
 public:
  std::vector<std::string> calls;
  // An empty queue means the operation succeeds. Each failed call takes one entry, so one pushed
  // failure affects one call and the next succeeds.
  std::deque<OutboundError> send_failures, update_failures, delete_failures;
  int next_id = 1;

  // The target is fixed at "t", which is why expected messages read "Chat REST send to 't' was
  // rejected".
  static OutboundError rejected(std::uint16_t status) {
    OutboundError e;
    e.kind = OutboundError::Kind::Rejected;
    e.target = "t";
    e.status = status;
    return e;
  }

  base::Awaitable<std::expected<std::string, OutboundError>> send(
      std::string space, std::string text, std::optional<std::string> thread) override {
    // Recorded before a failure is looked for, so refused calls appear in `calls` too. "-" stands
    // for no thread.
    calls.push_back("send " + space + " [" + thread.value_or("-") + "] " + text);
    if (!send_failures.empty()) {
      auto e = send_failures.front();
      send_failures.pop_front();
      co_return std::unexpected(e);
    }
    // The number rises on success only. After a refused send the next message is still "p1" if
    // none was posted before.
    co_return space + "/messages/p" + std::to_string(next_id++);
  }
  base::Awaitable<std::expected<void, OutboundError>> update(std::string name,
                                                             std::string text) override {
    // The name is not checked against messages posted earlier. A vanished message has to be
    // scripted as a failure.
    calls.push_back("update " + name + " " + text);
    if (!update_failures.empty()) {
      auto e = update_failures.front();
      update_failures.pop_front();
      co_return std::unexpected(e);
    }
    co_return std::expected<void, OutboundError>{};
  }
  base::Awaitable<std::expected<void, OutboundError>> delete_message(std::string name) override {
    calls.push_back("delete " + name);
    if (!delete_failures.empty()) {
      auto e = delete_failures.front();
      delete_failures.pop_front();
      co_return std::unexpected(e);
    }
    co_return std::expected<void, OutboundError>{};
  }
};

class FakePrompt final : public channel_core::AgentPrompt {
 public:
  std::vector<std::string> prompts;  // "silo|first|second|text"
  // Unlike the sender's queues this is not used up: it fails every prompt until it is reset.
  std::optional<channel_core::AgentPromptError> failure;
  std::string answer = "the answer";

  // For a test that changes or polls the fake while the runner prompts it on the runtime.
  std::size_t prompt_count() {
    std::lock_guard g(mutex_);
    return prompts.size();
  }
  void set_failure(std::optional<channel_core::AgentPromptError> f) {
    std::lock_guard g(mutex_);
    failure = std::move(f);
  }

  base::Awaitable<std::expected<std::string, channel_core::AgentPromptError>> prompt_with_resources(
      std::string silo, std::string conversation, std::string thread, std::string text,
      std::vector<channel_core::PromptResource>) override {
    // The failure is copied under the lock and judged after it is released, so a concurrent
    // `set_failure` cannot change it halfway. The prompt is recorded even when it then fails.
    std::optional<channel_core::AgentPromptError> failed;
    {
      std::lock_guard g(mutex_);
      prompts.push_back(silo + "|" + conversation + "|" + thread + "|" + text);
      failed = failure;
    }
    if (failed) co_return std::unexpected(*failed);
    co_return answer;
  }
  base::Awaitable<std::expected<Resolved, channel_core::AgentPromptError>> resolve_silo(
      std::string) override {
    co_return Resolved{};
  }
  base::Awaitable<std::expected<void, channel_core::AgentPromptError>> cancel(
      std::string, std::string, std::string) override {
    co_return std::expected<void, channel_core::AgentPromptError>{};
  }

 private:
  std::mutex mutex_;
};

class FakeDirectory final : public SiloDirectory {
 public:
  std::vector<std::string> silos;
  std::optional<std::string> failure;
  base::Awaitable<std::expected<std::vector<std::string>, SiloDirectoryError>> list_known_silos()
      override {
    // A set failure wins over the list, whatever `silos` holds.
    if (failure) co_return std::unexpected(SiloDirectoryError{*failure});
    co_return silos;
  }
};

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening is asynchronous, so each store is run to completion before a test body starts.
    // `value()` throws if opening failed.
    ledger = testing::run(rt, Ledger::open(dir.path() / "ledger.sqlite", clock)).value();
    overrides =
        testing::run(rt, OverrideStore::open(dir.path() / "overrides.sqlite", clock)).value();
    // "users/boss" may switch silos. The default sender of `event` is "users/1", who may not.
    use_bindings({{"spaces/A", "alpha", "sub-a"}, {"spaces/B", "beta", "sub-b"}}, {"users/boss"});
    directory->silos = {"alpha", "beta", "Gamma"};
  }
  // Replaces the whole shared registry and so undoes earlier switches in memory. Overrides already
  // stored in the database stay.
  void use_bindings(std::vector<Binding> bindings, std::vector<std::string> switchers) {
    auto r = BindingRegistry::from_bindings_and_allowlist(bindings, switchers);
    ASSERT_TRUE(r);
    registry = std::make_shared<SharedRegistry>(std::move(*r));
  }
  // Built afresh for each delivery, so a registry set by `use_bindings` takes effect on the next
  // one.
  DispatchContext context() {
    return DispatchContext{registry, ledger, prompt, overrides, directory, switch_lock, clock};
  }

  // An empty `thread` or `sender` leaves that field out of the message. The outer chat user is
  // still written, then with an empty name.
  static std::string event(std::string_view text, std::string_view space = "spaces/A",
                           std::string_view type = "ROOM", std::string_view thread = "",
                           std::string_view sender = "users/1") {
    nlohmann::ordered_json message = {{"name", std::string(space) + "/messages/m"}, {"text", text}};
    if (!sender.empty()) message["sender"] = {{"name", sender}, {"displayName", "Someone"}};
    if (!thread.empty()) message["thread"] = {{"name", thread}};
    // The doubled braces matter: a list of pairs that start with a string becomes a JSON object,
    // while a single pair would become a two-element array.
    nlohmann::ordered_json e = {
        {"chat",
         {{"user", {{"name", sender}}},
          {"messagePayload",
           {{"message", message}, {"space", {{"name", space}, {"type", type}}}}}}}};
    return e.dump();
  }

  // Reusing an id stands for a redelivery, because the ledger remembers it. A new id makes a new
  // message. The call returns once dispatch has finished, so the logs can be read directly.
  DispatchOutcome deliver(std::string payload, std::string id = "msg-1") {
    DispatchInput in{decode_chat_event(payload), std::make_unique<FakeAck>(acks, id), id};
    auto ctx = context();
    return testing::run(rt, dispatch(ctx, sender, std::move(in)));
  }
  // The ledger is keyed by source, id and space together. A message without a row gives a default
  // `LedgerState`.
  LedgerState state(std::string id = "msg-1", std::string space = "spaces/A") {
    return testing::run(rt, ledger->lookup(IngressSource::BindingBridge, id, space)).value();
  }
  // Starts the message's turn `times` times, the first one `age` ago.
  void prior_attempts(std::uint32_t times, std::chrono::seconds age, std::string id = "msg-1") {
    // With 12 and 300s the first start is at T and the other eleven at T+300s, so the message
    // counts 12 starts and is 300 seconds old.
    for (std::uint32_t i = 0; i < times; ++i) {
      ASSERT_TRUE(testing::run(
          rt, ledger->mark_turn_started(IngressSource::BindingBridge, id, "spaces/A")));
      if (i == 0) clock->set_now(clock->now() + age);
    }
  }

  // Members are destroyed in reverse order, so the fixture lets go of the stores before the
  // directory is removed and the runtime goes last.
  testing::StartedRuntime rt;
  testing::TempDir dir{"gchat-dispatch-"};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<OverrideStore> overrides;
  std::shared_ptr<SharedRegistry> registry;
  std::shared_ptr<FakePrompt> prompt = std::make_shared<FakePrompt>();
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  std::shared_ptr<base::AsyncRwLock> switch_lock = std::make_shared<base::AsyncRwLock>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<AckLog> acks = std::make_shared<AckLog>();
};

}  // namespace taluvo::channel_google_chat::testing_fakes
