// Sending a text to another terminal or a chat agent, naming agents, and listing children.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "coordinator/state.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::agent_detect {

using detail::Shared;

namespace {

// Delivers texts to terminals and chat agents, turns agent names into addresses and lists the
// children of a parent. A message is first offered to a waiting handoff; otherwise the recipient
// is checked and the text is either typed at once or queued, passed to a delivery run and followed
// until its fate is known. Queue, lineage, worker and failure tables are shared and guarded by one
// mutex, which is released before each co_await. Fresh terminal listings are recorded in the
// lineage before parents and children are worked out from it.
constexpr std::string_view kChatTarget = "agent_detect::coordinator::chat_delivery";

std::string not_live(std::string_view to) {
  return fmt::format("{} is not a live Taluvo terminal", to);
}

std::string not_running(std::string_view name) {
  return fmt::format(
      "agent {} is not running; reopen it with terminal_handoff or terminal_assign and agent "
      "\"{}\"",
      name, name);
}

// A worker whose parent agent moved to a new terminal replies there from now on.
Task<void> refresh_reply_target(std::shared_ptr<Shared> shared, std::optional<std::string> from,
                                std::string recipient) {
  if (!from) co_return;
  std::string label;
  {
    std::lock_guard g(shared->mutex);
    auto it = shared->inner.workers.find(*from);
    // Nothing to do for a sender that is not a known worker or that already replies to this
    // recipient; this spares the directory calls below.
    if (it == shared->inner.workers.end() || it->second.reply_target == recipient) co_return;
    label = it->second.label;
  }
  auto directory = shared->get_directory();
  if (!directory) co_return;
  auto op1 = directory->parent_of(label);
  auto parent = co_await std::move(op1);
  if (!parent || !*parent) co_return;
  auto op2 = directory->live_terminal(**parent);
  auto live = co_await std::move(op2);
  std::optional<std::string> address;
  if (live.kind == LiveAgent::Kind::Chat) address = fmt::format("chat/{}", **parent);
  if (live.kind == LiveAgent::Kind::Terminal) address = live.text;
  // The target moves only if the recipient is where the parent agent lives now, so a message to
  // some other terminal does not redirect the worker's replies.
  if (!address || *address != recipient) co_return;
  std::lock_guard g(shared->mutex);
  // Looked up again because the lock was released during the directory calls and the worker may be
  // gone by now.
  if (auto it = shared->inner.workers.find(*from); it != shared->inner.workers.end()) {
    it->second.reply_target = recipient;
  }
}

// Waits until no delivery of this message is under way, then reports what became of it.
Task<std::expected<TerminalDeliveryResult, std::string>> settle(std::shared_ptr<Shared> shared,
                                                                std::string to, std::string id,
                                                                DeliveryLink link) {
  // Checks again after each wake-up, since the same message may be under way once more.
  for (;;) {
    std::shared_ptr<detail::SettleNotifier> notifier;
    {
      std::lock_guard g(shared->mutex);
      auto it = shared->inner.in_flight.find(to);
      // Another message being typed to the same recipient is no reason to wait; only this id
      // counts. The notifier is copied out so that it can be awaited without the lock.
      if (it != shared->inner.in_flight.end() && it->second.message_id == id) {
        notifier = it->second.notifier;
      }
    }
    if (!notifier) break;
    // The notifier remembers a wake-up that came between the unlock and this wait.
    co_await notifier->settled();
  }
  std::lock_guard g(shared->mutex);
  auto& inner = shared->inner;
  // The failure is removed as it is reported. Without this check a failed message, no longer in
  // the queue, would be taken for delivered.
  if (auto f = inner.failures.find(id); f != inner.failures.end()) {
    std::string text = std::move(f->second);
    inner.failures.erase(f);
    co_return std::unexpected(std::move(text));
  }
  TerminalDeliveryResult result;
  result.terminal_id = to;
  result.pending_messages = inner.queue_length(to);
  result.parent_terminal_id = link.parent_terminal_id;
  result.child_terminal_id = link.child_terminal_id;
  bool queued = false;
  if (auto q = inner.pending.find(to); q != inner.pending.end()) {
    // The status follows from the queue alone: with ids m7 and m8 waiting, m8 is "queued" and not
    // delivered, while an id that is no longer there is "delivered".
    for (const auto& m : q->second) queued = queued || m.id == id;
  }
  result.status = queued ? "queued" : "delivered";
  result.delivered = !queued;
  co_return result;
}

QueuedTerminalMessage make_message(Shared& shared, const std::optional<std::string>& from,
                                   const std::string& to, const std::string& text,
                                   const std::optional<std::string>& label) {
  QueuedTerminalMessage m;
  m.from_label = label;
  m.id = shared.next_message_id();
  m.from_terminal = from;
  m.to_terminal = to;
  m.text = text;
  m.queued_at_ms = shared.now();
  return m;
}

// Takes the lock itself, so it must be called without holding it.
std::uint64_t pending_of(Shared& shared, std::string_view to) {
  std::lock_guard g(shared.mutex);
  return shared.inner.queue_length(to);
}

}  // namespace

