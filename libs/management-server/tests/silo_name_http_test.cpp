// Typed silo names to stored spellings, refused in each route family's own shape.

#include "taluvo/management_server/silo_name_http.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server {
namespace {

namespace fs = std::filesystem;

// Checks how typed silo names become stored spellings, and how each resolver words its refusal. A
// silo here is just a directory under silos in a fresh temporary workspace. The answer_of
// overloads flatten each kind of result into one string, so a single table can compare five
// resolvers side by side. The later tests cover an inventory that cannot be read, one that is
// missing, silos created on demand and the target name of a trash restore.
class SiloNameHttpTest : public ::testing::Test {
 protected:
  taluvo::testing::TempDir dir{"mgmt-names"};
  // Members are initialised in declaration order, so dir must stay above ws.
  fs::path ws = dir.path();
  void silo(const std::string& name) { fs::create_directories(ws / "silos" / name); }
};

// Each resolver's answer as the route sends it: "status type body" for a refusal (the
// management error as its response, the chat refusal as its response, the status pairs as the
// plain text their routes answer), or the name it resolved to.
std::string answer_of(std::expected<std::string, ManagementError> r) {
  // The result is taken by value because into_response consumes the error it is called on.
  if (r) return *r;
  auto resp = std::move(r.error()).into_response();
  return std::to_string(resp.status) + " " +
         std::string(resp.headers.get("Content-Type").value_or("-")) + " " + resp.body;
}
std::string answer_of(const std::expected<std::string, ChatRefusal>& r) {
  if (r) return *r;
  auto resp = chat_refusal_response(r.error());
  return std::to_string(resp.status) + " " +
         std::string(resp.headers.get("Content-Type").value_or("-")) + " " + resp.body;
}
// These errors hold only a status and a message, so the string has no content type: "409
// ambiguous..." and not "409 text/plain...".
std::string answer_of(const std::expected<std::string, StatusMessage>& r) {
  if (r) return *r;
  return std::to_string(r.error().status) + " " + r.error().message;
}

TEST_F(SiloNameHttpTest, ResolversAgreeOnMatchesAndDifferOnRefusals) {
  // "twin" and "Twin" differ only in case, so the test needs a file system that keeps them apart.
  // ".hidden" exists on disk and is still refused below, which shows that the name rule decides
  // and not a failed lookup.
  silo("Alpha");
  silo("twin");
  silo("Twin");
  silo(".hidden");
  const std::string text = "text/plain; charset=utf-8 ";
  const std::string json = "application/json ";
  using K = core::ChatErrorKind;
  // The expected body is built with the same core function that writes chat errors, so the table
  // checks the status, kind and message chosen, not the JSON layout.
  auto chat = [&](int status, K kind, std::string_view message) {
    std::string body;
    core::append_chat_error(body, core::ChatError::make(kind, message));
    return std::to_string(status) + " " + json + body;
  };
  struct Case {
    std::string typed;
    std::string existing;  // resolve_existing_or_requested
    std::string chat_turn;
    std::string chat_watch;
    std::string session;  // invalid names answer the caller's text, "Unknown silo"
    std::string provider;
  };
  const std::string amb = "ambiguous silo name 'TWIN': matches both 'Twin' and 'twin'";
  // An exact spelling does not settle the tie: typing "twin" is refused although a folder has just
  // that name. Both messages list "Twin" first, whatever was typed.
  const std::string amb_exact = "ambiguous silo name 'twin': matches both 'Twin' and 'twin'";
  const std::string empty = "invalid silo name '': must not be empty";
  // One character over the limit; the row of 100 letters below is still accepted.
  const std::string long_name(101, 'a');
  // Call this only with names the validator refuses, because error() is read without a check.
  auto invalid = [&](const std::string& name) {
    return core::validate_silo_name(name).error().to_string();
  };
  const std::vector<Case> cases = {
      {"alpha", "Alpha", "Alpha", "Alpha", "Alpha", "Alpha"},
      {"ALPHA", "Alpha", "Alpha", "Alpha", "Alpha", "Alpha"},
      {"ghost", "ghost", "ghost", chat(404, K::Invalid, "Unknown silo"), "ghost",
       "404 Silo 'ghost' not found"},
      {std::string(100, 'g'), std::string(100, 'g'), std::string(100, 'g'),
       chat(404, K::Invalid, "Unknown silo"), std::string(100, 'g'),
       "404 Silo '" + std::string(100, 'g') + "' not found"},
      {"TWIN", "409 " + text + amb, chat(409, K::Busy, amb), chat(409, K::Busy, amb), "409 " + amb,
       "409 " + amb},
      {"twin", "409 " + text + amb_exact, chat(409, K::Busy, amb_exact),
       chat(409, K::Busy, amb_exact), "409 " + amb_exact, "409 " + amb_exact},
      {"", "400 " + text + empty, chat(400, K::Invalid, empty), chat(400, K::Invalid, empty),
       "404 Unknown silo", "400 " + empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(answer_of(resolve_existing_or_requested(ws, c.typed)), c.existing);
    EXPECT_EQ(answer_of(resolve_chat_turn_silo(ws, c.typed)), c.chat_turn);
    EXPECT_EQ(answer_of(resolve_chat_watch_silo(ws, c.typed)), c.chat_watch);
    EXPECT_EQ(answer_of(resolve_session_silo(ws, c.typed, "Unknown silo")), c.session);
    EXPECT_EQ(answer_of(resolve_configure_provider_silo(ws, c.typed)), c.provider);
  }
  // Names every resolver refuses before it looks at the disk, each in its own shape.
  for (const std::string& bad :
       {long_name, std::string(".hidden"), std::string("a/b"), std::string("a\\b"),
        std::string("tab\there"), std::string("c1\xc2\x85x"), std::string("..")}) {
    SCOPED_TRACE(base::text::debug_quote(bad));
    const std::string why = invalid(bad);
    EXPECT_EQ(answer_of(resolve_existing_or_requested(ws, bad)), "400 " + text + why);
    EXPECT_EQ(answer_of(resolve_chat_turn_silo(ws, bad)), chat(400, K::Invalid, why));
    EXPECT_EQ(answer_of(resolve_chat_watch_silo(ws, bad)), chat(400, K::Invalid, why));
    // The session resolver does not give the reason: each bad name gets the caller's text with a
    // 404.
    EXPECT_EQ(answer_of(resolve_session_silo(ws, bad, "Unknown silo")), "404 Unknown silo");
    EXPECT_EQ(answer_of(resolve_configure_provider_silo(ws, bad)), "400 " + why);
  }
}

TEST_F(SiloNameHttpTest, AnUnreadableInventoryIsAServerErrorInEveryShape) {
  // An ordinary file in place of the folder makes the listing fail, even for root, whom permission
  // bits would not stop.
  fs::remove_all(ws / "silos");
  std::ofstream(ws / "silos") << "not a folder";
  // The name has to be valid, or the resolvers would refuse it before reading the inventory.
  const std::string name = "fine";
  auto existing = answer_of(resolve_existing_or_requested(ws, name));
  EXPECT_TRUE(existing.starts_with("500 text/plain; charset=utf-8 ")) << existing;
  auto turn = resolve_chat_turn_silo(ws, name);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().status, 500);
  EXPECT_EQ(turn.error().error.kind, core::ChatErrorKind::Storage);
  auto watch = resolve_chat_watch_silo(ws, name);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().error.kind, core::ChatErrorKind::Storage);
  auto session = resolve_session_silo(ws, name, "Unknown silo");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().status, 500);
  auto provider = resolve_configure_provider_silo(ws, name);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().status, 500);
  // The same operating-system text in each.
  const std::string os_text = provider.error().message;
  EXPECT_FALSE(os_text.empty());
  // The full string is compared, so the system's message must reach the plain text body unchanged,
  // with nothing added.
  EXPECT_EQ(existing, "500 text/plain; charset=utf-8 " + os_text);
  EXPECT_EQ(turn.error().error.message, os_text);
  EXPECT_EQ(session.error().message, os_text);
}

