/*
 * Starts a core process and asks a running one for its state, either over its Unix socket or
 * through its command line. The socket route first tests whether something is listening, then says
 * hello and requests the status, with time limits on the hello and the status. The command line
 * route runs the program with an environment from core_command that points it at the chosen
 * session. start_core ties this to the ownership file: it records the intent, runs the start
 * command, finds the pid and then completes the record, withdrawing it if the start fails.
 */
#include "taluvo/kc_client/probes.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "taluvo/base/async.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/kc_client/ownership.hpp"

namespace taluvo::kc_client {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {
constexpr std::string_view kOwnershipTarget = "kc_client::ownership";

// An error number of 0 means the failure did not come from a system call, so the text is kept
// instead of an errno that would read as success.
KcError io_from(const base::process::ProcessError& e) {
  if (e.error_number != 0) return KcError::io(IoError::from_errno(e.error_number));
  return KcError::io(IoError::other(e.to_string()));
}

// Removes every entry with the name before adding the new one, so duplicates cannot leave an older
// value in effect. Without a value the variable ends up unset.
void set_env(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
             std::optional<std::string> value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  if (value) env.emplace_back(std::string(name), std::move(*value));
}

// Treats an empty path like a missing one, so the child sees an unset variable and not an empty
// one.
std::optional<std::string> present(const std::optional<std::filesystem::path>& p) {
  if (!p || p->empty()) return std::nullopt;
  return p->native();
}

// Connects once: success, not listening (missing file or refused), or another error.
base::Awaitable<std::expected<bool, boost::system::error_code>> plain_connect(
    std::filesystem::path socket) {
  auto ex = co_await asio::this_coro::executor;
  Local::socket s(ex);
  Local::endpoint ep;
  // The endpoint constructor throws if the path is too long for a Unix socket address. Catching it
  // here keeps that case in the same error channel as a failed connect.
  try {
    ep = Local::endpoint(socket.native());
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(e.code());
  }
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return true;
  if (ec == asio::error::connection_refused || ec.value() == ENOENT) co_return false;
  co_return std::unexpected(ec);
}
}  // namespace

// Callers add the arguments themselves. KC_SOCKET and the XDG variables are removed if env lacks
// them, so values inherited from this process cannot direct the child to another session's files.
// HOME is different: without one in env, the inherited value stays.
base::process::SpawnOptions core_command(const std::filesystem::path& program,
                                         std::string_view session, const SocketEnv& env) {
  base::process::SpawnOptions spawn;
  spawn.program = program;
  spawn.env = inherited_environment();
  set_env(spawn.env, "KC_SESSION", std::string(session));
  set_env(spawn.env, "KC_SOCKET", present(env.kc_socket));
  set_env(spawn.env, "XDG_RUNTIME_DIR", present(env.xdg_runtime_dir));
  set_env(spawn.env, "XDG_STATE_HOME", present(env.xdg_state_home));
  if (auto home = present(env.home)) set_env(spawn.env, "HOME", home);
  spawn.stdin_mode = base::process::Stdio::Null;
  spawn.stdout_mode = base::process::Stdio::Pipe;
  spawn.stderr_mode = base::process::Stdio::Pipe;
  spawn.kill_on_drop = true;
  return spawn;
}

// An error means the session name was invalid or the program could not be run. A timeout, a
// failing exit status or output without a pid gives an empty optional, so callers must read that
// as "no pid known" and not as proof that no core runs.
base::Awaitable<KcResult<std::optional<std::uint32_t>>> cli_server_status(
    std::filesystem::path program, std::string session_in, SocketEnv env) {
  auto session = validate_session(session_in);
  if (!session) co_return std::unexpected(session.error());
  auto spawn = core_command(program, *session, env);
  spawn.args = {"server", "status", "--json"};
  base::process::RunOptions run;
  run.timeout = kCliStatusLimit;
  run.on_timeout = base::process::KillMode::Kill;
  auto out = co_await base::process::run_async(std::move(spawn), run);
  if (!out) co_return std::unexpected(io_from(out.error()));
  if (out->timed_out) {
    base::log::warn(kOwnershipTarget, "korvo-core status for session {} timed out", *session);
    co_return std::optional<std::uint32_t>{};
  }
  if (!out->status.success()) co_return std::optional<std::uint32_t>{};
  co_return parse_pid(out->stdout_data);
}

KcError no_reply_in_time(std::string_view label, const std::filesystem::path& socket) {
  return KcError::io(IoError::timed_out_with(
      fmt::format("no {} reply from {} in time", label, path_text(socket))));
}

// Connects twice on purpose. The first, bare connection separates "nobody is listening", an empty
// optional, from a listener that fails to answer hello, an error. The second is the one the
// returned client uses.
base::Awaitable<KcResult<std::optional<KcClient>>> hello_in_time(std::string session,
                                                                 std::filesystem::path socket) {
  auto listening = co_await plain_connect(socket);
  if (!listening) co_return std::unexpected(KcError::io(IoError::from_code(listening.error())));
  if (!*listening) co_return std::optional<KcClient>{};
  auto connected = co_await base::with_timeout(KcClient::connect(session, socket), kHelloLimit);
  if (!connected) co_return std::unexpected(no_reply_in_time("hello", socket));
  if (!*connected) co_return std::unexpected(connected->error());
  co_return std::optional<KcClient>{std::move(**connected)};
}

// The client is taken by value and so lives in this coroutine's frame while the request is
// pending. The label only names the request in the timeout message.
base::Awaitable<KcResult<ServerStatus>> status_in_time(KcClient client, std::string label,
                                                       std::filesystem::path socket,
                                                       std::chrono::milliseconds limit) {
  auto status = co_await base::with_timeout(client.server_status(), limit);
  if (!status) co_return std::unexpected(no_reply_in_time(label, socket));
  co_return std::move(*status);
}

// An empty optional means nothing is listening. A core that listens but does not answer in time is
// an error, so a hung core is not mistaken for a stopped one.
base::Awaitable<KcResult<std::optional<ServerStatus>>> probe_live_core(std::string session_in,
                                                                       SocketEnv env) {
  auto session = validate_session(session_in);
  if (!session) co_return std::unexpected(session.error());
  auto socket = resolve_session_socket(*session, env);
  if (!socket) co_return std::unexpected(socket.error());
  auto client = co_await hello_in_time(*session, *socket);
  if (!client) co_return std::unexpected(client.error());
  if (!*client) co_return std::optional<ServerStatus>{};
  auto status =
      co_await status_in_time(std::move(**client), "server.status", *socket, kStatusLimit);
  if (!status) co_return std::unexpected(status.error());
  co_return std::optional<ServerStatus>{std::move(*status)};
}

// If the socket path cannot be resolved, that error is returned in place of the start failure, and
// the reason is dropped. An invalid session name is used as given.
KcError start_failure(std::string_view session, const SocketEnv& env, std::string_view reason) {
  auto socket = resolve_session_socket(session, env);
  if (!socket) return socket.error();
  std::string name = validate_session(session).value_or(std::string(session));
  return kc_errors::SessionNotRunning{name, *socket,
                                      fmt::format("failed to start korvo-core: {}; {}", reason,
                                                  core_start_command_at(name, *socket))};
}

base::Awaitable<KcResult<std::uint32_t>> start_core(std::filesystem::path program,
                                                    std::string session_in, SocketEnv env,
                                                    std::optional<std::string> login_path,
                                                    std::uint32_t app_pid) {
  auto session = validate_session(session_in);
  if (!session) co_return std::unexpected(session.error());
  auto ownership = resolve_ownership_file(*session, env);
  if (!ownership) co_return std::unexpected(ownership.error());
  // The start is on record before the daemon exists (core pid 0: not known yet), so that an
  // application killed before it could name the daemon leaves it to be adopted by the next
  // launch instead of running unowned (see classify_live_core). A failed start takes it back.
  auto intent = [path = *ownership, record = CoreOwnership{*session, 0, app_pid}] {
    return write_ownership_file(path, record);
  };
  if (auto written = co_await base::blocking(std::move(intent)); !written)
    co_return std::unexpected(written.error());
  // Failure path from here on: takes back the intent record, then returns the error. The result of
  // the removal is ignored so that the original error reaches the caller. The closure holds the
  // path the coroutine reads, so it must outlive the await; each use awaits it within this
  // function.
  auto failed = [path = *ownership](KcError e) -> base::Awaitable<KcResult<std::uint32_t>> {
    auto withdraw = [path] { (void)remove_ownership_file(path); };
    co_await base::blocking(std::move(withdraw));
    co_return std::unexpected(std::move(e));
  };
  auto spawn = core_command(program, *session, env);
  spawn.args = {"server", "start", "--json"};
  // Set after core_command, so it replaces the PATH inherited from this process.
  if (login_path) set_env(spawn.env, "PATH", *login_path);
  base::process::RunOptions run;
  run.timeout = kStartLimit;
  run.on_timeout = base::process::KillMode::Kill;
  auto out = co_await base::process::run_async(std::move(spawn), run);
  if (!out) {
    auto f = failed(start_failure(*session, env, io_from(out.error()).to_string()));
    co_return co_await std::move(f);
  }
  if (out->timed_out) {
    auto f = failed(
        start_failure(*session, env, fmt::format("timed out after {}s", kStartLimit.count())));
    co_return co_await std::move(f);
  }
  if (!out->status.success()) {
    auto f = failed(start_failure(*session, env, failure_reason(out->status, out->stderr_data)));
    co_return co_await std::move(f);
  }
  // A successful start whose output has no usable pid is not yet a failure: the status command is
  // asked once before giving up.
  auto pid = parse_pid(out->stdout_data);
  if (!pid) {
    auto asked = co_await cli_server_status(program, *session, env);
    if (!asked) {
      auto f = failed(asked.error());
      co_return co_await std::move(f);
    }
    pid = *asked;
  }
  if (!pid) {
    auto f = failed(start_failure(*session, env, "core did not report a running process id"));
    co_return co_await std::move(f);
  }
  // Replaces the intent record, whose core pid was 0, with the real pid.
  CoreOwnership record{*session, *pid, app_pid};
  auto write = [path = *ownership, record] { return write_ownership_file(path, record); };
  auto written = co_await base::blocking(std::move(write));
  // The core is running at this point, so the failure path is not used and the intent record is
  // not withdrawn. classify_live_core can still adopt the core through a record with core pid 0.
  if (!written) co_return std::unexpected(written.error());
  co_return *pid;
}

// Errors other than a refused connection also count as not accepting, so callers cannot learn why
// from the result.
base::Awaitable<bool> socket_accepts(std::filesystem::path socket) {
  // Both tests are needed: the expected holds a value even if nobody is listening, and that value
  // is then false.
  auto r = co_await plain_connect(std::move(socket));
  co_return r&&* r;
}

}  // namespace taluvo::kc_client
