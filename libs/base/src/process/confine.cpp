// The child side of a confined spawn. Everything between fork and exec runs here: only system
// calls on memory the parent prepared, no allocation, no locks.

#include "taluvo/base/confine.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decimal.hpp"

namespace taluvo::base::process {

using detail::ChildConfinement;
using detail::kStagingRoot;

namespace {

// The new mount API; older C library headers lack these.
constexpr unsigned kOpenTreeClone = 1;
constexpr unsigned kAtRecursive = 0x8000;
constexpr unsigned kAtEmptyPath = 0x1000;
constexpr unsigned kMoveMountFEmptyPath = 0x4;
constexpr std::uint64_t kAttrRdonly = 0x1;
constexpr std::uint64_t kAttrNosuid = 0x2;
constexpr std::uint64_t kAttrNodev = 0x4;
constexpr std::uint64_t kAttrNoexec = 0x8;
constexpr std::uint64_t kAttrIdmap = 0x100000;
#ifndef SYS_open_tree
constexpr long SYS_open_tree = 428;
#endif
#ifndef SYS_move_mount
constexpr long SYS_move_mount = 429;
#endif
#ifndef SYS_mount_setattr
constexpr long SYS_mount_setattr = 442;
#endif
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

struct MountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

// Rights Landlock accepts on a file (not a folder): execute, write, read, truncate, ioctl.
constexpr std::uint64_t kFileOnlyRights =
    (1ULL << 0) | (1ULL << 1) | (1ULL << 2) | (1ULL << 14) | (1ULL << 15);

[[noreturn]] void fail(int error_fd, ConfineStep step, int err) {
  const int report[2] = {static_cast<int>(step), err};
  ssize_t ignored = ::write(error_fd, report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t len = std::strlen(text);
  const bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::close(fd);
  return ok;
}

using detail::put_uint;

// "<id> <id> 1\n": the id keeps its number inside, and nothing else is mapped.
void map_line(char* line, unsigned id) {
  int n = put_uint(line, id);
  line[n++] = ' ';
  n += put_uint(line + n, id);
  line[n++] = ' ';
  line[n++] = '1';
  line[n++] = '\n';
  line[n] = '\0';
}

// mkdir -p of every folder above `path` (and `path` itself when `self`).
bool make_parents(const char* path, bool self) {
  char buf[4096];
  const std::size_t len = std::strlen(path);
  if (len >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(buf, path, len + 1);
  for (std::size_t i = 1; i <= len; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i] == '\0' && !self) break;
    const char saved = buf[i];
    buf[i] = '\0';
    if (::mkdir(buf, 0755) != 0 && errno != EEXIST) return false;
    buf[i] = saved;
  }
  return true;
}

// Everything but `keep` goes: a relay that outlives the exec must not hold the parent's
// sockets and files.
void close_all_but(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(keep - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
}

volatile pid_t g_forward_to = 0;

void forward_signal(int sig) {
  const int saved = errno;
  if (g_forward_to > 0) ::kill(g_forward_to, sig);
  errno = saved;
}

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void forward_signals_to(pid_t pid) {
  g_forward_to = pid;
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
}

// Ends this process the way the program ended: its exit code, or its signal (without a core
// dump of this copy of the parent).
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct rlimit none {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

std::uint64_t bind_attrs(const MountStep& m, int idmap_fd, MountAttr& attr) {
  attr = {};
  std::uint64_t set = kAttrNosuid;
  if (m.read_only) set |= kAttrRdonly;
  if (m.no_exec) set |= kAttrNoexec;
  if (!m.devices) set |= kAttrNodev;
  if (m.idmap && idmap_fd >= 0) {
    set |= kAttrIdmap;
    attr.userns_fd = static_cast<std::uint64_t>(idmap_fd);
  }
  attr.attr_set = set;
  return set;
}

// Inside the new PID namespace, as its init: builds the root and returns once it is "/".
void build_root(const ChildConfinement& c, int error_fd) {
  const Confinement& p = *c.plan;
  const std::size_t n = p.mounts.size();
  // Sources first: the tmpfs of the staging root may cover some of them.
  for (std::size_t i = 0; i < n; ++i) {
    const MountStep& m = p.mounts[i];
    c.source_fds[i] = -1;
    if (m.kind != MountStep::Kind::Bind) continue;
    const int fd = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, m.source.c_str(),
                                              kOpenTreeClone | O_CLOEXEC | kAtRecursive));
    if (fd < 0) {
      if (m.optional && (errno == ENOENT || errno == ENOTDIR)) continue;
      fail(error_fd, ConfineStep::MountSource, errno);
    }
    MountAttr attr;
    bind_attrs(m, p.idmap_userns_fd, attr);
    if (::syscall(SYS_mount_setattr, fd, "", kAtEmptyPath | kAtRecursive, &attr, sizeof attr) != 0)
      fail(error_fd, ConfineStep::Mount, errno);
    c.source_fds[i] = fd;
  }
  if (::mount("tmpfs", kStagingRoot, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail(error_fd, ConfineStep::Mount, errno);
  for (std::size_t i = 0; i < n; ++i) {
    const MountStep& m = p.mounts[i];
    const char* at = c.staged[i].c_str();
    switch (m.kind) {
      case MountStep::Kind::Dir:
        if (!make_parents(at, true)) fail(error_fd, ConfineStep::Mount, errno);
        break;
      case MountStep::Kind::Symlink:
        if (!make_parents(at, false)) fail(error_fd, ConfineStep::Mount, errno);
        if (::symlink(m.source.c_str(), at) != 0 && errno != EEXIST)
          fail(error_fd, ConfineStep::Mount, errno);
        break;
      case MountStep::Kind::Tmpfs: {
        if (!make_parents(at, true)) fail(error_fd, ConfineStep::Mount, errno);
        unsigned long flags = MS_NOSUID | MS_NODEV;
        if (m.no_exec) flags |= MS_NOEXEC;
        if (::mount("tmpfs", at, "tmpfs", flags, m.options.c_str()) != 0)
          fail(error_fd, ConfineStep::Mount, errno);
        break;
      }
      case MountStep::Kind::Devpts:
        if (!make_parents(at, true)) fail(error_fd, ConfineStep::Mount, errno);
        if (::mount("devpts", at, "devpts", MS_NOSUID | MS_NOEXEC,
                    "newinstance,ptmxmode=0666,mode=0620") != 0)
          fail(error_fd, ConfineStep::Mount, errno);
        break;
      case MountStep::Kind::Bind: {
        const int fd = c.source_fds[i];
        if (fd < 0) break;  // optional and absent
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail(error_fd, ConfineStep::Mount, errno);
        if (S_ISDIR(st.st_mode)) {
          if (!make_parents(at, true)) fail(error_fd, ConfineStep::Mount, errno);
        } else {
          if (!make_parents(at, false)) fail(error_fd, ConfineStep::Mount, errno);
          // A file bound beneath another bind already has its mount point there.
          struct stat existing {};
          if (::lstat(at, &existing) != 0) {
            const int f = ::open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (f < 0) fail(error_fd, ConfineStep::Mount, errno);
            ::close(f);
          }
        }
        if (::syscall(SYS_move_mount, fd, "", AT_FDCWD, at, kMoveMountFEmptyPath) != 0)
          fail(error_fd, ConfineStep::Mount, errno);
        ::close(fd);
        c.source_fds[i] = -1;
        break;
      }
    }
  }
  // Procfs of this PID namespace, while the old root still shows the machine's own.
  if (!make_parents(c.staged_proc.c_str(), true)) fail(error_fd, ConfineStep::Procfs, errno);
  if (::mount("proc", c.staged_proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              p.proc_options.c_str()) != 0)
    fail(error_fd, ConfineStep::Procfs, errno);

  if (::chdir(c.staged_root.c_str()) != 0) fail(error_fd, ConfineStep::PivotRoot, errno);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) fail(error_fd, ConfineStep::PivotRoot, errno);
  if (::umount2(".", MNT_DETACH) != 0) fail(error_fd, ConfineStep::PivotRoot, errno);
  if (::chdir("/") != 0) fail(error_fd, ConfineStep::PivotRoot, errno);
  // The root itself holds only mount points: nothing is written there.
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0)
    fail(error_fd, ConfineStep::PivotRoot, errno);
}

void drop_privileges(const Confinement& p, int error_fd, bool root_parent) {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      fail(error_fd, ConfineStep::Privileges, errno);
  }
  // No way back to privileges: uid 0 grants nothing at exec, and the lock holds for children.
  constexpr unsigned long kNoroot = 1UL << 0, kNorootLocked = 1UL << 1;
  constexpr unsigned long kNoSetuidFixupLocked = 1UL << 3, kKeepCapsLocked = 1UL << 5;
  if (::prctl(PR_SET_SECUREBITS, kNoroot | kNorootLocked | kNoSetuidFixupLocked | kKeepCapsLocked,
              0, 0, 0) != 0)
    fail(error_fd, ConfineStep::Privileges, errno);
  if (root_parent) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(error_fd, ConfineStep::Privileges, errno);
    if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0)
      fail(error_fd, ConfineStep::Privileges, errno);
    if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0)
      fail(error_fd, ConfineStep::Privileges, errno);
  }
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &hdr, data) != 0) fail(error_fd, ConfineStep::Privileges, errno);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (::getuid() == 0 || ::geteuid() == 0) fail(error_fd, ConfineStep::Privileges, EPERM);
}

