/*
 * Fixes the journal's on-disk format and the rules for accepting one. The format tests build a
 * sample journal with constant IDs and compare its bytes and fingerprint. The loading tests store
 * altered copies at the path that Paths computes and read them back, so file mode, contents and
 * file name are all checked together. The remaining tests cover marker files, stage paths and
 * renaming a journal in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "creation_fixture.hpp"
#include "taluvo/base/crypto.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;

// The fixed IDs keep the serialised text stable between runs. The creation ID has to be set before
// the fingerprint is taken, because the request, ID included, is part of what gets hashed.
sc::Journal sample_journal() {
  sc::Journal j;
  j.intent = folder_intent("notes");
  j.intent.request.creation_id = *sc::CreationId::parse("6f9619ff-8b86-4011-b42d-00c04fc964ff");
  j.fingerprint = sc::journal::fingerprint(j.intent);
  j.stage_id = "0b8f1c2e-51a3-4c8e-9d3f-2a6b7c8d9e0f";
  return j;
}

// The fingerprint is the SHA-256 of a compact JSON array that starts with the request and the
// authority. Field order and explicit nulls count, so reordering or omitting a field would change
// the fingerprint and make journals already on disk inconsistent.
TEST(JournalFormat, ByteExactAndFingerprint) {
  auto j = sample_journal();
  const std::string request =
      R"({"name":"notes","engine":null,"runtime":null,"cloud":null,"provider":null,)"
      R"("api_key":null,"host_tools":null,"creation_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff"})";
  EXPECT_EQ(j.fingerprint, base::crypto::sha256_hex("[" + request + R"(,"Operator",null,[]])"));
  EXPECT_EQ(
      base::json::write(j),
      R"({"schema_version":1,"intent":{"request":)" + request +
          R"(,"authority":"Operator","context":{"engine":"","runtime":"","routing_mode":null},)"
          R"("agent":null,"google_workspace":null,"grants":[]},"fingerprint":")" +
          j.fingerprint +
          R"(","phase":"preparing","stage_id":"0b8f1c2e-51a3-4c8e-9d3f-2a6b7c8d9e0f",)"
          R"("workspace":null,"metadata":null,"prepared":false,"model":null,)"
          R"("selection_digest":null})");
  auto other = j.intent;
  other.request.creation_id = sc::CreationId::generate();
  EXPECT_NE(sc::journal::fingerprint(other), j.fingerprint);
  other = j.intent;
  other.context.runtime = "goose";  // the resolved context is not fingerprinted
  EXPECT_EQ(sc::journal::fingerprint(other), j.fingerprint);
}

class JournalLoad : public CreationTest {
 protected:
  sc::Paths paths() { return *sc::Paths::create(W(), M(), "notes"); }
  // The mode is set explicitly because a journal with anything other than 0600 is refused before
  // its contents matter.
  void store(const std::string& text, mode_t mode = 0600) {
    write_file(paths().journal, text);
    ::chmod(paths().journal.c_str(), mode);
  }
};

TEST_F(JournalLoad, RefusesBadJournals) {
  auto good = base::json::write(sample_journal());
  auto ready_unprepared = sample_journal();
  ready_unprepared.phase = sc::Phase::Ready;
  // The fingerprint is recomputed after the name change, which leaves one fault: the journal says
  // "other" but lies at the path for "notes".
  auto renamed = sample_journal();
  renamed.intent.request.name = "other";
  renamed.fingerprint = sc::journal::fingerprint(renamed.intent);
  // Here the fingerprint stays as it was, so the changed grants no longer match it.
  auto tampered = sample_journal();
  tampered.intent.grants = {"finance"};
  struct Case {
    std::string text;
    mode_t mode;
    std::string expect;
  };
  // The second row cuts off the closing brace and appends another field, giving valid JSON with an
  // unknown key.
  const Case cases[] = {
      {good, 0644, "invalid_creation_state: journal permissions must be 0600"},
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", 0600, "unknown field `extra`"},
      {base::json::write(ready_unprepared), 0600, "invalid_creation_state: inconsistent journal"},
      {base::json::write(renamed), 0600, "invalid_creation_state: inconsistent journal"},
      {base::json::write(tampered), 0600, "invalid_creation_state: inconsistent journal"},
  };
  for (const auto& c : cases) {
    store(c.text, c.mode);
    auto r = paths().load_journal();
    ASSERT_FALSE(r) << c.expect;
    // The parser's message is wrapped, so the prefix and the specific text are checked separately.
    EXPECT_TRUE(r.error().starts_with("invalid_creation_state: ")) << r.error();
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
  }
  // The unaltered text with mode 0600 loads, which shows that the rows above fail because of their
  // changes and not because of the sample.
  store(good);
  auto ok = paths().load_journal();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->has_value());
}

// Both faults are caught when the paths are built, before any journal is opened.
TEST_F(JournalLoad, PathsRefuseSymlinkedParentsAndBadNames) {
  EXPECT_EQ(sc::Paths::create(W(), M(), ".hidden").error(), "invalid: invalid silo name");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(W());
  fs::create_directory_symlink(dir_.path() / "elsewhere", W() / "silos");
  EXPECT_EQ(sc::Paths::create(W(), M(), "notes").error(),
            "creation_conflict: expected a non-symlink directory");
}

// A trailing newline is enough to make a marker wrong. The steps also show the order of the
// checks: once agent-runtime is removed it is reported first, although routing-mode is still
// missing.
TEST_F(JournalLoad, MarkersCompareExactBytes) {
  auto intent = goose_intent("notes", false);
  fs::path dir = dir_.path() / "md";
  write_file(dir / "engine-type", "host\n");
  write_file(dir / "agent-runtime", "goose");
  EXPECT_EQ(sc::journal::validate_markers(dir, intent).error(),
            "invalid_creation_state: wrong engine-type");
  write_file(dir / "engine-type", "host");
  EXPECT_EQ(sc::journal::validate_markers(dir, intent).error(),
            "invalid_creation_state: missing routing-mode");
  fs::remove(dir / "agent-runtime");
  EXPECT_EQ(sc::journal::validate_markers(dir, intent).error(),
            "invalid_creation_state: missing agent-runtime");
  // A folder intent has no markers to find, so even a directory that does not exist passes.
  EXPECT_TRUE(sc::journal::validate_markers(dir / "absent", folder_intent("notes")));
}

// A stage ID must be in lower-case canonical form, since it becomes part of a directory name. The
// upper-case spelling of the same UUID is refused, not converted.
TEST_F(JournalLoad, LivePathsAndRewriteName) {
  EXPECT_EQ(
      sc::journal::live_paths(W(), M(), "notes", "0B8F1C2E-51A3-4C8E-9D3F-2A6B7C8D9E0F").error(),
      "invalid: stage id is not canonical");
  EXPECT_TRUE(
      sc::journal::live_paths(W(), M(), "notes", "zz").error().starts_with("invalid: stage id "));
  auto live = sc::journal::live_paths(W(), M(), "notes", "0b8f1c2e-51a3-4c8e-9d3f-2a6b7c8d9e0f");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->stages->first, W() / "silos" / ".creating-0b8f1c2e-51a3-4c8e-9d3f-2a6b7c8d9e0f");

  store(base::json::write(sample_journal()));
  struct stat before {};
  ::lstat(paths().journal.c_str(), &before);
  // False means that the name already matched. The unchanged inode proves that no replacement file
  // was written.
  EXPECT_EQ(*sc::journal::rewrite_name(paths().journal, "notes"), false);
  struct stat same {};
  ::lstat(paths().journal.c_str(), &same);
  EXPECT_EQ(before.st_ino, same.st_ino);  // not rewritten
  EXPECT_EQ(*sc::journal::rewrite_name(paths().journal, "renamed"), true);
  // rewrite_name changes only the contents, so the test moves the file itself. Loading under the
  // new name then succeeds only if the fingerprint was updated too, because the name is part of
  // the hashed request.
  fs::rename(paths().journal, paths().journal.parent_path() / "renamed.json");
  auto moved = sc::Paths::create(W(), M(), "renamed")->load_journal();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)->intent.request.name, "renamed");
  // The old path is empty after the move, and a missing journal is an error here, unlike in
  // load_journal.
  EXPECT_EQ(sc::journal::rewrite_name(paths().journal, "x").error(),
            "invalid_creation_state: journal missing");
}

}  // namespace
}  // namespace taluvo::core::testing