// Tries the ways of delivery in order: a waiting handoff, a chat agent, immediate typing into a
// terminal, and last the terminal's queue. An accepted message that is still queued is a success
// with the status "queued", not an error.
Task<std::expected<TerminalDeliveryResult, std::string>>
TerminalDelegationCoordinator::send_message(std::optional<std::string> from, std::string to,
                                            std::string text, bool immediate,
                                            std::optional<std::string> label) const {
  auto shared = shared_;
  auto ex = co_await boost::asio::this_coro::executor;

  // A captured text never enters the queue, and the recipient is not checked for being live; the
  // recipient is reported as parent and the sender as child.
  if (detail::capture_reply(*shared, from, to, text)) {
    TerminalDeliveryResult r{to, "delivered", true, pending_of(*shared, to), to, from};
    co_return r;
  }

  if (to.starts_with(detail::kChatPrefix)) {
    std::string name = to.substr(detail::kChatPrefix.size());
    auto directory = shared->get_directory();
    if (!directory) co_return std::unexpected(not_live(to));
    auto op3 = directory->live_terminal(name);
    auto live = co_await std::move(op3);
    switch (live.kind) {
      case LiveAgent::Kind::Unknown:
      // An agent that runs in a terminal is not reachable under its chat address, so it is refused
      // like an unknown one.
      case LiveAgent::Kind::Terminal:
        co_return std::unexpected(not_live(to));
      case LiveAgent::Kind::NotRunning:
        co_return std::unexpected(not_running(name));
      case LiveAgent::Kind::Failed:
        co_return std::unexpected(live.text);
      case LiveAgent::Kind::Chat:
        break;
    }
    auto op4 = refresh_reply_target(shared, from, to);
    co_await std::move(op4);
    DeliveryLink link;
    if (from) {
      std::lock_guard g(shared->mutex);
      auto it = shared->inner.lineage.find(*from);
      // The link is set only if the recipient is the sender's direct parent; a grandparent gives
      // an empty link.
      if (it != shared->inner.lineage.end() && it->second == to) link = {to, *from};
    }
    auto queued =
        detail::WaitingCaller::enqueue(shared, make_message(*shared, from, to, text, label), {});
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    auto op5 = detail::deliver_pending(shared, ex);
    auto failure = co_await std::move(op5);
    // Only logged: what became of this message is read from the tables by settle.
    if (failure) base::log::debug(kChatTarget, "{}", *failure);
    auto op6 = settle(shared, to, queued->id(), link);
    co_return co_await std::move(op6);
  }

  auto op7 = shared->backend->list_terminals();
  auto listed = co_await std::move(op7);
  if (!listed) {
    co_return std::unexpected(
        fmt::format("could not verify terminal {}: {}", to, listed.error().to_string()));
  }
  const TerminalRecord* found = live_in(*listed, to);
  if (found == nullptr) co_return std::unexpected(not_live(to));
  // Copied, because `found` points into the listing.
  TerminalRecord record = *found;
  if (auto p = record.labels.find("program"); p != record.labels.end() && p->second == "shell") {
    co_return std::unexpected(
        fmt::format("terminal {} is a shell; only a person can type into it", to));
  }
  auto op8 = refresh_reply_target(shared, from, to);
  co_await std::move(op8);
  // Recorded before the lineage is copied, so that the link below also sees parents that first
  // appear in this listing.
  record_lineage(*listed);
  Lineage lineage;
  {
    std::lock_guard g(shared->mutex);
    // A copy lets the link be worked out without holding the lock.
    lineage = shared->inner.lineage;
  }
  DeliveryLink link = delivery_link(*listed, lineage, from, record);
  auto program = program_of(record);
  if (program) {
    std::lock_guard g(shared->mutex);
    shared->inner.programs[to] = *program;
  }
  shared->backend->observe_terminal(record);

  // Skips the queue: the text is typed now, even if older messages are waiting, and a failed send
  // is returned to the caller instead of being kept for later.
  if (immediate) {
    SendRequest request{to, detail::format_typed_text(label, text)};
    auto op9 = detail::bounded_send(shared, std::move(request));
    auto sent = co_await std::move(op9);
    if (!sent) {
      co_return std::unexpected(
          fmt::format("delivery to {} failed: {}", to, sent.error().to_string()));
    }
    {
      // Noted only after the send worked. The block ends before the result is built because
      // pending_of takes the same lock.
      std::lock_guard g(shared->mutex);
      shared->inner.child_reply(from, to);
    }
    TerminalDeliveryResult r{to,
                             "delivered",
                             true,
                             pending_of(*shared, to),
                             link.parent_terminal_id,
                             link.child_terminal_id};
    co_return r;
  }

  auto queued =
      detail::WaitingCaller::enqueue(shared, make_message(*shared, from, to, text, label), {});
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  // An unrecognised program also passes this test, since an empty optional differs from Goose; its
  // terminal is watched too.
  if (program != AgentCliProgram::Goose) detail::watch(shared, ex, to);
  auto op10 = detail::deliver_pending(shared, ex);
  auto failure = co_await std::move(op10);
  if (failure) base::log::debug(detail::kTarget, "{}", *failure);
  auto op11 = settle(shared, to, queued->id(), link);
  co_return co_await std::move(op11);
}

