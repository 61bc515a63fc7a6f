/*
 * Checks the rules for silo names and how a typed name is matched to an existing silo. The first
 * tests pass name lists in directly and cover validation, reserved names, matching without regard
 * to case, and the encodings for cookies and the keychain. The later ones read real folders, where
 * the inventory filters and sorts the names before the same matching rules apply. Error texts are
 * compared in full, and they also show which check comes first when a name breaks several rules.
 */
#include "taluvo/core/records/silo_name.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "taluvo/base/log.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "test_support.hpp"

namespace core = taluvo::core;
namespace fs = std::filesystem;
using core::testing::TempDir;

namespace {

std::string validation_text(std::string_view name) {
  auto r = core::validate_silo_name(name);
  return r ? "ok" : r.error().to_string();
}

TEST(SiloName, ValidationTexts) {
  const std::string s100(100, 'a');
  const std::string s101(101, 'a');
  // "é" takes two bytes in UTF-8, so 50 of them reach the limit of 100 bytes and 51 make 102. The
  // limit counts bytes, not characters.
  std::string two_byte_50, two_byte_51;
  for (int i = 0; i < 50; ++i) two_byte_50 += "é";
  two_byte_51 = two_byte_50 + "é";
  struct Case {
    std::string name;
    std::string expected;
  };
  // U+0085, written as C2 85, is a control character beyond ASCII and is refused like a tab. The
  // name with a zero byte needs its length given, as a plain literal would end after "a". SYSTEM
  // passes because reserved names are a separate check.
  const Case cases[] = {
      {"", "invalid silo name '': must not be empty"},
      {s100, "ok"},
      {s101, "invalid silo name '" + s101 + "': exceeds 100 bytes (101 bytes)"},
      {two_byte_50, "ok"},
      {two_byte_51, "invalid silo name '" + two_byte_51 + "': exceeds 100 bytes (102 bytes)"},
      // Length is checked before the dot.
      {"." + s100, "invalid silo name '." + s100 + "': exceeds 100 bytes (101 bytes)"},
      {".", "invalid silo name '.': must not start with '.'"},
      {"..", "invalid silo name '..': must not start with '.'"},
      {".hidden", "invalid silo name '.hidden': must not start with '.'"},
      {"a.b", "ok"},
      {"name.", "ok"},
      {"a/b", "invalid silo name 'a/b': must not contain '/', '\\', or control characters"},
      {"a\\b", "invalid silo name 'a\\b': must not contain '/', '\\', or control characters"},
      {"a\tb", "invalid silo name 'a\tb': must not contain '/', '\\', or control characters"},
      {"a\x7f", "invalid silo name 'a\x7f': must not contain '/', '\\', or control characters"},
      {"a\xC2\x85",
       "invalid silo name 'a\xC2\x85': must not contain '/', '\\', or control characters"},
      {"a\xC2\xA0", "ok"},  // U+00A0 is past the C1 range
      {std::string("a\0b", 3), "invalid silo name '" + std::string("a\0b", 3) +
                                   "': must not contain '/', '\\', or control characters"},
      {" ", "ok"},
      {"日本", "ok"},
      {"🙂 : % * ? \"'", "ok"},
      {"SYSTEM", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_text(c.name), c.expected) << c.name;
}

TEST(SiloName, InvalidUtf8IsRefused) {
  // FF cannot occur anywhere in UTF-8, and C3 starts a two-byte sequence that is cut off here.
  EXPECT_FALSE(core::is_valid_silo_name("a\xFF"));
  EXPECT_FALSE(core::is_valid_silo_name("a\xC3"));
}

TEST(SiloName, ReservedName) {
  // Matching ignores case, and the reserved name is protected from deletion as well.
  for (const char* n : {"system", "System", "SYSTEM", "sYsTeM"}) {
    EXPECT_TRUE(core::is_reserved_silo_name(n)) << n;
    EXPECT_TRUE(core::is_delete_protected_silo(n)) << n;
  }
  for (const char* n : {"systems", "sys tem", ""})
    EXPECT_FALSE(core::is_reserved_silo_name(n)) << n;
  // The list is empty, so the refusal cannot come from an existing silo.
  std::vector<std::string> names;
  EXPECT_EQ(core::validate_new_silo_name_in(names, "SYSTEM").error().to_string(),
            "Silo name 'SYSTEM' is reserved");
  // Reserved wins over a conflict with an existing silo of that name.
  names = {"system"};
  EXPECT_EQ(core::validate_new_silo_name_in(names, "system").error().to_string(),
            "Silo name 'system' is reserved");
}

TEST(SiloName, CaseInsensitiveEqualityIsFullUnicodeLowerCasing) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Both sides are lower-cased and then compared. STRASSE becomes "strasse", which is not
  // "straße". A capital sigma becomes ς at the end of a word and σ elsewhere, so the lower-cased
  // ΟΔΟΣ equals "οδος" but not "οδοσ", whose last letter stays as it is.
  const Case cases[] = {
      {"ÄRGER", "ärger", true}, {"STRASSE", "straße", false},  // lower-casing, not case folding
      {"ΟΔΟΣ", "οδος", true},                                  // final sigma at the end of the word
      {"ΟΔΟΣ", "οδοσ", false},  {"ΣΑΣ ΣΑ", "σας σα", true},
      {"Alpha", "ALPHA", true}, {"İ", "i", false},  // İ lowers to i + combining dot
  };
  for (const auto& c : cases) {
    // Equality is tested through a list of one name: it resolves exactly when the two are equal.
    std::vector<std::string> names = {c.b};
    EXPECT_EQ(core::resolve_silo_from_names(names, c.a).has_value(), c.equal) << c.a << " " << c.b;
  }
}

TEST(SiloName, ResolveFromNames) {
  struct Case {
    std::vector<std::string> names;
    std::string input;
    std::string expected;  // the resolved name, or the error text
  };
  // Two spellings that differ in case make any spelling ambiguous, even one that matches exactly.
  // The message names them in byte order, so 'BETA' comes before 'Beta' whatever the order of the
  // list. Identical entries count once, which is why {"b", "b"} resolves. A malformed input gets
  // the validation error and not "not found".
  const Case cases[] = {
      {{"alpha"}, "ALPHA", "alpha"},
      {{"Beta", "BETA"}, "beta", "ambiguous silo name 'beta': matches both 'BETA' and 'Beta'"},
      // An exact match does not win.
      {{"foo", "Foo"}, "foo", "ambiguous silo name 'foo': matches both 'Foo' and 'foo'"},
      {{"b", "B", "b"}, "b", "ambiguous silo name 'b': matches both 'B' and 'b'"},
      {{"b", "b"}, "B", "b"},  // duplicates collapse
      {{}, "gamma", "silo 'gamma' not found"},
      {{"alpha"},
       "a/b",
       "invalid silo name 'a/b': must not contain '/', '\\', or control characters"},
  };
  for (const auto& c : cases) {
    auto r = core::resolve_silo_from_names(c.names, c.input);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expected) << c.input;
  }
}

