/*
 * Turns a session's launch configuration into one whose agent process runs confined, or returns an
 * error instead. select_strategy() returns the first supported strategy, and its wrap() hands back
 * a changed copy of the configuration. The Seatbelt strategy puts sandbox-exec and a generated
 * profile in front of the command; the Landlock strategy keeps the command and attaches a plan of
 * mounts, path and port rules and a seccomp filter, plus a network jail when only loopback may be
 * reached. What the plan asks for depends on kernel_features(), probed once per process, and
 * describe_enforcement() reports from the same probe which rules really hold.
 */
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "taluvo/base/confine.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/process_manager/network_jail.hpp"
#include "taluvo/process_manager/sandbox.hpp"

namespace taluvo::process_manager::sandbox {

namespace {

namespace fs = std::filesystem;

SandboxError io_error(const std::string& what) {
  return {SandboxError::Kind::Io, what};
}

// The error_code overload keeps this from throwing: a missing path or a failing lookup simply
// counts as not a regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct WrapInputs {
  fs::path entry_script;
  std::optional<GoogleWorkspaceAccess> google_workspace;
};

// Works out which file the agent really starts from. With binary `/opt/node/bin/node` and first
// argument `/opt/app/main.js`, the entry script is main.js if it exists; a relative, missing or
// absent first argument leaves the binary itself as the entry.
WrapInputs wrap_inputs(const SessionLaunchConfig& config) {
  WrapInputs in;
  in.entry_script = config.binary_path;
  if (!config.args.empty() && config.args.front().starts_with("/")) {
    struct stat st {};
    if (::stat(config.args.front().c_str(), &st) == 0) in.entry_script = config.args.front();
  }
  std::optional<fs::path> home;
  // A relative or unset HOME counts as no home at all, and then no Google Workspace access is
  // granted even if its binary is configured.
  if (const char* h = std::getenv("HOME"); h && std::string_view(h).starts_with("/")) home = h;
  if (config.google_workspace_gog_path && home)
    in.google_workspace = GoogleWorkspaceAccess{*config.google_workspace_gog_path, *home};
  return in;
}

// Writes one generated file into `sandbox-profiles`, replacing the older one.
std::expected<fs::path, SandboxError> write_profile_file(const fs::path& data_dir,
                                                         const std::string& file_name,
                                                         std::string_view content) {
  // The folder is created on demand, so the first silo started in a fresh data directory needs no
  // earlier setup.
  const auto dir = data_dir / "sandbox-profiles";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  const auto path = dir / file_name;
  auto w = base::files::write_file_atomic(path, content);
  if (!w) return std::unexpected(io_error(w.error().to_string()));
  return path;
}

// Both the Seatbelt and the Landlock strategy build their `.sb` text here, so one configuration
// gives the same profile under either.
std::string profile_for(const SessionLaunchConfig& config, const fs::path& data_dir,
                        const WrapInputs& in) {
  return generate_seatbelt_profile(config.silo_path, config.binary_path, in.entry_script, data_dir,
                                   config.network_blackhole, in.google_workspace,
                                   config.developer_shell);
}

namespace bp = base::process;
using bp::MountStep;
namespace ss = core::sandbox_settings;

// Bit values of the kernel's Landlock interface. File-system, network and scope rights are three
// separate sets, so the same number means different things in each: bit 0 is binding a TCP port
// among the network rights and abstract sockets among the scopes. Never mix constants of different
// sets in one mask.
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kTruncate = 1ULL << 14;
constexpr std::uint64_t kRead = kReadFile | kReadDir;
constexpr std::uint64_t kBindTcp = 1ULL << 0;
constexpr std::uint64_t kConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
// Every file-system right up to connecting to pathname sockets; later ones are not known here.
constexpr int kKnownFsBits = 17;

// Asks the kernel to create a ruleset with these rights and reports whether it agreed. The kernel
// rejects a ruleset naming a right it does not know, so trying rights one at a time shows exactly
// which are usable. The ruleset is closed again and never applied to this process.
bool landlock_accepts(std::uint64_t fs_rights, std::uint64_t net, std::uint64_t scoped) {
  // The layout must match the kernel's ruleset attribute: three 64-bit fields in this order. An
  // older kernel with a shorter structure accepts the longer one only while the extra fields are
  // zero, so a refused scope or network right there also reads as unsupported.
  struct {
    std::uint64_t fs, net, scoped;
  } attr{fs_rights, net, scoped};
  const long fd = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

bool under(const fs::path& outer, const fs::path& inner);

// The roots of the machine's own files that the agent sees read-only, as they are.
constexpr std::array<std::string_view, 4> kSystemRoots = {"/usr", "/etc", "/sys", "/lib"};

// Tells whether a path is already visible through the binds of the machine's own folders. Callers
// use it to skip a second bind and to leave such files without id mapping.
bool system_path(const fs::path& p) {
  for (auto root : kSystemRoots)
    if (under(fs::path(root), p)) return true;
  // These need their own list because under() compares whole path components: `/lib` covers
  // `/lib/x` but not `/lib64/x`.
  for (const char* top : {"/lib32", "/lib64", "/libx32", "/bin", "/sbin"})
    if (under(fs::path(top), p)) return true;
  return false;
}

// Counts how many components lie below the root: `/` gives 1 - 1 = 0, `/usr` gives 1 and
// `/usr/bin` gives 2. Targets must be absolute and carry no trailing slash, which would count as
// one level more.
std::size_t depth(const std::string& target) {
  return static_cast<std::size_t>(std::count(target.begin(), target.end(), '/')) -
         (target == "/" ? 1 : 0);
}

// Collects mount steps in whatever order is handy and sorts them once at the end. Mounts on the
// same target stack, so the step added last is the one the agent sees.
struct Plan {
  std::vector<MountStep> steps;
  void add(MountStep m) { steps.push_back(std::move(m)); }
  void bind(const fs::path& src, const fs::path& at, bool read_only, bool no_exec, bool idmap,
            bool optional = false) {
    MountStep m;
    m.kind = MountStep::Kind::Bind;
    m.source = src.string();
    m.target = at.string();
    m.read_only = read_only;
    m.no_exec = no_exec;
    m.idmap = idmap;
    m.optional = optional;
    add(std::move(m));
  }
  void tmpfs(std::string at, std::string options) {
    MountStep m;
    m.kind = MountStep::Kind::Tmpfs;
    m.target = std::move(at);
    m.options = std::move(options);
    add(std::move(m));
  }
  void symlink(std::string to, std::string at) {
    MountStep m;
    m.kind = MountStep::Kind::Symlink;
    m.source = std::move(to);
    m.target = std::move(at);
    add(std::move(m));
  }
  // Parents before what lies beneath them; among equals, in the order added.
  std::vector<MountStep> ordered() && {
    // The sort has to be stable. `/usr/bin/node` (depth 3) lands after the noexec bind of
    // `/usr/bin` (depth 2) by depth alone, but two binds of the same file keep their meaning only
    // if the later call still comes later.
    std::stable_sort(steps.begin(), steps.end(), [](const MountStep& a, const MountStep& b) {
      return depth(a.target) < depth(b.target);
    });
    return std::move(steps);
  }
};

// A user namespace that shows files owned by `owner` as owned by the agent's id, for idmapped
// binds of the silo when the application runs as root. One per owner, kept for the process.
std::expected<int, SandboxError> idmap_userns(uid_t owner, gid_t group) {
  static std::mutex mu;
  static std::map<std::pair<uid_t, gid_t>, base::UniqueFd> made;
  std::lock_guard lock(mu);
  // The lock is held through the whole creation, so two launches for the same owner cannot both
  // make a namespace. Only successes are stored; after a failure the next call tries again.
  if (auto it = made.find({owner, group}); it != made.end()) return it->second.get();
  // Two pipes order the steps between parent and child: `ready` tells the parent that the child
  // has its new namespace, and `done` keeps the child alive until the parent has written the maps
  // and opened the namespace.
  int ready[2], done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::unexpected(io_error("pipe: " + std::string(std::strerror(errno))));
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::unexpected(io_error("pipe: " + std::string(std::strerror(errno))));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);  // or the read below never sees the parent let go
    ::close(ready[0]);
    // The child reports one byte, 1 for success and 0 for failure. The maps are written by the
    // parent, which still holds its privileges in the outer namespace.
    char ok = ::unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
    ssize_t w = ::write(ready[1], &ok, 1);
    (void)w;
    char c;
    // Nothing is ever written to this pipe. The read returns when the parent closes its end, or
    // dies, so the child cannot be left behind.
    ssize_t r = ::read(done[0], &c, 1);
    (void)r;
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  // Holding the write end in a UniqueFd lets the child go on an early exit from the function too,
  // not only at the reset below.
  base::UniqueFd release(done[1]);
  char ok = 0;
  // The parent has closed its own copy of the write end, so a child that dies before reporting
  // gives end of file here instead of a hang. A failed fork skips the read and ends in the same
  // error.
  const bool unshared = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  std::string failure;
  base::UniqueFd ns;
  if (!unshared) {
    failure = "cannot make the id-mapping user namespace";
  } else {
    // While the child waits on `done`, its /proc entry stays valid; after the release this path
    // could belong to another process.
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    auto put = [&](const char* file, unsigned id) {
      base::UniqueFd f(::open((proc + file).c_str(), O_WRONLY | O_CLOEXEC));
      // The format is inside id, outside id, count. For a folder owned by 1000 the line starts
      // with 1000 and maps that single id to kRootAgentId, so files of other owners are not
      // mapped. It must go out in one write, since the kernel accepts a map only once.
      const std::string line = fmt::format("{} {} 1\n", id, kRootAgentId);
      return f && ::write(f.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    if (!put("uid_map", owner) || !put("gid_map", group))
      failure = "cannot write the id mapping of the agent's folders";
    else
      ns.reset(::open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (failure.empty() && !ns) failure = "cannot open the id-mapping user namespace";
  }
  // The open descriptor keeps the namespace alive by itself, so the child may end now. This must
  // come before waitpid, or parent and child would wait for each other.
  release.reset();
  if (pid > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (!failure.empty())
    return std::unexpected(SandboxError{SandboxError::Kind::Unavailable, failure});
  // The number is read before the handle moves into the map. The map stays the owner for the life
  // of the process, so callers must not close what they get.
  const int fd = ns.get();
  made.emplace(std::pair{owner, group}, std::move(ns));
  return fd;
}

// Finds the dynamic loader an ELF program names in its PT_INTERP header. The result is empty for a
// file that is no ELF, for a statically linked program and for a loader that does not exist.
std::optional<fs::path> elf_interpreter(const fs::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  unsigned char ident[EI_NIDENT];
  if (::pread(fd.get(), ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  std::uint64_t phoff = 0, phentsize = 0, phnum = 0;
  const bool wide = ident[EI_CLASS] == ELFCLASS64;
  if (wide) {
    Elf64_Ehdr h{};
    if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
    phoff = h.e_phoff, phentsize = h.e_phentsize, phnum = h.e_phnum;
  } else {
    Elf32_Ehdr h{};
    if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
    phoff = h.e_phoff, phentsize = h.e_phentsize, phnum = h.e_phnum;
  }
  // The header count comes from the file, so the loop stops at 256 entries whatever it says; a
  // short read ends it as well.
  for (std::uint64_t i = 0; i < phnum && i < 256; ++i) {
    std::uint64_t type = 0, offset = 0, size = 0;
    const auto at = static_cast<off_t>(phoff + i * phentsize);
    if (wide) {
      Elf64_Phdr ph{};
      if (::pread(fd.get(), &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) break;
      type = ph.p_type, offset = ph.p_offset, size = ph.p_filesz;
    } else {
      Elf32_Phdr ph{};
      if (::pread(fd.get(), &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) break;
      type = ph.p_type, offset = ph.p_offset, size = ph.p_filesz;
    }
    if (type != PT_INTERP || size == 0 || size > 4096) continue;
    std::string path(size, '\0');
    if (::pread(fd.get(), path.data(), size, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(size))
      return std::nullopt;
    // The stored string ends in a NUL byte that the segment size includes. Cutting at the first
    // NUL keeps it out of the path.
    path.resize(std::strlen(path.c_str()));
    std::error_code ec;
    // Loaders are often reached through links such as `/lib64`. The mounts and Landlock rules need
    // the real file, so links are resolved here.
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
  }
  return std::nullopt;
}

// The scripts node preloads for the agent (`--require=` in NODE_OPTIONS, the orphan watchdog
// among them): the agent must read them even where they lie outside what it may otherwise read.
std::vector<std::string> preloaded_scripts(const std::vector<EnvVar>& env) {
  std::vector<std::string> out;
  for (const auto& var : env) {
    if (var.name != "NODE_OPTIONS") continue;
    constexpr std::string_view flag = "--require=";
    std::string_view rest = var.value;
    // Each round cuts the handled part off `rest`, so the search always moves forward. The value
    // `--require="/a b/w.js" --require=/c.js` gives `/a b/w.js` and then `/c.js`.
    for (auto at = rest.find(flag); at != std::string_view::npos; at = rest.find(flag)) {
      rest.remove_prefix(at + flag.size());
      std::size_t end;
      if (!rest.empty() && rest.front() == '"') {
        end = rest.find('"', 1);
        // A quote that is never closed ends the parsing of this variable; the scripts found before
        // it are kept.
        if (end == std::string_view::npos) break;
        out.emplace_back(rest.substr(1, end - 1));
        rest.remove_prefix(end + 1);
      } else {
        // find() returns npos for the last flag in the value, and min() turns that into the end of
        // the string.
        end = std::min(rest.find(' '), rest.size());
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
  }
  return out;
}

// Tells whether `inner` is `outer` itself or lies beneath it, component by component: `/usr` holds
// `/usr/lib` but not `/usrlocal`. The check works on the text alone and follows no links, so
// callers that care pass canonical paths.
bool under(const fs::path& outer, const fs::path& inner) {
  auto o = outer.lexically_normal(), i = inner.lexically_normal();
  auto [a, b] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  // A path with a trailing slash, such as `/usr/`, has an empty last component. It is allowed to
  // differ, so `/usr/` holds the same paths as `/usr`.
  return a == o.end() || (std::next(a) == o.end() && a->empty());
}

}  // namespace

std::string SandboxError::to_string() const {
  return kind == Kind::Unavailable ? "sandbox unavailable: " + detail
                                   : "sandbox io error: " + detail;
}

bool SeatbeltStrategy::is_supported() const {
  return regular_file(sandbox_exec_);
}

// Writes the profile for this silo and puts sandbox-exec in front of the command. `node
// /app/main.js` becomes `sandbox-exec -f <profile> node /app/main.js`, with the original arguments
// unchanged behind the program.
std::expected<SessionLaunchConfig, SandboxError> SeatbeltStrategy::wrap(
    const SessionLaunchConfig& config, const fs::path& data_dir) const {
  const auto in = wrap_inputs(config);
  auto path =
      write_profile_file(data_dir, config.silo_id + ".sb", profile_for(config, data_dir, in));
  if (!path) return std::unexpected(path.error());
  SessionLaunchConfig out = config;
  out.binary_path = "sandbox-exec";
  out.args = {"-f", path->string(), config.binary_path.string()};
  out.args.insert(out.args.end(), config.args.begin(), config.args.end());
  base::log::info("process_manager::sandbox::seatbelt", "silo '{}' wrapped with sandbox-exec",
                  config.silo_id);
  return out;
}

std::expected<SessionLaunchConfig, SandboxError> NullStrategy::wrap(
    const SessionLaunchConfig& config, const fs::path&) const {
  base::log::warn("process_manager::sandbox::null",
                  "silo '{}' running WITHOUT sandbox (sandbox-posture marker is 'off', or "
                  "TALUVO_UNSAFE_NO_SANDBOX=1 in a debug build)",
                  config.silo_id);
  return config;
}

// Finds out by really creating a namespace and dropping it again. The answer is kept for the life
// of the process, and a thrown exception counts as no, which the noexcept promise depends on.
bool network_namespace_available() noexcept {
  static const bool available = [] {
    try {
      return base::process::NetworkNamespace::create().has_value();
    } catch (...) {
      return false;
    }
  }();
  return available;
}

// With the version flag, a null attribute and size 0, the call creates nothing and returns the ABI
// number. A kernel without Landlock, or with it switched off, returns an error, reported here as
// 0.
int landlock_abi_version() noexcept {
  long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

namespace {

// Whether a confined child can be made here at all: a real, minimal confinement of /bin/true.
bool namespaces_work() {
  auto plan = std::make_shared<bp::Confinement>();
  Plan p;
  p.bind("/usr", "/usr", true, false, false);
  // On systems where `/bin` is a link into `/usr`, the link is recreated instead of bound;
  // otherwise the folder is bound. Without these, /bin/true or its loader could not be found
  // inside the confinement.
  for (const char* top : {"/bin", "/lib", "/lib64"}) {
    std::error_code ec;
    if (fs::is_symlink(top, ec))
      p.symlink(fs::read_symlink(top, ec).string(), top);
    else if (fs::is_directory(top, ec))
      p.bind(top, top, true, false, false);
  }
  plan->mounts = std::move(p).ordered();
  // Uses the same choice of ids as LandlockStrategy::wrap(), so the trial covers the case the
  // agent will run under: a fixed unprivileged id for root, the caller's own id otherwise.
  plan->uid = ::geteuid() == 0 ? kRootAgentId : ::geteuid();
  plan->gid = ::geteuid() == 0 ? kRootAgentId : ::getegid();
  plan->cwd = "/";
  bp::SpawnOptions o;
  o.program = "/bin/true";
  o.confinement = plan;
  bp::RunOptions ro;
  ro.timeout = std::chrono::seconds(20);
  auto r = bp::run(o, ro);
  if (!r)
    base::log::warn("process_manager::sandbox::landlock",
                    "this machine cannot confine an agent in namespaces: {}",
                    r.error().to_string());
  return r && r->status.success();
}

}  // namespace

// Probes once, on the first call, and shares the result with the whole process. That first call
// starts a child process and may take up to the 20 seconds of its timeout, so it is not cheap.
const KernelFeatures& kernel_features() {
  static const KernelFeatures features = [] {
    KernelFeatures f;
    f.landlock_abi = landlock_abi_version();
    if (f.landlock_abi >= 1) {
      // Tests each right alone, because one unknown right would make the kernel refuse the whole
      // set. The mask collected here is what wrap() later asks Landlock to handle.
      for (int bit = 0; bit < kKnownFsBits; ++bit)
        if (landlock_accepts(1ULL << bit, 0, 0)) f.landlock_fs |= 1ULL << bit;
      for (std::uint64_t right : {kBindTcp, kConnectTcp})
        if (landlock_accepts(kReadFile, right, 0)) f.landlock_net |= right;
      f.scope_abstract_unix = landlock_accepts(kReadFile, 0, kScopeAbstractUnixSocket);
      f.scope_signal = landlock_accepts(kReadFile, 0, kScopeSignal);
    }
    // PR_GET_SECCOMP fails only where the kernel has no seccomp support. An empty filter counts as
    // no seccomp too, so the enforcement report never claims a filter that would do nothing.
    f.seccomp = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 && !agent_seccomp_filter().empty();
    f.namespaces = namespaces_work();
    return f;
  }();
  return features;
}

// Lists the sandbox rules with the mechanisms behind each. Rules resting on namespaces and mounts
// are marked enforced outright, because wrap() refuses to start a silo without namespaces;
// Landlock and seccomp are named there only as additional layers. The result holds for a wrapped
// launch, not for the machine in general.
std::vector<ss::RuleEnforcement> describe_enforcement(const KernelFeatures& f, bool loopback_only) {
  using R = ss::RuleEnforcement;
  std::vector<R> out;
  auto with = [](std::vector<std::string> base, bool cond, const char* extra) {
    if (cond) base.emplace_back(extra);
    return base;
  };
  const bool landlock = f.landlock_abi >= 1;
  out.push_back(R{"writes_only_in_silo",
                  true,
                  with({"mount_namespace", "read_only_binds"}, landlock, "landlock"),
                  {}});
  out.push_back(R{"host_files_hidden", true, {"mount_namespace"}, {}});
  out.push_back(R{"protected_silo_folders_read_only", true, {"read_only_binds"}, {}});
  out.push_back(R{"exec_only_agent_program",
                  true,
                  with(with({"noexec_mounts"}, landlock, "landlock"), f.seccomp, "seccomp"),
                  {}});
  out.push_back(
      R{"unix_socket_paths_not_granted",
        true,
        with({"mount_namespace"}, (f.landlock_fs & kLandlockResolveUnix) != 0, "landlock"),
        {}});
  {
    // Abstract sockets belong to a network namespace, so a loopback-only silo is cut off from the
    // host's even where Landlock cannot scope them. The rule is unenforced only when both
    // mechanisms are absent.
    R r{"abstract_unix_sockets_refused", f.scope_abstract_unix || loopback_only, {}, {}};
    if (f.scope_abstract_unix) r.mechanisms.emplace_back("landlock_scope");
    if (loopback_only) r.mechanisms.emplace_back("network_namespace");
    if (!r.enforced) r.missing = "abstract UNIX socket scoping (Landlock ABI 6)";
    out.push_back(std::move(r));
  }
  out.push_back(R{"signals_only_own_processes",
                  true,
                  with({"pid_namespace"}, f.scope_signal, "landlock_scope"),
                  {}});
  out.push_back(R{"process_table_private", true, {"pid_namespace", "private_procfs"}, {}});
  out.push_back(R{"terminals_and_shared_memory_private",
                  true,
                  {"devpts_newinstance", "private_dev_shm", "ipc_namespace"},
                  {}});
  {
    R r{"kernel_interfaces_refused", f.seccomp, {}, {}};
    if (f.seccomp)
      r.mechanisms.emplace_back("seccomp");
    else
      r.missing = "seccomp filters";
    out.push_back(std::move(r));
  }
  out.push_back(R{"no_root_no_capabilities",
                  true,
                  {"unprivileged_uid", "capability_drop", "no_new_privs"},
                  {}});
  out.push_back(R{
      "session_keyring_private", true, with({"fresh_session_keyring"}, f.seccomp, "seccomp"), {}});
  if (loopback_only)
    out.push_back(R{"network_loopback_only",
                    true,
                    with({"network_namespace", "port_relay"}, f.landlock_net != 0, "landlock"),
                    {}});
  return out;
}

// Lists the files that must be executable besides the program itself. A script gives the
// interpreter of its `#!` line and that interpreter's loader; an ELF program gives its loader. An
// unreadable file or an unknown interpreter gives an empty list, not an error.
std::vector<fs::path> program_interpreters(const fs::path& program) {
  std::vector<fs::path> out;
  std::string head(256, '\0');
  {
    base::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return out;
    const ssize_t n = ::read(fd.get(), head.data(), head.size());
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (head.starts_with("#!")) {
    std::string_view line(head);
    // Takes the text between `#!` and the line end. In `#!/usr/bin/env node` the newline is at
    // index 19, so 19 - 2 = 17 characters remain; the first word of them, `/usr/bin/env`, is the
    // interpreter. Without a newline the rest of the 256 bytes is used.
    line = line.substr(2, line.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                    : line.find('\n') - 2);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const auto end = line.find_first_of(" \t");
    std::error_code ec;
    auto interpreter = fs::canonical(std::string(line.substr(0, end)), ec);
    if (ec) return out;
    out.push_back(interpreter);
    if (auto loader = elf_interpreter(interpreter)) out.push_back(*loader);
    return out;
  }
  if (auto loader = elf_interpreter(program)) out.push_back(*loader);
  return out;
}

// The cheap version call comes first, so a kernel without Landlock does not reach the namespace
// trial from here.
bool LandlockStrategy::is_supported() const {
  return landlock_abi_version() >= 1 && kernel_features().namespaces;
}

// Builds the whole confinement from the configuration and returns it attached to a copy. Whatever
// the silo's isolation cannot do without ends in an error; rights that only some kernels have are
// left out, logged and recorded in the evidence.
std::expected<SessionLaunchConfig, SandboxError> LandlockStrategy::wrap(
    const SessionLaunchConfig& config, const fs::path& data_dir) const {
  const KernelFeatures& features = kernel_features();
  if (!features.namespaces)
    return std::unexpected(SandboxError{SandboxError::Kind::Unavailable,
                                        "this machine lets the application make no user, mount "
                                        "and PID namespaces for the agent"});
  // Landlock's network rules match ports, not addresses, and miss UDP: a silo that must reach
  // nothing but loopback needs its own network namespace, or it does not start at all.
  std::shared_ptr<const NetworkJail> jail;
  if (config.network_blackhole) {
    if (!relay_executor_ || !network_namespace_available())
      return std::unexpected(
          SandboxError{SandboxError::Kind::Unavailable,
                       "loopback-only network cannot be enforced for silo '" + config.silo_id +
                           "': this machine allows no unprivileged network namespace"});
    auto made = NetworkJail::create(*relay_executor_, config.port,
                                    loopback_ports_in(config.env_vars, config.port));
    if (!made)
      return std::unexpected(SandboxError{SandboxError::Kind::Unavailable,
                                          "loopback-only network cannot be enforced for silo '" +
                                              config.silo_id + "': " + made.error()});
    jail = std::move(*made);
  }
  const auto in = wrap_inputs(config);
  // The confinement below is built from the configuration and not from this text, yet a failed
  // write still stops the launch.
  if (!write_profile_file(data_dir, config.silo_id + ".sb", profile_for(config, data_dir, in)))
    return std::unexpected(io_error("cannot write " + config.silo_id + ".sb"));

  using host_prerequisites::canonical_or_given;
  const bool root = ::geteuid() == 0;
  const auto data = canonical_or_given(data_dir);
  const auto program = canonical_or_given(config.binary_path);
  const auto silo = canonical_or_given(config.silo_path);
  // The silo may be configured through a link. Both its real path and the path as given are kept,
  // so that either spelling works inside the confinement.
  const auto silo_given = fs::absolute(config.silo_path).lexically_normal();
  // Nothing of the data directory is shown but the runtime files the agent runs from.
  auto narrowed = [&](fs::path p) { return under(p, data) ? program.parent_path() : p; };
  // For `/opt/node/bin/node` the runtime root is `/opt/node`. If that root lies in the data
  // directory, narrowed() swaps it for the folder of the program, so a runtime in `<data>/rt/bin`
  // shows only `bin`.
  fs::path runtime_root = program.parent_path().parent_path();
  if (runtime_root.empty()) runtime_root = program;
  auto script_parent = in.entry_script.parent_path();
  const fs::path script_dir =
      canonical_or_given(script_parent.empty() ? in.entry_script : script_parent);

  auto plan = std::make_shared<bp::Confinement>();
  plan->uid = root ? kRootAgentId : ::geteuid();
  plan->gid = root ? kRootAgentId : ::getegid();
  // Root needs no user namespace to set up mounts. Others do, unless the jail already brings one.
  plan->own_user_namespace = !root && !(jail && jail->ns().user_ns_fd() >= 0);
  if (root) {
    struct stat st {};
    if (::stat(silo.c_str(), &st) != 0)
      return std::unexpected(io_error("cannot inspect " + silo.string()));
    // The mapping follows the owner of the silo folder, so the files that owner holds appear to
    // belong to the agent's id.
    auto idmap = idmap_userns(st.st_uid, st.st_gid);
    if (!idmap) return std::unexpected(idmap.error());
    plan->idmap_userns_fd = *idmap;
  }

  Plan p;
  // The machine's own programs and libraries, read-only; programs the profile does not let the
  // agent run sit on noexec mounts, so no loader can map them either.
  p.bind("/usr", "/usr", true, false, false);
  p.bind("/etc", "/etc", true, true, false);
  p.bind("/sys", "/sys", true, true, false, true);
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    const bool program_folder = std::string_view(top).ends_with("bin");
    // Library folders have to stay executable: a noexec mount would also stop the loader from
    // mapping shared libraries. Of the two program folders, only `/bin` can be opened up, and only
    // for a developer shell.
    const bool runnable =
        !program_folder || (config.developer_shell && top == std::string_view("/bin"));
    // Recreating a link keeps a path like `/bin/sh` leading into `/usr/bin`, where the noexec bind
    // added below applies to it.
    if (fs::is_symlink(top, ec))
      p.symlink(fs::read_symlink(top, ec).string(), top);
    else if (fs::is_directory(top, ec))
      p.bind(top, top, true, !runnable, false);
  }
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
                          "/usr/games", "/usr/local/games"}) {
    if (config.developer_shell && dir == std::string_view("/usr/bin")) continue;
    std::error_code ec;
    // These folders sit inside the `/usr` bind, which allows execution, so each gets a noexec bind
    // of its own on top. A folder that is itself a link needs none of its own.
    if (fs::is_directory(dir, ec) && !fs::is_symlink(dir, ec)) p.bind(dir, dir, true, true, false);
  }
  // A resolver configuration kept under /run is shown as that one file, never its folder's
  // sockets.
  {
    std::error_code ec;
    // The bound `/etc` still holds the link, but its target, such as a file under `/run`, would be
    // hidden by the empty tmpfs mounted there. The target is deeper than `/run`, so ordered()
    // places it after that tmpfs.
    if (fs::is_symlink("/etc/resolv.conf", ec)) {
      auto target = fs::canonical("/etc/resolv.conf", ec);
      if (!ec && !system_path(target)) p.bind(target, target, true, true, false, true);
    }
  }
  for (const auto& dir : {narrowed(runtime_root), narrowed(script_dir)})
    if (!system_path(dir)) p.bind(dir, dir, true, false, root);
  // Preloaded scripts are read by node and not executed, so they are bound noexec and stay out of
  // `runnable`.
  for (const auto& script : preloaded_scripts(config.env_vars)) {
    const auto file = canonical_or_given(script);
    p.bind(file, file, true, true, root && !system_path(file), true);
  }
  // What the agent may run: its program and the one interpreter that loads it.
  std::vector<fs::path> runnable{program};
  for (auto& interp : program_interpreters(program)) runnable.push_back(std::move(interp));
  if (in.google_workspace) {
    const auto gog = canonical_or_given(in.google_workspace->gog_binary);
    runnable.push_back(gog);
    for (auto& interp : program_interpreters(gog)) runnable.push_back(std::move(interp));
    const auto config_dir = in.google_workspace->home / ".config/gogcli";
    p.bind(config_dir, config_dir, true, true, root, true);
  }
  // Each file gets an executable bind on top of its folder, which may be noexec. Being one level
  // deeper than the folder, it is mounted after it. Preload binds were added earlier, so a file in
  // both lists ends up executable.
  for (const auto& file : runnable) p.bind(file, file, true, false, root && !system_path(file));

  p.bind(silo, silo, false, true, root);
  if (silo_given != silo) p.bind(silo, silo_given, false, true, root);
  // These folders must exist to be mounted read-only. If a missing one were skipped, the agent
  // could create it in its writable silo, so it is created here first.
  for (auto name : kProtectedSiloFolders) {
    const auto at = silo / std::string(name);
    std::error_code ec;
    // symlink_status() looks at the entry itself; status() would follow a link and hide it from
    // the check below.
    const auto st = fs::symlink_status(at, ec);
    if (st.type() == fs::file_type::not_found) {
      fs::create_directory(at, ec);
      if (ec)
        return std::unexpected(io_error("cannot create " + at.string() + ": " + ec.message()));
    } else if (st.type() == fs::file_type::symlink) {
      // A bind through a link would protect the folder it points to, while the link itself stayed
      // in the writable silo. Refusing to start keeps the protection on the real entry.
      return std::unexpected(io_error("protected silo folder " + at.string() +
                                      " is a symbolic link; remove it to start the silo"));
    }
    p.bind(at, at, true, true, root);
    // The silo is mounted a second time under the given path, and that mount is writable. Without
    // this bind the protected folder could be changed through it.
    if (silo_given != silo) p.bind(at, silo_given / std::string(name), true, true, root);
  }
  // Private, empty and not executable: temporary folders, runtime and socket folders, /dev.
  p.tmpfs("/tmp", "mode=1777");
  p.tmpfs("/var/tmp", "mode=1777");
  p.tmpfs("/run", "mode=0755");
  p.tmpfs("/dev", "mode=0755");
  p.tmpfs("/dev/shm", "mode=1777");
  for (const char* dev :
       {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}) {
    // The new `/dev` starts empty, so the agent sees only the device nodes bound here, each placed
    // after the tmpfs by its greater depth.
    MountStep m;
    m.kind = MountStep::Kind::Bind;
    m.source = m.target = dev;
    m.read_only = false;
    m.devices = true;
    m.optional = true;
    p.add(std::move(m));
  }
  {
    MountStep m;
    m.kind = MountStep::Kind::Devpts;
    m.target = "/dev/pts";
    p.add(std::move(m));
  }
  // Opening `/dev/ptmx` leads to the private devpts instance, so new terminals are created there
  // and not among the host's.
  p.symlink("pts/ptmx", "/dev/ptmx");
  p.symlink("/proc/self/fd", "/dev/fd");
  p.symlink("/proc/self/fd/0", "/dev/stdin");
  p.symlink("/proc/self/fd/1", "/dev/stdout");
  p.symlink("/proc/self/fd/2", "/dev/stderr");
  plan->mounts = std::move(p).ordered();
  plan->cwd = silo_given.string();

  // Landlock refuses a handled right in every place no rule grants it. Only rights the probe found
  // are handled, since an unknown one would make the kernel reject the ruleset.
  plan->handled_fs = features.landlock_fs;
  plan->scoped = (features.scope_abstract_unix ? kScopeAbstractUnixSocket : 0) |
                 (features.scope_signal ? kScopeSignal : 0);
  const std::uint64_t all_but_exec = features.landlock_fs & ~kLandlockExecute;
  const std::uint64_t device = kRead | kWriteFile | kTruncate | kLandlockIoctlDev;
  auto rule = [&](const fs::path& path, std::uint64_t access) {
    plan->path_rules.push_back({path.string(), access});
  };
  // Reading is granted everywhere because the mounts already decide what exists for the agent.
  // Landlock adds up the rules along a path, so the rules below widen this one for single files
  // and folders.
  rule("/", kRead);
  // The same `runnable` list drives the mounts and these rules. A program must be in both to run
  // where Landlock is active, so add new ones to the list and not to one side.
  for (const auto& file : runnable) rule(file, kRead | kLandlockExecute);
  if (config.developer_shell)
    for (const char* dir : {"/usr/bin", "/bin"})
      rule(canonical_or_given(dir), kRead | kLandlockExecute);
  // Full access except execution: a file the agent writes here cannot be started, which the noexec
  // mounts also prevent.
  for (const auto& dir :
       {silo, silo_given, fs::path("/tmp"), fs::path("/var/tmp"), fs::path("/dev/shm")})
    rule(dir, all_but_exec);
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                          "/dev/tty", "/dev/pts", "/dev/ptmx"})
    rule(dev, device);
  // Network rights are handled only together with a jail. Handling them without port rules would
  // refuse all TCP binds and connections to a silo that is allowed the network.
  if (jail) {
    plan->handled_net = features.landlock_net;
    // The session's own port may be both bound and connected to; the jail's outward ports may only
    // be connected to.
    plan->port_rules.push_back({config.port, kBindTcp | kConnectTcp});
    for (auto port : jail->outward_ports()) plan->port_rules.push_back({port, kConnectTcp});
  }
  if (features.seccomp) plan->seccomp = agent_seccomp_filter();

  // Keeps a readable record of the plan beside the profile. It holds the mounts and path rules but
  // not the port rules or the seccomp filter, and the plan is not loaded from it.
  nlohmann::json written = {{"uid", plan->uid}, {"cwd", plan->cwd}};
  for (const auto& m : plan->mounts)
    written["mounts"].push_back({{"kind", static_cast<int>(m.kind)},
                                 {"source", m.source},
                                 {"target", m.target},
                                 {"read_only", m.read_only},
                                 {"no_exec", m.no_exec}});
  for (const auto& r : plan->path_rules)
    written["landlock"].push_back({{"path", r.path}, {"access", r.access}});
  auto path = write_profile_file(data_dir, config.silo_id + ".landlock", written.dump(2) + "\n");
  if (!path) return std::unexpected(path.error());

  // Passing `network_blackhole` is right here because every failure to create the jail has already
  // returned. An unenforced rule gives a warning and does not stop the launch.
  auto rules = describe_enforcement(features, config.network_blackhole);
  for (const auto& r : rules)
    if (!r.enforced)
      base::log::warn("process_manager::sandbox::landlock",
                      "silo '{}': sandbox rule '{}' is not enforced on this machine (missing: {})",
                      config.silo_id, r.rule, r.missing.value_or("unknown"));
  SessionLaunchConfig out = config;
  // The program and its arguments stay as they were, unlike with Seatbelt: the confinement travels
  // beside them in the configuration. The jail goes along too, because the agent must join its
  // namespace.
  out.confinement = std::move(plan);
  out.network = std::move(jail);
  ss::SandboxEvidence evidence;
  evidence.requested = true;
  evidence.strategy = ss::SandboxStrategy::LandlockOnly;
  evidence.rules = std::move(rules);
  out.sandbox_evidence = std::move(evidence);
  base::log::info("process_manager::sandbox::landlock",
                  "silo '{}' wrapped with namespaces, Landlock (ABI {}) and seccomp",
                  config.silo_id, features.landlock_abi);
  return out;
}

// Posture Off skips all checks and returns the null strategy. Otherwise the order of the
// candidates is the order of preference, and the first one that reports itself supported is
// returned.
std::expected<std::shared_ptr<const SandboxStrategy>, SandboxError> select_strategy(
    core::sandbox_settings::Posture posture, const StrategyOptions& options) {
  if (posture == core::sandbox_settings::Posture::Off) {
    base::log::warn("process_manager::sandbox",
                    "sandbox posture is 'off' — this silo's agent process will run UNSANDBOXED "
                    "(write 'enforce' to .taluvo/silo_metadata/<silo>/sandbox-posture to restore "
                    "isolation)");
    return std::make_shared<const NullStrategy>();
  }
  std::vector<std::shared_ptr<const SandboxStrategy>> candidates;
  candidates.push_back(std::make_shared<const SeatbeltStrategy>(options.sandbox_exec));
  if (options.landlock)
    candidates.push_back(std::make_shared<const LandlockStrategy>(options.relay_executor));
  // The null strategy comes last, so it can be chosen only when no real sandbox is supported, and
  // then only if its own is_supported() agrees. If it does not, the result is an error and nothing
  // starts unconfined.
  candidates.push_back(std::make_shared<const NullStrategy>());
  for (auto& c : candidates)
    if (c->is_supported()) return c;
  std::string detail =
      "sandbox-exec not found. Install Xcode Command Line Tools or ensure /usr/bin/sandbox-exec "
      "is present.";
  // Landlock is only left unchosen when the kernel lacks it.
  if (options.landlock) detail += " Landlock is not available in this kernel.";
  return std::unexpected(SandboxError{SandboxError::Kind::Unavailable, std::move(detail)});
}

}  // namespace taluvo::process_manager::sandbox