// Turns a name into an address. With no directory, a failed listing or an unknown name it returns
// the name unchanged and leaves the check to whoever uses it; only an agent that is not running or
// a failed lookup gives an error.
Task<std::expected<std::string, std::string>> TerminalDelegationCoordinator::agent_terminal(
    std::string name) const {
  auto directory = shared_->get_directory();
  if (!directory) co_return name;
  auto op12 = shared_->backend->list_terminals();
  auto listed = co_await std::move(op12);
  if (!listed) co_return name;
  for (const auto& r : *listed) {
    // A listed terminal address wins over an agent of the same name, whatever state the terminal
    // is in.
    if (r.address == name) co_return name;
  }
  auto op13 = directory->live_terminal(name);
  auto live = co_await std::move(op13);
  switch (live.kind) {
    case LiveAgent::Kind::Unknown:
      co_return name;
    case LiveAgent::Kind::Terminal:
      co_return live.text;
    case LiveAgent::Kind::Chat:
      co_return fmt::format("chat/{}", name);
    case LiveAgent::Kind::NotRunning:
      co_return std::unexpected(not_running(name));
    case LiveAgent::Kind::Failed:
      co_return std::unexpected(live.text);
  }
  co_return name;
}

Task<std::expected<TerminalChildren, std::string>> TerminalDelegationCoordinator::children(
    std::optional<std::string> parent) const {
  auto op14 = shared_->backend->list_terminals();
  auto listed = co_await std::move(op14);
  if (!listed) co_return std::unexpected(listed.error().to_string());
  record_lineage(*listed);
  Lineage lineage;
  {
    std::lock_guard g(shared_->mutex);
    lineage = shared_->inner.lineage;
  }
  TerminalChildren out;
  detail::StringSet ids;
  for (const auto& r : *listed) {
    auto taluvo = r.labels.find("taluvo");
    if (taluvo == r.labels.end() || taluvo->second != "1") continue;
    auto p = effective_parent(r, lineage);
    // Terminals without a parent are left out in any case; with no parent requested, the children
    // of all parents are listed.
    if (!p || (parent && *p != *parent)) continue;
    auto program = program_of(r);
    if (!program) continue;
    // A child the hub has no state for is still listed, as unknown.
    auto current = shared_->hub->current(r.address);
    out.children.push_back(TerminalChild{
        r.address, p, std::string(kc_client::json_name(*program)),
        std::string(to_string(current ? current->state : DetectedAgentState::unknown))});
    // Collected so that the undelivered messages can be looked up for exactly the children listed
    // here.
    ids.insert(r.address);
  }
  {
    std::lock_guard g(shared_->mutex);
    out.undelivered_messages = shared_->inner.undelivered_for(parent, ids);
  }
  out.pending_messages = out.undelivered_messages.size();
  out.parent_terminal_id = parent;
  // The single id is given only when it is unambiguous.
  if (out.children.size() == 1) out.child_terminal_id = out.children.front().terminal_id;
  co_return out;
}

// Limits what an agent may list: itself or one of its descendants as the parent. Without a caller
// there is no limit, and without a requested parent the caller's own children are listed.
Task<std::expected<TerminalChildren, std::string>>
TerminalDelegationCoordinator::children_for_caller(std::optional<std::string> caller,
                                                   std::optional<std::string> parent) const {
  if (!caller) {
    auto all = children(std::move(parent));
    co_return co_await std::move(all);
  }
  std::string subject = parent ? *parent : *caller;
  if (subject != *caller) {
    // The requested parent must descend from the caller through the recorded lineage.
    auto op16 = shared_->backend->list_terminals();
    auto listed = co_await std::move(op16);
    // If the listing fails, the check goes on with the lineage recorded so far.
    if (listed) record_lineage(*listed);
    bool descends = false;
    {
      std::lock_guard g(shared_->mutex);
      const auto& lineage = shared_->inner.lineage;
      std::string at = subject;
      // Climbs from the requested parent towards the caller. With c under b and b under a, caller
      // a and subject c match at the second step. The hop limit ends the climb if the lineage runs
      // in a circle: with two entries it stops after three lookups.
      for (std::size_t hops = 0; hops <= lineage.size(); ++hops) {
        auto it = lineage.find(at);
        if (it == lineage.end()) break;
        if (it->second == *caller) {
          descends = true;
          break;
        }
        at = it->second;
      }
    }
    if (!descends) {
      co_return std::unexpected(fmt::format(
          "{} is not {} or one of its descendants; an agent can list only its own children",
          subject, *caller));
    }
  }
  std::optional<std::string> subject_parent(std::move(subject));
  auto op17 = children(std::move(subject_parent));
  co_return co_await std::move(op17);
}

}  // namespace taluvo::agent_detect