TEST(SiloName, NewNameConflicts) {
  std::vector<std::string> names = {"alpha", "Gamma"};
  EXPECT_EQ(core::validate_new_silo_name_in(names, "Alpha").error().to_string(),
            "silo name 'Alpha' conflicts with existing silo 'alpha'");
  // The identical name is a conflict too, not just a spelling that differs in case.
  EXPECT_EQ(core::validate_new_silo_name_in(names, "alpha").error().to_string(),
            "silo name 'alpha' conflicts with existing silo 'alpha'");
  EXPECT_TRUE(core::validate_new_silo_name_in(names, "delta"));
  EXPECT_EQ(core::validate_new_silo_name_in(names, "").error().to_string(),
            "invalid silo name '': must not be empty");

  // The result has two layers: an error for a malformed name such as ".x", and otherwise an
  // optional with the existing silo's own spelling.
  auto c = core::check_silo_name_conflict_in(names, "GAMMA");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value_or(""), "Gamma");
  EXPECT_FALSE(core::check_silo_name_conflict_in(names, "x")->has_value());
  EXPECT_FALSE(core::check_silo_name_conflict_in(names, ".x"));
}

TEST(SiloName, CaseOnlySibling) {
  std::vector<std::string> both = {"alpha", "Alpha"};
  std::vector<std::string> one = {"alpha"};
  // Skips the exact name and returns the other spelling. ALPHA is not in the list itself, yet
  // still finds "alpha" as its sibling.
  EXPECT_EQ(core::case_only_sibling_in(both, "alpha").value_or(""), "Alpha");
  EXPECT_EQ(core::case_only_sibling_in(both, "Alpha").value_or(""), "alpha");
  EXPECT_FALSE(core::case_only_sibling_in(one, "alpha"));
  EXPECT_EQ(core::case_only_sibling_in(one, "ALPHA").value_or(""), "alpha");
}

