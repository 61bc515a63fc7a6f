/*
 * Delivers approval gate events to notification channels without letting a slow channel hold up
 * the others. One task reads the gate's broadcast, updates the pending count and tray text, and
 * offers a message to one bounded queue per channel; a worker per channel takes messages from its
 * queue and awaits the channel's call. A full or closed queue loses that message for that channel
 * alone, with a warning. The tasks run detached and stop when the dispatcher's token is cancelled.
 */
#include "taluvo/approval_gate/notification_channel.hpp"

#include <boost/asio/strand.hpp>

#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "notification_ffi::notification_channel::dispatcher";

struct SendMessage {
  ActionProposal proposal;
};
struct DismissMessage {
  ActionProposalId id;
};
struct KillMessage {
  std::uint64_t count;
};
using DispatchMessage = std::variant<SendMessage, DismissMessage, KillMessage>;

std::string_view try_send_text(base::TrySendError e) {
  return e == base::TrySendError::full ? "channel full" : "channel closed";
}

// Handles one message at a time, so a channel sees its calls in queue order. A failed call is
// logged and the loop goes on to the next message; it is not retried.
base::Awaitable<void> worker(std::shared_ptr<NotificationChannel> channel,
                             base::Receiver<DispatchMessage> rx, base::CancellationToken token) {
  const auto name = channel->name();
  for (;;) {
    auto next = rx.receive();
    auto got = co_await base::until_cancelled(token, std::move(next));
    // An empty got means cancelled and an empty *got means the queue is closed; both end the
    // worker.
    if (!got || !*got) co_return;
    auto& msg = **got;
    if (auto* s = std::get_if<SendMessage>(&msg)) {
      auto r = co_await channel->send(std::move(s->proposal));
      if (!r)
        base::log::warn(kTarget, "notification_channel[{}] send failed: {}", name,
                        r.error().to_string());
    } else if (auto* d = std::get_if<DismissMessage>(&msg)) {
      auto r = co_await channel->dismiss(d->id);
      if (!r)
        base::log::warn(kTarget, "notification_channel[{}] dismiss failed: {}", name,
                        r.error().to_string());
    } else if (auto* k = std::get_if<KillMessage>(&msg)) {
      auto r = co_await channel->killswitch_activated(k->count);
      if (!r) {
        base::log::warn(kTarget, "notification_channel[{}] killswitch_activated failed: {}", name,
                        r.error().to_string());
      }
    }
  }
}

// Without a shell no text is shown, but the callers still keep the count.
void set_tray(const std::shared_ptr<platform::NotificationShellPort>& shell, std::uint64_t n) {
  if (shell) shell->set_approvals_text("Approvals: " + std::to_string(n) + " pending");
}

