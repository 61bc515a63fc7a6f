#include "taluvo/silo_lifecycle/runtime_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = taluvo::silo_lifecycle;
using Kind = sl::ProvisionNeed::Kind;

class Provisioning : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"provision-"};
  fs::path data() const { return tmp / ".taluvo"; }
  std::string install(std::string_view bytes) {
    fs::create_directories(data() / "runtime");
    std::ofstream(data() / "runtime" / "goose", std::ios::binary) << bytes;
    return *taluvo::process_manager::file_sha256(data() / "runtime" / "goose");
  }
};

TEST_F(Provisioning, NeedFollowsRuntimeAndPin) {
  // The folder has no binary yet, but the answer is NotGoose and not Needed: the runtime name is
  // judged first, and an absent name counts as another runtime.
  EXPECT_EQ(sl::goose_provision_need(data(), std::nullopt, "x").kind, Kind::NotGoose);
  EXPECT_EQ(sl::goose_provision_need(data(), "openclaw", "x").kind, Kind::NotGoose);
  auto missing = sl::goose_provision_need(data(), "goose", "x");
  EXPECT_EQ(missing.kind, Kind::Needed);
  EXPECT_EQ(missing.reason, "no Goose binary at " + (data() / "runtime" / "goose").string());
  auto pin = install("goose build");
  EXPECT_EQ(sl::goose_provision_need(data(), "goose", pin).kind, Kind::Satisfied);
  // A pin of the right length that differs from the file's hash: having some binary in place is
  // not enough.
  EXPECT_EQ(sl::goose_provision_need(data(), "goose", std::string(64, '0')).kind, Kind::Needed);
  std::string upper = pin;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The pin matches in either letter case, and the hash handed back is the lower-case one computed
  // from the file.
  EXPECT_EQ(sl::current_hash_if_satisfied(data() / "runtime" / "goose", upper).value(), pin);
}

TEST_F(Provisioning, SecondProvisioningWithoutWaitingGivesUpAtOnce) {
  // The lock belongs to this value, so it must stay alive until the creation attempt below has
  // been refused.
  auto held = sl::acquire_goose_provision_lock_with_wait(data(), true);
  ASSERT_TRUE(held);
  auto second = sl::acquire_goose_provision_lock_with_wait(data(), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "another Goose provisioning or repair is already in progress on this machine");
  sl::LifecycleContext ctx;
  ctx.workspace_dir = tmp.path();
  ctx.data_dir = data();
  // Creation does not queue behind the held lock. It fails at once, with the lock's own message
  // after a prefix saying that no silo was made.
  auto refused = taluvo::testing::run(sl::provision_goose_before_create(ctx, std::string("goose")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Goose provisioning failed, so the silo was not created: another Goose provisioning or "
            "repair is already in progress on this machine");
}

TEST_F(Provisioning, RepairOfAMatchingBinaryFetchesNothing) {
  auto settings = std::make_shared<sl::LifecycleSettings>();
  // The pin is the hash of the file just installed, so the repair finds nothing to replace.
  settings->goose_sha256 = install("goose build");
  settings->releases_base_url = "http://127.0.0.1:9";  // never asked
  sl::LifecycleContext ctx;
  ctx.workspace_dir = tmp.path();
  ctx.data_dir = data();
  ctx.settings = settings;
  auto repaired = taluvo::testing::run(sl::repair_goose_runtime(ctx));
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_FALSE(repaired->repaired);
  // With no replacement, the hash before and the hash after are the same.
  EXPECT_EQ(repaired->previous_hash, settings->goose_sha256);
  EXPECT_EQ(repaired->hash, settings->goose_sha256);
}

}  // namespace
