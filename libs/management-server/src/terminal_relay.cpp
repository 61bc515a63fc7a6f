/*
 * Lists, starts, kills and attaches to terminals held by a terminal core, over one cached client
 * connection that the calls share. A call gets its client from acquire, which connects under the
 * cache lock and, where allowed, asks the ensurer to bring up a missing core. The client comes
 * with a generation number, and a call that loses its connection passes that number to
 * forget_client so that only that entry is dropped. Repeatable calls go through retry_once, while
 * starting a terminal probes the connection first and is then sent once. RelayPort reduces this to
 * plain listings with string errors, and KcSessionStream passes attach traffic to its stream.
 */
#include "taluvo/management_server/terminal_relay.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/ownership.hpp"

namespace taluvo::management_server {

namespace kc = kc_client;

namespace {
constexpr std::string_view kTarget = "management_server::management_server::terminal_relay";
constexpr std::string_view kEndpointTarget =
    "management_server::management_server::terminal_relay::endpoint";
constexpr std::string_view kRunningTarget =
    "management_server::management_server::terminal_relay::running";
// Applies to one connect attempt. acquire can make two, one before and one after ensure_core, so
// connecting alone may take up to 10 seconds while other callers wait for the cache lock.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kDetachLimit = std::chrono::seconds(2);

std::vector<kc::TerminalRecord> agent_terminals(std::vector<kc::TerminalRecord> records) {
  std::vector<kc::TerminalRecord> out;
  for (auto& r : records) {
    if (is_taluvo_agent_terminal(r)) out.push_back(std::move(r));
  }
  return out;
}

// The request already asks for the taluvo label, and agent_terminals then drops records that carry
// an install label. The client is taken by value so that the coroutine frame keeps its own copy
// across the suspension.
KcTask<std::vector<kc::TerminalRecord>> list_labelled(kc::KcClient client) {
  auto listing = client.list_terminals(false, {{"taluvo", "1"}});
  auto reply = co_await std::move(listing);
  if (!reply) co_return std::unexpected(reply.error());
  co_return agent_terminals(std::move(reply->terminals));
}

// The error must hold SessionNotRunning, because the pointer from get_if is dereferenced
// unchecked. It works on a copy, so the caller's error keeps its old start_command.
KcError with_start_command(const KcError& error, std::string start_command) {
  auto e = *error.get_if<kc::kc_errors::SessionNotRunning>();
  e.start_command = std::move(start_command);
  return e;
}
}  // namespace

// ---- Free functions ------------------------------------------------------------------------

bool connection_lost(const KcError& error) {
  // Decides whether a call is worth repeating on a new connection. Only a closed connection or one
  // of the four socket errors below counts; a timeout or an error reply from the core does not, so
  // those go back to the caller and the cached client stays.
  if (error.kind() == kc::KcErrorKind::ConnectionClosed) return true;
  if (const auto* io = error.get_if<kc::kc_errors::Io>()) {
    return io->error.is(std::errc::connection_reset) ||
           io->error.is(std::errc::connection_aborted) || io->error.is(std::errc::not_connected) ||
           io->error.is(std::errc::broken_pipe);
  }
  return false;
}

bool has_taluvo_label(const kc::TerminalRecord& record) {
  auto it = record.labels.find("taluvo");
  return it != record.labels.end() && it->second == "1";
}

// The install key excludes a record whatever its value is. Labels {taluvo: "1"} pass, while
// {taluvo: "1", install: ""} and {taluvo: "0"} do not.
bool is_taluvo_agent_terminal(const kc::TerminalRecord& record) {
  return has_taluvo_label(record) && !record.labels.contains("install");
}

TerminalInfo terminal_info(const kc::TerminalRecord& record) {
  TerminalInfo info;
  info.id = record.address;
  info.state = record.state;
  info.cwd = record.cwd;
  // The program label wins, then the first argument, then an empty string. With no label and argv
  // {"/bin/zsh", "-l"} the result is "/bin/zsh"; the emptiness test must come before front(),
  // which is undefined on an empty vector.
  auto program = record.labels.find("program");
  info.program = program != record.labels.end() ? program->second
                 : record.argv.empty()          ? std::string()
                                                : record.argv.front();
  info.labels = record.labels;
  info.cols = record.cols;
  info.rows = record.rows;
  return info;
}

kc::TerminalDisplay agent_display() {
  kc::TerminalDisplay d;
  d.fg = "#1A1D2E";
  d.bg = "#FFFFFF";
  d.cursor = "#1A1D2E";
  return d;
}

// Base options shared by run_terminal and agent_launch_options, so a change here reaches both ways
// of starting an agent.
kc::RunOptions agent_run_options(kc::AgentCliProgram program) {
  kc::RunOptions o;
  if (program == kc::AgentCliProgram::Codex) {
    o.args = {"--no-daemon", "-c", "mcp_servers.taluvo.env_vars=[\"KC_TERMINAL_ID\"]"};
  }
  // Uses the foreground;background form of COLORFGBG, here dark on light, which agrees with the
  // colours from agent_display. Change the two together, or programs that read the variable will
  // pick colours for the wrong background.
  o.colorfgbg = "0;15";
  o.display = agent_display();
  o.scrub_env = true;
  return o;
}

namespace resume {
// Accepts 1 to 128 ASCII letters, digits and hyphens, starting with a letter or digit. The
// first-character rule keeps an id from being read as an option on the command line: "a-1" passes,
// "-a" and "a_1" fail. The empty test must stay ahead of front().
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  for (char c : id) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// Returns nullopt both for an invalid id and for a program without a case here, so callers can't
// tell the two apart. Codex falls into the default branch.
std::optional<std::vector<std::string>> resume_by_id_args(kc::AgentCliProgram program,
                                                          std::string_view id) {
  if (!valid_session_id(id)) return std::nullopt;
  switch (program) {
    case kc::AgentCliProgram::ClaudeCode:
      return std::vector<std::string>{"--resume", std::string(id)};
    case kc::AgentCliProgram::Antigravity:
      return std::vector<std::string>{"--conversation", std::string(id)};
    default:
      return std::nullopt;
  }
}

// Argument order is base options, then extra_args, then the resume pair. For ClaudeCode with
// extra_args {"--verbose"} and id "ab-1" the list is {"--verbose", "--resume", "ab-1"}.
kc::RunOptions agent_launch_options(kc::AgentCliProgram program,
                                    const std::vector<std::string>& extra_args,
                                    const std::optional<std::vector<std::string>>& resume_args) {
  auto o = agent_run_options(program);
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  if (resume_args) o.args.insert(o.args.end(), resume_args->begin(), resume_args->end());
  return o;
}
}  // namespace resume

// ---- Cache ---------------------------------------------------------------------------------

std::optional<std::pair<kc::KcClient, std::uint64_t>> ClientCache::reuse(std::uint64_t version) {
  if (version_ != version) {
    connection_.reset();
    return std::nullopt;
  }
  if (!connection_) return std::nullopt;
  return std::make_pair(*connection_, entry_generation_);
}

std::pair<std::uint64_t, kc::KcClient> ClientCache::store(kc::KcClient connection,
                                                          std::uint64_t version) {
  // Each stored connection gets a new number, even for an unchanged endpoint version. That is what
  // lets forget tell an old connection from its replacement.
  ++counter_;
  version_ = version;
  connection_.emplace(std::move(connection));
  entry_generation_ = counter_;
  return {counter_, *connection_};
}

void ClientCache::forget(std::uint64_t generation) {
  // The generation test protects a newer connection from a late report. If two calls share
  // generation 3 and both lose it, the first forgets 3 and stores 4; the second's forget(3) then
  // does nothing, and its next acquire picks up 4.
  if (connection_ && entry_generation_ == generation) connection_.reset();
}

// ---- Backend -------------------------------------------------------------------------------

std::shared_ptr<KcTerminalBackend> KcTerminalBackend::create(
    std::string session, kc::SocketEnv env, std::shared_ptr<base::time::Clock> clock) {
  return std::shared_ptr<KcTerminalBackend>(
      new KcTerminalBackend(std::move(session), std::move(env), std::move(clock)));
}

KcTerminalBackend::KcTerminalBackend(std::string session, kc::SocketEnv env,
                                     std::shared_ptr<base::time::Clock> clock)
    : endpoint_(std::make_shared<kc::CoreEndpoint>(std::move(session), std::move(env))),
      clock_(clock ? std::move(clock) : base::time::system_clock()) {}

void KcTerminalBackend::set_ensurer(std::shared_ptr<kc::CoreSessionEnsurer> ensurer) {
  std::lock_guard g(ensurer_mutex_);
  // The first non-null ensurer stays for the life of the backend; later ones are ignored.
  if (!ensurer_) ensurer_ = std::move(ensurer);
}

kc::EnsurerSlot KcTerminalBackend::ensurer_slot() {
  // The callback holds only a weak reference, so keeping it does not keep the backend alive, and
  // calling it after the backend is gone has no effect.
  std::weak_ptr<KcTerminalBackend> weak = weak_from_this();
  return [weak](std::shared_ptr<kc::CoreSessionEnsurer> ensurer) {
    if (auto self = weak.lock()) self->set_ensurer(std::move(ensurer));
  };
}

std::string KcTerminalBackend::debug_string() const {
  auto [session, env] = endpoint_->get();
  std::shared_ptr<kc::CoreSessionEnsurer> ensurer;
  {
    std::lock_guard g(ensurer_mutex_);
    ensurer = ensurer_;
  }
  return fmt::format(
      "KcTerminalBackend {{ endpoint: CoreEndpoint {{ session: \"{}\", env: {}, version: {} }}, "
      "cache: ClientCache {{ generation: {}, connected: {} }}, ensurer: {}, claim_started: {} }}",
      session, env.debug_string(), endpoint_->version(), cache_.entry_generation(),
      cache_.has_connection(), ensurer ? "Some(" + ensurer->debug_string() + ")" : "None",
      claim_started_.load());
}

// Starts the ensurer's claim in the background after a successful connect, at most once per
// backend. The connecting call does not wait for it, and a failed claim is only logged and not
// tried again.
void KcTerminalBackend::claim_once(boost::asio::any_io_executor executor) {
  std::shared_ptr<kc::CoreSessionEnsurer> ensurer;
  {
    std::lock_guard g(ensurer_mutex_);
    ensurer = ensurer_;
  }
  // This test must come before the exchange. A connect made before an ensurer is set would
  // otherwise use up the flag, and the claim would never run.
  if (!ensurer) return;
  if (claim_started_.exchange(true)) return;
  // The lambda captures nothing and takes the ensurer as a parameter, so the pointer lives in the
  // coroutine frame. A capture would dangle, as the lambda object is destroyed when claim_once
  // returns while the detached task may still be running.
  auto task = [](std::shared_ptr<kc::CoreSessionEnsurer> e) -> base::Awaitable<void> {
    auto claiming = e->claim_on_connect();
    auto r = co_await std::move(claiming);
    if (!r) {
      base::log::warn(kEndpointTarget, "claiming the connected terminal core failed: {}",
                      r.error());
    }
  };
  boost::asio::co_spawn(executor, task(std::move(ensurer)), boost::asio::detached);
}

KcTask<std::pair<kc::KcClient, std::uint64_t>> KcTerminalBackend::connect_current_endpoint() {
  // Session, environment and version are read together, and the version is returned with the
  // client. If the endpoint moves from version 4 to 5 during the connect, the client is cached as
  // 4 and the next reuse(5) discards it.
  auto snap = endpoint_->snapshot();
  auto socket = kc::resolve_core_endpoint(snap.session, snap.env);
  if (!socket) co_return std::unexpected(socket.error());
  auto connecting = kc::KcClient::connect(snap.session, *socket);
  auto r = co_await base::time::with_timeout(*clock_, std::move(connecting), kConnectLimit);
  // Two results are nested here: the outer one is empty when the time limit ran out, the inner one
  // carries the connect error. The outer must be tested first.
  if (!r) {
    co_return std::unexpected(
        KcError::io(kc::IoError::timed_out_with("timed out connecting to the terminal core")));
  }
  if (!*r) co_return std::unexpected(r->error());
  claim_once(co_await boost::asio::this_coro::executor);
  co_return std::make_pair(std::move(**r), snap.version);
}

KcTask<ClientHandle> KcTerminalBackend::acquire(bool may_start) {
  // The lock is held through connecting and starting the core, so callers that arrive together
  // wait and then reuse the first one's connection rather than each opening their own or starting
  // a core.
  auto guard = co_await cache_lock_.write();
  if (auto hit = cache_.reuse(endpoint_->version())) {
    co_return ClientHandle{std::move(hit->first), hit->second};
  }
  auto connected = co_await connect_current_endpoint();
  // Only SessionNotRunning leads to starting a core. Other connect errors, timeouts included, are
  // returned as they are, and with may_start false so is this one.
  if (!connected && may_start && connected.error().kind() == kc::KcErrorKind::SessionNotRunning) {
    std::shared_ptr<kc::CoreSessionEnsurer> ensurer;
    {
      // The pointer is copied out so that the mutex is released before the co_await below; a
      // std::mutex must not stay locked across a suspension that may resume on another thread.
      std::lock_guard g(ensurer_mutex_);
      ensurer = ensurer_;
    }
    if (ensurer) {
      // Has to be a copy: not_running points into it, and connected is overwritten in the branches
      // below.
      const auto first = connected.error();
      const auto& not_running = *first.get_if<kc::kc_errors::SessionNotRunning>();
      auto ensuring = ensurer->ensure_core();
      auto outcome = co_await std::move(ensuring);
      switch (outcome.kind) {
        case kc::EnsureCoreOutcome::Kind::Ready: {
          connected = co_await connect_current_endpoint();
          // The ensurer reported the core ready but its socket still can't be reached. The start
          // command is kept in the message, so "x" becomes "core socket still absent (x)".
          if (!connected && connected.error().kind() == kc::KcErrorKind::SessionNotRunning) {
            const auto& again = *connected.error().get_if<kc::kc_errors::SessionNotRunning>();
            connected = std::unexpected(with_start_command(
                connected.error(), "core socket still absent (" + again.start_command + ")"));
          }
          break;
        }
        case kc::EnsureCoreOutcome::Kind::Refused:
          connected = std::unexpected(
              with_start_command(first, outcome.text + " (" + not_running.start_command + ")"));
          break;
        case kc::EnsureCoreOutcome::Kind::InstallFailure:
          connected = std::unexpected(
              KcError(kc::kc_errors::InstallFailed{not_running.session, outcome.text}));
          break;
      }
    }
  }
  // Failures are not cached, so the next acquire tries to connect again.
  if (!connected) co_return std::unexpected(connected.error());
  auto [generation, client] = cache_.store(std::move(connected->first), connected->second);
  co_return ClientHandle{std::move(client), generation};
}

KcTask<ClientHandle> KcTerminalBackend::acquire_client() {
  return acquire(true);
}
KcTask<ClientHandle> KcTerminalBackend::acquire_client_no_start() {
  return acquire(false);
}

// Turns SessionNotRunning into a successful empty optional, so callers can treat a stopped core as
// a normal state. Other errors remain errors.
KcTask<std::optional<ClientHandle>> KcTerminalBackend::running_client() {
  auto r = co_await acquire(false);
  if (!r) {
    if (r.error().kind() == kc::KcErrorKind::SessionNotRunning) {
      co_return std::optional<ClientHandle>();
    }
    co_return std::unexpected(r.error());
  }
  co_return std::optional<ClientHandle>(std::move(*r));
}

base::Awaitable<void> KcTerminalBackend::forget_client(std::uint64_t generation) {
  auto guard = co_await cache_lock_.write();
  cache_.forget(generation);
}

// Returns a client whose connection has just answered a listing. A stale connection is replaced
// once; if the second probe loses its connection too, that entry is dropped and the error
// returned. A probe that fails for another reason is returned without reconnecting.
KcTask<ClientHandle> KcTerminalBackend::live_client() {
  auto handle = co_await acquire(true);
  if (!handle) co_return std::unexpected(handle.error());
  auto probing = list_labelled(handle->client);
  auto probe = co_await std::move(probing);
  if (!probe && connection_lost(probe.error())) {
    base::log::info(kTarget, "terminal core connection lost ({}); reconnecting once",
                    probe.error().to_string());
    co_await forget_client(handle->generation);
    handle = co_await acquire(true);
    if (!handle) co_return std::unexpected(handle.error());
    auto again = list_labelled(handle->client);
    probe = co_await std::move(again);
    if (!probe && connection_lost(probe.error())) co_await forget_client(handle->generation);
  }
  if (!probe) co_return std::unexpected(probe.error());
  // Asks the cache again rather than returning handle, because another call may have replaced the
  // connection during the probe. Normally this is a plain cache hit.
  co_return co_await acquire(true);
}

template <class T, class Call>
KcTask<T> KcTerminalBackend::retry_once(bool may_start, std::string_view log_target, Call call) {
  auto handle = co_await acquire(may_start);
  if (!handle) co_return std::unexpected(handle.error());
  auto first = call(handle->client);
  auto r = co_await std::move(first);
  if (r || !connection_lost(r.error())) co_return r;
  base::log::info(log_target, "terminal core connection lost ({}); reconnecting once",
                  r.error().to_string());
  co_await forget_client(handle->generation);
  handle = co_await acquire(may_start);
  if (!handle) co_return std::unexpected(handle.error());
  auto second = call(handle->client);
  r = co_await std::move(second);
  // A second loss is not retried, but the dead entry is still removed so that the next caller
  // starts with a fresh connect.
  if (!r && connection_lost(r.error())) co_await forget_client(handle->generation);
  co_return r;
}

template <class T, class Call>
KcTask<T> KcTerminalBackend::once_after_probe(Call call) {
  auto handle = co_await live_client();
  if (!handle) co_return std::unexpected(handle.error());
  auto calling = call(handle->client);
  auto r = co_await std::move(calling);
  if (!r && connection_lost(r.error())) co_await forget_client(handle->generation);
  co_return r;
}

KcTask<kc::TerminalRecord> KcTerminalBackend::run_terminal(kc::RunRequest request) {
  auto params =
      kc::run_params_with_options(request, agent_run_options(request.program), std::nullopt);
  if (!params) co_return std::unexpected(params.error());
  auto call = [p = std::move(*params)](const kc::KcClient& c) { return c.run_terminal(p); };
  co_return co_await once_after_probe<kc::TerminalRecord>(std::move(call));
}

// Starts an agent, resuming a session if resume_id is usable. An invalid id or a program that
// resume_by_id_args does not cover raises no error: the agent starts without resume arguments.
KcTask<kc::TerminalRecord> KcTerminalBackend::launch_agent(kc::RunRequest request,
                                                           std::optional<std::string> resume_id,
                                                           std::vector<std::string> extra_args) {
  const auto base_options = resume::agent_launch_options(request.program, extra_args, std::nullopt);
  std::optional<std::vector<std::string>> resume_args;
  if (resume_id) resume_args = resume::resume_by_id_args(request.program, *resume_id);
  // Placeholder error; both branches below overwrite it before it is read.
  KcResult<base::json::Value> params = std::unexpected(KcError::protocol(""));
  if (resume_args) {
    auto options = resume::agent_launch_options(request.program, extra_args, resume_args);
    // Passes the arguments without the resume pair alongside the full options. With id "ab-1" for
    // ClaudeCode and no extra arguments, options.args is {"--resume", "ab-1"} and
    // base_options.args is empty.
    params = kc::run_params_with_options(request, options, base_options.args);
  } else {
    params = kc::run_params_with_options(request, base_options, std::nullopt);
  }
  if (!params) co_return std::unexpected(params.error());
  auto call = [p = std::move(*params)](const kc::KcClient& c) { return c.run_terminal(p); };
  co_return co_await once_after_probe<kc::TerminalRecord>(std::move(call));
}

KcTask<kc::TerminalRecord> KcTerminalBackend::run_shell_terminal(
    std::string folder, std::optional<kc::InitialSize> size) {
  const std::string shell = kc::login_shell();
  auto params = kc::shell::shell_params_for(shell, folder, size);
  if (!params) co_return std::unexpected(params.error());
  auto call = [p = std::move(*params)](const kc::KcClient& c) { return c.run_terminal(p); };
  co_return co_await once_after_probe<kc::TerminalRecord>(std::move(call));
}

KcTask<std::vector<kc::TerminalRecord>> KcTerminalBackend::list_taluvo_terminals() {
  auto call = [](const kc::KcClient& c) { return list_labelled(c); };
  co_return co_await retry_once<std::vector<kc::TerminalRecord>>(true, kTarget, std::move(call));
}

// Lists without ever starting a core, and a stopped core gives an empty list instead of an error.
// retry_once does not fit, since it would return SessionNotRunning as a failure. If the core stops
// between the two attempts, the second finds no client and also gives the empty list.
KcTask<std::vector<kc::TerminalRecord>> KcTerminalBackend::list_taluvo_terminals_if_running() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto handle = co_await running_client();
    if (!handle) co_return std::unexpected(handle.error());
    if (!*handle) co_return std::vector<kc::TerminalRecord>{};
    auto listing = list_labelled((*handle)->client);
    auto r = co_await std::move(listing);
    if (r || !connection_lost(r.error())) co_return r;
    // Runs before the attempt check so that the dead connection leaves the cache on the last
    // attempt as well.
    co_await forget_client((*handle)->generation);
    if (attempt == 1) co_return r;
  }
  co_return std::vector<kc::TerminalRecord>{};
}

