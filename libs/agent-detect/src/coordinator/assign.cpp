// Starting workers and giving them tasks: the launch, the startup phase in which a fresh agent
// program shows screens that typed text would be lost on, and assign.

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "coordinator/state.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::agent_detect {

using detail::Shared;

namespace detail {

// One text for every refusal of this program; refuse_excluded is what turns it into an answer for
// launch, assign and agent_task_target.
std::string copilot_refusal() {
  return "copilot is excluded as a delegation target until dogfooding confirms its terminal asks "
         "before tool calls; delegate to claude, codex, agy or goose instead";
}

// Read from the backend on each use and converted to the clock's own duration, so it compares
// directly with what recognised_idle_for returns.
std::chrono::steady_clock::duration dwell_of(const Shared& s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      s.backend->startup_idle_dwell());
}

// True for a screen that waiting alone will not get past: blocked, or idle without the program's
// own input prompt being recognised. A worker with no published state, or one that is working or
// unknown, gives false, because it may still be on its way to the prompt.
bool needs_person(const Shared& s, const std::string& worker) {
  auto current = s.hub->current(worker);
  if (!current) return false;
  if (current->state == DetectedAgentState::blocked) return true;
  if (current->state == DetectedAgentState::idle) return !s.hub->recognised_idle_for(worker);
  return false;
}

// The prompt must have stayed recognised for the whole dwell, the boundary included. With a dwell
// of 500 ms, 499 ms of recognised idle is not enough and 500 ms is. A worker not at its prompt has
// no idle time and gives false.
bool dwelt(const Shared& s, const std::string& worker) {
  auto idle = s.hub->recognised_idle_for(worker);
  return idle && *idle >= dwell_of(s);
}

// How long until dwelt turns true if the prompt stays up: with a dwell of 500 ms and 200 ms
// already idle, 300 ms. None has two meanings, not at the prompt or dwell already complete, so a
// caller has to ask dwelt or decided first to tell them apart.
std::optional<std::chrono::steady_clock::duration> remaining_dwell(const Shared& s,
                                                                   const std::string& worker) {
  auto idle = s.hub->recognised_idle_for(worker);
  if (!idle) return std::nullopt;
  auto left = dwell_of(s) - *idle;
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return left;
}

// What has become of one task message during startup: taken means the caller need not wait for it
// any longer, retained means it is kept as undelivered, undecided means it is still queued for a
// worker that has not settled.
enum class Decision { taken, retained, undecided };

// Retained is tested first, because a retained message may no longer be pending and would
// otherwise pass for taken. A message that is neither pending nor retained has left the queue. One
// that is still pending also counts as taken once the worker has dwelt at its prompt, so the wait
// does not last until the typing itself.
Decision decided(const Shared& s, const std::string& worker, const std::string& id) {
  auto [pending, retained] = s.queue_state(worker, id);
  if (retained) return Decision::retained;
  if (!pending || dwelt(s, worker)) return Decision::taken;
  return Decision::undecided;
}

// Turns a reservation made before the launch into a real queued message, now that the worker's
// address is known, and returns the message id for startup_wait to follow. Only a named child
// gives the message a sender label.
std::string queue_task(const std::shared_ptr<Shared>& shared, const Executor& ex,
                       QueueReservation& reservation, const std::string& target,
                       const LaunchSpec& spec, const std::string& text) {
  QueuedTerminalMessage m;
  if (spec.child) m.from_label = spec.child->label;
  m.id = shared->next_message_id();
  m.from_terminal = spec.parent;
  m.to_terminal = target;
  m.text = text;
  m.queued_at_ms = shared->now();
  // Copied out first, since commit takes the message by move.
  std::string id = m.id;
  reservation.commit(std::move(m));
  // Goose has no built-in manifest, so its screen is only ever detected as unknown and a watch for
  // its prompt would have nothing to go on.
  if (spec.program != AgentCliProgram::Goose) watch(shared, ex, target);
  return id;
}