TEST(SiloName, Encodings) {
  struct Case {
    const char* name;
    const char* cookie;
    const char* keychain;
  };
  // The cookie form keeps ASCII letters, digits and hyphens and encodes the rest byte by byte, so
  // "é" becomes %C3%A9. The keychain form encodes far less: of the characters here, the colon and
  // the percent sign. The percent sign has to be included, or a silo named "a%3Ab" would share its
  // segment with one named "a:b".
  const Case cases[] = {
      {"My Silo", "session_My%20Silo", "My Silo"}, {"é", "session_%C3%A9", "é"},
      {"a_b.c", "session_a%5Fb%2Ec", "a_b.c"},     {"a:b%c", "session_a%3Ab%25c", "a%3Ab%25c"},
      {"A-z09", "session_A-z09", "A-z09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::encode_silo_cookie_name(c.name), c.cookie);
    EXPECT_EQ(core::encode_silo_keychain_segment(c.name), c.keychain);
  }
}

class SiloInventory : public ::testing::Test {
 protected:
  fs::path silos() const { return dir_.path() / "silos"; }
  // The silos folder comes into being with the first call, so a test that makes none starts
  // without it.
  void mkdir(const std::string& name) { fs::create_directories(silos() / name); }
  TempDir dir_;
};

TEST_F(SiloInventory, ListsOnlyRealValidFolders) {
  // Three folders should be listed. The others are hidden, contain a control character or are not
  // valid UTF-8, and the remaining entries are a file, a link to a real silo and a FIFO.
  mkdir("beta");
  mkdir("Alpha");
  mkdir("alpha");
  mkdir(".hidden");
  mkdir("bad\x01name");
  mkdir("bad\xFFutf8");
  core::testing::write_file(silos() / "file", "x");
  fs::create_directory_symlink(silos() / "beta", silos() / "link");
  ::mkfifo((silos() / "fifo").c_str(), 0600);

  // Must be active before the first read, because a later read does not repeat the warnings.
  taluvo::base::log::testing::Capture capture;
  auto names = core::try_silo_names(dir_.path());
  ASSERT_TRUE(names);
  // The order is by byte, so "Alpha" comes before "alpha" and both before "beta".
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(core::silo_names(dir_.path()), *names);
  (void)core::try_silo_names(dir_.path());

  // Each bad folder is warned about once however often the inventory is read.
  auto warnings = capture.messages("taluvo_core::silo_inventory");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "skipping invalid silo folder 'bad\x01name': invalid silo name "
                       "'bad\x01name': must not contain '/', '\\', or control characters"),
            1);
  // The invalid byte FF appears in the message as EF BF BD, the replacement character U+FFFD,
  // which keeps the log text valid UTF-8.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "skipping invalid silo folder 'bad\xEF\xBF\xBDutf8': folder name is not "
                       "valid UTF-8"),
            1);
  // Two warnings after three reads. The hidden folder, the file, the link and the FIFO are skipped
  // without a message.
  EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(SiloInventory, MissingFolderIsEmpty) {
  // A missing silos folder counts as an empty inventory, not as a failure, so a first silo can be
  // validated before the folder exists.
  EXPECT_EQ(core::try_silo_names(dir_.path())->size(), 0u);
  EXPECT_EQ(core::resolve_silo_name(dir_.path(), "gamma").error().to_string(),
            "silo 'gamma' not found");
  EXPECT_TRUE(core::validate_new_silo_name(dir_.path(), "gamma"));
}

TEST_F(SiloInventory, UnreadableFolderIsAnInventoryError) {
  // A regular file where the silos folder should be cannot be listed.
  core::testing::write_file(silos(), "not a folder");
  auto r = core::resolve_silo_name(dir_.path(), "gamma");
  ASSERT_FALSE(r);
  // The error kind separates "could not look" from "not found", so a caller does not take a failed
  // read for a missing silo.
  EXPECT_EQ(r.error().kind, core::SiloResolveError::Kind::Inventory);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to read silo inventory: "));
  auto v = core::validate_new_silo_name(dir_.path(), "gamma");
  ASSERT_FALSE(v);
  EXPECT_TRUE(std::holds_alternative<core::IoError>(v.error().error));
  // This variant returns a plain list and turns the failure into an empty one. A caller that must
  // notice the failure needs try_silo_names.
  EXPECT_TRUE(core::silo_names(dir_.path()).empty());
  // The name is checked before the disk is touched.
  EXPECT_EQ(core::resolve_silo_name(dir_.path(), "").error().kind,
            core::SiloResolveError::Kind::InvalidName);
}

TEST_F(SiloInventory, CaseTwinsOnDisk) {
  // Needs a file system that tells upper from lower case; elsewhere the second call would find the
  // first folder and there would be no twins.
  mkdir("Twin");
  mkdir("twin");
  EXPECT_EQ(core::resolve_silo_name(dir_.path(), "TWIN").error().to_string(),
            "ambiguous silo name 'TWIN': matches both 'Twin' and 'twin'");
  // With two candidates, the first in sorted order is reported, here 'Twin'.
  EXPECT_EQ(core::validate_new_silo_name(dir_.path(), "TWIN").error().to_string(),
            "silo name 'TWIN' conflicts with existing silo 'Twin'");
  // The folder "twin" exists under exactly this name, but "Twin" sorts before it and is the one
  // returned.
  EXPECT_EQ(core::check_silo_name_conflict(dir_.path(), "twin")->value_or(""), "Twin");
  mkdir("ärger");
  // Names read from disk follow the same Unicode lower-casing as the lists above.
  EXPECT_EQ(core::resolve_silo_name(dir_.path(), "ÄRGER").value_or(""), "ärger");
}

}  // namespace