KcTask<kc::TerminalRecord> KcTerminalBackend::kill_terminal(std::string terminal) {
  auto call = [terminal](const kc::KcClient& c) { return c.kill_terminal(terminal, std::nullopt); };
  co_return co_await retry_once<kc::TerminalRecord>(true, kTarget, std::move(call));
}

// may_start is false here and in doc_set, so with no core running the caller gets
// SessionNotRunning rather than a newly started core.
KcTask<kc::DocGetResult> KcTerminalBackend::doc_get(std::string name) {
  auto call = [name](const kc::KcClient& c) { return c.doc_get(name); };
  co_return co_await retry_once<kc::DocGetResult>(false, kRunningTarget, std::move(call));
}

KcTask<kc::DocSetResult> KcTerminalBackend::doc_set(std::string name, base::json::Value value,
                                                    std::uint64_t version) {
  // The version is captured with the value, so a retry sends the same expected version as the
  // first attempt.
  auto call = [name, value, version](const kc::KcClient& c) {
    return c.doc_set(name, value, version);
  };
  co_return co_await retry_once<kc::DocSetResult>(false, kRunningTarget, std::move(call));
}

// Only resolves the path from the current endpoint; it neither connects nor touches the cache. A
// resolve error is reduced to nullopt.
std::optional<std::filesystem::path> KcTerminalBackend::core_socket() {
  auto [session, env] = endpoint_->get();
  auto socket = kc::resolve_core_endpoint(session, env);
  if (!socket) return std::nullopt;
  return *socket;
}

