/*
 * Checks how commands are wrapped in a login shell, how PATH is read back from noisy shell output,
 * and how a program is found on that PATH. The first tests compare exact argument vectors and
 * strings; the later ones write small scripts into a temporary directory, make them executable and
 * run them as real processes. The last test joins script building, wrapping and spawning, so a
 * quoting mistake in one of these steps shows up in the recorded output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/detect.hpp"
#include "taluvo/kc_client/launch_shell.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"

namespace taluvo::kc_client {
namespace {

TEST(KcLaunchShell, WrapByShellKind) {
  // The outer /bin/sh takes "sh" as $0, so the fish path and everything after it are its
  // positional parameters. The inner script lands at index 10, with its own "sh" as $0 and
  // "claude" as $1.
  auto fish = wrap_in_login_shell("/usr/local/bin/fish", "INNER", {"claude"});
  EXPECT_EQ(fish, (std::vector<std::string>{"/bin/sh", "-ec", std::string(kLaunchCwdScript), "sh",
                                            "/usr/local/bin/fish", "-lic",
                                            std::string(kFishExecScript), "/usr/local/bin/fish",
                                            "/bin/sh", "-c", "INNER", "sh", "claude"}));
  // For tcsh no login shell is started: the inner script runs directly under /bin/sh, with "a" and
  // "b" as $1 and $2.
  EXPECT_EQ(wrap_in_login_shell("/bin/tcsh", "INNER", {"a", "b"}),
            (std::vector<std::string>{"/bin/sh", "-c", "INNER", "sh", "a", "b"}));
  EXPECT_EQ(probe_argv("/usr/local/bin/fish", "P").at(2), kFishExecScript);
  // The probe has no working-directory step in front. For zsh, +m turns job control off, and the
  // path after the exec text fills $0, so "$@" begins at /bin/sh.
  EXPECT_EQ(probe_argv("/bin/zsh", "P"),
            (std::vector<std::string>{"/bin/zsh", "+m", "-lic", "exec \"$@\"", "/bin/zsh",
                                      "/bin/sh", "-c", "P", "sh"}));
  // The length is pinned, so an edit to the launch script has to change this number too.
  EXPECT_EQ(kLaunchCwdScript.size(), 123u);
}

TEST(KcLaunchShell, MarkedPath) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // The last marked block that isn't empty wins: /b replaces /a in the second case, while the
  // empty second block in the third leaves /a standing. Carriage returns around the markers and
  // the value are dropped.
  const std::vector<Case> cases = {
      {"motd noise\n__TALUVO_PATH_START__\n/usr/bin:/bin\n__TALUVO_PATH_END__\nbye\n",
       "/usr/bin:/bin"},
      {"__TALUVO_PATH_START__\r\n/a\r\n__TALUVO_PATH_END__\n__TALUVO_PATH_START__\n/b\n"
       "__TALUVO_PATH_END__\n",
       "/b"},
      {"__TALUVO_PATH_START__\n/a\n__TALUVO_PATH_END__\n__TALUVO_PATH_START__\n\n"
       "__TALUVO_PATH_END__\n",
       "/a"},
      {"nothing here\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_marked_path(c.output), c.expected) << c.output;
}

TEST(KcDetect, InstallerDirsAndPathSearch) {
  // The installer directory goes at the end, and only if it isn't listed yet. An empty PATH gives
  // no leading colon, since an empty entry would mean the current directory, and without a home
  // the PATH comes back unchanged.
  EXPECT_EQ(append_known_installer_dirs("/usr/bin", std::filesystem::path("/Users/u")),
            "/usr/bin:/Users/u/.local/bin");
  EXPECT_EQ(append_known_installer_dirs("/usr/bin:/Users/u/.local/bin",
                                        std::filesystem::path("/Users/u")),
            "/usr/bin:/Users/u/.local/bin");
  EXPECT_EQ(append_known_installer_dirs("", std::filesystem::path("/Users/u")),
            "/Users/u/.local/bin");
  EXPECT_EQ(append_known_installer_dirs("/usr/bin", std::nullopt), "/usr/bin");

  kc_test::TempDir dir;
  std::filesystem::create_directories(dir / "a" / "codex");  // a folder of that name
  std::filesystem::create_directories(dir / "b");
  std::ofstream(dir / "b" / "codex") << "not executable";
  std::filesystem::create_directories(dir / "c");
  // The version is the first line with text, trimmed: the empty line and the line of spaces are
  // passed over and "more" is ignored.
  std::ofstream(dir / "c" / "codex") << "#!/bin/sh\nprintf '\\n   \\ncodex 1.2.3   \\nmore\\n'\n";
  ::chmod((dir / "c" / "codex").c_str(), 0755);
  // The search has to get past a directory named codex, an empty entry and a file without the
  // execute bit before it reaches the one in c.
  std::string path =
      (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();
  auto found = detect_program(AgentCliProgram::Codex, path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir / "c" / "codex");
  EXPECT_EQ(found->version, "codex 1.2.3");
  EXPECT_FALSE(find_on_path("claude", path));
}

TEST(KcLaunchShell, ProbeReadsPathAndKillsAHangingShell) {
  auto path = kc_test::run(probe_login_shell_path(std::string("/bin/sh"), std::chrono::seconds(5)));
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->empty());

  kc_test::TempDir dir;
  auto shell = dir / "sh";
  // The background sleep inherits the shell's output, so killing the shell alone could leave that
  // output open for 30 seconds. The 10 second bound below would catch such a wait.
  std::ofstream(shell) << "#!/bin/sh\nsleep 30 &\nsleep 30\n";
  ::chmod(shell.c_str(), 0755);
  base::log::testing::Capture capture;
  auto start = std::chrono::steady_clock::now();
  auto none = kc_test::run(probe_login_shell_path(shell.string(), std::chrono::milliseconds(300)));
  EXPECT_FALSE(none);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto messages = capture.messages("kc_client::launch_shell");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "login shell " + shell.string() + " did not report PATH within 300ms");
}

}  // namespace
}  // namespace taluvo::kc_client

namespace taluvo::kc_client {
namespace {

// The launch script in a real shell: the environment is scrubbed, a failing run falls back to
// the program with the fallback arguments, and no argument text is run as shell code.
TEST(KcLaunchShell, FallbackScriptRunsWithScrubbedEnvironmentAndQuotedArguments) {
  kc_test::TempDir dir;
  auto rec = dir / "rec";
  // The recorder appends because it runs twice, and its exit code 3 is what makes the first run
  // count as failed and brings on the fallback.
  std::ofstream(rec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"${SECRET_TOKEN:-unset}\" \"$PWD\" >> "
                     << (dir / "out").string() << "\nexit 3\n";
  ::chmod(rec.c_str(), 0755);
  const std::vector<std::string> fallback = {"it's", "$(touch " + (dir / "pwned").string() + ")",
                                             "a b"};
  auto script = scrub_env_script_with_fallback(std::nullopt, fallback);
  ASSERT_TRUE(script);
  auto argv = wrap_in_login_shell("/bin/sh", *script, {rec.string(), "--first"});
  base::process::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"SECRET_TOKEN", "s3cr3t"}};
  o.cwd = dir.path();
  auto out = base::process::run(o, {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->status.code(), 3);
  auto text = *base::files::read_file(dir / "out");
  const std::string d = std::filesystem::canonical(dir.path()).string();
  // The first run sees only --first and the second only the three fallback arguments, one line
  // each. Both print "unset" for the token although the spawn environment sets it. The directory
  // is compared in canonical form because the temporary path may contain a symbolic link.
  EXPECT_EQ(text, "--first\nunset\n" + d + "\nit's\n$(touch " + (dir / "pwned").string() +
                      ")\na b\nunset\n" + d + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

}  // namespace
}  // namespace taluvo::kc_client