base::Awaitable<void> fan_out(base::BroadcastReceiver<ApprovalGateEvent> rx,
                              std::vector<base::Sender<DispatchMessage>> queues,
                              std::shared_ptr<std::atomic<std::uint64_t>> count,
                              std::shared_ptr<platform::NotificationShellPort> shell,
                              std::shared_ptr<base::time::Clock> clock,
                              base::CancellationToken token) {
  for (;;) {
    auto next = rx.receive();
    auto got = co_await base::until_cancelled(token, std::move(next));
    if (!got) co_return;
    auto& ev = *got;
    if (!ev) {
      // Lag means some events were missed while the subscription still works, so the loop goes on;
      // a closed broadcast ends it.
      if (ev.error().kind == base::BroadcastError::Kind::lagged) {
        base::log::warn(kTarget, "notification_channel dispatcher: broadcast lagged by {} events",
                        ev.error().missed);
        continue;
      }
      base::log::info(kTarget, "notification_channel dispatcher: broadcast closed, exiting");
      co_return;
    }
    if (auto* q = std::get_if<QueuedEvent>(&*ev)) {
      base::log::info(kTarget,
                      "notification_channel dispatcher: Queued proposal id={} silo={} action={} — "
                      "fanning to {} channel(s)",
                      q->id.to_string(), q->silo, q->action_type, queues.size());
      // fetch_add returns the old value, so one is added for the text: with 2 pending, the tray
      // shows 3.
      set_tray(shell, count->fetch_add(1) + 1);
      // Rebuilds a proposal from the event. The risk level is fixed to High and the timestamp is
      // the moment of fan-out; neither is taken from the event.
      ActionProposal p;
      p.id = q->id;
      p.silo = q->silo;
      p.source = q->source;
      p.domain = q->domain;
      p.action_key = q->action_key;
      p.action_type = q->action_type;
      p.risk_level = RiskLevel::High;
      if (!q->context_payload.empty()) p.context_payload = q->context_payload;
      p.context_mime = q->context_mime;
      p.timestamp = clock->now();
      for (auto& tx : queues) {
        DispatchMessage m = SendMessage{p};
        // try_send does not wait, so one stuck channel cannot delay the rest or the reading of the
        // broadcast. Each queue gets its own copy of p.
        if (auto r = tx.try_send(std::move(m)); !r) {
          base::log::warn(kTarget,
                          "notification_channel dispatcher: drop Send (channel full / closed): {}",
                          try_send_text(r.error()));
        }
      }
    } else if (auto* d = std::get_if<DismissEvent>(&*ev)) {
      std::uint64_t cur = count->load();
      // Decrements without going below zero: a dismissal may find the count at 0, and an unsigned
      // 0 - 1 would wrap to a huge number. A failed exchange reloads cur, so the loop body can be
      // empty.
      while (cur > 0 && !count->compare_exchange_weak(cur, cur - 1)) {
      }
      set_tray(shell, count->load());
      for (auto& tx : queues) {
        DispatchMessage m = DismissMessage{d->id};
        if (auto r = tx.try_send(std::move(m)); !r) {
          base::log::warn(
              kTarget, "notification_channel dispatcher: drop Dismiss (channel full / closed): {}",
              try_send_text(r.error()));
        }
      }
    } else if (auto* k = std::get_if<KillswitchActivatedEvent>(&*ev)) {
      for (auto& tx : queues) {
        DispatchMessage m = KillMessage{k->count};
        if (auto r = tx.try_send(std::move(m)); !r) {
          base::log::warn(
              kTarget,
              "notification_channel dispatcher: drop KillswitchActivated (channel full / "
              "closed): {}",
              try_send_text(r.error()));
        }
      }
    }
  }
}

}  // namespace

std::string ChannelError::to_string() const {
  switch (kind) {
    case Kind::SendFailed:
      return "send failed: " + text;
    case Kind::DismissFailed:
      return "dismiss failed: " + text;
    case Kind::NotFound:
      return "not found: " + id.debug();
    case Kind::BackendUnavailable:
      break;
  }
  return "backend unavailable: " + text;
}

// Creates a queue and a worker for each channel, then moves all senders into the single fan_out
// task. The capacity applies to each queue separately.
std::unique_ptr<NotificationDispatcher> NotificationDispatcher::spawn(
    ApprovalGate& gate, std::vector<std::shared_ptr<NotificationChannel>> channels,
    std::shared_ptr<platform::NotificationShellPort> shell, std::size_t capacity,
    boost::asio::any_io_executor executor) {
  std::unique_ptr<NotificationDispatcher> d(new NotificationDispatcher());
  std::vector<base::Sender<DispatchMessage>> queues;
  // Each task on its own strand: a wake-up racing the stop must not complete on two threads.
  for (auto& ch : channels) {
    auto [tx, rx] = base::channel<DispatchMessage>(capacity);
    queues.push_back(std::move(tx));
    boost::asio::co_spawn(boost::asio::make_strand(executor), worker(ch, std::move(rx), d->token_),
                          boost::asio::detached);
  }
  // subscribe() runs while the arguments are built, so the subscription exists before spawn
  // returns and not only once the task first runs.
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        fan_out(gate.subscribe(), std::move(queues), d->count_, std::move(shell),
                                gate.clock(), d->token_),
                        boost::asio::detached);
  return d;
}

// Only signals the stop and does not wait. The tasks may run a little longer, which is why they
// hold the channel, count, shell and clock by shared pointer.
NotificationDispatcher::~NotificationDispatcher() {
  token_.cancel();
}

void DispatcherSlot::install(std::unique_ptr<NotificationDispatcher> d) {
  std::unique_ptr<NotificationDispatcher> old;
  {
    // The lock covers the swap alone, so the old dispatcher's destructor runs after mutex_ is
    // released. Passing null leaves the slot empty.
    std::lock_guard lock(mutex_);
    old = std::move(current_);
    current_ = std::move(d);
  }
  // `old` stops its tasks here, so each event reaches each channel once.
}

}  // namespace taluvo::approval_gate