KcTask<TerminalAttachment> KcTerminalBackend::attach_terminal(kc::AttachRequest request) {
  co_return co_await attach_terminal_with_display(std::move(request), std::nullopt);
}

KcTask<TerminalAttachment> KcTerminalBackend::attach_terminal_with_display(
    kc::AttachRequest request, std::optional<kc::TerminalDisplay> display) {
  auto call = [request, display](const kc::KcClient& c) { return c.attach(request, display); };
  auto attached = co_await retry_once<kc::AttachStream>(true, kTarget, std::move(call));
  if (!attached) co_return std::unexpected(attached.error());
  auto confirmation = attached->confirmation();
  // The labels are known only from the core's confirmation, so the check follows the attach. A
  // terminal that fails it is detached again and reported as not_found, the same whether the
  // detach worked, failed or timed out.
  if (!is_taluvo_agent_terminal(confirmation.terminal)) {
    // The shared pointer is also held by the detaching coroutine's frame, so the stream lives as
    // long as that coroutine does. confirmation is a separate copy and is unaffected by the move.
    auto stream = std::make_shared<kc::AttachStream>(std::move(*attached));
    auto detaching = [](std::shared_ptr<kc::AttachStream> s) -> KcTask<void> {
      co_return co_await s->detach();
    };
    auto limited = detaching(stream);
    auto r = co_await base::time::with_timeout(*clock_, std::move(limited), kDetachLimit);
    if (!r) {
      base::log::debug(kTarget, "terminal detach timed out");
    } else if (!*r) {
      base::log::debug(kTarget, "terminal detach failed: {}", r->error().to_string());
    }
    co_return std::unexpected(KcError(kc::kc_errors::Rpc{
        -32000, "no Taluvo terminal " + request.terminal, std::string("not_found"), std::nullopt}));
  }
  TerminalAttachment out;
  // Must be read before the stream is moved into KcSessionStream below.
  out.automatic_input = attached->supports_automatic_input();
  out.confirmation = std::move(confirmation);
  out.stream = std::make_unique<KcSessionStream>(std::move(*attached));
  co_return out;
}

