/*
 * Pins the JSON parameters sent to start programs, plain shells and installers, mostly by
 * comparing the complete dumped text, so key order counts as well as content. The later tests look
 * at the pieces that go into them: display colours, the script that cleans the environment, and
 * the quoting of text placed in a shell script. Invalid input has to come back as an error with an
 * exact message. Some tests change SHELL or HOME, which the code under test reads from the process
 * environment.
 */
#include "taluvo/kc_client/params.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "taluvo/kc_client/install.hpp"
#include "taluvo/kc_client/launch_shell.hpp"

namespace taluvo::kc_client {
namespace {

TEST(KcRunParams, BasicCodexRequest) {
  RunRequest r;
  r.program = AgentCliProgram::Codex;
  // The caller's "program" label loses to the real program, "x" is kept and "taluvo" is added.
  // Fields the request leaves unset don't appear in the output at all.
  r.labels = {{"program", "other"}, {"x", "y"}};
  auto p = run_params(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(
      p->dump(),
      R"({"argv":["codex"],"outlive_parent":false,"labels":{"program":"codex","taluvo":"1","x":"y"}})");
}

TEST(KcRunParams, AllFieldsInOrder) {
  RunRequest r;
  r.cwd = "/w";
  r.name = "n";
  r.parent = "p";
  r.caller = "c";
  r.size = InitialSize{100, 30};
  r.outlive_parent = true;
  r.no_notify = true;
  r.program = AgentCliProgram::Antigravity;
  auto p = run_params(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(
      p->dump(),
      R"({"argv":["agy"],"cwd":"/w","name":"n","parent":"p","caller":"c","size":{"cols":100,"rows":30},"outlive_parent":true,"no_notify":true,"labels":{"program":"agy","taluvo":"1"}})");
  // The byte 0xff can't occur in UTF-8, so the path can't be put into JSON. The message shows it
  // as the replacement character U+FFFD, whose bytes are EF BF BD.
  r.cwd = std::filesystem::path("/w/\xff");
  EXPECT_EQ(run_params(r).error().to_string(),
            "protocol violation: working directory /w/\xEF\xBF\xBD is not valid UTF-8");
}

TEST(KcRunParams, OptionsChooseTheLaunchScript) {
  ::setenv("SHELL", "/bin/sh", 1);
  RunRequest r;
  r.program = AgentCliProgram::ClaudeCode;
  // With arguments alone the command stays as it is, without a shell around it.
  RunOptions plain;
  plain.args = {"--resume", "x"};
  auto p = run_params_with_options(r, plain, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["argv"].dump(), R"(["claude","--resume","x"])");
  // argv must remain the first key, also below, where the wrapped command replaces the plain one.
  EXPECT_EQ(p->begin().key(), "argv");

  RunOptions scrub = plain;
  scrub.scrub_env = true;
  p = run_params_with_options(r, scrub, std::nullopt);
  ASSERT_TRUE(p);
  auto expected =
      wrap_in_login_shell("/bin/sh", *scrub_env_script(std::nullopt), {"claude", "--resume", "x"});
  EXPECT_EQ((*p)["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(p->begin().key(), "argv");

  RunOptions fallback = plain;
  fallback.display = TerminalDisplay{"#000000", std::nullopt, std::nullopt, std::nullopt};
  // A fallback is enough to bring in the launch script, even though scrub_env is off.
  p = run_params_with_options(r, fallback, std::vector<std::string>{"it's"});
  ASSERT_TRUE(p);
  auto argv = (*p)["argv"].get<std::vector<std::string>>();
  // Index 10 is where the wrapper places the inner script. A single quote can't be escaped inside
  // single quotes, so it's becomes 'it', an escaped quote, and 's'.
  EXPECT_NE(argv.at(10).find("exec \"$1\" 'it'\\''s'\n"), std::string::npos);
  EXPECT_EQ((*p)["display"].dump(), R"({"fg":"#000000"})");
  EXPECT_EQ((--p->end()).key(), "display");
}

TEST(KcRunParams, ShellParams) {
  // A plain shell is a login shell and outlives its parent, unlike the default of a program
  // request. Its label order also differs, with "taluvo" first.
  auto p = shell::shell_params_for("/bin/bash", "/home/u", InitialSize{80, 24});
  ASSERT_TRUE(p);
  EXPECT_EQ(
      p->dump(),
      R"({"argv":["/bin/bash","-l"],"cwd":"/home/u","size":{"cols":80,"rows":24},"outlive_parent":true,"labels":{"taluvo":"1","program":"shell"}})");
}

TEST(KcDisplayParam, ColoursAndCell) {
  struct Case {
    TerminalDisplay display;
    std::string expected;  // JSON, "none", or error text
  };
  // An empty display yields no parameter, not an empty object, and otherwise only the fields that
  // are set appear. Letter case is kept; "#12345" is one digit short and "G" isn't a hex digit.
  const std::vector<Case> cases = {
      {{}, "none"},
      {{std::nullopt, std::nullopt, std::nullopt, std::pair<std::uint32_t, std::uint32_t>{8, 16}},
       R"({"cell":[8,16]})"},
      {{"#aAbB09", "#000000", "#ffffff", std::nullopt},
       R"({"fg":"#aAbB09","bg":"#000000","cursor":"#ffffff"})"},
      {{"#12345", std::nullopt, std::nullopt, std::nullopt},
       "protocol violation: display colour #12345 is not #rrggbb"},
      {{std::nullopt, "#12345G", std::nullopt, std::nullopt},
       "protocol violation: display colour #12345G is not #rrggbb"},
  };
  for (const auto& c : cases) {
    auto r = display_param(c.display);
    std::string got = !r ? r.error().to_string() : (*r ? (*r)->dump() : "none");
    EXPECT_EQ(got, c.expected);
  }
}

TEST(KcScrubScript, ColorfgbgRule) {
  // The quotes are needed because a bare semicolon would end the export command. An empty value is
  // accepted, a letter is refused, and without a value the name doesn't appear in the script at
  // all.
  EXPECT_NE(scrub_env_prelude("0;15")->find("\nexport COLORFGBG='0;15'\n"), std::string::npos);
  EXPECT_TRUE(scrub_env_prelude(""));
  EXPECT_EQ(scrub_env_prelude("0;15a").error().to_string(),
            "protocol violation: COLORFGBG must be digits and ';'");
  EXPECT_EQ(scrub_env_prelude(std::nullopt)->find("COLORFGBG"), std::string::npos);
  EXPECT_EQ(
      scrub_env_script_with_fallback(std::nullopt, {std::string("a\0b", 3)}).error().to_string(),
      "protocol violation: fallback argument contains NUL");
  EXPECT_EQ(kScrubAllowList.size(), 37u);
}

TEST(KcInstaller, ParamsWithoutHome) {
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is unset, because the pointer from getenv may not hold afterwards.
  std::string saved = old_home != nullptr ? old_home : "";
  ::unsetenv("HOME");
  auto p = installer_params(InstallHarness::Codex);
  // HOME is put back before the first ASSERT, so a failure can't leave later tests without it.
  if (old_home != nullptr) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(p);
  // Without a home there is no directory to start in, so "cwd" is left out and not sent empty.
  EXPECT_FALSE(p->contains("cwd"));
  EXPECT_EQ((*p)["name"], "install.codex");
  EXPECT_EQ((*p)["labels"].dump(), R"({"install":"codex","taluvo":"1"})");
  auto argv = (*p)["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 3u);
  // Counted from the end, because the login shell wrapper in front varies with SHELL.
  EXPECT_EQ(argv[argv.size() - 3], "/bin/bash");
  EXPECT_EQ(argv.back(), installer_script(InstallHarness::Codex));
}

TEST(KcInstaller, AddressIsQuoted) {
  InstallerSources sources;
  // Unquoted, the semicolon would end the download command and run the rest as a second one;
  // inside single quotes it is just part of the address.
  sources.claude = "https://example.test/install.sh; touch /tmp/pwned";
  auto script = installer_script(InstallHarness::Claude, sources);
  EXPECT_NE(script.find("-o \"$f\" 'https://example.test/install.sh; touch /tmp/pwned' && "),
            std::string::npos);
}

}  // namespace
}  // namespace taluvo::kc_client
