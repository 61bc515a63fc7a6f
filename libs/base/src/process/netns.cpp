// The holder of a private network namespace: a forked child that unshares a user and a network
// namespace, brings its loopback up and then makes sockets inside it for the parent, passing
// them back over a UNIX socket pair. Between fork and its exit the child runs only
// async-signal-safe system calls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "decimal.hpp"
#include "taluvo/base/process.hpp"

namespace taluvo::base::process {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Failures made here carry the Spawn kind, so callers tell them apart by the errno and the text.
ProcessError ns_error(int err, std::string what) {
  return ProcessError{ProcessErrorKind::Spawn, err, std::move(what)};
}

using detail::put_uint;

// The text must go out in a single write, because the kernel accepts a uid_map or gid_map only
// once; a short write therefore counts as failure.
bool write_proc(const char* path, const char* text, std::size_t len) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::close(fd);
  return ok;
}

// "<id> <id> 1": the caller's own id, and nothing else, inside.
bool write_map(const char* path, unsigned id) {
  // Two ids of up to ten digits, two spaces, the count and the newline need 24 bytes at most. Id
  // 1000 gives "1000 1000 1" and a newline, 12 bytes.
  char line[48];
  int n = put_uint(line, id);
  line[n++] = ' ';
  n += put_uint(line + n, id);
  line[n++] = ' ';
  line[n++] = '1';
  line[n++] = '\n';
  return write_proc(path, line, static_cast<std::size_t>(n));
}

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, "lo", 3);
  // The flags are read first so that setting IFF_UP leaves the others as they were.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// A reply is one status byte, 0 or an errno, with the descriptor attached as SCM_RIGHTS when `fd`
// is not negative. On a stream socket ancillary data needs at least one byte of real data to
// travel with, and the status serves as that byte.
void send_reply(int control, char status, int fd) {
  struct msghdr msg {};
  struct iovec iov {};
  iov.iov_base = &status;
  iov.iov_len = 1;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  (void)::sendmsg(control, &msg, MSG_NOSIGNAL);
}

[[noreturn]] void holder_main(int control, unsigned uid, unsigned gid) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the parent's descriptors but the control socket stays open here.
  if (control != 3) {
    // With the control socket at 3, one close_range from 4 upwards covers the rest.
    if (::dup2(control, 3) < 0) ::_exit(120);
    control = 3;
  }
  ::syscall(SYS_close_range, 4U, ~0U, 0U);
  // Holding on to the application's standard streams would keep a pipe's reader from seeing its
  // end for as long as the holder lives.
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  ::setsid();  // out of the application's group, so a group signal to it spares the holder

  char status = 0;
  // Root needs no user namespace for this, and mapping uid 0 into one would hand whoever joins
  // it root's files.
  const bool root = uid == 0;
  // With both flags in one call the kernel makes the user namespace first and lets it own the
  // network namespace, which is what allows this without privileges.
  if (::unshare(root ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0)
    status = static_cast<char>(errno);
  if (!root) {
    // This has to come before gid_map: an unprivileged process may write that map only once
    // setgroups is denied.
    if (status == 0 && !write_proc("/proc/self/setgroups", "deny", 4))
      status = static_cast<char>(errno);
    if (status == 0 && !write_map("/proc/self/uid_map", uid)) status = static_cast<char>(errno);
    if (status == 0 && !write_map("/proc/self/gid_map", gid)) status = static_cast<char>(errno);
  }
  // EIO stands in when errno is 0, since a status of 0 would read as success.
  if (status == 0 && !loopback_up()) status = static_cast<char>(errno ? errno : EIO);
  // create() blocks on this first reply, so the namespace is ready or has failed before the parent
  // goes on.
  send_reply(control, status, -1);
  if (status != 0) ::_exit(1);

  for (;;) {
    // A request is the operation byte and the port, high byte first: listening on 8080 (0x1F90)
    // arrives as 'L', 0x1F, 0x90.
    unsigned char req[3];
    ssize_t got = ::read(control, req, sizeof req);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof req)) ::_exit(0);  // the parent let go
    const std::uint16_t port = static_cast<std::uint16_t>((req[1] << 8) | req[2]);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      send_reply(control, static_cast<char>(errno), -1);
      continue;
    }
    int rc;
    if (req[0] == 'L') {
      const int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc == 0) rc = ::listen(s, 128);
    } else {
      do {
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
      send_reply(control, static_cast<char>(errno), -1);
    } else {
      // The message holds its own reference to the socket, so the close below leaves the parent's
      // copy open.
      send_reply(control, 0, s);
    }
    ::close(s);
  }
}

