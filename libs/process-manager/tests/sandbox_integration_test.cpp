#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/spawn.hpp"

namespace pm = taluvo::process_manager;
namespace sb = taluvo::process_manager::sandbox;
namespace fs = std::filesystem;

namespace {

// Outside /tmp on purpose: the policy grants the temporary folders.
class BuildDir {
 public:
  BuildDir() {
    std::random_device rd;
    path_ = fs::path(TALUVO_BINARY_DIR) / ("pm-landlock-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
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
  BuildDir d;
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
              "\"$0/r2\"; echo done > \"$0/done\"; read _held_until_stdin_closes; exit 0",
              silo.string(), outside.string(), (data / "tokens" / "alpha.token").string()};
  cfg.silo_path = silo;
  cfg.silo_id = "alpha";
  cfg.port = 1;
  sb::LandlockStrategy strategy(TALUVO_LANDLOCK_EXEC);
  ASSERT_TRUE(strategy.is_supported());
  EXPECT_EQ(strategy.name(), "landlock-only");
  auto wrapped = strategy.wrap(cfg, data);
  ASSERT_TRUE(wrapped) << wrapped.error().to_string();
  EXPECT_EQ(wrapped->binary_path, fs::path(TALUVO_LANDLOCK_EXEC));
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
  EXPECT_FALSE(fs::exists(outside / "outside"));
}

TEST(LandlockStrategy, BrokenPolicyNeverRunsTheAgentUnconfined) {
  if (sb::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  BuildDir d;
  { std::ofstream(d.path() / "bad.landlock") << "[not an object]"; }
  pm::SessionLaunchConfig cfg;
  cfg.binary_path = TALUVO_LANDLOCK_EXEC;
  cfg.args = {(d.path() / "bad.landlock").string(), "/bin/sh", "-c", "echo ran > \"$0/ran\"",
              d.path().string()};
  cfg.silo_path = d.path();
  cfg.silo_id = "alpha";
  auto spawned = pm::spawn_from_config(cfg);
  if (spawned) {
    auto status = spawned->child->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), 126);
  } else {
    EXPECT_NE(spawned.error().to_string().find("exit code 126"), std::string::npos)
        << spawned.error().to_string();
  }
  EXPECT_FALSE(fs::exists(d.path() / "ran"));
}
