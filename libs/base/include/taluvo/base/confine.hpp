#pragma once

// Confinement of a spawned child, carried out between fork and exec: a user namespace (or, for
// a root parent, a switch to an unprivileged uid), mount, PID and IPC namespaces with a root
// built from nothing but what the plan names, a private procfs, devpts and /dev/shm, then the
// privileges dropped, a fresh session keyring, a Landlock ruleset and a seccomp filter. The
// plan is prepared completely in the parent: the child only makes system calls on it.
//
// With a plan the spawned pid is a small relay in the caller's PID namespace; it starts the
// namespace's init, which reaps orphans and starts the program under one more relay (so the
// program's parent is not pid 1). Each relay passes the usual termination signals on and ends
// the way the program ended, so callers see one process.

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace taluvo::base::process {

// One step of building the confined root, in order. Paths are inside the new root.
struct MountStep {
  enum class Kind : std::uint8_t {
    Bind,     // `source` (a folder or a file of this machine) at `target`
    Tmpfs,    // an empty tmpfs at `target` with `options`
    Devpts,   // a private devpts instance at `target`
    Symlink,  // a symbolic link at `target` pointing to `source`
    Dir,      // an empty folder at `target`
  };
  Kind kind = Kind::Dir;
  std::string source;
  std::string target;
  std::string options;  // tmpfs mount data
  bool read_only = true;
  bool no_exec = true;
  bool devices = false;   // device nodes stay usable (no nodev)
  bool optional = false;  // a source that is missing is skipped instead of failing the spawn
  bool idmap = false;     // shown owned by the agent (root parent only)
};

struct LandlockPathRule {
  std::string path;  // inside the new root; a path that does not exist grants nothing
  std::uint64_t access = 0;
};

struct LandlockPortRule {
  std::uint64_t port = 0;
  std::uint64_t access = 0;
};

struct Confinement {
  // The uid and gid the program runs as on this machine, never 0. A non-root parent maps its
  // own ids into a new user namespace (or joins SpawnOptions::join_user_ns_fd); a root parent
  // uses no user namespace and switches to these ids before exec.
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool own_user_namespace = true;  // false: joined, or none for a root parent
  // With `idmap` binds: a user namespace whose mapping shows the owner of those folders as
  // `uid` (root parent only). -1 when none is needed.
  int idmap_userns_fd = -1;

  std::vector<MountStep> mounts;  // parents before what lies beneath them
  std::string proc_options = "hidepid=invisible,subset=pid";
  std::string cwd;  // inside the new root

  // Landlock: zero handled rights means no ruleset (the kernel has none).
  std::uint64_t handled_fs = 0;
  std::uint64_t handled_net = 0;
  std::uint64_t scoped = 0;
  std::vector<LandlockPathRule> path_rules;
  std::vector<LandlockPortRule> port_rules;

  // The seccomp program installed last (empty: none).
  std::vector<sock_filter> seccomp;
};

// Which part of the confinement failed in the child; reported with the errno.
enum class ConfineStep : int {
  UserNamespace = 20,
  Namespaces,
  MountSource,
  Mount,
  Procfs,
  PivotRoot,
  Privileges,
  Keyring,
  Landlock,
  Seccomp,
  Relay,
};
const char* confine_step_text(int step) noexcept;

namespace detail {
// Where the new root is assembled before it becomes "/" (a tmpfs over it, in the child's own
// mount namespace only).
inline constexpr const char* kStagingRoot = "/tmp";
// What the parent prepares so that the child allocates nothing: the staged path of every mount
// step and room for the descriptors of the bind sources.
struct ChildConfinement {
  const Confinement* plan = nullptr;
  const std::string* staged = nullptr;  // one per mount step
  int* source_fds = nullptr;            // one per mount step
  std::string staged_proc;
  std::string staged_root;
};
ChildConfinement prepare_child_confinement(const Confinement& plan,
                                           std::vector<std::string>& staged, std::vector<int>& fds);
// Runs in the forked child; returns in the process that is to exec the program (privileges
// dropped, Landlock and seccomp in force, working folder set), or reports the failing step
// through `error_fd` and exits.
void confine_in_child(const ChildConfinement& c, int error_fd);
}  // namespace detail

}  // namespace taluvo::base::process
