#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/process_manager/network_jail.hpp"
#include "taluvo/process_manager/sandbox.hpp"

namespace taluvo::process_manager::sandbox {

namespace {

namespace fs = std::filesystem;

SandboxError io_error(const std::string& what) {
  return {SandboxError::Kind::Io, what};
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct WrapInputs {
  fs::path entry_script;
  std::optional<GoogleWorkspaceAccess> google_workspace;
};

WrapInputs wrap_inputs(const SessionLaunchConfig& config) {
  WrapInputs in;
  in.entry_script = config.binary_path;
  if (!config.args.empty() && config.args.front().starts_with("/")) {
    struct stat st {};
    if (::stat(config.args.front().c_str(), &st) == 0) in.entry_script = config.args.front();
  }
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h && std::string_view(h).starts_with("/")) home = h;
  if (config.google_workspace_gog_path && home)
    in.google_workspace = GoogleWorkspaceAccess{*config.google_workspace_gog_path, *home};
  return in;
}

// Writes one generated file into `sandbox-profiles`, replacing the older one.
std::expected<fs::path, SandboxError> write_profile_file(const fs::path& data_dir,
                                                         const std::string& file_name,
                                                         std::string_view content) {
  const auto dir = data_dir / "sandbox-profiles";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  const auto path = dir / file_name;
  auto w = base::files::write_file_atomic(path, content);
  if (!w) return std::unexpected(io_error(w.error().to_string()));
  return path;
}

std::string profile_for(const SessionLaunchConfig& config, const fs::path& data_dir,
                        const WrapInputs& in) {
  return generate_seatbelt_profile(config.silo_path, config.binary_path, in.entry_script, data_dir,
                                   config.network_blackhole, in.google_workspace,
                                   config.developer_shell);
}

constexpr std::uint64_t kTruncate = 1ULL << 14;                // ABI 3; older headers lack the name
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;

// Every file-system right the kernel's ABI knows of (up to truncation) is handled, so whatever
// no rule grants is denied.
std::uint64_t handled_for(int abi) {
  std::uint64_t h =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) h |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) h |= kTruncate;
  return h;
}

struct LandlockPolicy {
  std::vector<std::string> read;
  std::vector<std::string> execute;
  std::vector<std::string> read_write;
};

std::expected<LandlockRuleset, SandboxError> build_ruleset(const LandlockPolicy& policy) {
  const int abi = landlock_abi_version();
  if (abi < 1)
    return std::unexpected(
        SandboxError{SandboxError::Kind::Unavailable, "Landlock is not available in this kernel."});
  const std::uint64_t handled = handled_for(abi);
  // The layout kernels with scopes (ABI 6) read; older headers stop at the file-system field.
  struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
  } attr{handled, 0, 0};
  std::size_t attr_size = sizeof(std::uint64_t);
  if (abi >= 6) {
    // The agent may signal only processes of its own sandbox, and reach no abstract UNIX socket
    // outside it (a session bus, a terminal daemon).
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attr_size = sizeof attr;
  }
  base::UniqueFd ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0)));
  if (!ruleset)
    return std::unexpected(
        io_error(std::string("landlock_create_ruleset: ") + std::strerror(errno)));

  const std::uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  const std::uint64_t exec = read | LANDLOCK_ACCESS_FS_EXECUTE;
  const std::pair<const std::vector<std::string>*, std::uint64_t> classes[] = {
      {&policy.read, read}, {&policy.execute, exec}, {&policy.read_write, handled}};
  for (const auto& [paths, rights] : classes) {
    for (const auto& path : *paths) {
      base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
      if (!fd) continue;  // an absent path grants nothing
      struct stat st {};
      std::uint64_t allowed = rights & handled;
      // The kernel refuses directory-only rights on a file.
      if (::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= (kFileRights | kTruncate);
      landlock_path_beneath_attr rule{};
      rule.allowed_access = allowed;
      rule.parent_fd = fd.get();
      if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        return std::unexpected(io_error("landlock_add_rule " + path + ": " + std::strerror(errno)));
    }
  }
  return LandlockRuleset(std::move(ruleset));
}

