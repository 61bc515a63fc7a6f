#pragma once

// Child processes: spawned without a shell, with a cleared environment, waited for with a
// timeout and killed when it runs out. All calls are blocking; asynchronous callers run them on
// the blocking pool.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::base::process {

enum class ProcessErrorKind {
  NotFound,  // the program could not be found or is not executable
  Spawn,     // fork/exec or the set-up before exec failed
  Wait,      // waitpid/poll failed
  Signal,    // sending a signal failed
  Io,        // reading or writing a pipe failed
};

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::Spawn;
  int error_number = 0;
  std::string context;  // e.g. the program path

  // The operating system's text, "No such file or directory (os error 2)".
  std::string message() const;
  // "<context>: <message>" (context left out when empty).
  std::string to_string() const;
};

template <class T>
using ProcessResult = std::expected<T, ProcessError>;

// A raw wait status as returned by waitpid.
class ExitStatus {
 public:
  constexpr ExitStatus() = default;
  constexpr explicit ExitStatus(int raw) : raw_(raw) {}
  constexpr int raw() const noexcept { return raw_; }
  bool exited() const noexcept;
  bool signaled() const noexcept;
  std::optional<int> code() const noexcept;    // exit code when exited normally
  std::optional<int> signal() const noexcept;  // terminating signal when signaled
  bool success() const noexcept { return code() == 0; }
  friend constexpr bool operator==(ExitStatus, ExitStatus) = default;

 private:
  int raw_ = 0;
};

enum class Stdio { Null, Pipe, Inherit };

struct ResourceLimit {
  int resource = RLIMIT_NOFILE;
  rlim_t soft = RLIM_INFINITY;
  rlim_t hard = RLIM_INFINITY;
};

struct Confinement;

struct SpawnOptions {
  // The program. Without a '/', it is looked up in PATH of `env` when given there, else in the
  // PATH of this process; the lookup happens before the fork.
  std::filesystem::path program;
  std::vector<std::string> args;     // argv[1..]; no shell is involved
  std::optional<std::string> argv0;  // argv[0], the program as given by default
  // The child's whole environment, in order; a later duplicate name overrides an earlier one.
  // Nothing of this process's environment is passed on.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // Descriptors the child gets as its standard input or output in place of the modes above
  // (a file to read, a file to write into). The caller keeps them.
  std::optional<int> stdin_fd;
  std::optional<int> stdout_fd;
  bool new_session = false;  // setsid() in the child: own session and process group
  // Applied in the child before exec; failures are ignored (the exec proceeds).
  std::vector<ResourceLimit> rlimits;
  // A prepared Landlock ruleset the child restricts itself with right before exec (after
  // no_new_privs). The caller keeps the descriptor; the child's copy closes at exec. A failure
  // to apply it fails the spawn: the program never runs unconfined.
  std::optional<int> landlock_ruleset_fd;
  // SIGKILL and reap the child when its Child handle is destroyed without having been waited for.
  bool kill_on_drop = false;
  // Namespaces the child joins before anything else (a NetworkNamespace's user and network
  // namespace descriptors); a failure fails the spawn.
  std::optional<int> join_user_ns_fd;
  std::optional<int> join_net_ns_fd;
  // Namespaces, a root of its own, dropped privileges, Landlock and seccomp (confine.hpp); the
  // working folder is then the plan's. Any failure fails the spawn.
  std::shared_ptr<const Confinement> confinement;
};

enum class KillMode {
  Kill,          // SIGKILL at once
  TermThenKill,  // SIGTERM, then SIGKILL after the grace period
};

