/*
 * Checks the text of generated Seatbelt profiles and the strategies that put a launch command
 * inside a sandbox. The profile tests hand the generator made-up paths and compare the whole text
 * or a run of adjacent lines, so the order of the rules is tested along with their wording. The
 * wrap tests go through the disk: wrap writes a profile under the data directory and the test
 * reads it back. The last test pairs a posture with the mechanisms on offer and checks which
 * strategy, or which error, comes out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "taluvo/base/log.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace sb = taluvo::process_manager::sandbox;
namespace fs = std::filesystem;

namespace {

// Written from the documented rule table, not from the generator.
const char* const kBroadProfile = R"((version 1)
(deny default)

;; Process — restricted to bundled node binary only (D5)
(allow process-exec (literal "/opt/homebrew/bin/node"))
(allow process-fork)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))

;; Stdio & terminal — fixes zero-stdout crash (D2/D3)
(allow pseudo-tty)
(allow file-read* file-write*
  (subpath "/dev/fd")
  (literal "/dev/tty")
  (literal "/dev/null")
  (literal "/dev/zero")
  (literal "/dev/urandom"))

;; File reads — module resolution + system libraries
(allow file-read-metadata)
(allow file-read*
  (literal "/")
  (subpath "/usr/lib")
  (subpath "/System/Library")
  (subpath "/private/var/db/timezone")
  (subpath "/usr/share/zoneinfo")
  (subpath "/opt/homebrew")
  (subpath "/nx/runtime/openclaw")
  (subpath "/opt/homebrew")
  (subpath "/nx/ws/silos/alpha"))

;; File writes — silo directory only, excluding shell/editor directories (D8)
(allow file-write*
  (require-all
    (subpath "/nx/ws/silos/alpha")
    (require-not (subpath "/nx/ws/silos/alpha/.vscode"))
    (require-not (subpath "/nx/ws/silos/alpha/.git"))
    (require-not (subpath "/nx/ws/silos/alpha/.cursor"))
    (require-not (subpath "/nx/ws/silos/alpha/.idea"))
    (require-not (subpath "/nx/ws/silos/alpha/.direnv"))))

;; Temp/cache — the canonical /private/tmp and /private/var/folders, not the /tmp symlink (D6)
(allow file-read* file-write*
  (subpath "/private/tmp")
  (subpath "/private/var/folders"))

;; D12 Trust Boundary: host-only paths denied explicitly (belt-and-braces with deny default)
(deny file-read* file-write*
  (subpath "/nx/ws/.taluvo/tokens")
  (subpath "/nx/ws/.taluvo/logs")
  (subpath "/nx/ws/.taluvo/sandbox-profiles")
  (literal "/nx/ws/.taluvo/processes.db")
  (literal "/nx/ws/.taluvo/traces.db")
  (literal "/nx/ws/.taluvo/dev-session")
  (literal "/nx/ws/.taluvo/management-token")
  (literal "/nx/ws/.taluvo/integrity-baseline.json"))


;; Network: broad outbound (spec 650 D20 rollout default; loopback-only is the target, 650 D2)
;; SBPL ip filter only accepts "localhost" or "*" as host — NOT literal IPs.
;; network-bind: allows bind() syscall
;; network-inbound: allows listen()/accept() — required for HTTP server
;; system-socket: allows socket creation
(allow network-bind (local tcp "localhost:*"))
(allow network-inbound (local tcp "localhost:*"))
(allow network-outbound)
(allow system-socket)

;; Mach IPC — DNS, security, system config
;; TLS certificate evaluation asks the trust daemons; without them every HTTPS
;; request of the agent fails its certificate check.
(allow mach-lookup
  (global-name "com.apple.SystemConfiguration.configd")
  (global-name "com.apple.SystemConfiguration.DNSConfiguration")
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.trustd")
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.system.logger"))

;; System info — prefix for Tahoe forward-compat
;; "net." is needed for libuv's network interface enumeration.
(allow sysctl-read
  (sysctl-name-prefix "hw.")
  (sysctl-name-prefix "kern.")
  (sysctl-name-prefix "net."))

;; POSIX semaphores — libuv worker threads
(allow ipc-posix-sem)

;; CFPreferences
(allow user-preference-read)
)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Slides the block over the text and asks for whole equal lines, so indentation and closing
// brackets count too. The bound adds block.size() to i because subtracting it from lines.size()
// would wrap round, being unsigned, when the block is longer than the text.
bool has_block(const std::string& text, const std::vector<std::string>& block) {
  auto lines = lines_of(text);
  for (std::size_t i = 0; i + block.size() <= lines.size(); ++i)
    if (std::equal(block.begin(), block.end(), lines.begin() + static_cast<long>(i))) return true;
  return false;
}

struct TempDir : taluvo::testing::TempDir {
  TempDir() : taluvo::testing::TempDir("pm-sb") {}
};

// The fixed paths show up in the read rules: /opt/homebrew as the grandparent of the node binary,
// /nx/runtime/openclaw as the script's directory, then /opt/homebrew again as the install prefix.
// The generator doesn't merge equal entries, and the expected text relies on that.
std::string generate(bool loopback, std::optional<sb::GoogleWorkspaceAccess> gw = {},
                     bool dev = false, std::string silo = "/nx/ws/silos/alpha") {
  return sb::generate_seatbelt_profile(silo, "/opt/homebrew/bin/node",
                                       "/nx/runtime/openclaw/openclaw.mjs", "/nx/ws/.taluvo",
                                       loopback, gw, dev);
}

}  // namespace

TEST(SeatbeltProfile, BroadNetworkProfileMatchesTheRulesByteForByte) {
  EXPECT_EQ(generate(false), kBroadProfile);
}

TEST(SeatbeltProfile, LoopbackOnlySwapsTheNetworkRules) {
  auto text = generate(true);
  EXPECT_TRUE(has_block(text, {";; Network: loopback only + optional LLM endpoint"}));
  EXPECT_TRUE(has_block(text, {"(allow network-inbound (local tcp \"localhost:*\"))",
                               "(allow network-outbound (remote ip \"localhost:*\"))",
                               "(allow network-inbound (local ip \"localhost:*\"))",
                               "(allow network* (local unix-socket))",
                               "(allow network* (remote unix-socket))", "(allow system-socket)"}));
  // Whole lines are compared, so the narrower rule that begins with the same words, (allow
  // network-outbound (remote ip ...)), is not a match. Just the unrestricted form is ruled out.
  EXPECT_FALSE(has_block(text, {"(allow network-outbound)"}));
}

TEST(SeatbeltProfile, PrefixLineFollowsTheProgramLocation) {
  struct Case {
    const char* program;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {{"/opt/homebrew/bin/node", "  (subpath \"/opt/homebrew\")"},
                        {"/usr/local/bin/node", "  (subpath \"/usr/local\")"},
                        {"/nx/data/runtime/node", std::nullopt}};
  for (const auto& c : cases) {
    auto text =
        sb::generate_seatbelt_profile("/nx/s", c.program, c.program, "/nx/data", false, {}, false);
    auto lines = lines_of(text);
    // The two closing brackets mark the silo as the last entry of the read list. Its entry in the
    // write rule is indented deeper and has one bracket, so the search can't land there.
    auto silo_line = std::find(lines.begin(), lines.end(), "  (subpath \"/nx/s\"))");
    ASSERT_NE(silo_line, lines.end());
    // A program outside the known prefixes adds no prefix line, so the entry before the silo is
    // then the script's directory: /nx/data/runtime for /nx/data/runtime/node.
    if (c.prefix)
      EXPECT_EQ(*(silo_line - 1), *c.prefix) << c.program;
    else
      EXPECT_EQ(*(silo_line - 1), "  (subpath \"/nx/data/runtime\")") << c.program;
  }
}

// Dropping two components from /nx/data/runtime/node gives /nx/data; dropping one gives the
// script's directory. The four lines must be adjacent, so the block also shows that no install
// prefix slips in between.
TEST(SeatbeltProfile, RuntimeRootIsTheProgramsGrandparent) {
  auto text = sb::generate_seatbelt_profile("/nx/s", "/nx/data/runtime/node",
                                            "/nx/data/runtime/node", "/nx/data", false, {}, false);
  EXPECT_TRUE(has_block(text, {"  (subpath \"/usr/share/zoneinfo\")", "  (subpath \"/nx/data\")",
                               "  (subpath \"/nx/data/runtime\")", "  (subpath \"/nx/s\"))"}));
}

TEST(SeatbeltProfile, QuotesAndBackslashesInTheSiloPathAreEscapedEverywhere) {
  EXPECT_EQ(sb::sbpl_escape(R"(a"b\c)"), R"(a\"b\\c)");
  auto text = generate(false, {}, false, R"(/nx/we"ird\silo)");
  const std::string escaped = R"(/nx/we\"ird\\silo)";
  int mentions = 0;
  for (const auto& l : lines_of(text)) {
    // "ird" holds neither a quote nor a backslash, so it finds the silo lines whether or not the
    // escaping worked. Searching for the escaped form would skip a line left raw.
    if (l.find("ird") == std::string::npos) continue;
    ++mentions;
    EXPECT_NE(l.find(escaped), std::string::npos) << l;
  }
  // The six write rules are the silo itself and its five excluded directories. Without the count,
  // the loop would still pass if a rule had lost its path altogether.
  EXPECT_EQ(mentions, 7);  // one read rule, six write rules
}

// E2 announces three bytes and 82 is a valid second one, but the b that follows can't be a third.
// The two bytes together become EF BF BD, the UTF-8 form of U+FFFD, and the b is kept.
TEST(SeatbeltProfile, InvalidUtf8InThePathBecomesOneReplacementPerMaximalSubpart) {
  // A truncated three-byte sequence is one maximal invalid subpart: one U+FFFD, not two.
  auto text = generate(false, {}, false,
                       "/nx/a\xE2\x82"
                       "b");
  int mentions = 0;
  for (const auto& l : lines_of(text)) {
    if (l.find("/nx/a") == std::string::npos) continue;
    ++mentions;
    // The literal is cut in two because a hex escape takes in all hex digits that follow, and b is
    // one: \xBDb would be read as a single escape.
    EXPECT_NE(l.find("/nx/a\xEF\xBF\xBD"
                     "b"),
              std::string::npos)
        << l;
  }
  EXPECT_EQ(mentions, 7);
}

TEST(SeatbeltProfile, GoogleWorkspaceBlockGrantsReadOnlyCredentials) {
  auto text = generate(false, sb::GoogleWorkspaceAccess{"/nx/bin/gog", "/Users/ann"});
  EXPECT_TRUE(has_block(text, {"(allow process-exec (literal \"/nx/bin/gog\"))",
                               "(allow file-read* (literal \"/nx/bin/gog\"))", ""}));
  EXPECT_TRUE(has_block(
      text,
      {"(allow file-read* (subpath \"/Users/ann/Library/Application Support/gogcli\"))",
       "(allow file-read* (subpath \"/Users/ann/Library/Keychains\"))",
       "(allow mach-lookup (global-name \"com.apple.securityd.xpc\"))", "(allow process-fork)"}));
  for (const auto& l : lines_of(text)) {
    if (l.find("Keychains") != std::string::npos) {
      EXPECT_EQ(l.find("write"), std::string::npos) << l;
    }
  }
  auto lines = lines_of(text);
  // Indexes 0 to 3 hold the version, the default denial, a blank line and a heading, which puts
  // the node rule at 4. Without the option (allow process-fork) comes next; with it, the heading
  // of the added block does.
  EXPECT_EQ(lines[4], "(allow process-exec (literal \"/opt/homebrew/bin/node\"))");
  EXPECT_TRUE(lines[5].starts_with(";; "));
}

TEST(SeatbeltProfile, DeveloperShellBlockListsTheToolTrees) {
  auto text = generate(false, {}, true);
  const std::vector<std::string> trees = {"  (subpath \"/bin\")",
                                          "  (subpath \"/usr/bin\")",
                                          "  (subpath \"/Library/Developer/CommandLineTools\")",
                                          "  (subpath \"/opt/homebrew/bin\")",
                                          "  (subpath \"/opt/homebrew/sbin\")",
                                          "  (subpath \"/opt/homebrew/Cellar\")"};
  // Builds one run of 17 lines, so the read rule has to follow the exec rule at once. Both list
  // the same trees, but the exec list closes after /opt/homebrew/opt while the read list goes on.
  std::vector<std::string> exec = {"(allow process-exec"};
  exec.insert(exec.end(), trees.begin(), trees.end());
  exec.push_back("  (subpath \"/opt/homebrew/opt\"))");
  exec.push_back("(allow file-read*");
  exec.insert(exec.end(), trees.begin(), trees.end());
  exec.push_back("  (subpath \"/opt/homebrew/opt\")");
  exec.push_back("  (subpath \"/opt/homebrew/etc/openssl@3\")");
  EXPECT_TRUE(has_block(text, exec));
  EXPECT_TRUE(has_block(text, {"  (literal \"/private/etc/profile\")",
                               "  (literal \"/private/etc/paths\"))", "(allow process-fork)"}));
  auto lines = lines_of(text);
  for (int i = 5; i < 9; ++i) EXPECT_TRUE(lines[static_cast<std::size_t>(i)].starts_with(";; "));
}

TEST(SandboxStrategy, SeatbeltWrapRewritesTheCommand) {
  TempDir t;
  auto data = t.path() / "data";
  auto fake_exec = t.path() / "sandbox-exec";
  { std::ofstream(fake_exec) << ""; }
  auto script = t.path() / "entry.mjs";
  { std::ofstream(script) << ""; }
  struct Case {
    std::vector<std::string> args;
    fs::path script_dir;
  };
  // In the first case "serve" is not a script file, so the binary's directory is expected in the
  // profile; in the second the first argument is an existing file and its directory is used.
  // fs::canonical throws for a path that doesn't exist, and bin is created after this table, so it
  // is appended to the resolved temp directory.
  const Case cases[] = {{{"serve", "--port", "1"}, fs::canonical(t.path()) / "bin"},
                        {{script.string(), "gateway"}, fs::canonical(t.path())}};
  fs::create_directories(t.path() / "bin");
  for (const auto& c : cases) {
    pm::SessionLaunchConfig cfg;
    cfg.binary_path = t.path() / "bin" / "goose";
    cfg.args = c.args;
    cfg.silo_path = t.path() / "silo";
    cfg.silo_id = "alpha";
    cfg.port = 9;
    sb::SeatbeltStrategy s(fake_exec);
    ASSERT_TRUE(s.is_supported());
    auto w = s.wrap(cfg, data);
    ASSERT_TRUE(w) << w.error().to_string();
    auto profile = data / "sandbox-profiles" / "alpha.sb";
    std::vector<std::string> want = {"-f", profile.string(), cfg.binary_path.string()};
    want.insert(want.end(), c.args.begin(), c.args.end());
    // The command names sandbox-exec without a directory, although the strategy was built with the
    // full path of the file in the temp directory.
    EXPECT_EQ(w->binary_path, "sandbox-exec");
    EXPECT_EQ(w->args, want);
    EXPECT_EQ(w->silo_id, "alpha");
    EXPECT_EQ(w->port, 9);
    std::ifstream in(profile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("  (subpath \"" + c.script_dir.string() + "\")\n"), std::string::npos)
        << c.script_dir;
  }
}

TEST(SandboxStrategy, GoogleWorkspaceNeedsAnAbsoluteHome) {
  TempDir t;
  // HOME belongs to the whole test process, so the old value is put back at the end. It is copied
  // into a string because a later setenv may invalidate the pointer from getenv.
  const char* old = std::getenv("HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto fake_exec = t.path() / "sandbox-exec";
  { std::ofstream(fake_exec) << ""; }
  pm::SessionLaunchConfig cfg;
  cfg.binary_path = "/nx/goose";
  cfg.silo_path = t.path();
  cfg.silo_id = "g";
  cfg.google_workspace_gog_path = "/nx/gog";
  // The cast gives the three elements one type, which the braced list needs. An unset or relative
  // home doesn't fail the launch: wrap still succeeds and leaves the gog rules out.
  for (const char* home : {static_cast<const char*>(nullptr), "relative/home", "/home/ann"}) {
    if (home)
      ::setenv("HOME", home, 1);
    else
      ::unsetenv("HOME");
    auto w = sb::SeatbeltStrategy(fake_exec).wrap(cfg, t.path() / "data");
    ASSERT_TRUE(w);
    // The passes share one g.sb, named after the silo, so the third pass holds only if wrap writes
    // the file anew.
    std::ifstream in(t.path() / "data" / "sandbox-profiles" / "g.sb");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("/nx/gog") != std::string::npos, home && home[0] == '/')
        << (home ? home : "unset");
  }
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(SandboxStrategy, SelectionNeverFallsBackToUnsandboxed) {
  using taluvo::core::sandbox_settings::Posture;
  TempDir t;
  taluvo::base::log::testing::Capture capture;
  sb::StrategyOptions none;
  none.sandbox_exec = t.path() / "missing-sandbox-exec";
  auto off = sb::select_strategy(Posture::Off, none);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->name(), "null");
  pm::SessionLaunchConfig cfg;
  cfg.silo_id = "alpha";
  cfg.binary_path = "/nx/goose";
  auto w = (*off)->wrap(cfg, t.path());
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w == cfg);
  // Running without a sandbox must show in the log. The capture keeps the two targets apart: the
  // warning under ::null that names the silo isn't part of this count.
  EXPECT_EQ(capture.messages("process_manager::sandbox").size(), 1u);
  EXPECT_EQ(capture.messages("process_manager::sandbox::null"),
            std::vector<std::string>{"silo 'alpha' running WITHOUT sandbox (sandbox-posture marker "
                                     "is 'off', or TALUVO_UNSAFE_NO_SANDBOX=1 in a debug build)"});

  auto enforce = sb::select_strategy(Posture::Enforce, none);
  ASSERT_FALSE(enforce);
  EXPECT_EQ(enforce.error().to_string(),
            "sandbox unavailable: sandbox-exec not found. Install Xcode Command Line Tools or "
            "ensure /usr/bin/sandbox-exec is present.");

  auto with_seatbelt = none;
  with_seatbelt.sandbox_exec = t.path() / "sandbox-exec";
  { std::ofstream(with_seatbelt.sandbox_exec) << ""; }
  auto s = sb::select_strategy(Posture::Enforce, with_seatbelt);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->name(), "seatbelt");
  // The posture decides first: Off gives the null strategy even where sandbox-exec is present.
  auto off_anyway = sb::select_strategy(Posture::Off, with_seatbelt);
  EXPECT_EQ((*off_anyway)->name(), "null");

  auto with_landlock = none;
  with_landlock.landlock = true;
  auto l = sb::select_strategy(Posture::Enforce, with_landlock);
  // The outcome depends on the kernel the test runs on, so both are spelled out. Below version 1,
  // asking for Landlock must give an Unavailable error and not some other strategy.
  if (sb::landlock_abi_version() >= 1) {
    ASSERT_TRUE(l) << l.error().to_string();
    EXPECT_EQ((*l)->name(), "landlock-only");
  } else {
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, sb::SandboxError::Kind::Unavailable);
    EXPECT_NE(l.error().detail.find("Landlock is not available in this kernel."),
              std::string::npos);
  }
}
