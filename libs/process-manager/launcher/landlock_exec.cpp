// taluvo-landlock-exec <policy.json> <program> [args...]
//
// Restricts itself with the Landlock file-system policy, then execs the program, which inherits
// the restriction (and every child of it). Any failure to apply the policy ends with exit code
// 126 and a message on stderr: the agent never runs unconfined by accident.

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3; older headers lack the name

// These are the rights that apply to a single file. main() cuts the rule for a non-directory down
// to these plus truncation, because the kernel rejects directory rights such as READ_DIR on
// anything but a directory.
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;

int fail(const std::string& what) {
  std::fprintf(stderr, "taluvo-landlock-exec: %s\n", what.c_str());
  return 126;
}

// Builds the set of rights the ruleset controls: a right listed here is denied unless a rule
// grants it. The kernel refuses a ruleset holding bits it does not know, so newer rights join by
// ABI: 1 gets the base set, 2 adds REFER, and 3 or more adds truncation too.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: taluvo-landlock-exec <policy> <program> [args...]");
  std::ifstream in(argv[1]);
  if (!in) return fail(std::string("cannot read policy ") + argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value, so bad JSON ends in fail()
  // and not in an uncaught exception.
  auto policy = nlohmann::json::parse(text.str(), nullptr, false);
  if (policy.is_discarded() || !policy.is_object()) return fail("policy is not a JSON object");

  const int abi = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
  if (abi < 1) return fail(std::string("kernel has no Landlock: ") + std::strerror(errno));
  const std::uint64_t handled = handled_for(abi);

  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return fail(std::string("landlock_create_ruleset: ") + std::strerror(errno));

  const std::uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  const std::uint64_t exec = read | LANDLOCK_ACCESS_FS_EXECUTE;
  // A key missing from the policy grants nothing, so an empty object leaves even the program
  // itself without execute rights. The read_write class takes the whole handled set, execute
  // included.
  const std::pair<const char*, std::uint64_t> classes[] = {
      {"read", read}, {"execute", exec}, {"read_write", handled}};
  for (const auto& [key, rights] : classes) {
    auto it = policy.find(key);
    if (it == policy.end()) continue;
    if (!it->is_array()) return fail(std::string(key) + " is not a list");
    for (const auto& entry : *it) {
      if (!entry.is_string()) return fail(std::string(key) + " holds a non-text entry");
      const auto path = entry.get<std::string>();
      const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) continue;  // an absent path grants nothing
      struct stat st {};
      std::uint64_t allowed = rights & handled;
      // For a regular file under "read", READ_FILE stays and READ_DIR goes. The truncate bit in
      // the mask adds nothing by itself; it survives only where the class already had it.
      if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= (kFileRights | kTruncate);
      landlock_path_beneath_attr rule{};
      rule.allowed_access = allowed;
      rule.parent_fd = fd;
      const long r = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      if (r != 0) return fail("landlock_add_rule " + path + ": " + std::strerror(err));
    }
  }
  // The kernel lets a process without CAP_SYS_ADMIN restrict itself only once this flag is set, so
  // it must come before landlock_restrict_self.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail(std::string("no_new_privs: ") + std::strerror(errno));
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    return fail(std::string("landlock_restrict_self: ") + std::strerror(errno));
  ::close(ruleset);
  ::execv(argv[2], argv + 2);
  // Reached only when execv() failed, which includes a policy that does not grant execute on the
  // program.
  return fail(std::string("exec ") + argv[2] + ": " + std::strerror(errno));
}