void apply_landlock(const Confinement& p, int error_fd) {
  if (p.handled_fs == 0 && p.handled_net == 0 && p.scoped == 0) return;
  RulesetAttr attr{p.handled_fs, p.handled_net, p.scoped};
  // Kernels before scopes (or network rules) read a shorter structure.
  std::size_t size = sizeof attr;
  if (p.scoped == 0) size = p.handled_net == 0 ? sizeof(std::uint64_t) : 2 * sizeof(std::uint64_t);
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
  if (ruleset < 0) fail(error_fd, ConfineStep::Landlock, errno);
  for (const auto& rule : p.path_rules) {
    const int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // an absent path grants nothing
    struct stat st {};
    std::uint64_t allowed = rule.access & p.handled_fs;
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= kFileOnlyRights;
    if (allowed != 0) {
      PathBeneathAttr attr_rule{allowed, fd};
      if (::syscall(SYS_landlock_add_rule, ruleset, 1 /* path beneath */, &attr_rule, 0U) != 0)
        fail(error_fd, ConfineStep::Landlock, errno);
    }
    ::close(fd);
  }
  for (const auto& rule : p.port_rules) {
    NetPortAttr attr_rule{rule.access & p.handled_net, rule.port};
    if (attr_rule.allowed_access == 0) continue;
    if (::syscall(SYS_landlock_add_rule, ruleset, 2 /* net port */, &attr_rule, 0U) != 0)
      fail(error_fd, ConfineStep::Landlock, errno);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0)
    fail(error_fd, ConfineStep::Landlock, errno);
  ::close(ruleset);
}

