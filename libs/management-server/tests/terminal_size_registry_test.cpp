// One-use terminal tickets and the arbitration of viewer sizes between several views of one
// terminal.

#include "taluvo/management_server/terminal_size_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "taluvo/base/time.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::management_server {
namespace {

using namespace std::chrono_literals;

// ---- Tickets -------------------------------------------------------------------------------

TEST(TerminalTickets, ATicketOpensOneUpgradeOfItsOwnTerminalBeforeItExpires) {
  // The clock is never advanced in this test, so none of the refusals below can come from expiry.
  auto clock = std::make_shared<base::time::ManualClock>();
  TicketStore store(clock);
  auto good = store.mint("t1");
  // The length is asserted first because the 63-byte prefix and the one-byte-longer case below
  // only mean "one off" for a 64-character ticket.
  ASSERT_EQ(good.size(), 64u);
  EXPECT_EQ(good.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* name;
    std::string terminal;
    std::string ticket;
    bool accepted;
  };
  // The cases share one store and run in order. The refused attempts come before the good one,
  // which shows that a wrong terminal or a wrong text does not use the ticket up: showing it for
  // t2 leaves it valid for t1. Only the accepted use spends it, so the last case is refused.
  const std::vector<Case> cases = {
      {"another terminal", "t2", good, false},
      {"a prefix", "t1", good.substr(0, 63), false},
      {"one byte more", "t1", good + "0", false},
      {"empty", "t1", "", false},
      {"never minted", "t1", std::string(64, 'a'), false},
      {"its own terminal", "t1", good, true},
      {"a second use", "t1", good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(store.consume(c.terminal, c.ticket), c.accepted) << c.name;
  EXPECT_EQ(store.lifetime(), 30s);
}

// Two tickets are minted at the same instant with a lifetime of 30s. At 29s the first is accepted;
// at exactly 30s the second is refused, so a ticket is valid from 0s up to but not including 30s.
TEST(TerminalTickets, ExpiryIsTheInstantItself) {
  auto clock = std::make_shared<base::time::ManualClock>();
  TicketStore store(clock);
  auto early = store.mint("t1");
  auto on_time = store.mint("t1");
  clock->advance(29s);
  EXPECT_TRUE(store.consume("t1", early));
  clock->advance(1s);
  EXPECT_FALSE(store.consume("t1", on_time)) << "at the expiry instant the ticket is gone";
  // One ticket was spent and the other expired, and neither may stay behind in the store.
  EXPECT_EQ(store.size(), 0u);
}

TEST(TerminalTickets, TheOldestGoesWhenTheStoreIsFull) {
  auto clock = std::make_shared<base::time::ManualClock>();
  TicketStore store(clock);
  auto first = store.mint("t1");
  auto second = store.mint("t1");
  // Starts at 2 because first and second are already stored: 2 + 1022 = 1024 tickets, the most the
  // store holds.
  for (int i = 2; i < 1024; ++i) store.mint("t1");
  EXPECT_EQ(store.size(), 1024u);
  // The 1025th ticket pushes out exactly one: first is refused while second still works. The clock
  // stands still, so the oldest is decided by the order of minting, not by expiry time.
  auto newest = store.mint("t1");
  EXPECT_EQ(store.size(), 1024u);
  EXPECT_FALSE(store.consume("t1", first));
  EXPECT_TRUE(store.consume("t1", second));
  EXPECT_TRUE(store.consume("t1", newest));
}

// ---- Viewer sizes --------------------------------------------------------------------------

// What the terminal was asked to take.
class RecordingStream final : public TerminalSessionStream {
 public:
  std::vector<TerminalSize> resizes;
  std::string debug_string() const override { return "RecordingStream"; }
  base::Awaitable<std::optional<kc_client::AttachEvent>> next_event() override {
    co_return std::nullopt;
  }
  base::Awaitable<void> ready() override { co_return; }
  std::optional<std::optional<kc_client::AttachEvent>> poll_event() override {
    // The outer optional is filled and the inner one empty: the poll has an answer, and it is the
    // same "no event" that next_event gives. Returning std::nullopt here would leave the outer one
    // empty instead.
    return std::optional<kc_client::AttachEvent>();
  }
  KcTask<void> send_input(std::string) override { co_return KcResult<void>(); }
  KcTask<void> send_automatic_input(std::string) override { co_return KcResult<void>(); }
  KcTask<void> send_credit(std::uint32_t) override { co_return KcResult<void>(); }
  KcTask<void> send_resize(std::uint16_t cols, std::uint16_t rows) override {
    resizes.push_back({cols, rows});
    co_return KcResult<void>();
  }
  KcTask<void> send_focus(bool) override { co_return KcResult<void>(); }
  KcTask<void> detach() override { co_return KcResult<void>(); }
  KcTask<void> send_display(kc_client::TerminalDisplay) override { co_return KcResult<void>(); }
};

using Seen = std::optional<std::optional<TerminalSize>>;  // none: nothing published

// Tells three results apart: Seen() when nothing was published since the last look, a filled Seen
// holding an empty optional when "no size" was published, and Seen(size) when a size was. Reading
// marks the value as seen, so a second call without a new publication gives Seen(). The tests also
// call it just to drain old values.
Seen seen(SizeReceiver& rx) {
  if (!rx.has_changed()) return std::nullopt;
  return rx.get_and_mark_seen();
}
// The three sizes differ in both dimensions, so an expectation shows whose size was published.
constexpr TerminalSize kA{100, 30};
constexpr TerminalSize kB{80, 24};
constexpr TerminalSize kC{120, 40};

TEST(TerminalSizes, TheFirstViewerLeadsAndANewcomerFollowsIt) {
  TerminalSizeRegistry sizes;
  auto a = sizes.register_viewer("t1", kA.cols, kA.rows);
  // A lone viewer has no one to follow and nothing to send again, so both of its receivers stay
  // silent.
  EXPECT_EQ(seen(a.follow()), Seen());
  EXPECT_EQ(seen(a.reassert()), Seen());
  auto b = sizes.register_viewer("t1", kB.cols, kB.rows);
  EXPECT_EQ(seen(b.follow()), Seen(kA));
  EXPECT_EQ(seen(a.reassert()), Seen(kA)) << "the newcomer may have resized the terminal";
  EXPECT_EQ(a.take_reassert(), kA);
  EXPECT_EQ(sizes.active_viewer("t1"), a.viewer_id());
}

TEST(TerminalSizes, TypingMakesAPassiveViewerLeadWithTheSizeItAskedFor) {
  TerminalSizeRegistry sizes;
  auto a = sizes.register_viewer("t1", kA.cols, kA.rows);
  auto b = sizes.register_viewer("t1", kB.cols, kB.rows);
  (void)seen(a.reassert());
  (void)seen(b.follow());

  // A passive viewer's resize is only remembered.
  EXPECT_FALSE(sizes.on_resize("t1", b.viewer_id(), kC.cols, kC.rows));
  // kC is stored for b, but the terminal still belongs to a, so a hears nothing.
  EXPECT_EQ(seen(a.follow()), Seen());

  // The returned size is the one to apply now: the remembered kC, not the kB that b registered
  // with.
  EXPECT_EQ(sizes.on_activity("t1", b.viewer_id()), kC);
  EXPECT_EQ(seen(a.follow()), Seen(kC));
  // Empty values are published here, not silence: they withdraw the earlier request to a to send
  // kA again and the earlier order to b to follow kA.
  EXPECT_EQ(seen(a.reassert()), Seen(std::optional<TerminalSize>()));
  EXPECT_EQ(seen(b.follow()), Seen(std::optional<TerminalSize>()));
  EXPECT_EQ(seen(b.reassert()), Seen(std::optional<TerminalSize>()));
  EXPECT_EQ(b.take_reassert(), std::nullopt);

  // The leader typing again changes nothing anyone sees.
  EXPECT_EQ(sizes.on_activity("t1", b.viewer_id()), std::nullopt);
  EXPECT_EQ(seen(a.follow()), Seen());
  // The leader's own resize is imposed on the others.
  EXPECT_TRUE(sizes.on_resize("t1", b.viewer_id(), kA.cols, kA.rows));
  EXPECT_EQ(seen(a.follow()), Seen(kA));
}

TEST(TerminalSizes, WhenTheLeaderLeavesTheNewestIdleViewerLeads) {
  TerminalSizeRegistry sizes;
  auto a = sizes.register_viewer("t1", kA.cols, kA.rows);
  auto b = sizes.register_viewer("t1", kB.cols, kB.rows);
  auto c = sizes.register_viewer("t1", kC.cols, kC.rows);
  // Drains what the registrations published, so that the readings below show only the effect of a
  // leaving.
  for (auto* r : {&a, &b, &c}) {
    (void)seen(r->follow());
    (void)seen(r->reassert());
  }
  a.unregister();
  a.unregister();  // twice: no further effect
  // Nobody has typed, so the latest registration decides: c came after b.
  EXPECT_EQ(sizes.active_viewer("t1"), c.viewer_id());
  EXPECT_EQ(seen(c.reassert()), Seen(kC));
  // The new leader gets its own size on both receivers, while b only has to follow it and has
  // nothing to send again.
  EXPECT_EQ(seen(c.follow()), Seen(kC));
  EXPECT_EQ(seen(b.follow()), Seen(kC));
  EXPECT_EQ(seen(b.reassert()), Seen(std::optional<TerminalSize>()));
  EXPECT_EQ(c.take_reassert(), kC);
  EXPECT_EQ(b.take_reassert(), std::nullopt);
}

TEST(TerminalSizes, ActivityOutranksRegistrationWhenElectingTheNextLeader) {
  TerminalSizeRegistry sizes;
  auto a = sizes.register_viewer("t1", kA.cols, kA.rows);
  auto b = sizes.register_viewer("t1", kB.cols, kB.rows);
  auto c = sizes.register_viewer("t1", kC.cols, kC.rows);
  // b types, then a takes the lead. c registered last but never typed, so once a leaves b must
  // win; by registration order alone it would be c, as in the test before.
  sizes.on_activity("t1", b.viewer_id());
  sizes.on_activity("t1", a.viewer_id());
  a.unregister();
  EXPECT_EQ(sizes.active_viewer("t1"), b.viewer_id());
}

TEST(TerminalSizes, TheLastViewerLeavingEndsTheTerminalsEntry) {
  TerminalSizeRegistry sizes;
  {
    auto a = sizes.register_viewer("t1", kA.cols, kA.rows);
    auto moved = std::move(a);  // a moved registration unregisters once, from its new owner
    EXPECT_TRUE(sizes.active_viewer("t1"));
  }
  EXPECT_FALSE(sizes.active_viewer("t1"));
  auto next = sizes.register_viewer("t1", kB.cols, kB.rows);
  // The entry is built afresh: the next viewer leads at once with its own size and is not told to
  // follow the kA of the viewer that left.
  EXPECT_EQ(sizes.active_viewer("t1"), next.viewer_id());
  EXPECT_EQ(seen(next.follow()), Seen());
  // Unknown names are answered, not treated as errors: a real viewer id on the wrong terminal
  // yields no size, and an unknown viewer id on a real terminal yields false.
  EXPECT_EQ(sizes.on_activity("t9", next.viewer_id()), std::nullopt);
  EXPECT_FALSE(sizes.on_resize("t1", 9999, 1, 1));
}

TEST(TerminalSizes, ALeaderChangeDuringAResizeMakesTheNewLeaderSendItsSizeAgain) {
  taluvo::testing::StartedRuntime rt;
  TerminalSizeRegistry sizes;
  auto a = sizes.register_viewer("t1", kA.cols, kA.rows);
  auto b = sizes.register_viewer("t1", kB.cols, kB.rows);
  (void)seen(a.reassert());
  RecordingStream stream;
  // b's resize was computed while it led; a took over before it was applied.
  sizes.on_activity("t1", b.viewer_id());
  // What this change publishes to a is drained next, so the later reading can only come from
  // apply_viewer_size.
  sizes.on_activity("t1", a.viewer_id());
  (void)seen(a.reassert());
  auto r = taluvo::testing::run(
      rt, [&] { return apply_viewer_size(sizes, "t1", stream, b.viewer_id(), kB); });
  EXPECT_TRUE(r);
  // The late resize still reaches the terminal, which now stands at 80x24 although the leader a
  // wants 100x30. That is why a must be told to send kA again.
  EXPECT_EQ(stream.resizes, std::vector<TerminalSize>{kB});
  EXPECT_EQ(seen(a.reassert()), Seen(kA));
  EXPECT_EQ(a.take_reassert(), kA);
}

}  // namespace
}  // namespace taluvo::management_server