// Registers a new worker before launch begins observing it. An unnamed worker is watched only when
// the issue hook gave it a key of its own; a named child is watched in either case, but gets a
// worker entry only when it has both a label and a parent to reply to.
Task<void> worker_launched(std::shared_ptr<Shared> shared, Executor ex, TerminalRecord record,
                           LaunchSpec spec) {
  auto hooks = shared->get_worker_hooks();
  if (!spec.child) {
    if (!hooks || !hooks->issue) co_return;
    auto issue = hooks->issue(record, spec.program, spec.parent);
    if (!co_await std::move(issue)) co_return;
  } else {
    std::optional<std::string> label;
    if (auto it = record.labels.find("agent"); it != record.labels.end()) label = it->second;
    // The record's own "agent" label wins, then the child's label, then the fallback. With no
    // "agent" label and an empty child label the fallback is used, and if that is none too, no
    // entry is written.
    if (!label) label = spec.child->label.empty() ? spec.fallback_label : spec.child->label;
    if (label && spec.parent) {
      std::lock_guard g(shared->mutex);
      WorkerEntry entry;
      entry.label = *label;
      entry.reply_target = spec.parent;
      // Replaces an entry left by an earlier worker at the same address, so an old reply target
      // does not survive.
      shared->inner.workers.insert_or_assign(record.address, std::move(entry));
    }
  }
  watch_worker(shared, ex, record.address);
}

// A worker caller's named agent reports to the caller when the agent is the caller's child.
Task<std::optional<std::string>> directory_parent_address(std::shared_ptr<Shared> shared,
                                                          std::optional<std::string> caller,
                                                          std::string agent,
                                                          std::optional<std::string> expected) {
  if (!caller) co_return std::nullopt;
  {
    std::lock_guard g(shared->mutex);
    // Only a caller that is itself a registered worker qualifies. The lock ends with this block
    // because the directory calls below suspend.
    if (!shared->inner.workers.contains(*caller)) co_return std::nullopt;
  }
  auto directory = shared->get_directory();
  if (!directory) co_return std::nullopt;
  auto ask = directory->parent_of(agent);
  auto parent = co_await std::move(ask);
  // A failed lookup counts the same as having no parent: the task still goes out, just without a
  // follow-up.
  if (!parent || !*parent) co_return std::nullopt;
  auto ask_live = directory->live_terminal(**parent);
  auto live = co_await std::move(ask_live);
  std::optional<std::string> address;
  if (live.kind == LiveAgent::Kind::Chat) address = fmt::format("chat/{}", **parent);
  if (live.kind == LiveAgent::Kind::Terminal) address = live.text;
  // The parent must be live and its address must be the expected one. If the parent is the chat
  // agent "lead", the address is "chat/lead"; a parent that is not running leaves the address
  // empty and gives none.
  if (!address || address != expected) co_return std::nullopt;
  co_return address;
}

}  // namespace detail

// The single test for excluded programs. It gives the refusal text, or none when the program may
// be delegated to.
std::optional<std::string> refuse_excluded(AgentCliProgram program) {
  if (program == AgentCliProgram::Copilot) return detail::copilot_refusal();
  return std::nullopt;
}

// Without a parent there is nobody to report to, so the task is passed on unchanged. The added
// instruction makes the text longer, so queue space has to be measured on this result and not on
// the bare prompt.
std::string worker_prompt(const std::string& task, const std::optional<std::string>& parent) {
  if (!parent) return task;
  return fmt::format(
      "{}\n\nWhen you have finished, report your final answer to your parent terminal by calling "
      "the Taluvo MCP tool terminal_send with terminal_id \"{}\" and message set to your "
      "complete answer.",
      task, *parent);
}

namespace detail {

// Reserves queue space before starting anything, so a refused reservation leaves no worker running
// without its task. Both arguments are references held across suspensions, so the caller must keep
// them alive until the result arrives.
Task<std::expected<NewWorker, std::string>> launch_new_worker(
    const TerminalDelegationCoordinator& coordinator, const DelegationRequest& request,
    AgentCliProgram program) {
  // Sized with the same worker_prompt call that assign later uses for the text, so the reserved
  // size matches what is queued.
  auto reservation =
      QueueReservation::reserve(coordinator.shared(), kc_client::command_word(program),
                                worker_prompt(request.prompt, request.parent).size());
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  LaunchSpec spec;
  spec.program = program;
  spec.folder = request.cwd;
  spec.parent = request.parent;
  // The name is what makes this a named child. Missing label, parent agent or silo become empty
  // text, and worker_launched reads an empty label as no label.
  if (request.name)
    spec.child = ChildAgent{*request.name, request.placement, request.label.value_or(""),
                            request.parent_agent.value_or(""), request.parent_silo.value_or("")};
  auto start = coordinator.launch(spec);
  auto launched = co_await std::move(start);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  co_return NewWorker{std::move(spec), std::move(*reservation), std::move(*launched)};
}

}  // namespace detail