void lock_down(const Confinement& p, int error_fd, bool root_parent) {
  drop_privileges(p, error_fd, root_parent);
  // The parent's session keyring (and what it holds) stays behind.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
    fail(error_fd, ConfineStep::Keyring, errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(error_fd, ConfineStep::Privileges, errno);
  apply_landlock(p, error_fd);
  if (!p.seccomp.empty()) {
    sock_fprog prog{static_cast<unsigned short>(p.seccomp.size()),
                    const_cast<sock_filter*>(p.seccomp.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
      fail(error_fd, ConfineStep::Seccomp, errno);
  }
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) fail(error_fd, ConfineStep::PivotRoot, errno);
}

// Waits for `pid`, which ends this process's purpose, and then ends like the program did.
// `status_pipe`, when given, carries the program's own status from the namespace's init.
[[noreturn]] void relay_until_exit(pid_t pid, int status_read) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) ::_exit(1);
  }
  if (status_read >= 0) {
    int program_status = 0;
    if (::read(status_read, &program_status, sizeof program_status) ==
        static_cast<ssize_t>(sizeof program_status))
      status = program_status;
  }
  end_like(status);
}

}  // namespace

const char* confine_step_text(int step) noexcept {
  switch (static_cast<ConfineStep>(step)) {
    case ConfineStep::UserNamespace:
      return "sandbox user namespace";
    case ConfineStep::Namespaces:
      return "sandbox namespaces";
    case ConfineStep::MountSource:
      return "sandbox mount source";
    case ConfineStep::Mount:
      return "sandbox mount";
    case ConfineStep::Procfs:
      return "sandbox procfs";
    case ConfineStep::PivotRoot:
      return "sandbox root";
    case ConfineStep::Privileges:
      return "sandbox privilege drop";
    case ConfineStep::Keyring:
      return "sandbox keyring";
    case ConfineStep::Landlock:
      return "landlock ruleset";
    case ConfineStep::Seccomp:
      return "seccomp filter";
    case ConfineStep::Relay:
      return "sandbox relay";
  }
  return nullptr;
}