// The scripts node preloads for the agent (`--require=` in NODE_OPTIONS, the orphan watchdog
// among them): the agent must read them even where they lie outside what it may otherwise read.
std::vector<std::string> preloaded_scripts(const std::vector<EnvVar>& env) {
  std::vector<std::string> out;
  for (const auto& var : env) {
    if (var.name != "NODE_OPTIONS") continue;
    constexpr std::string_view flag = "--require=";
    std::string_view rest = var.value;
    for (auto at = rest.find(flag); at != std::string_view::npos; at = rest.find(flag)) {
      rest.remove_prefix(at + flag.size());
      std::size_t end;
      if (!rest.empty() && rest.front() == '"') {
        end = rest.find('"', 1);
        if (end == std::string_view::npos) break;
        out.emplace_back(rest.substr(1, end - 1));
        rest.remove_prefix(end + 1);
      } else {
        end = std::min(rest.find(' '), rest.size());
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
  }
  return out;
}

bool contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.lexically_normal(), i = inner.lexically_normal();
  auto [a, b] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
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

int landlock_abi_version() noexcept {
  long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

bool LandlockStrategy::is_supported() const {
  return landlock_abi_version() >= 1;
}

std::expected<SessionLaunchConfig, SandboxError> LandlockStrategy::wrap(
    const SessionLaunchConfig& config, const fs::path& data_dir) const {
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
  if (!write_profile_file(data_dir, config.silo_id + ".sb", profile_for(config, data_dir, in)))
    return std::unexpected(io_error("cannot write " + config.silo_id + ".sb"));

  using host_prerequisites::canonical_or_given;
  const auto data = canonical_or_given(data_dir);
  const auto program = canonical_or_given(config.binary_path);
  // Landlock only grants; it cannot carve the host-only files out of a granted tree, so a grant
  // that would cover the data directory narrows to the program's own folder.
  auto narrowed = [&](fs::path p) { return contains(p, data) ? program.parent_path() : p; };
  fs::path runtime_root = program.parent_path().parent_path();
  if (runtime_root.empty()) runtime_root = program;
  auto script_parent = in.entry_script.parent_path();
  const fs::path script_dir =
      canonical_or_given(script_parent.empty() ? in.entry_script : script_parent);

  LandlockPolicy policy;
  policy.read = {"/usr", "/lib",  "/lib64", "/lib32",
                 "/etc", "/proc", "/sys",   "/run/systemd/resolve"};
  policy.read.push_back(narrowed(runtime_root).string());
  policy.read.push_back(narrowed(script_dir).string());
  // Single files, so a preload in the data directory opens nothing else of it.
  for (const auto& script : preloaded_scripts(config.env_vars))
    policy.read.push_back(canonical_or_given(script).string());
  policy.execute = {program.string(), "/lib", "/lib64", "/usr/lib"};
  if (config.developer_shell)
    for (const char* d : {"/bin", "/usr/bin", "/usr/local/bin", "/sbin", "/usr/sbin"})
      policy.execute.push_back(d);
  if (in.google_workspace) {
    policy.execute.push_back(canonical_or_given(in.google_workspace->gog_binary).string());
    policy.read.push_back((in.google_workspace->home / ".config/gogcli").string());
  }
  policy.read_write = {canonical_or_given(config.silo_path).string(),
                       "/tmp",
                       "/var/tmp",
                       "/dev/null",
                       "/dev/zero",
                       "/dev/urandom",
                       "/dev/random",
                       "/dev/tty",
                       "/dev/pts",
                       "/dev/shm"};
  const nlohmann::json written = {
      {"read", policy.read}, {"execute", policy.execute}, {"read_write", policy.read_write}};
  auto path = write_profile_file(data_dir, config.silo_id + ".landlock", written.dump(2) + "\n");
  if (!path) return std::unexpected(path.error());
  auto ruleset = build_ruleset(policy);
  if (!ruleset) return std::unexpected(ruleset.error());

  // Connections to pathname UNIX sockets (the terminal daemon's among them) are outside what
  // this ruleset governs; say so rather than let the profile suggest otherwise.
  base::log::warn("process_manager::sandbox::landlock",
                  "silo '{}': connections to UNIX pathname sockets are not confined by Landlock "
                  "on this system{}",
                  config.silo_id,
                  landlock_abi_version() >= 6 ? " (signals and abstract sockets are)" : "");
  SessionLaunchConfig out = config;
  out.landlock = std::make_shared<const LandlockRuleset>(std::move(*ruleset));
  out.network = std::move(jail);
  base::log::info("process_manager::sandbox::landlock", "silo '{}' wrapped with Landlock (ABI {})",
                  config.silo_id, landlock_abi_version());
  return out;
}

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
