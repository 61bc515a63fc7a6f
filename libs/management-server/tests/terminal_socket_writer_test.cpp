// The browser terminal writer: order, credit after each written chunk, and how it ends.

#include "taluvo/management_server/terminal_socket_writer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "taluvo/testing/run.hpp"

namespace taluvo::management_server {
namespace {

using Msg = TerminalSocketMessage;

// Records what reached the socket; the send numbered `fail_at` (from 0) fails.
struct Recorded {
  // Holds successful sends only; a failed one leaves no entry.
  std::vector<std::string> sent;  // "text:...", "binary:...", "close"
};

// The record is shared because the sink itself is handed over to the writer, while the test reads
// the results after the writer has ended.
class RecordingSink final : public TerminalSocketSink {
 public:
  RecordingSink(std::shared_ptr<Recorded> out, int fail_at)
      : out_(std::move(out)), fail_at_(fail_at) {}
  base::Awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    co_return record("text:" + text);
  }
  base::Awaitable<std::expected<void, std::string>> send_binary(std::string bytes) override {
    co_return record("binary:" + bytes);
  }
  base::Awaitable<std::expected<void, std::string>> close() override { co_return record("close"); }

 private:
  std::expected<void, std::string> record(std::string what) {
    // Text, binary and close share one count, which also advances on the failing send. With
    // fail_at -1 nothing fails, since the count starts at 0.
    if (count_++ == fail_at_) return std::unexpected(std::string("broken pipe"));
    out_->sent.push_back(std::move(what));
    return {};
  }
  std::shared_ptr<Recorded> out_;
  int fail_at_;
  int count_ = 0;
};

struct Outcome {
  std::vector<std::string> sent;
  std::vector<std::uint32_t> credits;
};

// Queues `messages` (the sender is then dropped unless a Final is among them) in a queue large
// enough to hold them all, runs the writer to its end and collects what it did.
Outcome drive(std::vector<Msg> messages, int fail_at = -1, bool drop_credit_reader = false) {
  // The coroutine reaches the arguments by reference through this lambda, so both must outlive it;
  // they do, because run returns only once the outcome is there.
  auto body = [&]() -> base::Awaitable<Outcome> {
    // The extra place keeps the capacity above zero even for an empty list.
    auto [out_tx, out_rx] = base::channel<Msg>(messages.size() + 1);
    auto [credit_tx, credit_rx] = base::channel<std::uint32_t>(kTerminalCreditCapacity);
    for (auto& m : messages) (void)out_tx.try_send(std::move(m));
    { auto dropped = std::move(out_tx); }
    if (drop_credit_reader) credit_rx.close();
    auto rec = std::make_shared<Recorded>();
    auto sink = std::make_unique<RecordingSink>(rec, fail_at);
    // The sender is already gone here, so the writer works through what is queued and cannot wait
    // for more. Credits are read only after it returns, so those of one test have to fit in
    // kTerminalCreditCapacity.
    co_await socket_writer(std::move(out_rx), std::move(credit_tx), std::move(sink));
    Outcome o;
    o.sent = rec->sent;
    // With the reader closed there is nothing to read, and credits stays empty.
    if (!drop_credit_reader) {
      while (auto c = credit_rx.try_receive()) o.credits.push_back(*c);
    }
    co_return o;
  };
  return taluvo::testing::run(body());
}

TEST(TerminalSocketWriter, SendsInOrderAndCreditsEachChunkOnceWritten) {
  auto o = drive({Msg{Msg::Text{"{\"type\":\"ready\"}"}}, Msg{Msg::Output{"abc"}},
                  Msg{Msg::Output{""}}, Msg{Msg::Output{std::string(70000, 'x')}}});
  ASSERT_EQ(o.sent.size(), 4u);
  EXPECT_EQ(o.sent[0], "text:{\"type\":\"ready\"}");
  EXPECT_EQ(o.sent[1], "binary:abc");
  EXPECT_EQ(o.sent[2], "binary:");  // an empty chunk still goes out, with credit 0
  // Four messages give three credits, because the text message earns none. The 70000 bytes go out
  // as one message with one credit, a number that would not fit in 16 bits.
  EXPECT_EQ(o.credits, (std::vector<std::uint32_t>{3, 0, 70000}));
}

TEST(TerminalSocketWriter, HowItEnds) {
  struct Case {
    const char* what;
    std::vector<Msg> messages;
    int fail_at;
    bool drop_credit_reader;
    std::vector<std::string> sent;
  };
  // An expected list also proves what was not tried. In the failed final notice only send 0 fails,
  // so a close attempted afterwards would be send 1 and would show up in the list. With the credit
  // reader gone, "a" is already written when its credit finds no taker, so "b" stays unsent.
  const std::vector<Case> cases = {
      {"a final notice closes without status, later messages are dropped",
       {Msg{Msg::Final{"{\"type\":\"closed\"}"}}, Msg{Msg::Text{"late"}}},
       -1,
       false,
       {"text:{\"type\":\"closed\"}", "close"}},
      {"a dropped sender ends it without a close", {Msg{Msg::Text{"a"}}}, -1, false, {"text:a"}},
      {"a failed send ends it; the waiting message is not sent",
       {Msg{Msg::Text{"a"}}, Msg{Msg::Output{"b"}}},
       0,
       false,
       {}},
      {"a failed final notice sends no close", {Msg{Msg::Final{"f"}}}, 0, false, {}},
      {"a gone credit reader ends it after the next chunk",
       {Msg{Msg::Output{"a"}}, Msg{Msg::Output{"b"}}},
       -1,
       true,
       {"binary:a"}},
  };
  for (const auto& c : cases) {
    // The cases are const and drive consumes its messages, so it gets a copy.
    std::vector<Msg> messages = c.messages;
    auto o = drive(std::move(messages), c.fail_at, c.drop_credit_reader);
    EXPECT_EQ(o.sent, c.sent) << c.what;
  }
}

}  // namespace
}  // namespace taluvo::management_server