// Starts the worker through the agent directory when it has a name, or directly in the terminal
// backend when it has none. Both ways then share one order: record program, startup mark and
// lineage, register the worker, and only then observe its screen.
Task<std::expected<TerminalRecord, std::string>> TerminalDelegationCoordinator::launch(
    LaunchSpec spec) const {
  // The local copy keeps the shared state alive while the coroutine is suspended.
  auto shared = shared_;
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto refused = refuse_excluded(spec.program)) co_return std::unexpected(*refused);
  TerminalRecord record;
  if (spec.child) {
    if (auto refused = check_launch(spec, spec.folder)) co_return std::unexpected(*refused);
    auto directory = shared->get_directory();
    if (!directory) {
      co_return std::unexpected(
          std::string("named agents are not available in this Taluvo session"));
    }
    auto start = directory->start_child(spec.program, *spec.child, spec.parent);
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(std::move(started.error()));
    record = std::move(*started);
  } else {
    // An explicit folder wins; otherwise the worker starts where its parent's live terminal is. If
    // the listing fails, or the parent is not in it or has no cwd, the directory is left unset and
    // the launch still goes on.
    std::optional<std::filesystem::path> cwd;
    if (spec.folder) {
      cwd = *spec.folder;
    } else if (spec.parent) {
      auto list = shared->backend->list_terminals();
      auto listed = co_await std::move(list);
      if (listed) {
        if (const auto* p = live_in(*listed, *spec.parent); p && !p->cwd.empty()) cwd = p->cwd;
      }
    }
    kc_client::RunRequest run;
    run.cwd = cwd;
    run.parent = spec.parent;
    run.caller = spec.parent;
    run.labels = {{"taluvo", "1"}};
    run.outlive_parent = true;
    run.no_notify = false;
    run.program = spec.program;
    auto start = shared->backend->run_terminal(std::move(run));
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(started.error().to_string());
    record = std::move(*started);
  }
  {
    // The startup mark has to be in place before observe_terminal below, so that the first
    // published state already finds the worker marked as starting. Goose is left out because no
    // manifest can tell when its startup ends.
    std::lock_guard g(shared->mutex);
    shared->inner.programs[record.address] = spec.program;
    if (shared->backend->tracks_startup() && spec.program != AgentCliProgram::Goose) {
      shared->inner.starting.insert(record.address);
    }
    if (spec.parent) shared->inner.record_lineage(record.address, *spec.parent);
  }
  auto launched = detail::worker_launched(shared, ex, record, spec);
  co_await std::move(launched);
  shared->backend->observe_terminal(record);
  co_return record;
}