// A non-zero status is still a value here, and the caller judges it; an error means that the
// exchange itself failed. A received descriptor goes to `fd_out`, or is closed if the caller wants
// none, so it cannot leak.
ProcessResult<char> read_reply(int control, UniqueFd* fd_out) {
  char status = 0;
  struct msghdr msg {};
  struct iovec iov {};
  iov.iov_base = &status;
  iov.iov_len = 1;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do {
    // The flag sets close-on-exec as the descriptor arrives, leaving no gap in which another
    // thread's fork and exec could inherit it.
    n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Zero bytes mean that the holder ended without answering; errno says nothing then, so EPIPE is
  // reported.
  if (n != 1) return std::unexpected(ns_error(n < 0 ? errno : EPIPE, "network namespace holder"));
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      if (fd_out)
        fd_out->reset(fd);
      else
        ::close(fd);
    }
  }
  return status;
}

}  // namespace

ProcessResult<NetworkNamespace> NetworkNamespace::create() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(ns_error(errno, "network namespace control socket"));
  UniqueFd parent_end(pair[0]);
  UniqueFd child_end(pair[1]);
  // The ids are taken before the fork, because after unshare the child would see the overflow id
  // until its maps are written.
  const unsigned uid = ::geteuid();
  const unsigned gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ns_error(errno, "network namespace holder"));
  if (pid == 0) holder_main(child_end.get(), uid, gid);
  // While the parent kept this end open, a holder that died early would leave read_reply waiting
  // instead of seeing the stream end.
  child_end.reset();

  NetworkNamespace ns;
  // With the pid stored before the first reply is read, the early returns below let the destructor
  // kill and reap the holder.
  ns.pid_ = pid;
  ns.control_ = std::move(parent_end);
  auto status = read_reply(ns.control_.get(), nullptr);
  if (!status) return std::unexpected(status.error());
  if (*status != 0)
    return std::unexpected(ns_error(*status, "unshare a user and network namespace"));
  const std::string base = "/proc/" + std::to_string(pid) + "/ns/";
  // For root no user namespace was made, so user_ns_ stays empty and only the network namespace is
  // opened.
  if (uid != 0) ns.user_ns_.reset(::open((base + "user").c_str(), O_RDONLY | O_CLOEXEC));
  ns.net_ns_.reset(::open((base + "net").c_str(), O_RDONLY | O_CLOEXEC));
  if ((uid != 0 && !ns.user_ns_) || !ns.net_ns_)
    return std::unexpected(ns_error(errno, "open the holder's namespaces"));
  return ns;
}

// The kill covers a holder that is blocked in a system call rather than reading requests, and the
// wait then reaps it so that no zombie remains.
NetworkNamespace::~NetworkNamespace() {
  if (pid_ <= 0) return;
  control_.reset();  // the holder's read ends and it exits
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

// Requests and replies carry no number and pair up only by their order on the one socket, so
// requests on one object must follow one another.
ProcessResult<UniqueFd> NetworkNamespace::request(char op, std::uint16_t port) const {
  const unsigned char req[3] = {static_cast<unsigned char>(op),
                                static_cast<unsigned char>(port >> 8),
                                static_cast<unsigned char>(port & 0xff)};
  if (::send(control_.get(), req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
    return std::unexpected(ns_error(errno, "network namespace holder"));
  UniqueFd fd;
  auto status = read_reply(control_.get(), &fd);
  if (!status) return std::unexpected(status.error());
  // A zero status without a descriptor is a failure too, reported as EIO.
  if (*status != 0 || !fd)
    return std::unexpected(ns_error(
        *status != 0 ? static_cast<unsigned char>(*status) : EIO,
        (op == 'L' ? "listen inside on port " : "connect inside to port ") + std::to_string(port)));
  return fd;
}

ProcessResult<UniqueFd> NetworkNamespace::listen_inside(std::uint16_t port) const {
  return request('L', port);
}

// The connect is finished when the descriptor arrives, so the caller can use it for data at once.
ProcessResult<UniqueFd> NetworkNamespace::connect_inside(std::uint16_t port) const {
  return request('C', port);
}

}  // namespace taluvo::base::process
