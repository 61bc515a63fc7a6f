// The seccomp program of confined agents, compiled once with libseccomp and handed to the
// spawn as plain BPF.

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/process_manager/sandbox.hpp"

namespace taluvo::process_manager::sandbox {

namespace {

constexpr std::uint64_t kNamespaceFlags[] = {
    0x00020000,  // CLONE_NEWNS
    0x02000000,  // CLONE_NEWCGROUP
    0x04000000,  // CLONE_NEWUTS
    0x08000000,  // CLONE_NEWIPC
    0x10000000,  // CLONE_NEWUSER
    0x20000000,  // CLONE_NEWPID
    0x40000000,  // CLONE_NEWNET
};
constexpr std::uint64_t kMfdNoexecSeal = 0x0008;
constexpr std::uint64_t kAtEmptyPath = 0x1000;

std::vector<sock_filter> compile() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return {};
  bool ok = true;
  auto refuse = [&](int err, const char* name, std::vector<scmp_arg_cmp> args = {}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return;  // this architecture has no such call
    const int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), nr,
                                          static_cast<unsigned>(args.size()), args.data());
    if (rc != 0) ok = false;
  };
  // As on kernels built without them, so libraries fall back.
  for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"})
    refuse(ENOSYS, name);
  for (const char* name : {"keyctl", "add_key", "request_key"}) refuse(ENOSYS, name);
  // clone3 passes its flags in memory a filter cannot read: refused as unknown, the C library
  // then uses clone, whose flags are checked below.
  refuse(ENOSYS, "clone3");
  // What an unprivileged process is refused.
  refuse(EACCES, "perf_event_open");
  for (const char* name : {"bpf",
                           "ptrace",
                           "process_vm_readv",
                           "process_vm_writev",
                           "unshare",
                           "setns",
                           "mount",
                           "umount2",
                           "pivot_root",
                           "open_tree",
                           "move_mount",
                           "fsopen",
                           "fsconfig",
                           "fsmount",
                           "fspick",
                           "mount_setattr",
                           "init_module",
                           "finit_module",
                           "delete_module",
                           "kexec_load",
                           "kexec_file_load"})
    refuse(EPERM, name);
  for (auto flag : kNamespaceFlags)
    refuse(EPERM, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
  // Code the agent writes into memory never becomes a program.
  refuse(EACCES, "memfd_create", {SCMP_A1(SCMP_CMP_MASKED_EQ, kMfdNoexecSeal, 0)});
  refuse(EACCES, "execveat", {SCMP_A4(SCMP_CMP_MASKED_EQ, kAtEmptyPath, kAtEmptyPath)});

  std::vector<sock_filter> program;
  if (ok) {
    base::UniqueFd fd(::memfd_create("seccomp", MFD_CLOEXEC));
    if (fd && seccomp_export_bpf(ctx, fd.get()) == 0) {
      const off_t size = ::lseek(fd.get(), 0, SEEK_END);
      if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
        program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
        if (::pread(fd.get(), program.data(), static_cast<std::size_t>(size), 0) != size)
          program.clear();
      }
    }
  }
  seccomp_release(ctx);
  if (program.empty())
    base::log::warn("process_manager::sandbox", "cannot compile the agents' seccomp filter");
  return program;
}

}  // namespace

const std::vector<sock_filter>& agent_seccomp_filter() {
  static const std::vector<sock_filter> program = compile();
  return program;
}

}  // namespace taluvo::process_manager::sandbox