// Waits for a fresh worker to take its queued task. False means the task is taken and the
// assignment is complete; true means the caller should describe the worker's state through
// startup_outcome. It returns early when the worker needs a person, and otherwise no later than
// about the probe timeout.
Task<bool> TerminalDelegationCoordinator::startup_wait(std::string worker,
                                                       std::string message_id) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto shared = shared_;
  auto& s = *shared;
  auto first = detail::decided(s, worker, message_id);
  if (first == detail::Decision::taken) co_return false;
  if (first == detail::Decision::retained) co_return true;
  if (detail::needs_person(s, worker)) co_return true;
  auto probe = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      s.backend->assign_startup_probe_timeout());
  // A zero probe means no waiting at all: the answer is true only if a state has been published
  // and it is unknown.
  if (probe == std::chrono::steady_clock::duration::zero()) {
    auto current = s.hub->current(worker);
    co_return current && current->state == DetectedAgentState::unknown;
  }
  // Fixed once, so a screen that keeps changing cannot extend the wait.
  const auto deadline = s.clock->steady_now() + probe;
  // Subscribing marks the present value as seen, so the loop checks the state itself before it
  // waits. Subscribing after that check could miss a change made in between.
  auto rx = s.hub->subscribe(worker);
  for (;;) {
    auto d = detail::decided(s, worker, message_id);
    if (d == detail::Decision::taken) co_return false;
    if (d == detail::Decision::retained) co_return true;
    if (detail::needs_person(s, worker)) co_return true;
    auto wake = deadline;
    // Completing the dwell is only time passing and publishes nothing, so the wait needs its own
    // timer for it. With a 10 s probe, a 500 ms dwell and 200 ms already idle, it wakes after 300
    // ms and the next round finds the task taken.
    if (auto left = detail::remaining_dwell(s, worker)) {
      wake = std::min(deadline, s.clock->steady_now() + *left);
    }
    auto change = rx.changed();
    auto sleep = s.clock->sleep_until(wake);
    // On one strand: the arms cancel one another, which must not happen while one runs on
    // another thread.
    auto race = std::move(change) || std::move(sleep);
    auto r = co_await base::detail::run_on_a_strand(std::move(race));
    if (r.index() == 1) {
      if (s.clock->steady_now() < deadline) continue;  // the dwell wake
      // At the deadline, an undecided task is reported just like a retained one.
      co_return detail::decided(s, worker, message_id) != detail::Decision::taken;
    }
    // True is a new value, which the top of the loop judges; false means the channel was closed.
    if (std::get<0>(r)) continue;
    // The hub forgot the worker: it ended, or its observation is being renewed.
    auto lookup = detail::lookup_live(shared, worker);
    // The lookup may not outlast the deadline either. Here the timer is the first arm, so index 0
    // means time ran out, the reverse of the race above.
    auto until = s.clock->sleep_until(deadline);
    auto looking = std::move(until) || std::move(lookup);
    auto raced = co_await base::detail::run_on_a_strand(std::move(looking));
    if (raced.index() == 0) {
      co_return detail::decided(s, worker, message_id) != detail::Decision::taken;
    }
    auto live = std::get<1>(std::move(raced));
    // Only a lookup that succeeded and found no terminal proves that the worker exited. A failed
    // lookup falls through to the pause and another try.
    if (live && !*live) {
      detail::Notifiers wake_up;
      {
        std::lock_guard g(s.mutex);
        // The waiters are collected under the lock and woken after it is released, so none of them
        // wakes up into a held mutex.
        wake_up = s.inner.purge_exited(worker, fmt::format("{} exited", worker));
      }
      detail::wake(wake_up);
      // Read again after the purge: true if the task is still held as pending or undelivered,
      // false if it had already left the queue.
      auto [pending, retained] = s.queue_state(worker, message_id);
      co_return pending || retained;
    }
    // Keeps the loop from spinning while the channel closes again and again, without sleeping past
    // the deadline.
    auto pause = std::min(deadline, s.clock->steady_now() + detail::kResubscribePause);
    co_await s.clock->sleep_until(pause);
    // Subscribe first, then observe, so that a state published by the renewed observation reaches
    // this receiver as a change.
    rx = s.hub->subscribe(worker);
    if (live && *live) s.backend->observe_terminal(**live);
  }
}

// Builds the answer for a worker that did not plainly take its task, with its screen text as an
// excerpt. The attention flag matters only when the task turns out to be delivered after all:
// false gives a plain "assigned", true still reports needs_attention.
Task<TerminalDelegationResult> TerminalDelegationCoordinator::startup_outcome(
    TerminalRecord worker, std::string task_id, std::optional<std::string> parent,
    bool attention) const {
  auto shared = shared_;
  ReadRequest request{worker.address, std::nullopt, std::nullopt};
  // A chat address is not a terminal, so it is named neither as the reader here nor as the parent
  // terminal below.
  if (parent && !detail::is_chat_address(*parent)) request.caller = parent;
  auto read = shared->backend->read_terminal(std::move(request));
  auto bounded = base::time::with_timeout(*shared->clock, std::move(read), std::chrono::seconds(2));
  auto screen = co_await std::move(bounded);
  std::string excerpt;
  // The outer check covers the two-second timeout, the inner one a failed read. Either leaves the
  // excerpt empty, and the answer goes out without it.
  if (screen && *screen) excerpt = std::string(base::text::trim_unicode((*screen)->text));
  // Asked only after the screen read, which may take up to two seconds: the task can be typed in
  // that time, and the text must tell the state as it is now.
  auto [pending, retained] = shared->queue_state(worker.address, task_id);
  const auto& w = worker.address;
  TerminalDelegationResult result;
  result.child_terminal_id = w;
  if (parent && !detail::is_chat_address(*parent)) result.parent_terminal_id = parent;
  std::string text;
  if (pending) {
    text = fmt::format(
        "worker {} has not reached its input prompt: it is on a startup prompt or showing a "
        "screen Taluvo cannot read. Its task has not been typed and stays queued until {} "
        "reaches its input prompt",
        w, w);
  } else if (retained) {
    text = fmt::format(
        "worker {} exited before reaching its input prompt or its initial task delivery failed "
        "ambiguously; its task is not queued for automatic retry (see terminal_children "
        "undelivered_messages)",
        w);
  } else if (!attention) {
    result.status = "assigned";
    co_return result;
  } else {
    text = fmt::format(
        "worker {} reached its input prompt and received its task while its startup screen was "
        "being read; wait for its terminal_send reply or inspect terminal_children",
        w);
  }
  if (!excerpt.empty()) text += ":\n" + excerpt;
  result.status = "needs_attention";
  result.source = "screen";
  result.text = std::move(text);
  co_return result;
}

