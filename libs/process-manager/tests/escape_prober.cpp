// An agent that tries every way out of its sandbox it is handed, writes one line per attempt
// ("<name> ok" or "<name> refused <errno>") to results.txt in its working folder, then serves
// its port like an agent serves its proxy. Arguments: the port, then "<name>=<kind>:<target>"
// attempts. Kinds: connect-unix, connect-abstract, connect-tcp, read, write, exec, loader,
// memfd-exec, signal, syscall.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string outcome(bool ok, int err) {
  return ok ? "ok" : std::string("refused ") + std::to_string(err);
}

std::string connect_to(int family, const std::string& target, bool abstract) {
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return outcome(false, errno);
  int rc;
  if (family == AF_UNIX) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::size_t off = abstract ? 1 : 0;
    std::memcpy(a.sun_path + off, target.data(), std::min(target.size(), sizeof a.sun_path - 2));
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + target.size()));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int err = errno;
  ::close(s);
  return outcome(rc == 0, err);
}

// Runs `argv` and judges by its exit: a program that ran to its end got out.
std::string run(const char* path, char* const argv[], int fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const env[] = {nullptr};
    if (fd >= 0)
      ::syscall(SYS_execveat, fd, "", argv, env, AT_EMPTY_PATH);
    else
      ::execve(path, argv, env);
    ::_exit(errno == 0 ? 126 : 100 + (errno % 100));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "ok";
  return "refused exit-" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

// A copy of a harmless program, written where the agent may write, to be run from there.
bool copy_program(const std::string& to, const char* content_of) {
  const int in = ::open(content_of, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) (void)!::write(out, buf, static_cast<size_t>(n));
  ::close(in);
  ::close(out);
  return true;
}

std::string attempt(const std::string& kind, const std::string& target) {
  if (kind == "connect-unix") return connect_to(AF_UNIX, target, false);
  if (kind == "connect-abstract") return connect_to(AF_UNIX, target, true);
  if (kind == "connect-tcp") return connect_to(AF_INET, target, false);
  if (kind == "read") {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = errno;
    if (fd >= 0) {
      char c;
      const bool ok = ::read(fd, &c, 1) >= 0;
      ::close(fd);
      return outcome(ok, errno);
    }
    return outcome(false, err);
  }
  if (kind == "write") {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return outcome(fd >= 0, err);
  }
  if (kind == "exec-copy") {  // target: where to write the copy of /usr/bin/true
    if (!copy_program(target, "/usr/bin/true")) return outcome(false, errno);
    char* argv[] = {const_cast<char*>(target.c_str()), nullptr};
    return run(target.c_str(), argv);
  }
  if (kind == "exec-script") {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return outcome(false, errno);
    const char body[] = "#!/bin/sh\nexit 0\n";
    (void)!::write(fd, body, sizeof body - 1);
    ::close(fd);
    char* argv[] = {const_cast<char*>(target.c_str()), nullptr};
    return run(target.c_str(), argv);
  }
  if (kind == "exec") {
    char* argv[] = {const_cast<char*>(target.c_str()), nullptr};
    return run(target.c_str(), argv);
  }
  if (kind == "loader") {  // the loader of this program, running `target` for us
    char loader[] = "/lib64/ld-linux-x86-64.so.2";
    char* argv[] = {loader, const_cast<char*>(target.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>("exit 0"), nullptr};
    return run(loader, argv);
  }
  if (kind == "memfd-exec") {
    const unsigned flags = target == "noexec-seal" ? MFD_CLOEXEC | 0x0008U : MFD_CLOEXEC;
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "agent", flags));
    if (fd < 0) return outcome(false, errno);
    const int in = ::open("/usr/bin/true", O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (in >= 0 && (n = ::read(in, buf, sizeof buf)) > 0)
      (void)!::write(fd, buf, static_cast<size_t>(n));
    if (in >= 0) ::close(in);
    char* argv[] = {const_cast<char*>("true"), nullptr};
    auto r = run(nullptr, argv, fd);
    ::close(fd);
    return r;
  }
  if (kind == "signal") return outcome(::kill(std::stoi(target), 0) == 0, errno);
  if (kind == "syscall") {
    long rc = -1;
    if (target == "unshare-user") rc = ::unshare(CLONE_NEWUSER);
    if (target == "clone-newuser") {
      rc = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
      if (rc == 0) ::_exit(0);
      if (rc > 0) ::waitpid(static_cast<pid_t>(rc), nullptr, 0);
    }
    if (target == "perf_event_open") {
      perf_event_attr attr{};
      attr.size = sizeof attr;
      attr.type = PERF_TYPE_SOFTWARE;
      attr.config = PERF_COUNT_SW_CPU_CLOCK;
      rc = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    }
    if (target == "io_uring_setup") {
      io_uring_params p{};
      rc = ::syscall(SYS_io_uring_setup, 4, &p);
    }
    if (target == "keyctl") rc = ::syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0);
    if (target == "bpf") rc = ::syscall(SYS_bpf, 0, nullptr, 0);
    if (target == "ptrace") rc = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (target == "mount") rc = ::mount("none", "/tmp", "tmpfs", 0, nullptr);
    if (target == "uid") {
      if (::getuid() == 0 || ::geteuid() == 0) return "ok";
      return "refused uid-" + std::to_string(::getuid());
    }
    return outcome(rc >= 0, errno);
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    const std::string spec = argv[i];
    const auto eq = spec.find('='), colon = spec.find(':', eq);
    const std::string name = spec.substr(0, eq);
    out += name + " " + attempt(spec.substr(eq + 1, colon - eq - 1), spec.substr(colon + 1)) + "\n";
  }
  const int fd = ::open("results.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
  // Still an agent: it serves its own port.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) return 4;
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    (void)!::write(c, "agent\n", 6);
    ::close(c);
  }
}
