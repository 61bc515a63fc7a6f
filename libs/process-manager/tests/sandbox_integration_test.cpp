#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/spawn.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace sb = taluvo::process_manager::sandbox;
namespace fs = std::filesystem;

namespace {

// The policy grants the temporary folders, so the fixture must live outside them.
fs::path fixture_root() {
  return taluvo::testing::outside_granted_temp(taluvo::testing::binary_dir());
}

class BuildDir {
 public:
  BuildDir() {
    std::random_device rd;
    const auto root = fixture_root();
    if (root.empty()) return;
    path_ = root / ("pm-landlock-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  bool usable() const { return !path_.empty(); }
  ~BuildDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(LandlockStrategy, AgentWritesOnlyItsSiloAndNeverReadsHostSecrets) {
  if (sb::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
#if defined(__SANITIZE_THREAD__)
  // Run as root, the silo is bound through an id-mapping user namespace made in a forked child;
  // ThreadSanitizer starts its own thread again in every forked child, and a process with two
  // threads cannot make a user namespace.
  if (::geteuid() == 0)
    GTEST_SKIP() << "ThreadSanitizer's thread in a forked child forbids the user namespace";
#endif
  BuildDir d;
  if (!d.usable()) GTEST_SKIP() << "no writable folder outside the granted temporary folders";
  const auto silo = d.path() / "silos" / "alpha";
  const auto data = d.path() / ".taluvo";
  const auto outside = d.path() / "elsewhere";
  fs::create_directories(silo);
  fs::create_directories(data / "tokens");
  fs::create_directories(outside);
  { std::ofstream(data / "tokens" / "alpha.token") << "secret"; }

  pm::SessionLaunchConfig cfg;
  cfg.binary_path = "/bin/sh";
  // Shell builtins only: the agent may exec nothing but its own program.
  cfg.args = {"-c",
              "echo ok > \"$0/inside\"; "
              "if (echo bad > \"$1/outside\") 2>/dev/null; then echo wrote-outside; else echo "
              "no-write; fi > \"$0/r1\"; "
              "if (read x < \"$2\") 2>/dev/null; then echo read-token; else echo no-read; fi > "
              "\"$0/r2\"; if kill -0 \"$3\" 2>/dev/null; then echo signalled; else echo no-signal; "
              "fi > \"$0/r3\"; echo done > \"$0/done\"; read _held_until_stdin_closes; exit 0",
              silo.string(),
              outside.string(),
              (data / "tokens" / "alpha.token").string(),
              std::to_string(::getpid())};
  cfg.silo_path = silo;
  cfg.silo_id = "alpha";
  cfg.port = 1;
  sb::LandlockStrategy strategy;
  ASSERT_TRUE(strategy.is_supported());
  EXPECT_EQ(strategy.name(), "landlock-only");
  auto wrapped = strategy.wrap(cfg, data);
  ASSERT_TRUE(wrapped) << wrapped.error().to_string();
  // The agent's own command, confined at spawn by the attached plan.
  auto same = *wrapped;
  same.sandbox_evidence.reset();
  EXPECT_TRUE(same == cfg);
  ASSERT_TRUE(wrapped->confinement);
  EXPECT_TRUE(fs::exists(data / "sandbox-profiles" / "alpha.sb"));

  auto spawned = pm::spawn_from_config(*wrapped);
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  (void)spawned->child->take_stdin();  // closing stdin lets the agent finish
  auto status = spawned->child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->raw();
  EXPECT_EQ(slurp(silo / "done"), "done\n");
  EXPECT_EQ(slurp(silo / "inside"), "ok\n");
  EXPECT_EQ(slurp(silo / "r1"), "no-write\n");
  EXPECT_EQ(slurp(silo / "r2"), "no-read\n");
  // The application is not even visible from the agent's PID namespace.
  EXPECT_EQ(slurp(silo / "r3"), "no-signal\n");
  EXPECT_FALSE(fs::exists(outside / "outside"));
}

TEST(LandlockStrategy, BrokenRulesetNeverRunsTheAgentUnconfined) {
  if (sb::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  BuildDir d;
  pm::SessionLaunchConfig cfg;
  cfg.binary_path = "/bin/sh";
  cfg.args = {"-c", "echo ran > \"$0/ran\"", d.path().string()};
  cfg.silo_path = d.path();
  cfg.silo_id = "alpha";
  // A plan that cannot be carried out (its one mount source is gone) fails the spawn.
  auto plan = std::make_shared<taluvo::base::process::Confinement>();
  taluvo::base::process::MountStep gone;
  gone.kind = taluvo::base::process::MountStep::Kind::Bind;
  gone.source = (d.path() / "no-such-folder").string();
  gone.target = "/usr";
  plan->mounts.push_back(gone);
  plan->uid = ::geteuid() == 0 ? sb::kRootAgentId : ::geteuid();
  plan->gid = ::geteuid() == 0 ? sb::kRootAgentId : ::getegid();
  cfg.confinement = plan;
  auto spawned = pm::spawn_from_config(cfg);
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().to_string().find("failed to spawn process"), std::string::npos)
      << spawned.error().to_string();
  EXPECT_FALSE(fs::exists(d.path() / "ran"));
}