// Resolves a named agent to the place its task goes, reopening it if needed. The lineage is
// recorded only after the self-assignment check, so an agent does not become its own parent.
Task<std::expected<TaskTarget, std::string>> TerminalDelegationCoordinator::agent_task_target(
    std::string agent, std::optional<std::string> caller) const {
  auto shared = shared_;
  auto directory = shared->get_directory();
  if (!directory) {
    co_return std::unexpected(std::string("named agents are not available in this Taluvo session"));
  }
  auto reopen = directory->reopen_for_task(agent);
  auto reopened = co_await std::move(reopen);
  if (!reopened) co_return std::unexpected(std::move(reopened.error()));
  if (auto* chat = std::get_if<ChatAgentFolder>(&*reopened)) {
    std::string address = fmt::format("chat/{}", agent);
    // A caller of none equals no address, so a task without a caller passes this check.
    if (caller == address)
      co_return std::unexpected(std::string("an agent cannot hand a task to itself"));
    if (caller) {
      std::lock_guard g(shared->mutex);
      shared->inner.record_lineage(address, *caller);
    }
    co_return TaskTarget(ChatTaskTarget{address, chat->folder});
  }
  auto record = std::get<ReopenedTerminal>(std::move(*reopened)).record;
  // This can be checked only after the reopen, because the terminal address is not known before
  // it.
  if (caller == record.address) {
    co_return std::unexpected(std::string("an agent cannot hand a task to itself"));
  }
  auto program = program_of(record);
  if (program) {
    if (auto refused = refuse_excluded(*program)) co_return std::unexpected(*refused);
  }
  bool starting = false;
  {
    std::lock_guard g(shared->mutex);
    if (program) shared->inner.programs[record.address] = *program;
    // A terminal with a published state is already being observed, so only one without any is
    // treated as starting. A record whose program is not recognised also counts, since none
    // differs from Goose.
    if (shared->backend->tracks_startup() && program != AgentCliProgram::Goose &&
        !shared->hub->current(record.address)) {
      shared->inner.starting.insert(record.address);
      starting = true;
    }
    if (caller) shared->inner.record_lineage(record.address, *caller);
  }
  shared->backend->observe_terminal(record);
  co_return TaskTarget(TerminalTaskTarget{std::move(record), starting});
}

