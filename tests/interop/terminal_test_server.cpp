// The management server with the terminal routes over the fake terminal-core daemon, for the
// interop scripts: starts the daemon (its script is the first argument) with one shell terminal
// "t0", prints "token <t>" and "listening on <port>", and stops cleanly on SIGTERM.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "serve_until_signal.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/terminal_stack.hpp"
#include "taluvo/net/server.hpp"

using namespace taluvo;
using taluvo::interop::say;

namespace {

// Tells whether the daemon accepts connections yet. Looking for the socket's file would not be
// enough, since the file exists from the bind on, before the daemon listens. The probe's
// connection is closed at once.
bool can_connect(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf keeps within sun_path and ends it with a null byte; a path too long for the field
  // would be cut, so the socket's folder has to stay short.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: terminal_test_server FAKE_DAEMON_SCRIPT\n");
    return 2;
  }
  // Comes before the runtime starts, so its threads inherit the blocked signals.
  const sigset_t set = interop::block_stop_signals();

  char tmpl[] = "/tmp/term-interop-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root / "ws/silos");
  std::filesystem::create_directories(root / "data");
  // Lies in this run's own temporary folder, so servers running side by side do not meet on one
  // socket.
  auto socket = root / "kc.sock";

  base::process::SpawnOptions o;
  o.program = "/usr/bin/python3";
  o.args = {argv[1],
            "--socket",
            socket.string(),
            "--states",
            "live",
            "--not-found-kind",
            "not_found",
            "--credit-bytes",
            "--window",
            "65536",
            "--with-terminal",
            "--echo-all",
            "--attach-automatic"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  // The daemon's error messages come out on this program's standard error.
  o.stderr_mode = base::process::Stdio::Inherit;
  auto daemon = base::process::spawn(o);
  if (!daemon) {
    std::fprintf(stderr, "cannot start the fake daemon: %s\n", daemon.error().to_string().c_str());
    return 1;
  }
  // The spawn returns before the script has opened its socket. This tries up to 200 times, 25 ms
  // apart, so about 5 seconds at most, and goes on at the first connection that succeeds.
  for (int i = 0; i < 200 && !can_connect(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));

  const std::string token = "interop-token-0123456789abcdef0123";
  // Declared before `stack` and `state`, so it is destroyed after them, and what they still hold
  // at the end of main is released while the runtime exists.
  base::Runtime rt(2);
  rt.start();
  kc_client::SocketEnv env;
  env.kc_socket = socket;
  // Connects the terminal services to the fake daemon through `env`, with the runtime's executor
  // for their tasks.
  auto stack = management_server::build_terminal_stack(
      management_server::KcTerminalBackend::create(std::string(kc_client::kAppSession), env),
      rt.context().get_executor());
  // The state gets the stack's own backend, services and observer, so both refer to the same
  // objects. That is why the shutdown below has to let go of them in both places.
  auto built = management_server::ManagementStateBuilder()
                   .harness_agent_events(stack.observer->events())
                   .terminal_relay(stack.backend)
                   .terminal_backend(management_server::terminal_port(stack.backend))
                   .terminals(stack.services)
                   .terminal_state_observer(stack.observer)
                   .agent_teardown(management_server::no_agent_teardown())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token(token)
                   .bootstrap_code("6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e")
                   .http_client(std::make_shared<net::HttpClient>())
                   .base_path(root / "ws")
                   .dist_dir(root / "dist")
                   .data_dir(root / "data")
                   .home_dir(root)
                   .build();
  // Fails before anything is printed on standard output, so the script sees no token or port.
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
    return 1;
  }
  auto state = std::move(*built);

  if (interop::serve_until_signal(rt, state, token, set) != 0) return 1;
  // The coordinator's and the observer's tasks end while the runtime and the daemon still run
  // (bounded: the daemon answers at once).
  stack.coordinator->stop();
  stack.observer->stop();
  // Stopping only asks the observer to end; its task finishes on the runtime's threads. This polls
  // until it has, for at most 1000 times 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && stack.observer->observing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The stack and its daemon connection go while the runtime their tasks run on still runs.
  state.terminals.reset();
  state.terminal_state_observer.reset();
  // Drops the stack's own references, after the state's shares of the services and the observer
  // have gone.
  stack = {};
  (void)daemon->send_signal(SIGKILL);
  (void)daemon->wait();
  std::error_code ec;
  // Done only after the daemon has been killed and waited for, because its socket lies in this
  // folder. A failure to remove it is ignored and does not change the exit status.
  std::filesystem::remove_all(root, ec);
  return 0;
}
