// Typed silo names to stored spellings, refused in each route family's own shape.

#include "taluvo/management_server/silo_name_http.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server {
namespace {

namespace fs = std::filesystem;

class SiloNameHttpTest : public ::testing::Test {
 protected:
  taluvo::testing::TempDir dir{"mgmt-names"};
  fs::path ws = dir.path();
  void silo(const std::string& name) { fs::create_directories(ws / "silos" / name); }
};

TEST_F(SiloNameHttpTest, ResolversAgreeOnMatchesAndDifferOnRefusals) {
  silo("Alpha");
  silo("twin");
  silo("Twin");
  std::string too_long(101, 'a');
  struct Case {
    std::string typed;
    std::string existing;   // resolve_existing_or_requested: name or "status:text"
    std::string chat_turn;  // "status/kind:text" or the name
    std::string chat_watch;
    std::string provider;
  };
  const std::string amb = "ambiguous silo name 'TWIN': matches both 'Twin' and 'twin'";
  const std::vector<Case> cases = {
      {"alpha", "Alpha", "Alpha", "Alpha", "Alpha"},
      {"ghost", "ghost", "ghost", "404/invalid:Unknown silo", "404:Silo 'ghost' not found"},
      {"TWIN", "409:" + amb, "409/busy:" + amb, "409/busy:" + amb, "409:" + amb},
      {"", "400:invalid silo name '': must not be empty",
       "400/invalid:invalid silo name '': must not be empty",
       "400/invalid:invalid silo name '': must not be empty",
       "400:invalid silo name '': must not be empty"},
  };
  auto chat = [](const std::expected<std::string, ChatRefusal>& r) {
    if (r) return *r;
    std::string body;
    core::append_chat_error(body, r.error().error);
    auto v = *base::json::parse(body);
    return std::to_string(r.error().status) + "/" + v["kind"].get<std::string>() + ":" +
           v["message"].get<std::string>();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto e = resolve_existing_or_requested(ws, c.typed);
    EXPECT_EQ(e ? *e : std::to_string(e.error().status_code()) + ":" + e.error().to_string(),
              c.existing);
    EXPECT_EQ(chat(resolve_chat_turn_silo(ws, c.typed)), c.chat_turn);
    EXPECT_EQ(chat(resolve_chat_watch_silo(ws, c.typed)), c.chat_watch);
    auto p = resolve_configure_provider_silo(ws, c.typed);
    EXPECT_EQ(p ? *p : std::to_string(p.error().status) + ":" + p.error().message, c.provider);
  }
  auto s = resolve_session_silo(ws, "", "Unknown silo");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().status, 404);
  EXPECT_EQ(s.error().message, "Unknown silo");
}

TEST_F(SiloNameHttpTest, InvalidNamesNeverTouchTheDisk) {
  if (::geteuid() == 0) {
    // Root reads any folder; make the inventory unreadable by replacing it with a file.
    fs::remove_all(ws / "silos");
    std::ofstream(ws / "silos") << "not a folder";
  } else {
    silo("x");
    ::chmod((ws / "silos").c_str(), 0);
  }
  auto r = resolve_existing_or_requested(ws, std::string(101, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status_code(), 400);
  auto ok_name = resolve_existing_or_requested(ws, "fine");
  ASSERT_FALSE(ok_name);
  EXPECT_EQ(ok_name.error().status_code(), 500);
  ::chmod((ws / "silos").c_str(), 0755);
}

TEST_F(SiloNameHttpTest, MissingSilosFolderIsAnEmptyInventory) {
  EXPECT_EQ(*resolve_existing_or_requested(ws, "new"), "new");
  auto p = resolve_configure_provider_silo(ws, "new");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "Silo 'new' not found");
}

TEST_F(SiloNameHttpTest, PersonalIsCreatedOnDemandForHarnessAgents) {
  auto r = resolve_or_create_harness_agent_silo(ws, {}, "personal", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "personal");
  EXPECT_TRUE(fs::is_directory(ws / "silos/personal"));
  auto cap = resolve_or_create_harness_agent_silo(ws, {}, "Personal", false);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().status, 404);
  auto sys = resolve_or_create_harness_agent_silo(ws, {}, "SYSTEM", true);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().status, 400);
  auto clash = resolve_or_create_harness_agent_silo(ws, {"personal"}, "PERSONAL", true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().status, 409);
  EXPECT_NE(clash.error().body.find("silo_exists"), std::string::npos);
}

TEST_F(SiloNameHttpTest, TrashRestoreTarget) {
  silo("taken");
  EXPECT_TRUE(validate_trash_restore_target(ws, "taken", true));
  EXPECT_FALSE(validate_trash_restore_target(ws, "System", true));
  auto clash = validate_trash_restore_target(ws, "TAKEN", false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, core::silo_trash::SiloTrashError::Kind::NameTaken);
  EXPECT_TRUE(validate_trash_restore_target(ws, "free", false));
}

}  // namespace
}  // namespace taluvo::management_server