// Gives a task to a named agent through its queue, or starts a new worker for it. A new worker's
// task is queued when the backend tracks startup and typed directly when it does not. Success
// means the task was accepted; the result may still be needs_attention when the worker is stuck in
// startup.
Task<std::expected<TerminalDelegationResult, std::string>> TerminalDelegationCoordinator::assign(
    DelegationRequest request) const {
  auto shared = shared_;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto& parent = request.parent;

  if (request.agent) {
    auto find = agent_task_target(*request.agent, parent);
    auto target = co_await std::move(find);
    if (!target) co_return std::unexpected(std::move(target.error()));
    std::string address;
    std::optional<TerminalRecord> record;
    bool starting = false;
    if (auto* chat = std::get_if<ChatTaskTarget>(&*target)) {
      address = chat->address;
      base::log::debug("agent_detect::coordinator::agents", "assigning task to {} in {}", address,
                       chat->folder);
    } else {
      auto& t = std::get<TerminalTaskTarget>(*target);
      address = t.record.address;
      record = t.record;
      starting = t.starting;
    }
    // Resolved before the lock below is taken, because it suspends and locks the same mutex
    // itself.
    auto ask = detail::directory_parent_address(shared, parent, *request.agent, parent);
    auto followup = co_await std::move(ask);
    QueuedTerminalMessage m;
    m.from_label = request.label;
    m.id = shared->next_message_id();
    m.from_terminal = parent;
    m.to_terminal = address;
    m.text = worker_prompt(request.prompt, parent);
    m.queued_at_ms = shared->now();
    const std::string id = m.id;
    {
      std::lock_guard g(shared->mutex);
      auto& inner = shared->inner;
      // Admission, follow-up and append happen under one lock, so no other sender can use up the
      // space in between, and a refusal returns before anything has been changed.
      if (auto refused = inner.admit(address, m.text.size())) co_return std::unexpected(*refused);
      if (followup) inner.arm_followup(address, *followup);
      inner.append(std::move(m));
      inner.publish_pending(address);
    }
    if (record && program_of(*record) != AgentCliProgram::Goose) detail::watch(shared, ex, address);
    detail::spawn_background_pass(shared, ex, "agent_detect::coordinator::agents");
    TerminalDelegationResult assigned{address, parent, false, std::nullopt, "assigned", ""};
    // Chat agents and terminals already under observation have no startup phase to wait for.
    if (!record || !starting) co_return assigned;
    auto wait = startup_wait(address, id);
    if (!co_await std::move(wait)) co_return assigned;
    auto outcome = startup_outcome(*record, id, parent, false);
    co_return co_await std::move(outcome);
  }

  const AgentCliProgram program = request.program.value_or(AgentCliProgram::ClaudeCode);
  // Checked here as well as in launch, so that an excluded program is refused before queue space
  // is reserved.
  if (auto refused = refuse_excluded(program)) co_return std::unexpected(*refused);
  auto started = detail::launch_new_worker(*this, request, program);
  auto fresh = co_await std::move(started);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const LaunchSpec& spec = fresh->spec;
  // Points into fresh, which lives in this coroutine's frame until the end, so the reservation
  // lasts across the awaits below.
  auto* reservation = &fresh->reservation;
  const TerminalRecord worker = fresh->record;
  const std::string task = worker_prompt(request.prompt, parent);
  TerminalDelegationResult assigned{worker.address, parent, false, std::nullopt, "assigned", ""};

  // With startup tracking nothing is typed here: the task goes to the queue, and the wait only
  // decides how the result is worded. Goose returns at once because its prompt cannot be detected.
  if (shared->backend->tracks_startup()) {
    auto id = detail::queue_task(shared, ex, *reservation, worker.address, spec, task);
    detail::spawn_background_pass(shared, ex, detail::kTarget);
    if (program == AgentCliProgram::Goose) co_return assigned;
    auto wait = startup_wait(worker.address, id);
    if (!co_await std::move(wait)) co_return assigned;
    auto outcome = startup_outcome(worker, id, parent, false);
    co_return co_await std::move(outcome);
  }

  // The reservation made under the program's name is now tied to the worker's address, before the
  // send suspends.
  reservation->arm(worker.address);
  SendRequest send{worker.address, detail::format_typed_text(request.label, task)};
  auto typing = detail::bounded_send(shared, std::move(send));
  auto typed = co_await std::move(typing);
  if (typed) {
    {
      std::lock_guard g(shared->mutex);
      shared->inner.child_task_typed(worker.address);
    }
    // The task was typed directly, so the reserved queue space is given back instead of being
    // committed.
    reservation->release();
    co_return assigned;
  }
  // The worker is up but does not take input yet, so the same reservation becomes a queued message
  // and a retry is scheduled; the caller sees a normal assignment.
  if (detail::is_still_starting(typed.error())) {
    (void)detail::queue_task(shared, ex, *reservation, worker.address, spec, task);
    detail::schedule_startup_retry(shared, ex, worker.address);
    co_return assigned;
  }
  // With any other send error the task is not queued. The worker has already been launched, so the
  // text names its address.
  co_return std::unexpected(fmt::format("worker {} did not receive its task: {}", worker.address,
                                        typed.error().to_string()));
}

}  // namespace taluvo::agent_detect