// ---- The narrow port -----------------------------------------------------------------------

namespace {
// Adapts the relay backend to the smaller TerminalBackend interface. Records become TerminalInfo
// and errors become their text, so callers can no longer tell error kinds apart. It shares
// ownership of the relay, which therefore lives at least as long as the port.
class RelayPort final : public TerminalBackend {
 public:
  explicit RelayPort(std::shared_ptr<TerminalRelayBackend> relay) : relay_(std::move(relay)) {}

  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>> list_taluvo_terminals()
      override {
    auto listing = relay_->list_taluvo_terminals();
    co_return convert(co_await std::move(listing));
  }
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals_if_running() override {
    auto listing = relay_->list_taluvo_terminals_if_running();
    co_return convert(co_await std::move(listing));
  }
  std::optional<std::filesystem::path> core_socket() override { return relay_->core_socket(); }

 private:
  static std::expected<std::vector<TerminalInfo>, std::string> convert(
      const KcResult<std::vector<kc::TerminalRecord>>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    std::vector<TerminalInfo> out;
    out.reserve(r->size());
    for (const auto& t : *r) out.push_back(terminal_info(t));
    return out;
  }
  std::shared_ptr<TerminalRelayBackend> relay_;
};
}  // namespace

std::shared_ptr<TerminalBackend> terminal_port(std::shared_ptr<TerminalRelayBackend> relay) {
  return std::make_shared<RelayPort>(std::move(relay));
}