// A spawned child. Descriptors not requested as pipes are closed in the child (every descriptor
// above 2 is close-on-exec at exec time). One thread may wait while others signal: the child is
// reaped under a lock that signalling also takes, so a signal never reaches a recycled pid.
// The pipe accessors are not synchronised.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // pidfd of the child, invalid where the kernel has none.
  int pidfd() const noexcept { return pidfd_.get(); }

  // Parent ends of the pipes (invalid unless requested as Stdio::Pipe).
  UniqueFd& stdin_pipe() noexcept { return stdin_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }
  UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  UniqueFd take_stderr() noexcept { return std::move(stderr_); }

  // The exit status once reaped (by any of the waits below).
  std::optional<ExitStatus> status() const;

  // Reaps the child when it has exited; never blocks.
  ProcessResult<std::optional<ExitStatus>> try_wait();
  // Blocks until the child exits.
  ProcessResult<ExitStatus> wait();
  // Waits at most `timeout`; an empty optional when the child is still running.
  ProcessResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // Sends `sig` to the child (through its pidfd where available). A child already reaped is
  // left alone and the call succeeds.
  ProcessResult<void> send_signal(int sig);
  // Sends `sig` to the child's process group (meaningful with new_session).
  ProcessResult<void> send_signal_to_group(int sig);

  // Ends the child: SIGKILL at once, or SIGTERM and SIGKILL after `grace`. With `group`, the
  // signals go to the child's process group. Returns the reaped status.
  ProcessResult<ExitStatus> terminate(KillMode mode,
                                      std::chrono::milliseconds grace = std::chrono::seconds(2),
                                      bool group = false);

 private:
  friend ProcessResult<Child> spawn(const SpawnOptions& options);
  void drop() noexcept;
  ProcessResult<std::optional<ExitStatus>> reap_if_exited();  // with mu_ held
  ProcessResult<void> signal_locked(int sig);                 // with mu_ held

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();  // null when moved from
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = false;
};

// A process holding a fresh user namespace (mapping only the caller's own uid and gid; none for
// a root caller, whose children must not stay uid 0) with its own network namespace whose
// loopback is up; it makes sockets inside that namespace on request.
// Children join it through SpawnOptions::join_*_ns_fd. It exits when this handle goes.
class NetworkNamespace {
 public:
  static ProcessResult<NetworkNamespace> create();
  NetworkNamespace(NetworkNamespace&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        control_(std::move(other.control_)),
        user_ns_(std::move(other.user_ns_)),
        net_ns_(std::move(other.net_ns_)) {}
  NetworkNamespace& operator=(NetworkNamespace&& other) noexcept {
    if (this != &other) {
      NetworkNamespace gone(std::move(*this));
      pid_ = std::exchange(other.pid_, -1);
      control_ = std::move(other.control_);
      user_ns_ = std::move(other.user_ns_);
      net_ns_ = std::move(other.net_ns_);
    }
    return *this;
  }
  ~NetworkNamespace();

  // -1 when the namespace has no user namespace of its own (a root caller).
  int user_ns_fd() const noexcept { return user_ns_ ? user_ns_.get() : -1; }
  int net_ns_fd() const noexcept { return net_ns_.get(); }
  pid_t pid() const noexcept { return pid_; }
  // A TCP socket inside the namespace listening on 127.0.0.1:port, or connected to it there.
  // Blocking; callers serialise.
  ProcessResult<UniqueFd> listen_inside(std::uint16_t port) const;
  ProcessResult<UniqueFd> connect_inside(std::uint16_t port) const;

 private:
  NetworkNamespace() = default;
  ProcessResult<UniqueFd> request(char op, std::uint16_t port) const;
  pid_t pid_ = -1;
  UniqueFd control_;
  UniqueFd user_ns_;
  UniqueFd net_ns_;
};

// Starts a child as `options` say. A program that cannot be executed is reported here (the
// child's exec error is passed back through a close-on-exec pipe), never as an exit status.
ProcessResult<Child> spawn(const SpawnOptions& options);

struct RunOptions {
  // Without a timeout the run waits for the child to exit.
  std::optional<std::chrono::milliseconds> timeout;
  KillMode on_timeout = KillMode::TermThenKill;
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  // Signal the whole process group on timeout (the default when the child got its own session).
  std::optional<bool> kill_group;
  // Bytes kept of each stream; more is read and discarded so the child never blocks on a pipe.
  std::size_t stdout_cap = 1 << 20;
  std::size_t stderr_cap = 1 << 20;
};

struct RunOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the child was killed because the timeout ran out
};

// Spawns, captures stdout/stderr (which are made pipes unless set to Inherit) up to the caps,
// and waits with the timeout. Output still buffered in the pipes when the child exits is read;
// descendants that keep the pipes open are not waited for.
ProcessResult<RunOutput> run(SpawnOptions options, const RunOptions& run_options = {});

}  // namespace taluvo::base::process
