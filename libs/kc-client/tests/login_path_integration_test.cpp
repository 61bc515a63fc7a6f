// The PATH of the user's login shell, read with real shells and start files that print noise
// and add an entry only interactive shells get (as terminals do).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "taluvo/kc_client/launch_shell.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"

namespace taluvo::kc_client {
namespace {

namespace fs = std::filesystem;

// Puts the earlier value back at the end of its scope, or unsets the variable if there was none.
// The unnamed namespace keeps it apart from the class of the same name in the lifecycle tests.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write(const fs::path& p, const std::string& text) {
  // The fish configuration lies several directories deep, and an ofstream doesn't create missing
  // directories.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(KcLoginPath, StartFileNoiseStaysOutAndInteractiveEntriesAreIn) {
  struct Shell {
    std::string program;
    std::vector<std::pair<std::string, std::string>> files;  // relative to HOME
  };
  // A bash login shell reads .bash_profile but not .bashrc, so the profile sources it, and the "i"
  // in $- marks an interactive shell. zsh reads both of its files when it is login and
  // interactive, while fish has one file that asks for its own state.
  const Shell shells[] = {
      {"/usr/bin/bash",
       {{".bash_profile",
         "echo welcome from the profile\nexport PATH=\"$HOME/login:$PATH\"\n"
         ". \"$HOME/.bashrc\"\n"},
        {".bashrc",
         "case $- in *i*) export PATH=\"$HOME/interactive:$PATH\";; esac\n"
         "echo rc says hi\n"}}},
      {"/usr/bin/zsh",
       {{".zprofile", "echo welcome from the profile\nexport PATH=\"$HOME/login:$PATH\"\n"},
        {".zshrc", "export PATH=\"$HOME/interactive:$PATH\"\necho rc says hi\n"}}},
      {"/usr/bin/fish",
       {{".config/fish/config.fish",
         "echo welcome from the config\nset -gx PATH $HOME/login $PATH\n"
         "if status is-interactive\n  set -gx PATH $HOME/interactive $PATH\nend\n"}}},
  };
  for (const auto& s : shells) {
    // A missing shell is passed over on a developer's machine but counts as a failure where CI is
    // set, so the coverage can't shrink there unnoticed.
    if (!fs::exists(s.program)) {
      if (std::getenv("CI")) ADD_FAILURE() << s.program << " is missing; scripts/setup installs it";
      continue;
    }
    kc_test::TempDir home;
    fs::create_directories(home / "login");
    fs::create_directories(home / "interactive");
    for (const auto& [name, text] : s.files) write(home / name, text);
    ScopedEnv h("HOME", home.path().string());
    // fish looks here before falling back to HOME, so a value inherited from the user would hide
    // the test's configuration.
    ScopedEnv x("XDG_CONFIG_HOME", (home / ".config").string());
    auto path = probe_login_shell_path_blocking(s.program, std::chrono::seconds(20));
    ASSERT_TRUE(path) << s.program;
    // "welcome" and line breaks would show that start file output leaked into the value; the two
    // directories show that both the login and the interactive parts were run.
    EXPECT_EQ(path->find("welcome"), std::string::npos) << s.program << ": " << *path;
    EXPECT_EQ(path->find('\n'), std::string::npos) << s.program << ": " << *path;
    EXPECT_NE(path->find((home / "login").string()), std::string::npos) << s.program;
    EXPECT_NE(path->find((home / "interactive").string()), std::string::npos)
        << s.program << ": " << *path;

    // The cached reading the daemon and detection use is the same probe.
    ScopedEnv sh("SHELL", s.program);
    // Each pass expects the PATH of its own shell and home, so a reading kept from an earlier pass
    // would fail here.
    EXPECT_EQ(resolve_login_shell_path(), path) << s.program;
  }
}

}  // namespace
}  // namespace taluvo::kc_client
