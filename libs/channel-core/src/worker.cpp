// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The same compiler flags the strand implementation pointer of Asio as possibly null.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "taluvo/channel_core/worker.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "background.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/commands.hpp"

namespace taluvo::channel_core {

namespace {
// Log targets: kWorker for the loop and failed turns, kControls for cancellation, kHeld for saving
// lane keys.
constexpr std::string_view kWorker = "channel_core::worker";
constexpr std::string_view kControls = "channel_core::worker::controls";
constexpr std::string_view kHeld = "channel_core::worker::held";
}  // namespace

// Without a sleep port, one is built on the clock. It reads the member clock_, as the parameter
// has been moved from by then, so clock_ must be declared before sleep_ in the class.
TurnWorker::TurnWorker(WorkerConfig config, std::shared_ptr<SourceAdapter> source,
                       std::shared_ptr<AgentPrompt> prompt, std::shared_ptr<OutboundPort> outbound,
                       ChannelLedger ledger, std::shared_ptr<base::time::Clock> clock,
                       std::shared_ptr<SleepPort> sleep)
    : config_(std::move(config)),
      source_(std::move(source)),
      prompt_(std::move(prompt)),
      outbound_(std::move(outbound)),
      ledger_(std::move(ledger)),
      clock_(std::move(clock)),
      sleep_(sleep ? std::move(sleep) : std::make_shared<ClockSleep>(clock_)) {}

// run() calls shared_from_this(), which needs a worker owned by a shared_ptr; building it here
// ensures that.
std::shared_ptr<TurnWorker> TurnWorker::create(
    WorkerConfig config, std::shared_ptr<SourceAdapter> source, std::shared_ptr<AgentPrompt> prompt,
    std::shared_ptr<OutboundPort> outbound, ChannelLedger ledger,
    std::shared_ptr<base::time::Clock> clock, std::shared_ptr<SleepPort> sleep) {
  return std::make_shared<TurnWorker>(std::move(config), std::move(source), std::move(prompt),
                                      std::move(outbound), std::move(ledger), std::move(clock),
                                      std::move(sleep));
}

// Call this before run(): a wait already in progress there watches the old token and would not
// wake for a new one.
TurnWorker& TurnWorker::with_cancellation(base::CancellationToken token) {
  cancel_ = std::move(token);
  return *this;
}

TurnWorker& TurnWorker::with_outcome_sink(std::string label, std::shared_ptr<OutcomeSink> sink) {
  sink_.emplace(std::move(label), std::move(sink));
  return *this;
}

// With no grant port set, prompt_with_files sends the prompt without file sharing.
TurnWorker& TurnWorker::with_file_grants(std::shared_ptr<FileGrantPort> grants) {
  grants_ = std::move(grants);
  return *this;
}

std::expected<void, TurnWorkerError> TurnWorker::ensure_not_cancelled(
    const std::string& message) const {
  if (!cancel_.is_cancelled()) return {};
  TurnWorkerError e;
  e.kind = TurnWorkerError::Kind::Cancelled;
  e.message = message;
  return std::unexpected(std::move(e));
}

// A registered turn's silo comes first, so a later change of target_silo does not redirect a turn
// that is already running.
std::string TurnWorker::turn_silo(const TurnRecord& record) const {
  if (record.active_turn) return record.active_turn->silo();
  if (record.target_silo) return *record.target_silo;
  return config_.default_silo;
}

// Rewrites the caller's conversation key in place: generation 3 turns a second part "t1" into
// "t1:g3", and 0 leaves it alone. Call it once per key, as a second call would add the suffix
// again.
ActiveTurns::Guard TurnWorker::register_active_turn(const std::string& lane,
                                                    const std::string& message,
                                                    ConversationKey& conversation,
                                                    std::uint32_t generation, TurnRecord& record) {
  if (generation != 0) conversation.second += ":g" + std::to_string(generation);
  // The silo is settled before record.active_turn is replaced, because turn_silo reads that field
  // first.
  auto silo = turn_silo(record);
  auto guard = active_->register_turn(lane, message, conversation, std::move(silo));
  record.active_turn = guard.turn();
  return guard;
}

DeliveryContext TurnWorker::delivery_context(std::function<bool()> cancelled) {
  return DeliveryContext{*outbound_,          ledger_, *sleep_, *clock_, pacer_, config_.delivery,
                         std::move(cancelled)};
}

// The client id of the post is derived from key, and an error carries the same key as its message.
// The cancel test holds its own copy of the token.
base::Awaitable<std::expected<DeliveryReceipt, TurnWorkerError>> TurnWorker::post_notice(
    std::string key, ReplyTarget target, std::string text) {
  auto token = cancel_;
  auto ctx = delivery_context([token] { return token.is_cancelled(); });
  auto id = outbound_->notice_client_id(key);
  // The qualifier is needed: the plain name would find this member function and not the free one.
  auto r_op = channel_core::post_notice(ctx, std::move(target), std::move(id), std::move(text));
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(TurnWorkerError::from_delivery(key, r.error()));
  co_return std::move(*r);
}

// Problems are logged and not returned, so callers go on whether or not the silo confirmed. turn
// is copied into the call because the log line below still needs it.
base::Awaitable<void> TurnWorker::best_effort_cancel(std::shared_ptr<ActiveTurn> turn) {
  auto r_op = source_->cancel_turn(prompt_, turn, kCancelBound, sleep_);
  auto r = co_await std::move(r_op);
  switch (r.kind) {
    case CancelOutcome::Kind::Completed:
      break;
    case CancelOutcome::Kind::Failed:
      base::log::warn(kControls, "turn worker: best-effort cancellation: {}", r.error.to_string());
      break;
    case CancelOutcome::Kind::BoundReached:
      base::log::warn(kControls, "turn worker: cancellation settle bound reached for '{}'",
                      turn->message());
      break;
  }
}

// Finds a message's lane and whether it is a control command that may overtake that lane. Doubtful
// cases come out as no control: a failed fetch, a bot sender, an echo or failed echo check, a
// message not addressed here, or a sender who may not command.
base::Awaitable<Classification> TurnWorker::classify_message(std::string message) {
  auto fetched_op = source_->fetch(message);
  auto fetched = co_await std::move(fetched_op);
  // An unreadable message gets a lane of its own, such as "unclassified:m1", so it does not block
  // a conversation. No lane key is saved for it.
  if (!fetched) co_return Classification{"unclassified:" + message, false};
  Classification c{fetched->conversation.lane_key(), false};
  auto keys_op = ledger_.set_message_keys(message, c.key, fetched->budget_key);
  auto keys = co_await std::move(keys_op);
  // Failing to save the keys is not fatal, since this pass uses c.key from memory.
  if (!keys)
    base::log::warn(kHeld, "turn worker: could not persist the lane keys of '{}': {}", message,
                    keys.error().to_string());
  if (fetched->sender_is_bot) co_return c;
  auto echo_op = source_->is_echo(*fetched);
  auto echo = co_await std::move(echo_op);
  if (!echo || *echo) co_return c;
  if (!fetched->addressed) co_return c;
  // Only a sender who may command skips the lane: anyone else's "stop" waits its turn and is
  // refused there like every other command of theirs.
  if (!source_->may_command(fetched->sender)) co_return c;
  // Stop and Silo alone skip the lane; other commands wait their turn in it.
  auto command = commands::parse(fetched->text);
  c.control = std::holds_alternative<commands::Stop>(command) ||
              std::holds_alternative<commands::Silo>(command);
  co_return c;
}

// ---------------------------------------------------------------------------------------------
// The loop.

namespace {

// Sent by a turn when it ends. lane is empty for a control turn, which ran outside the lanes and
// is tracked in in_flight instead.
struct Finished {
  std::uint64_t id = 0;
  std::optional<std::string> lane;
  std::string key;
};

// The loop's running turns; destroying it abandons those still running.
class RunningSet {
 public:
  ~RunningSet() {
    for (auto& [id, t] : turns_) t.abandon();
  }
  void add(std::uint64_t id, detail::Background<bool> turn) { turns_.emplace(id, std::move(turn)); }
  void remove(std::uint64_t id) { turns_.erase(id); }
  bool empty() const { return turns_.empty(); }