TEST_F(SiloNameHttpTest, InvalidNamesNeverTouchTheDisk) {
  if (::geteuid() == 0) {
    // Root reads any folder; make the inventory unreadable by replacing it with a file.
    fs::remove_all(ws / "silos");
    std::ofstream(ws / "silos") << "not a folder";
  } else {
    // Creates the silos folder, so that there is something to take the permissions from.
    silo("x");
    ::chmod((ws / "silos").c_str(), 0);
  }
  // If the disk were read first, this would be a 500; the 400 shows that the length check comes
  // earlier.
  auto r = resolve_existing_or_requested(ws, std::string(101, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status_code(), 400);
  // The counterpart: a valid name does reach the same inventory and fails with 500, which proves
  // it really is unreadable.
  auto ok_name = resolve_existing_or_requested(ws, "fine");
  ASSERT_FALSE(ok_name);
  EXPECT_EQ(ok_name.error().status_code(), 500);
  ::chmod((ws / "silos").c_str(), 0755);
}

TEST_F(SiloNameHttpTest, MissingSilosFolderIsAnEmptyInventory) {
  // A missing folder means no silos, not a storage error, so the typed name comes back as it is
  // and the provider lookup below reports not found.
  EXPECT_EQ(*resolve_existing_or_requested(ws, "new"), "new");
  auto p = resolve_configure_provider_silo(ws, "new");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "Silo 'new' not found");
}

TEST_F(SiloNameHttpTest, PersonalIsCreatedOnDemandForHarnessAgents) {
  // The listed names are empty and "personal" is not on disk yet; the call itself makes the
  // folder, as the directory check confirms.
  auto r = resolve_or_create_harness_agent_silo(ws, {}, "personal", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "personal");
  EXPECT_TRUE(fs::is_directory(ws / "silos/personal"));
  // The folder silos/personal exists by now, yet "Personal" gets a 404: neither the on-demand rule
  // nor the new folder accepts another spelling.
  auto cap = resolve_or_create_harness_agent_silo(ws, {}, "Personal", false);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().status, 404);
  // "SYSTEM" is refused as a bad name with 400, even with the last argument true.
  auto sys = resolve_or_create_harness_agent_silo(ws, {}, "SYSTEM", true);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().status, 400);
  // Here the list passed in holds "personal", and a spelling that differs only in case clashes
  // with it.
  auto clash = resolve_or_create_harness_agent_silo(ws, {"personal"}, "PERSONAL", true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().status, 409);
  EXPECT_NE(clash.error().body.find("silo_exists"), std::string::npos);
}

TEST_F(SiloNameHttpTest, TrashRestoreTarget) {
  silo("taken");
  // With true as the last argument, a target that already exists is accepted.
  EXPECT_TRUE(validate_trash_restore_target(ws, "taken", true));
  // That argument does not lift the rule on names: "System" is refused all the same.
  EXPECT_FALSE(validate_trash_restore_target(ws, "System", true));
  // With false, an existing silo blocks the restore, and case is ignored: "TAKEN" clashes with the
  // folder "taken".
  auto clash = validate_trash_restore_target(ws, "TAKEN", false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, core::silo_trash::SiloTrashError::Kind::NameTaken);
  EXPECT_TRUE(validate_trash_restore_target(ws, "free", false));
}

}  // namespace
}  // namespace taluvo::management_server
