/*
 * Starts child processes, waits for them, signals them and collects their output. spawn prepares
 * arguments, environment and descriptors before fork; child_exec then sets the child up and either
 * becomes the program or reports the failed step through a close-on-exec pipe, which spawn reads
 * before it returns. The Child it hands out holds the pid, a pidfd where there is one and the exit
 * status, and its mutex keeps reaping and signalling by pid apart. run builds on these: it polls
 * the output pipes and the exit together, under an optional deadline and a cap on the output kept.
 */
#include "taluvo/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "taluvo/base/confine.hpp"

namespace taluvo::base::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

std::string os_text(int err) {
  return files::os_error_text(err);
}

ProcessError error(ProcessErrorKind kind, int err, std::string context) {
  return ProcessError{kind, err, std::move(context)};
}

// The regular-file test matters because a directory with its search bit set passes the X_OK check
// too.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A name with a slash is returned unchecked, and a missing file then shows up when exec fails.
// Other names are looked up here, before fork, because the search allocates.
ProcessResult<fs::path> resolve_program(const SpawnOptions& o) {
  const std::string& prog = o.program.native();
  if (prog.empty()) return std::unexpected(error(ProcessErrorKind::NotFound, ENOENT, "spawn"));
  if (prog.find('/') != std::string::npos) return o.program;
  // The child's PATH decides when one is given to it; otherwise ours.
  std::optional<std::string> path_var;
  // The loop runs to the end so that the last PATH wins, matching how spawn treats duplicate
  // variables.
  for (const auto& [k, v] : o.env) {
    if (k == "PATH") path_var = v;
  }
  if (!path_var) {
    const char* own = std::getenv("PATH");
    path_var = own != nullptr ? own : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest = *path_var;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory: ":/bin" tries "./prog" and then "/bin/prog".
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / prog;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(error(ProcessErrorKind::NotFound, ENOENT, prog));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends are close-on-exec, so children started by other threads do not inherit them; the dup2
// in child_exec makes the copies that do survive.
ProcessResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(error(ProcessErrorKind::Spawn, errno, "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Failure is not fatal: without a pidfd, wait_for sleeps in short steps and run polls every 10 ms
// at the latest.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Everything the child needs, prepared before fork so the child never allocates.
struct ChildPlan {
  // The pointers lead into spawn's locals and options, which must stay unchanged until the fork;
  // the child then reads its own copy of that memory.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio_src[3] = {-1, -1, -1};  // -1: inherit
  bool new_session = false;
  const ResourceLimit* rlimits = nullptr;
  std::size_t rlimit_count = 0;
  int error_fd = -1;
  // Bounds the loop that marks descriptors one by one when close_range is not available.
  int max_fd = 1024;
  int landlock_fd = -1;  // -1: no Landlock
  int user_ns_fd = -1;   // -1: stay in this process's namespaces
  int net_ns_fd = -1;
  const detail::ChildConfinement* confine = nullptr;
};

// What failed in the child, reported with its errno through the close-on-exec pipe.
enum ChildStep : int {
  // Codes outside this list are looked up with confine_step_text, so the confinement steps must
  // not reuse these numbers.
  kStepSetup = 1,
  kStepChdir = 2,
  kStepExec = 3,
  kStepLandlock = 4,
  kStepNamespace = 5
};

// The report is two ints, small enough for a pipe to take in one piece. A missing program sends
// {3, ENOENT}, which spawn turns into NotFound. _exit skips the exit handlers and stdio buffers
// copied from the parent, which would otherwise run or be flushed twice.
[[noreturn]] void child_fail(int error_fd, ChildStep step, int err) {
  const int report[2] = {step, err};
  ssize_t ignored = ::write(error_fd, report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_exec(const ChildPlan& p) {
  // The signal mask survives exec, so signals blocked in the forking thread would stay blocked in
  // the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // exec resets handlers by itself but keeps ignored signals ignored, so each is set back to its
  // default. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // setsid also makes the child the leader of a process group whose id is its pid, which
  // send_signal_to_group relies on.
  if (p.new_session) ::setsid();
  // The user namespace first: it grants what joining its network namespace needs.
  if (p.user_ns_fd != -1 && ::setns(p.user_ns_fd, CLONE_NEWUSER) != 0)
    child_fail(p.error_fd, kStepNamespace, errno);
  if (p.net_ns_fd != -1 && ::setns(p.net_ns_fd, CLONE_NEWNET) != 0)
    child_fail(p.error_fd, kStepNamespace, errno);
  for (std::size_t i = 0; i < p.rlimit_count; ++i) {
    struct rlimit rl {
      p.rlimits[i].soft, p.rlimits[i].hard
    };
    ::setrlimit(p.rlimits[i].resource, &rl);
  }
  // Sources below 3 would be clobbered by the dup2 onto 0..2: move them up first.
  int src[3];
  // Take stdin from 5 and stdout from 0: without the move, dup2(5, 0) would replace 0 first and
  // stdout would then get a copy of 5.
  for (int i = 0; i < 3; ++i) {
    src[i] = p.stdio_src[i];
    if (src[i] >= 0 && src[i] < 3) {
      // The move also helps a descriptor that is already in place: dup2 onto itself does nothing
      // and would leave a close-on-exec flag set, closing the stream at exec.
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(p.error_fd, kStepSetup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    // The copy made by dup2 has no close-on-exec flag, so it stays open in the new program. A
    // source of -1 leaves the inherited stream alone.
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(p.error_fd, kStepSetup, errno);
  }
  // A confined child changes folder inside its new root.
  if (p.confine == nullptr && p.cwd != nullptr && ::chdir(p.cwd) != 0)
    child_fail(p.error_fd, kStepChdir, errno);
  // Nothing but 0..2 survives the exec, whatever other threads opened without O_CLOEXEC.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for kernels without this close_range. Descriptors are marked rather than closed,
    // since the error pipe and the ruleset are still needed below; the error pipe already carries
    // the flag.
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != p.error_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (p.confine != nullptr) detail::confine_in_child(*p.confine, p.error_fd);
  // Last, so nothing above runs confined; exec itself is then checked against the ruleset.
  if (p.landlock_fd != -1) {
    // The kernel refuses a ruleset from an unprivileged process that has not given up gaining
    // privileges first.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(p.error_fd, kStepLandlock, errno);
#ifdef SYS_landlock_restrict_self
    if (::syscall(SYS_landlock_restrict_self, p.landlock_fd, 0U) != 0)
      child_fail(p.error_fd, kStepLandlock, errno);
#else
    child_fail(p.error_fd, kStepLandlock, ENOSYS);
#endif
  }
  ::execve(p.program, p.argv, p.envp);
  // Reached only when execve failed. On success the close-on-exec flag shuts the error pipe, and
  // spawn reads its end without any data.
  child_fail(p.error_fd, kStepExec, errno);
}

}  // namespace

// An error number of 0 means that no system error lies behind this, so there is no system text to
// show.
std::string ProcessError::message() const {
  return error_number != 0 ? os_text(error_number) : std::string("process error");
}

std::string ProcessError::to_string() const {
  return context.empty() ? message() : context + ": " + message();
}

// `raw_` is the status word from waitpid. Exit code 3 is stored as 0x0300, where code() gives 3
// and signal() nothing; death by SIGKILL is stored as 9, where it is the other way round.
bool ExitStatus::exited() const noexcept {
  return WIFEXITED(raw_);
}
bool ExitStatus::signaled() const noexcept {
  return WIFSIGNALED(raw_);
}
std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const noexcept {
  // WTERMSIG leaves out the core-dump bit: a raw 139 is 128 + 11 and gives 11.
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : mu_(std::move(other.mu_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      kill_on_drop_(other.kill_on_drop_) {}

Child& Child::operator=(Child&& other) noexcept {
  // Without this test, assigning a Child to itself would drop, and perhaps kill, the very process
  // it holds.
  if (this != &other) {
    drop();
    mu_ = std::move(other.mu_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    kill_on_drop_ = other.kill_on_drop_;
  }
  return *this;
}

Child::~Child() {
  drop();
}

// Kills and reaps the child only if it is unreaped and kill_on_drop_ is set; otherwise a running
// child carries on and is not waited for here. The signal goes to the child alone, not to its
// group.
void Child::drop() noexcept {
  if (mu_ && pid_ > 0 && !status_ && kill_on_drop_) {
    std::lock_guard lock(*mu_);
    (void)signal_locked(SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // The cleared pid makes a second drop, or the destructor after a move, do nothing to any
  // process.
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  status_.reset();
}

// Reports only what an earlier wait has recorded and does not ask the kernel, so an empty result
// does not prove that the child still runs.
std::optional<ExitStatus> Child::status() const {
  if (!mu_) return std::nullopt;
  std::lock_guard lock(*mu_);
  return status_;
}

// The caller must hold the mutex. An error, an empty optional (still running) and a status are
// three separate outcomes.
ProcessResult<std::optional<ExitStatus>> Child::reap_if_exited() {
  // Once reaped, the pid may belong to another process, so the stored status answers instead of a
  // second waitpid.
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(error(ProcessErrorKind::Wait, ECHILD, "wait"));
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The pidfd stays open until the Child is dropped: another thread may be polling it.
      status_ = ExitStatus(st);
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return std::unexpected(
        error(ProcessErrorKind::Wait, errno, "wait for pid " + std::to_string(pid_)));
  }
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() {
  if (!mu_) return std::unexpected(error(ProcessErrorKind::Wait, ECHILD, "wait"));
  std::lock_guard lock(*mu_);
  return reap_if_exited();
}

// Blocks without a limit. The mutex is taken only for the reap, so other threads can still send
// signals during the wait.
ProcessResult<ExitStatus> Child::wait() {
  if (!mu_ || pid_ <= 0) return std::unexpected(error(ProcessErrorKind::Wait, ECHILD, "wait"));
  for (;;) {
    {
      std::lock_guard lock(*mu_);
      auto r = reap_if_exited();
      if (!r) return std::unexpected(r.error());
      if (*r) return **r;
    }
    // Block until the exit without reaping, so that the reap happens under the lock.
    siginfo_t info{};
    // WNOWAIT leaves the ended child a zombie, which keeps its pid reserved until the next round
    // reaps it under the mutex. An interrupted call simply goes round again.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
      std::lock_guard lock(*mu_);
      if (status_) return *status_;  // reaped by another thread meanwhile
      return std::unexpected(
          error(ProcessErrorKind::Wait, errno, "wait for pid " + std::to_string(pid_)));
    }
  }
}

// An empty optional means that the time ran out. The child is checked before the clock, so a
// timeout of 0 still gets one look.
ProcessResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // Rounded up, because 0.4 ms left would otherwise become a poll of 0 ms and spin until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      // A pidfd turns readable when the process exits, so this wakes at once. The cap, about 12
      // days, keeps the value within an int; a longer wait goes round the loop again.
      int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno != EINTR) {
        return std::unexpected(error(ProcessErrorKind::Wait, errno, "poll pidfd"));
      }
    } else {
      // The pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms, so a quick exit is noticed soon and
      // a long wait costs little.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

// The caller must hold the mutex. Signalling a child that has already ended counts as success, so
// callers need not race against its exit.
ProcessResult<void> Child::signal_locked(int sig) {
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(error(ProcessErrorKind::Signal, ESRCH, "signal"));
#ifdef SYS_pidfd_send_signal
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH) {
      return {};
    }
    // ENOSYS means that the kernel lacks the call, so control falls through to plain kill; other
    // errors are final.
    if (errno != ENOSYS) {
      return std::unexpected(
          error(ProcessErrorKind::Signal, errno, "signal pid " + std::to_string(pid_)));
    }
  }
#endif
  // Not reaped yet (we hold the lock that reaping takes), so the pid still names our child.
  if (::kill(pid_, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(
      error(ProcessErrorKind::Signal, errno, "signal pid " + std::to_string(pid_)));
}

ProcessResult<void> Child::send_signal(int sig) {
  if (!mu_) return std::unexpected(error(ProcessErrorKind::Signal, ESRCH, "signal"));
  std::lock_guard lock(*mu_);
  return signal_locked(sig);
}

// Meant for a child started with new_session, since only then is its pid known to be a group id as
// well. Unlike send_signal it does not stop at a recorded status, so members that outlive the
// leader can still be reached.
ProcessResult<void> Child::send_signal_to_group(int sig) {
  if (!mu_ || pid_ <= 0) return std::unexpected(error(ProcessErrorKind::Signal, ESRCH, "signal"));
  std::lock_guard lock(*mu_);
  // The kernel does not hand out a pid that is still a process-group id, so this reaches our
  // group (or nothing) even after the leader was reaped.
  if (::kill(-pid_, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(
      error(ProcessErrorKind::Signal, errno, "signal process group " + std::to_string(pid_)));
}

// TermThenKill gives the child `grace` to exit after SIGTERM; the other mode goes straight to
// SIGKILL. The result is the child's real status, which tells whether it ended by itself or was
// killed.
ProcessResult<ExitStatus> Child::terminate(KillMode mode, std::chrono::milliseconds grace,
                                           bool group) {
  auto signal = [&](int sig) { return group ? send_signal_to_group(sig) : send_signal(sig); };
  if (mode == KillMode::TermThenKill) {
    if (auto s = signal(SIGTERM); !s) return std::unexpected(s.error());
    auto w = wait_for(grace);
    if (!w) return std::unexpected(w.error());
    if (*w) return **w;
  }
  if (auto s = signal(SIGKILL); !s) return std::unexpected(s.error());
  // No time limit is needed here, because SIGKILL cannot be caught or ignored.
  return wait();
}

// ---------------------------------------------------------------------------------------------

ProcessResult<Child> spawn(const SpawnOptions& o) {
  auto program = resolve_program(o);
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> arg_store;
  arg_store.reserve(o.args.size() + 1);
  // The program sees its name as the caller wrote it, not the path found through PATH, unless
  // argv0 overrides it.
  arg_store.push_back(o.argv0 ? *o.argv0 : o.program.string());
  for (const auto& a : o.args) {
    // exec takes C strings, so an argument with a NUL inside would reach the program cut short.
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(error(ProcessErrorKind::Spawn, EINVAL, "argument holds a NUL byte"));
    }
    arg_store.push_back(a);
  }
  // Later duplicates override earlier ones; the first occurrence keeps its place.
  std::vector<std::string> env_store;
  for (const auto& [k, v] : o.env) {
    // The explicit length of 2 keeps the NUL in the search set. An '=' in a name would move the
    // point where name and value are split.
    if (k.empty() || k.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return std::unexpected(
          error(ProcessErrorKind::Spawn, EINVAL, "invalid environment variable " + k));
    }
    std::string entry = k + "=" + v;
    // The '=' must follow the name directly, so "A" does not match "AB=1". A=1, B=2, A=3 ends up
    // as A=3, B=2.
    auto same = std::find_if(env_store.begin(), env_store.end(), [&](const std::string& e) {
      return e.size() > k.size() && e.compare(0, k.size(), k) == 0 && e[k.size()] == '=';
    });
    if (same != env_store.end()) {
      *same = std::move(entry);
    } else {
      env_store.push_back(std::move(entry));
    }
  }
  std::vector<char*> argv;
  // Pointers are taken only now that the store is complete: growing the vector could move its
  // strings, and short ones keep their text inside the string object.
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  // The list holds only what `o.env` gave; nothing of this process's own environment is added.
  envp.push_back(nullptr);
  const std::string cwd = o.cwd ? o.cwd->string() : std::string();

  Child child;
  ChildPlan plan;
  std::optional<Pipe> pipes[3];
  UniqueFd dev_null;
  const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  const std::optional<int> given[3] = {o.stdin_fd, o.stdout_fd, std::nullopt};
  // A descriptor from the caller wins over the mode. A stream with neither descriptor, Pipe nor
  // Null keeps -1, and the child inherits ours.
  for (int i = 0; i < 3; ++i) {
    if (given[i]) {
      // A negative number would read as "inherit" in the child, so it is refused before the fork.
      if (*given[i] < 0) return std::unexpected(error(ProcessErrorKind::Spawn, EBADF, "stdio"));
      plan.stdio_src[i] = *given[i];
    } else if (modes[i] == Stdio::Pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      pipes[i] = std::move(*p);
      // The child reads its stdin and writes the other two, so it gets the read end for 0 and the
      // write end for 1 and 2.
      plan.stdio_src[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
    } else if (modes[i] == Stdio::Null) {
      // One descriptor opened for reading and writing serves as many of the three streams as ask
      // for it.
      if (!dev_null) {
        dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!dev_null)
          return std::unexpected(error(ProcessErrorKind::Spawn, errno, "open /dev/null"));
      }
      plan.stdio_src[i] = dev_null.get();
    }
  }
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = o.cwd ? cwd.c_str() : nullptr;
  plan.new_session = o.new_session;
  plan.rlimits = o.rlimits.data();
  plan.rlimit_count = o.rlimits.size();
  plan.error_fd = err_pipe->write.get();
  if (o.landlock_ruleset_fd) {
    // A negative descriptor would read as "none" in the child: refuse it here instead.
    if (*o.landlock_ruleset_fd < 0)
      return std::unexpected(error(ProcessErrorKind::Spawn, EBADF, "landlock ruleset"));
    plan.landlock_fd = *o.landlock_ruleset_fd;
  }
  if (o.join_user_ns_fd) plan.user_ns_fd = *o.join_user_ns_fd;
  if (o.join_net_ns_fd) plan.net_ns_fd = *o.join_net_ns_fd;
  // Both are declared at this level so that they live as long as `confine`, up to the fork and
  // beyond.
  std::vector<std::string> staged;
  std::vector<int> source_fds;
  detail::ChildConfinement confine;
  if (o.confinement) {
    confine = detail::prepare_child_confinement(*o.confinement, staged, source_fds);
    plan.confine = &confine;
  }
  // -1 is allowed and means "stay here"; lower values would otherwise reach setns.
  if (plan.user_ns_fd < -1 || plan.net_ns_fd < -1)
    return std::unexpected(error(ProcessErrorKind::Spawn, EBADF, "namespace"));
  {
    struct rlimit rl {};
    // An unlimited or unreadable limit leaves the default of 1024, and the cap of 1048576 bounds
    // the time the fallback loop can take.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(error(ProcessErrorKind::Spawn, errno, program->string()));
  // child_exec does not return, so what follows runs in the parent only.
  if (pid == 0) child_exec(plan);

  child.pid_ = pid;
  child.kill_on_drop_ = o.kill_on_drop;
  // The parent's copy must go before the read loop below, or the loop would never see the pipe end
  // after a successful exec.
  err_pipe->write.reset();
  dev_null.reset();
  if (pipes[0]) child.stdin_ = std::move(pipes[0]->write);
  if (pipes[1]) child.stdout_ = std::move(pipes[1]->read);
  if (pipes[2]) child.stderr_ = std::move(pipes[2]->read);
  // Closes the child's ends on this side; a write end kept here would stop readers of its output
  // from ever seeing the end.
  for (auto& p : pipes) p.reset();

  int report[2] = {0, 0};
  std::size_t got = 0;
  // This blocks until the child has exec'd or failed. No bytes mean that exec closed the pipe; a
  // full report of two ints names the step and the errno.
  while (got < sizeof report) {
    ssize_t n =
        ::read(err_pipe->read.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    // A child that reported exits right away, so it is reaped here and leaves no zombie behind the
    // returned error.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // The pid is already reaped; clearing it keeps the destructor from signalling or waiting for
    // it.
    child.pid_ = -1;
    const int err = got == sizeof report ? report[1] : EIO;
    switch (report[0]) {
      case kStepChdir:
        return std::unexpected(error(ProcessErrorKind::Spawn, err, "working directory " + cwd));
      case kStepLandlock:
        return std::unexpected(error(ProcessErrorKind::Spawn, err, "landlock ruleset"));
      case kStepNamespace:
        return std::unexpected(error(ProcessErrorKind::Spawn, err, "join namespace"));
      case kStepExec:
        return std::unexpected(
            error(err == ENOENT ? ProcessErrorKind::NotFound : ProcessErrorKind::Spawn, err,
                  program->string()));
      default:
        // Not one of the cases above: the confinement steps have their own texts, and a failed
        // stream set-up falls to the general one.
        if (const char* step = confine_step_text(report[0]))
          return std::unexpected(error(ProcessErrorKind::Spawn, err, step));
        return std::unexpected(error(ProcessErrorKind::Spawn, err, "child set-up"));
    }
  }
  // The child is ours and unreaped, so its pid cannot have been reused yet.
  child.pidfd_.reset(pidfd_open(pid));
  return child;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Output beyond `cap` is still read but thrown away, so that a child that writes a lot does not
// block on a full pipe. An empty `fd` marks a finished stream.
struct Capture {
  UniqueFd fd;
  std::string data;
  std::size_t cap = 0;
  bool truncated = false;

  // Reads what is available; false when the stream ended or failed.
  bool read_some(int max_reads) {
    char buf[65536];
    // The descriptor must be non-blocking. The bound keeps one busy stream from holding up the
    // caller: 4 reads take at most 256 KiB.
    for (int i = 0; i < max_reads; ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const auto len = static_cast<std::size_t>(n);
        // With a cap of 10, 8 bytes held and 5 read, room is 2: two bytes are kept, three dropped,
        // and truncated is set.
        const std::size_t room = cap > data.size() ? cap - data.size() : 0;
        data.append(buf, std::min(room, len));
        if (len > room) truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing to read right now, but the stream is still open.
      if (n < 0 && errno == EAGAIN) return true;
      // Closing it also takes it out of the poll set, where a finished pipe would make poll return
      // at once each time.
      fd.reset();
      return false;
    }
    return true;
  }
};

}  // namespace

// Blocks until the child has ended or was stopped at the deadline. A non-zero exit or a timeout is
// a result, not an error; errors mean that starting, waiting, signalling or polling failed.
ProcessResult<RunOutput> run(SpawnOptions options, const RunOptions& ro) {
  if (options.stdout_mode == Stdio::Null) options.stdout_mode = Stdio::Pipe;
  if (options.stderr_mode == Stdio::Null) options.stderr_mode = Stdio::Pipe;
  // Unless the caller decides, the group is signalled only when the child got a session, and so a
  // group, of its own.
  const bool group = ro.kill_group.value_or(options.new_session);
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  child.stdin_pipe().reset();  // nothing is fed: the child sees end of input

  Capture caps[2];
  caps[0].fd = child.take_stdout();
  caps[0].cap = ro.stdout_cap;
  caps[1].fd = child.take_stderr();
  caps[1].cap = ro.stderr_cap;
  for (auto& c : caps) {
    // Only the read end changes. The two ends of a pipe have separate status flags, so the child's
    // writes still block as usual.
    if (c.fd) ::fcntl(c.fd.get(), F_SETFL, ::fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
  }

  RunOutput out;
  const bool has_deadline = ro.timeout.has_value();
  const Clock::time_point deadline_at =
      Clock::now() + ro.timeout.value_or(std::chrono::milliseconds(0));
  std::optional<ExitStatus> status;
  while (!status) {
    // The exit is checked before the deadline, so a child found to have ended is not reported as
    // timed out, however late the check comes.
    auto w = child.try_wait();
    if (!w) return std::unexpected(w.error());
    if (*w) {
      status = **w;
      break;
    }
    int wait_ms = -1;
    if (has_deadline) {
      const auto now = Clock::now();
      if (now >= deadline_at) {
        auto t = child.terminate(ro.on_timeout, ro.kill_grace, group);
        if (!t) return std::unexpected(t.error());
        status = *t;
        out.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline_at - now).count(), 1 << 30));
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (auto& c : caps) {
      if (c.fd) fds[n++] = pollfd{c.fd.get(), POLLIN, 0};
    }
    // With a pidfd in the set, an exit wakes poll even while a descendant holds the output pipes
    // open and silent.
    if (child.pidfd() >= 0) {
      fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
    } else if (wait_ms < 0 || wait_ms > 10) {
      wait_ms = 10;  // no pidfd: look at the child now and then
    }
    if (n == 0) {
      // Both streams closed early and nothing to poll: wait for the exit directly.
      if (!has_deadline) {
        auto r = child.wait();
        if (!r) return std::unexpected(r.error());
        status = *r;
        continue;
      }
      // Without a pidfd the wait was cut to 10 ms at most, so the loop soon comes back to check
      // the deadline.
      auto r = child.wait_for(std::chrono::milliseconds(wait_ms));
      if (!r) return std::unexpected(r.error());
      if (*r) status = **r;
      continue;
    }
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      return std::unexpected(error(ProcessErrorKind::Io, errno, "poll"));
    }
    // Both streams are tried whatever poll reported; a read on an idle one just gives EAGAIN,
    // which also makes an interrupted poll harmless.
    for (auto& c : caps) {
      if (c.fd) c.read_some(4);
    }
  }
  // What the child wrote before it ended is still in the pipes; descendants that hold the
  // pipes open are not waited for, so read a bounded amount without blocking.
  for (auto& c : caps) {
    // 1024 reads of 64 KiB put the limit at 64 MiB a stream, even if a descendant keeps writing.
    if (c.fd) c.read_some(1024);
  }
  out.status = *status;
  out.stdout_data = std::move(caps[0].data);
  out.stderr_data = std::move(caps[1].data);
  out.stdout_truncated = caps[0].truncated;
  out.stderr_truncated = caps[1].truncated;
  return out;
}

}  // namespace taluvo::base::process