 private:
  std::map<std::uint64_t, detail::Background<bool>> turns_;
};

}  // namespace

// Puts the row back with the backoff of a first attempt, rounded up to whole seconds, so 1.2 s
// becomes 2 s and the wait is not cut short. Ledger errors are logged here so that the turn can
// still report its end.
base::Awaitable<void> TurnWorker::release_failed_turn(std::string key, std::string what) {
  base::log::warn(kWorker, "turn worker: turn for '{}' failed with an exception: {}", key, what);
  try {
    auto r_op = ledger_.requeue_after(
        clock_->now(), std::chrono::ceil<std::chrono::seconds>(config_.retry.backoff_for(1)), key);
    auto r = co_await std::move(r_op);
    if (!r)
      base::log::warn(kWorker, "turn worker: could not release '{}': {}", key,
                      r.error().to_string());
  } catch (const std::exception& e) {
    base::log::warn(kWorker, "turn worker: could not release '{}': {}", key, e.what());
  }
}

// Each pass sorts runnable rows into lanes, searches the held back rows for controls, starts what
// the lanes allow, then waits for a turn's end, cancellation or the idle time. Cancellation lets
// running turns finish; a failed ledger read returns at once, which abandons them through
// RunningSet's destructor.
base::Awaitable<std::expected<void, TurnWorkerError>> TurnWorker::run() {
  auto self = shared_from_this();
  auto ex_op = boost::asio::this_coro::executor;
  auto ex = co_await std::move(ex_op);
  LaneTable lanes(config_.lane_capacity);
  // Keys of turns started outside a lane. Their rows can show up again in later reads, and this
  // set keeps them from being started twice.
  std::set<std::string> in_flight;
  // Turns report with try_send, which does not wait, so this buffer of 65'536 must have room for
  // the ends that arrive between two passes.
  auto [tx, rx] = base::channel<Finished>(1 << 16);
  RunningSet running;
  std::uint64_t next_id = 0;

  auto start = [&](std::string key, std::optional<std::string> lane) {
    auto id = ++next_id;
    // Captures nothing and takes its data as parameters: those are copied into the coroutine
    // frame, while captures would die with this lambda when start returns.
    auto body = [](std::shared_ptr<TurnWorker> w, std::string k, std::optional<std::string> l,
                   base::Sender<Finished> out, std::uint64_t n) -> base::Awaitable<bool> {
      // A turn that throws still ends: as a failed attempt whose row goes back to the queue,
      // and with its lane freed, so neither the conversation nor the shutdown waits for ever.
      std::optional<std::string> thrown;
      try {
        auto op25 = w->turn(k);
        co_await std::move(op25);
      } catch (const boost::system::system_error& e) {
        // An aborted operation means this coroutine is itself being stopped, so it is passed on
        // and not treated as a failed attempt.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        thrown = e.what();
      } catch (const std::exception& e) {
        thrown = e.what();
      } catch (...) {
        thrown = "unknown exception";
      }
      // Done after the handlers because co_await is not allowed inside a catch block.
      if (thrown) {
        auto release_op = w->release_failed_turn(k, *thrown);
        co_await std::move(release_op);
      }
      (void)out.try_send(Finished{n, std::move(l), std::move(k)});
      co_return true;
    };
    running.add(id,
                detail::Background<bool>(ex, body(self, std::move(key), std::move(lane), tx, id)));
  };
  // Handles a turn's end: freeing the lane lets its next message start, and a control turn gives
  // up its place in in_flight.
  auto finished = [&](Finished f) {
    running.remove(f.id);
    if (f.lane)
      lanes.finish(*f.lane, f.key);
    else
      in_flight.erase(f.key);
  };
  auto ledger_failure = [](LedgerError e) {
    return std::unexpected(TurnWorkerError::of_ledger(std::move(e)));
  };

  while (!cancel_.is_cancelled()) {
    // One time serves the whole pass, so the ledger reads below judge due rows by the same moment.
    const auto now = clock_->now();
    auto runnable_op = ledger_.runnable_messages(now, kRunnableBatch);
    auto runnable = co_await std::move(runnable_op);
    if (!runnable) co_return ledger_failure(runnable.error());
    for (auto& row : *runnable) {
      const auto& key = row.message_resource_name;
      if (lanes.is_known(key) || in_flight.contains(key)) continue;
      if (!row.conversation_key) {
        auto c_op = classify_message(key);
        auto c = co_await std::move(c_op);
        // A control starts at once, outside the lane, so that a stop can reach the turn it is
        // meant to stop.
        if (c.control) {
          in_flight.insert(key);
          start(key, std::nullopt);
          continue;
        }
        // Classifying takes time and may have saved lane keys, so the ledger is asked again. A row
        // it no longer offers is remembered in held_ and not queued.
        auto again_op = ledger_.runnable_messages(now, kRunnableBatch);
        auto again = co_await std::move(again_op);
        if (!again) co_return ledger_failure(again.error());
        bool still = std::any_of(again->begin(), again->end(), [&](const QueuedMessage& m) {
          return m.message_resource_name == key;
        });
        if (still)
          lanes.enqueue(c.key, key);
        else
          held_.insert(key);
        continue;
      }
      if (lanes.is_busy(*row.conversation_key)) {
        // Entries in held_ have already been classified as no control, so they join the busy lane
        // without another fetch.
        if (held_.contains(key)) {
          lanes.enqueue(*row.conversation_key, key);
          continue;
        }
        auto c_op = classify_message(key);
        auto c = co_await std::move(c_op);
        if (c.control) {
          in_flight.insert(key);
          start(key, std::nullopt);
        } else {
          lanes.enqueue(c.key, key);
        }
        continue;
      }
      // With the lane free there is nothing to overtake, so the message needs no classification.
      lanes.enqueue(*row.conversation_key, key);
    }

    auto held_back_op = ledger_.held_back_messages(now, kHeldBackBatch);
    auto held_back = co_await std::move(held_back_op);
    if (!held_back) co_return ledger_failure(held_back.error());
    // Forgets rows that are no longer held back, which keeps the set small. This must come after
    // the loop above, where a row that has just become runnable is still looked up in held_.
    std::erase_if(held_, [&](const std::string& k) {
      return std::none_of(held_back->begin(), held_back->end(),
                          [&](const QueuedMessage& m) { return m.message_resource_name == k; });
    });
    // Held back rows are read just to find controls among them; the others go into held_ so that
    // they are not fetched again on each pass.
    std::vector<std::string> bypass;
    for (auto& row : *held_back) {
      const auto& key = row.message_resource_name;
      if (held_.contains(key) || lanes.is_known(key) || in_flight.contains(key)) continue;
      auto c_op = classify_message(key);
      auto c = co_await std::move(c_op);
      if (c.control)
        bypass.push_back(key);
      else
        held_.insert(key);
    }
    for (auto& key : bypass) {
      in_flight.insert(key);
      start(key, std::nullopt);
    }

    while (auto next = lanes.start_next()) start(next->second, next->first);

    // A turn that has already ended is handled without waiting, and the new pass can fill its lane
    // straight away.
    if (auto f = rx.try_receive()) {
      finished(std::move(*f));
      continue;
    }
    auto token = cancel_;
    auto idle = detail::either(token.cancelled(), sleep_->sleep(kIdleWait));
    // With no turn running, no end can arrive, so waiting for cancellation or the idle time is
    // enough.
    if (running.empty()) {
      co_await std::move(idle);
      continue;
    }
    // The receive keeps what it took before it completes, so a turn's end that arrives as the
    // idle wait ends is not lost with the losing side of the race (the drain waits for it).
    std::optional<Finished> taken;
    auto receive = [](base::Receiver<Finished>& r,
                      std::optional<Finished>& out) -> base::Awaitable<void> {
      auto f_op = r.receive();
      auto f = co_await std::move(f_op);
      if (f) out = std::move(*f);
    };
    auto wait = receive(rx, taken);
    auto got_op = detail::either(std::move(wait), std::move(idle));
    co_await std::move(got_op);
    // When taken is empty, the idle time or cancellation ended the wait; the loop condition and
    // the next ledger read deal with both.
    if (taken) finished(std::move(*taken));
  }

  // Drain: start nothing new; let every running turn end.
  while (!running.empty()) {
    auto f_op = rx.receive();
    auto f = co_await std::move(f_op);
    if (!f) break;
    finished(std::move(*f));
  }
  co_return std::expected<void, TurnWorkerError>();
}

}  // namespace taluvo::channel_core
