/*
 * Stops a core that an ownership record on disk says is ours. The record is read first, then the
 * core is greeted and asked for its pid, and the stop request goes out only if that pid matches
 * the record. After the core agrees, the code polls until both process and socket are gone, and
 * deletes the record last. The result is true for a completed stop, false when there was nothing
 * of ours to stop.
 */
#include "taluvo/kc_client/core_stop.hpp"

#include <fmt/format.h>

#include "taluvo/base/async.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/probes.hpp"

namespace taluvo::kc_client {

namespace {
constexpr std::string_view kTarget = "kc_client::core_stop";

template <class F>
auto on_pool(F fn) {
  return base::blocking(std::move(fn));
}
}  // namespace

KcError stop_failed(std::string_view session, std::string message) {
  return kc_errors::StopFailed{std::string(session), std::move(message)};
}

KcError no_pid(std::string_view session) {
  return KcError::protocol(fmt::format("core session {} did not report its process id", session));
}

std::string exit_wait_text(std::chrono::milliseconds wait) {
  if (wait < std::chrono::seconds(1)) return fmt::format("{} ms", wait.count());
  // The cast truncates, so 1500 ms reads "1 second" and 2500 ms reads "2 seconds"; anything under
  // 1000 ms was already given in milliseconds.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (secs == 1) return "1 second";
  return fmt::format("{} seconds", secs);
}

base::Awaitable<KcResult<bool>> stop_owned_core(std::string session_in, SocketEnv env,
                                                std::chrono::milliseconds exit_wait,
                                                std::shared_ptr<base::time::Clock> clock) {
  auto session = validate_session(session_in);
  if (!session) co_return std::unexpected(session.error());
  auto socket = resolve_session_socket(*session, env);
  if (!socket) co_return std::unexpected(socket.error());
  auto ownership = resolve_ownership_file(*session, env);
  if (!ownership) co_return std::unexpected(ownership.error());
  auto read = [p = *ownership] { return read_ownership_file(p); };
  auto record = co_await on_pool(read);
  if (!record) co_return std::unexpected(record.error());
  // Without a record nothing is contacted, even if a core is listening on the socket.
  if (!*record) co_return false;

  auto remove = [p = *ownership] { return remove_ownership_file(p); };
  auto client = co_await hello_in_time(*session, *socket);
  if (!client) {
    // I/O errors other than timeouts are reworded as a failed stop; timeouts and other kinds go
    // back unchanged so the caller can still tell them apart.
    if (auto* io = client.error().get_if<kc_errors::Io>();
        io != nullptr && !io->error.timed_out()) {
      co_return std::unexpected(
          stop_failed(*session, "could not reach the terminal core: " + io->error.to_string()));
    }
    co_return std::unexpected(client.error());
  }
  // No client and no error means there is no core to talk to, so the record is stale and is
  // dropped.
  if (!*client) {
    auto removed = co_await on_pool(remove);
    if (!removed) co_return std::unexpected(removed.error());
    co_return false;
  }
  auto status = co_await status_in_time(**client, "server.status", *socket, kStatusLimit);
  if (!status) co_return std::unexpected(status.error());
  if (!status->pid || *status->pid == 0) co_return std::unexpected(no_pid(*session));
  std::uint32_t pid = *status->pid;
  // With 100 in the record and 200 listening, process 200 is left running and only the outdated
  // record goes away.
  if (pid != (*record)->core_pid) {
    base::log::info(kTarget, "ownership names core pid {} but pid {} listens; not stopped",
                    (*record)->core_pid, pid);
    auto removed = co_await on_pool(remove);
    if (!removed) co_return std::unexpected(removed.error());
    co_return false;
  }
  auto stop_call = (*client)->server_stop();
  auto stopped = co_await base::time::with_timeout(*clock, std::move(stop_call), kStopReplyLimit);
  // Three layers are unwrapped in order: the time limit, the call's own error, then the flag in
  // the reply.
  if (!stopped) co_return std::unexpected(no_reply_in_time("server.stop", *socket));
  if (!*stopped) co_return std::unexpected(stopped->error());
  if (!(*stopped)->stopped) {
    co_return std::unexpected(stop_failed(*session, "the terminal core refused to stop"));
  }
  client->reset();

  auto deadline = clock->steady_now() + exit_wait;
  for (;;) {
    bool alive = true;
    try {
      auto test = [pid] { return process_alive(pid); };
      alive = co_await on_pool(test);
    } catch (...) {
      // A probe that throws counts as alive, so it can prolong the wait but not pass for an exit.
      alive = true;
    }
    bool listening = co_await socket_accepts(*socket);
    // Both must be gone, since either can outlast the other.
    if (!alive && !listening) break;
    // Tested after the probes, so even a zero exit_wait gets one look.
    if (clock->steady_now() >= deadline) {
      co_return std::unexpected(
          stop_failed(*session, fmt::format("the terminal core (pid {}) did not exit within {}",
                                            pid, exit_wait_text(exit_wait))));
    }
    co_await clock->sleep_for(kExitPollInterval);
  }
  // Removed only once the exit is confirmed; a failed stop keeps the record, and a later call can
  // try again.
  auto removed = co_await on_pool(remove);
  if (!removed) co_return std::unexpected(removed.error());
  co_return true;
}

}  // namespace taluvo::kc_client