namespace detail {

ChildConfinement prepare_child_confinement(const Confinement& plan,
                                           std::vector<std::string>& staged,
                                           std::vector<int>& fds) {
  staged.clear();
  staged.reserve(plan.mounts.size());
  for (const auto& m : plan.mounts) staged.push_back(std::string(kStagingRoot) + m.target);
  fds.assign(plan.mounts.size(), -1);
  ChildConfinement c;
  c.plan = &plan;
  c.staged = staged.data();
  c.source_fds = fds.data();
  c.staged_proc = std::string(kStagingRoot) + "/proc";
  c.staged_root = kStagingRoot;
  return c;
}

void confine_in_child(const ChildConfinement& c, int error_fd) {
  const Confinement& p = *c.plan;
  const bool root_parent = ::geteuid() == 0;
  if (p.own_user_namespace && !root_parent) {
    const unsigned uid = ::geteuid(), gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) fail(error_fd, ConfineStep::UserNamespace, errno);
    char line[48];
    if (!write_file("/proc/self/setgroups", "deny"))
      fail(error_fd, ConfineStep::UserNamespace, errno);
    map_line(line, uid);
    if (!write_file("/proc/self/uid_map", line)) fail(error_fd, ConfineStep::UserNamespace, errno);
    map_line(line, gid);
    if (!write_file("/proc/self/gid_map", line)) fail(error_fd, ConfineStep::UserNamespace, errno);
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) != 0)
    fail(error_fd, ConfineStep::Namespaces, errno);
  // Nothing mounted here reaches the machine's namespace, nor the other way.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail(error_fd, ConfineStep::Namespaces, errno);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) fail(error_fd, ConfineStep::Relay, errno);
  const pid_t init = ::fork();
  if (init < 0) fail(error_fd, ConfineStep::Relay, errno);
  if (init > 0) {
    // The relay: the pid the caller knows, in the caller's PID namespace.
    forward_signals_to(init);
    close_all_but(status_pipe[0]);
    relay_until_exit(init, status_pipe[0]);
  }
  // The namespace's init: its death takes every process of the namespace with it.
  ::close(status_pipe[0]);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(error_fd, ConfineStep::Relay, errno);
  build_root(c, error_fd);
  const pid_t program = ::fork();
  if (program < 0) fail(error_fd, ConfineStep::Relay, errno);
  if (program > 0) {
    forward_signals_to(program);
    close_all_but(status_pipe[1]);
    int status = 0;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, 0);
      if (r == program) {
        status = st;
        break;
      }
      if (r < 0 && errno != EINTR) break;
    }
    ssize_t ignored = ::write(status_pipe[1], &status, sizeof status);
    (void)ignored;
    // An init cannot end by its own signal: the relay reproduces it from the pipe.
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(status_pipe[1]);
  // One more relay, so that the program's parent is not the namespace's init: programs take a
  // parent of pid 1 for a sign that they were orphaned.
  const pid_t agent = ::fork();
  if (agent < 0) fail(error_fd, ConfineStep::Relay, errno);
  if (agent > 0) {
    forward_signals_to(agent);
    close_all_but(-1);
    relay_until_exit(agent, -1);
  }
  lock_down(p, error_fd, root_parent);
}

}  // namespace detail

}  // namespace taluvo::base::process
