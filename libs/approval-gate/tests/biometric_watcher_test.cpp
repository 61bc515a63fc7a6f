#include "taluvo/approval_gate/biometric_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "taluvo/testing/run.hpp"

namespace taluvo::approval_gate {
namespace {

using base::time::ManualClock;
using ::taluvo::testing::eventually;
using namespace std::chrono_literals;

// Answers what the test sets; throws (a crashing probe) while `crash` is set.
struct ScriptedBackend final : BiometricBackend {
  std::atomic<bool> available{false};
  std::atomic<bool> crash{false};
  std::atomic<int> probes{0};
  bool is_available() override {
    ++probes;
    if (crash) throw std::runtime_error("reader vanished");
    return available;
  }
  base::Awaitable<std::expected<void, IntentBindingError>> evaluate_touch_id(
      std::string, std::chrono::seconds) override {
    co_return std::expected<void, IntentBindingError>{};
  }
};

class Watcher : public ::testing::Test {
 protected:
  ::taluvo::testing::StartedRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::unique_ptr<BiometricWatcher> watcher;
  std::optional<base::WatchReceiver<bool>> rx;

  void start(bool initial, BiometricWatcherConfig config = {}) {
    backend->available = initial;
    watcher = BiometricWatcher::spawn_with_config(backend, config, clock, rt.executor());
    rx.emplace(watcher->subscribe());
    parked();
  }
  // Waits until the worker sleeps again, so time can move.
  void parked() {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  }
  void step(std::chrono::milliseconds d) {
    const int before = backend->probes;
    clock->advance(d);
    ASSERT_TRUE(eventually([&] { return backend->probes > before && clock->sleepers() == 1; }));
  }
  bool value() { return rx->get(); }

  // A dropped watcher's worker ends on the runtime; stopping the runtime first would leave it
  // parked on the clock.
  void TearDown() override {
    watcher.reset();
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  }
};

TEST_F(Watcher, FirstReadingIsPublishedAndAFlapIsNot) {
  start(true);
  EXPECT_TRUE(value());
  backend->available = false;
  step(60s);  // differs once: armed
  backend->available = true;
  step(500ms);  // back: disarmed
  EXPECT_TRUE(value());
}

TEST_F(Watcher, LastingChangeIsPublishedAfterTheDebounce) {
  start(true);
  backend->available = false;
  step(60s);
  EXPECT_TRUE(value());
  step(500ms);
  EXPECT_FALSE(value());
}

TEST_F(Watcher, PublishedChangesAreAtLeastTheRateCapApart) {
  BiometricWatcherConfig fast;
  fast.poll_interval = 200ms;
  start(true, fast);
  backend->available = false;
  const auto t0 = clock->steady_now();
  std::vector<std::chrono::milliseconds> flips;
  bool last = true;
  for (int i = 0; i < 40; ++i) {
    clock->advance(100ms);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    if (value() != last) {
      last = value();
      flips.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - t0));
      backend->available = true;  // and straight back
    }
  }
  ASSERT_EQ(flips.size(), 2u);
  EXPECT_GE(flips[0], 1000ms);  // the first reading was published at the start
  EXPECT_GE(flips[1] - flips[0], 1000ms);
  EXPECT_TRUE(value());
}

TEST_F(Watcher, CrashesAreRestartedWithinTheBudgetThenItFailsClosed) {
  start(true);
  backend->crash = true;
  // Each crash restarts a worker, whose first probe crashes again at once: the fifth gives up.
  clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return backend->probes >= 6; }));
  ASSERT_TRUE(eventually([&] { return !value(); }));
  const int probes = backend->probes;
  backend->crash = false;
  backend->available = true;
  clock->advance(120s);
  EXPECT_EQ(clock->sleepers(), 0u);  // nothing polls any more
  EXPECT_EQ(backend->probes, probes);
  EXPECT_FALSE(value());
}

TEST_F(Watcher, DroppingItClosesTheChannel) {
  start(false);
  watcher.reset();
  // Whatever was published before is still delivered; then the stream ends.
  int seen = 0;
  ::taluvo::testing::run(rt, [&]() -> base::Awaitable<void> {
    while (co_await rx->changed()) ++seen;
  });
  EXPECT_LE(seen, 1);
}

}  // namespace
}  // namespace taluvo::approval_gate
