/*
 * Builds the text of a macOS Seatbelt profile that confines an agent process to its silo
 * directory. Paths are resolved through symbolic links where possible, escaped, and placed into
 * rules that are collected line by line and joined at the end. The profile starts from a general
 * deny, adds the allowances, and later denies host-only paths again. Optional blocks open up the
 * Google Workspace tool and the developer tools, and a flag selects loopback or broad outbound
 * network access. Rule order matters, because in Seatbelt a later matching rule overrides an
 * earlier one.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/process_manager/sandbox.hpp"

namespace taluvo::process_manager {

namespace host_prerequisites {

// Seatbelt compares resolved paths, so a rule naming /tmp would miss files that the kernel sees
// under /private/tmp. Resolving needs the path to exist; on failure the given path is returned
// with a warning, and the caller gets no error.
std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  if (!ec) return c;
  base::log::warn("process_manager::host_prerequisites",
                  "failed to canonicalize path {}: {} — using original (may cause sandbox "
                  "mismatches with symlinks)",
                  base::text::debug_quote(base::text::decode_utf8_lossy(path.native())),
                  ec.message());
  return path;
}

}  // namespace host_prerequisites

namespace sandbox {

namespace {

// Decoding comes first, so the escaping works on valid text. The result has no surrounding quotes;
// the rule templates supply them.
std::string value(const std::filesystem::path& p) {
  return sbpl_escape(base::text::decode_utf8_lossy(p.native()));
}
std::string canonical_value(const std::filesystem::path& p) {
  return value(host_prerequisites::canonical_or_given(p));
}

// The same list feeds both the exec rule and the read rule, so a tree added here becomes runnable
// and readable together.
const char* const kDevTrees[] = {"/bin",
                                 "/usr/bin",
                                 "/Library/Developer/CommandLineTools",
                                 "/opt/homebrew/bin",
                                 "/opt/homebrew/sbin",
                                 "/opt/homebrew/Cellar",
                                 "/opt/homebrew/opt"};

// Closes a form whose entries were added in a loop, by extending its last line. The list must not
// be empty, and this has to run before another line is pushed.
void close_list(std::vector<std::string>& lines) {
  lines.back() += ")";
}

}  // namespace

// Keeps a path inside its quoted SBPL string; an unescaped quote would end the string early and
// change the rule. Each input character is handled once, so added backslashes are not escaped
// again: a"b\c becomes a\"b\\c.
std::string sbpl_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

std::string generate_seatbelt_profile(const std::filesystem::path& silo_dir,
                                      const std::filesystem::path& program,
                                      const std::filesystem::path& entry_script,
                                      const std::filesystem::path& data_dir, bool loopback_only,
                                      const std::optional<GoogleWorkspaceAccess>& google_workspace,
                                      bool developer_shell) {
  const auto canonical_program = host_prerequisites::canonical_or_given(program);
  const std::string node = canonical_value(program);
  // The grandparent, or the path itself when it has none (a program directly under "/").
  auto parent_of = [](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    auto q = p.parent_path();
    // The root directory is its own parent, so without the second test the walk upwards would
    // appear to succeed there.
    if (q.empty() || q == p) return std::nullopt;
    return q;
  };
  auto p1 = parent_of(canonical_program);
  auto p2 = p1 ? parent_of(*p1) : std::nullopt;
  // For /x/runtime/node the readable root is /x. When the program lies in the data directory's
  // runtime folder, that root is the data directory itself, so the deny block further down has
  // real work to do.
  const auto runtime_root = p2 ? *p2 : canonical_program;
  const std::string runtime = value(runtime_root);
  // The parent is taken before links are resolved, so for a linked script this is the directory
  // holding the link, not the one holding its target.
  const std::string script_dir = canonical_value(parent_of(entry_script).value_or(entry_script));
  const std::string program_text = base::text::decode_utf8_lossy(canonical_program.native());
  std::string prefix_line;
  // A Homebrew program resolves to something like /opt/homebrew/Cellar/node/1.0/bin/node, whose
  // grandparent covers only that one package. This line opens the rest of the prefix for reading.
  // The text is used for the prefix test alone and is therefore not escaped.
  if (program_text.starts_with("/opt/homebrew"))
    prefix_line = "  (subpath \"/opt/homebrew\")";
  else if (program_text.starts_with("/usr/local"))
    prefix_line = "  (subpath \"/usr/local\")";
  const std::string silo = canonical_value(silo_dir);
  const std::string data = canonical_value(data_dir);

  std::vector<std::string> l;
  l.push_back("(version 1)");
  // Whatever no later rule allows is refused, so a feature that needs a new resource fails until a
  // rule for it is added.
  l.push_back("(deny default)");
  l.push_back("");
  l.push_back(";; Process — restricted to bundled node binary only (D5)");
  // The literal filter matches this one file only, and the path is the resolved one.
  l.push_back(fmt::format("(allow process-exec (literal \"{}\"))", node));
  if (google_workspace) {
    const std::string gog = canonical_value(google_workspace->gog_binary);
    const std::string home = base::text::decode_utf8_lossy(google_workspace->home.native());
    // Adds the slash only if the home path lacks one, so "/h" and "/h/" both give
    // "/h/Library/Keychains". Escaping is applied once, to the joined path.
    auto under_home = [&](std::string_view rest) {
      std::string h = home;
      if (!h.ends_with('/')) h += '/';
      return sbpl_escape(h + std::string(rest));
    };
    l.push_back(";; Google Workspace — this silo may run the gog tool, and nothing else of it:");
    l.push_back(";; exec and read of the one binary only.");
    l.push_back(fmt::format("(allow process-exec (literal \"{}\"))", gog));
    l.push_back(fmt::format("(allow file-read* (literal \"{}\"))", gog));
    l.push_back("");
    l.push_back(";; gog reads its OAuth client and token from its config folder and the login");
    l.push_back(";; keychain; both stay read-only so the agent can never alter a credential.");
    l.push_back(fmt::format("(allow file-read* (subpath \"{}\"))",
                            under_home("Library/Application Support/gogcli")));
    l.push_back(
        fmt::format("(allow file-read* (subpath \"{}\"))", under_home("Library/Keychains")));
    // The keychain is reached through this service as well as through its files, so the read rule
    // above does not replace it.
    l.push_back("(allow mach-lookup (global-name \"com.apple.securityd.xpc\"))");
  }
  if (developer_shell) {
    l.push_back(";; Developer shell — the agent may run the system, command-line-tools and");
    l.push_back(";; Homebrew tools: exec and read of those trees only.");
    l.push_back(";; File-write rules are unchanged: writes stay inside the silo folder.");
    l.push_back(";; Network rules are unchanged.");
    // The form stays open here, and close_list adds its closing parenthesis after the loop.
    l.push_back("(allow process-exec");
    for (const char* t : kDevTrees) l.push_back(fmt::format("  (subpath \"{}\")", t));
    close_list(l);
    l.push_back("(allow file-read*");
    for (const char* t : kDevTrees) l.push_back(fmt::format("  (subpath \"{}\")", t));
    for (const char* t :
         {"/opt/homebrew/etc/openssl@3", "/opt/homebrew/etc/openssl@4",
          "/opt/homebrew/etc/ca-certificates", "/private/etc/ssl", "/private/etc/paths.d"})
      l.push_back(fmt::format("  (subpath \"{}\")", t));
    // These are single files, hence literal. They are named under /private/etc because /etc is a
    // symbolic link on macOS.
    for (const char* t : {"/private/etc/zprofile", "/private/etc/zshrc", "/private/etc/zshenv",
                          "/private/etc/bashrc", "/private/etc/profile", "/private/etc/paths"})
      l.push_back(fmt::format("  (literal \"{}\")", t));
    close_list(l);
  }
  l.push_back("(allow process-fork)");
  l.push_back("(allow signal (target same-sandbox))");
  l.push_back("(allow process-info* (target same-sandbox))");
  l.push_back("");
  l.push_back(";; Stdio & terminal — fixes zero-stdout crash (D2/D3)");
  l.push_back("(allow pseudo-tty)");
  l.push_back("(allow file-read* file-write*");
  l.push_back("  (subpath \"/dev/fd\")");
  l.push_back("  (literal \"/dev/tty\")");
  l.push_back("  (literal \"/dev/null\")");
  l.push_back("  (literal \"/dev/zero\")");
  l.push_back("  (literal \"/dev/urandom\"))");
  l.push_back("");
  l.push_back(";; File reads — module resolution + system libraries");
  // Without a filter this covers metadata of all paths, so a process can stat the parent
  // directories of the files it opens; contents remain subject to the rules below.
  l.push_back("(allow file-read-metadata)");
  l.push_back("(allow file-read*");
  // Covers the root directory itself, not what lies beneath it.
  l.push_back("  (literal \"/\")");
  l.push_back("  (subpath \"/usr/lib\")");
  l.push_back("  (subpath \"/System/Library\")");
  l.push_back("  (subpath \"/private/var/db/timezone\")");
  l.push_back("  (subpath \"/usr/share/zoneinfo\")");
  l.push_back(fmt::format("  (subpath \"{}\")", runtime));
  l.push_back(fmt::format("  (subpath \"{}\")", script_dir));
  // Has to come before the silo line, whose extra parenthesis closes the whole read form. Programs
  // outside both prefixes add nothing, not even a blank line.
  if (!prefix_line.empty()) l.push_back(prefix_line);
  l.push_back(fmt::format("  (subpath \"{}\"))", silo));
  l.push_back("");
  l.push_back(";; File writes — silo directory only, excluding shell/editor directories (D8)");
  l.push_back("(allow file-write*");
  // A write must satisfy every condition: it lies inside the silo and in none of the five excluded
  // folders. A write to src/a.js in the silo passes, one to .git/config does not.
  l.push_back("  (require-all");
  l.push_back(fmt::format("    (subpath \"{}\")", silo));
  l.push_back(fmt::format("    (require-not (subpath \"{}/.vscode\"))", silo));
  l.push_back(fmt::format("    (require-not (subpath \"{}/.git\"))", silo));
  l.push_back(fmt::format("    (require-not (subpath \"{}/.cursor\"))", silo));
  l.push_back(fmt::format("    (require-not (subpath \"{}/.idea\"))", silo));
  // The four closing parentheses end subpath, require-not, require-all and the allow form, so a
  // new exclusion belongs above this line.
  l.push_back(fmt::format("    (require-not (subpath \"{}/.direnv\"))))", silo));
  l.push_back("");
  l.push_back(
      ";; Temp/cache — the canonical /private/tmp and /private/var/folders, not the /tmp symlink "
      "(D6)");
  l.push_back("(allow file-read* file-write*");
  l.push_back("  (subpath \"/private/tmp\")");
  l.push_back("  (subpath \"/private/var/folders\"))");
  l.push_back("");
  l.push_back(
      ";; D12 Trust Boundary: host-only paths denied explicitly (belt-and-braces with deny "
      "default)");
  // Must stay after the read and write allowances, since the last matching rule decides. Moved
  // above them, it would lose wherever the runtime root or the silo rule covers the same path.
  l.push_back("(deny file-read* file-write*");
  l.push_back(fmt::format("  (subpath \"{}/tokens\")", data));
  l.push_back(fmt::format("  (subpath \"{}/logs\")", data));
  l.push_back(fmt::format("  (subpath \"{}/sandbox-profiles\")", data));
  l.push_back(fmt::format("  (literal \"{}/processes.db\")", data));
  l.push_back(fmt::format("  (literal \"{}/traces.db\")", data));
  l.push_back(fmt::format("  (literal \"{}/dev-session\")", data));
  l.push_back(fmt::format("  (literal \"{}/management-token\")", data));
  // The name has to match the file that the integrity baseline code writes if that file is kept
  // directly in the data directory.
  l.push_back(fmt::format("  (literal \"{}/integrity-baseline.json\"))", data));
  l.push_back("");
  l.push_back("");
  l.push_back(loopback_only ? ";; Network: loopback only + optional LLM endpoint"
                            : ";; Network: broad outbound (spec 650 D20 rollout default; "
                              "loopback-only is the target, 650 D2)");
  l.push_back(";; SBPL ip filter only accepts \"localhost\" or \"*\" as host — NOT literal IPs.");
  l.push_back(";; network-bind: allows bind() syscall");
  l.push_back(";; network-inbound: allows listen()/accept() — required for HTTP server");
  l.push_back(";; system-socket: allows socket creation");
  // Binding and accepting TCP connections are limited to localhost in both modes; the flag below
  // mainly decides how far outbound traffic may go.
  l.push_back("(allow network-bind (local tcp \"localhost:*\"))");
  l.push_back("(allow network-inbound (local tcp \"localhost:*\"))");
  if (loopback_only) {
    // This mode also allows Unix sockets explicitly, in both directions.
    l.push_back("(allow network-outbound (remote ip \"localhost:*\"))");
    l.push_back("(allow network-inbound (local ip \"localhost:*\"))");
    l.push_back("(allow network* (local unix-socket))");
    l.push_back("(allow network* (remote unix-socket))");
  } else {
    // No filter, so every outbound destination is allowed.
    l.push_back("(allow network-outbound)");
  }
  l.push_back("(allow system-socket)");
  l.push_back("");
  l.push_back(";; Mach IPC — DNS, security, system config");
  l.push_back(";; TLS certificate evaluation asks the trust daemons; without them every HTTPS");
  l.push_back(";; request of the agent fails its certificate check.");
  l.push_back("(allow mach-lookup");
  l.push_back("  (global-name \"com.apple.SystemConfiguration.configd\")");
  l.push_back("  (global-name \"com.apple.SystemConfiguration.DNSConfiguration\")");
  l.push_back("  (global-name \"com.apple.SecurityServer\")");
  l.push_back("  (global-name \"com.apple.trustd\")");
  l.push_back("  (global-name \"com.apple.trustd.agent\")");
  l.push_back("  (global-name \"com.apple.bsd.dirhelper\")");
  // The second parenthesis closes the mach-lookup form; further services go above this line.
  l.push_back("  (global-name \"com.apple.system.logger\"))");
  l.push_back("");
  l.push_back(";; System info — prefix for Tahoe forward-compat");
  l.push_back(";; \"net.\" is needed for libuv's network interface enumeration.");
  l.push_back("(allow sysctl-read");
  l.push_back("  (sysctl-name-prefix \"hw.\")");
  l.push_back("  (sysctl-name-prefix \"kern.\")");
  l.push_back("  (sysctl-name-prefix \"net.\"))");
  l.push_back("");
  l.push_back(";; POSIX semaphores — libuv worker threads");
  l.push_back("(allow ipc-posix-sem)");
  l.push_back("");
  l.push_back(";; CFPreferences");
  l.push_back("(allow user-preference-read)");

  std::string out;
  // Each line gets a newline, the last one too, so the profile ends with one.
  for (const auto& line : l) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace sandbox
}  // namespace taluvo::process_manager