// ---- Session stream ------------------------------------------------------------------------

std::string KcSessionStream::debug_string() const {
  return fmt::format(
      "KcSessionStream {{ stream: AttachStream {{ channel: {}, terminal: \"{}\" }} }}",
      stream_.channel(), stream_.confirmation().terminal.address);
}
base::Awaitable<std::optional<kc::AttachEvent>> KcSessionStream::next_event() {
  co_return co_await stream_.next_event();
}
base::Awaitable<void> KcSessionStream::ready() {
  co_await stream_.ready();
}
std::optional<std::optional<kc::AttachEvent>> KcSessionStream::poll_event() {
  return stream_.poll_event();
}
// This and the other send methods take their arguments by value, so the data sits in the coroutine
// frame and does not depend on the caller's buffer.
KcTask<void> KcSessionStream::send_input(std::string bytes) {
  co_return co_await stream_.send_input(std::move(bytes));
}
// TerminalAttachment::automatic_input holds the stream's supports_automatic_input answer from
// attach time; consult it before using this call.
KcTask<void> KcSessionStream::send_automatic_input(std::string bytes) {
  co_return co_await stream_.send_automatic_input(std::move(bytes));
}
KcTask<void> KcSessionStream::send_credit(std::uint32_t credit) {
  co_return co_await stream_.send_credit(credit);
}
KcTask<void> KcSessionStream::send_resize(std::uint16_t cols, std::uint16_t rows) {
  co_return co_await stream_.send_resize(cols, rows);
}
KcTask<void> KcSessionStream::send_focus(bool focused) {
  co_return co_await stream_.send_focus(focused);
}
// Has no time limit of its own, unlike the detach of a rejected terminal in
// attach_terminal_with_display, so a caller that can't wait must add one.
KcTask<void> KcSessionStream::detach() {
  co_return co_await stream_.detach();
}
KcTask<void> KcSessionStream::send_display(kc::TerminalDisplay display) {
  co_return co_await stream_.send_display(std::move(display));
}

}  // namespace taluvo::management_server
