/*
 * Checks how the space-to-silo routing table is read from TOML, validated, resolved against known
 * silo names and changed by overrides. The fixture writes text into a temporary directory, and the
 * resulting path goes to the readers, which parse it, or on to the loaders, which also build a
 * registry. Other cases build the registry from bindings in memory, to reach the conflict rules
 * without a file. Failures are checked by kind and by the text shown to an operator, so a reworded
 * message breaks these tests.
 */
#include "taluvo/channel_google_chat/bindings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/base/log.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_google_chat {
namespace {

class BindingsTest : public ::testing::Test {
 protected:
  // A second call with the default name overwrites the earlier file. Pass another name when both
  // must stay readable.
  std::filesystem::path write(std::string_view text,
                              std::string_view name = "google-chat-bindings.toml") {
    auto p = dir.path() / name;
    std::ofstream(p) << text;
    return p;
  }
  testing::TempDir dir{"gchat-"};
};

TEST_F(BindingsTest, ReadsBothBindingFormsAndTheUserLists) {
  // The commander list holds a padded entry, a duplicate and an empty string, so trimming,
  // deduplication and dropping of blanks are all exercised. The unknown key must not make the read
  // fail.
  auto p = write(R"(
allowed_switchers = ["users/1"]
allowed_commanders = [" users/1 ", "users/1", "", "users/0"]
unknown = 3
binding = [["spaces/B", "beta", "projects/p/subscriptions/b"]]
)");
  auto file = BindingRegistry::read_file(p);
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_EQ(file->binding.size(), 1u);
  EXPECT_EQ(file->binding[0], (Binding{"spaces/B", "beta", "projects/p/subscriptions/b"}));

  // Written under its own name because `p` is read again further down.
  auto tables = write(R"(
[[binding]]
space = "spaces/A"
silo = "alpha"
subscription = "projects/p/subscriptions/a"
extra = true

[[binding]]
space = "spaces/a"
silo = "alpha"
subscription = "projects/p/subscriptions/a"
)",
                      "tables.toml");
  // Space names are compared case-sensitively: "spaces/A" and "spaces/a" are two bindings here, or
  // the load would fail as a duplicate.
  auto r = BindingRegistry::load_with_silo_names(tables, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->resolve("spaces/A"), "alpha");
  EXPECT_EQ(r->resolve("spaces/a"), "alpha");
  EXPECT_EQ(r->resolve("spaces/C"), std::nullopt);
  EXPECT_FALSE(r->is_allowed_to_switch("users/1"));

  auto order = load_bindings_in_file_order(tables).value();
  EXPECT_EQ(order.at(0).space, "spaces/A");
  EXPECT_EQ(order.at(1).space, "spaces/a");

  // Four raw entries become two, in sorted order, although "users/0" comes last in the file.
  EXPECT_EQ(read_allowed_commanders(p), (std::vector<std::string>{"users/0", "users/1"}));
  auto registry = BindingRegistry::from_file(*file).value();
  EXPECT_EQ(registry.allowed_commanders(), (std::vector<std::string>{"users/0", "users/1"}));
  EXPECT_TRUE(registry.is_allowed_to_switch("users/1"));
  // The two lists grant different things: "users/0" is a commander but may not switch.
  EXPECT_FALSE(registry.is_allowed_to_switch("users/0"));
}

TEST_F(BindingsTest, MissingOrBrokenFilesAndUnlistableCommanders) {
  auto missing = dir.path() / "none.toml";
  // The loader treats an absent file as an empty configuration, while `read_file` below reports
  // the same path as a Read error.
  auto empty = BindingRegistry::load_with_silo_names(missing, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bindings().empty());
  EXPECT_EQ(read_allowed_commanders(missing), std::vector<std::string>{});
  auto read = BindingRegistry::read_file(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, BindingsLoadError::Kind::Read);

  struct Case {
    std::string_view text;
    std::string_view mentions;
  };
  // In order: broken syntax, a missing key, a number where a string belongs, a two-element binding
  // instead of three, and a string where a list belongs. `mentions` is the part of the message
  // that points at the cause.
  Case cases[] = {
      {"binding = [", "could not parse bindings file"},
      {"[[binding]]\nspace = \"spaces/A\"\nsilo = \"a\"\n", "`subscription`"},
      {"[[binding]]\nspace = 1\nsilo = \"a\"\nsubscription = \"s\"\n", "space"},
      {"binding = [[\"a\", \"b\"]]", "expected 3"},
      {"allowed_switchers = \"users/1\"", "allowed_switchers"},
  };
  for (const auto& c : cases) {
    auto p = write(c.text);
    auto r = BindingRegistry::read_file(p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, BindingsLoadError::Kind::Parse) << c.text;
    EXPECT_NE(r.error().to_string().find(c.mentions), std::string::npos) << r.error().to_string();
    // The commander reader has no error to return, so a broken file gives an empty list and nobody
    // is listed.
    EXPECT_EQ(read_allowed_commanders(p), std::vector<std::string>{}) << c.text;
  }
  // The byte 0xFF never occurs in UTF-8. Such a file counts as unreadable, hence Read and not
  // Parse.
  auto bad_utf8 = write("allowed_commanders = [\"\xff\"]");
  auto r = BindingRegistry::read_file(bad_utf8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BindingsLoadError::Kind::Read);
}

TEST(BindingRegistryTest, RoutingConflicts) {
  using V = std::vector<Binding>;
  // The space alone decides: differing silos and subscriptions do not make the second binding
  // acceptable.
  auto dup = BindingRegistry::from_bindings_and_allowlist(
      V{{"spaces/A", "x", "s1"}, {"spaces/A", "y", "s2"}}, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(),
            "space 'spaces/A' is bound more than once in the bindings configuration");

  // Without known names to resolve against, "alpha" and "Alpha" are different silos, so sharing
  // "sub" is refused.
  auto shared = BindingRegistry::from_bindings_and_allowlist(
      V{{"spaces/A", "alpha", "sub"}, {"spaces/B", "Alpha", "sub"}}, {});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().to_string(),
            "subscription 'sub' is shared by bindings pointing at different silos ('alpha' and "
            "'Alpha') \xE2\x80\x94 a shared subscription must route to one silo");

  EXPECT_TRUE(BindingRegistry::from_bindings_and_allowlist(
      V{{"spaces/A", "alpha", "sub"}, {"spaces/B", "alpha", "sub"}}, {}));
}

TEST_F(BindingsTest, LoadTimeResolutionUnifiesSiloSpellings) {
  auto p = write(R"(
binding = [["spaces/A", "alpha", "sub"], ["spaces/B", "ALPHA", "sub"], ["spaces/C", "ghost", "c"]]
)");
  std::vector<std::string> known = {"Alpha", "beta"};
  // Names are resolved before the sharing check. "alpha" and "ALPHA" both become "Alpha", so "sub"
  // has one target. "ghost" matches nothing and stays as written.
  auto r = BindingRegistry::load_with_silo_names(p, known);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->resolve("spaces/A"), "Alpha");
  EXPECT_EQ(r->resolve("spaces/B"), "Alpha");
  EXPECT_EQ(r->resolve("spaces/C"), "ghost");
  // With no known names the two spellings remain apart and the same file is refused.
  EXPECT_FALSE(BindingRegistry::load_with_silo_names(p, {}));

  std::vector<std::string> ambiguous = {"x", "X"};
  // Two known names differ only by case, and the result keeps the spelling that was asked for.
  EXPECT_EQ(resolve_binding_silo_name(ambiguous, "x"), "x");
  EXPECT_EQ(resolve_binding_silo_name(ambiguous, "bad/name"), "bad/name");
}

TEST(BindingRegistryTest, OverridesReplaceSilosAndRecheckSharing) {
  std::vector<Binding> bindings = {
      {"spaces/A", "alpha", "sub"}, {"spaces/B", "alpha", "sub"}, {"spaces/C", "gamma", "c"}};
  // The second list holds the switchers, the third the commanders.
  BindingsFile file{bindings, {"users/1"}, {"users/9"}};
  auto base = BindingRegistry::from_file(file).value();

  base::log::testing::Capture logs;
  // For a space named twice the later override wins, so "spaces/C" ends at "two". "spaces/Z" has
  // no binding and is dropped with a log line instead of failing the whole call.
  auto moved = base.with_overrides({{"spaces/C", "one"}, {"spaces/Z", "zed"}, {"spaces/C", "two"}});
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->resolve("spaces/C"), "two");
  EXPECT_EQ(moved->resolve("spaces/A"), "alpha");
  EXPECT_EQ(moved->resolve("spaces/Z"), std::nullopt);
  EXPECT_TRUE(moved->is_allowed_to_switch("users/1"));
  EXPECT_EQ(moved->allowed_commanders(), std::vector<std::string>{"users/9"});
  EXPECT_EQ(logs.messages("channel_google_chat::bindings"),
            std::vector<std::string>{
                "google chat: dropping orphaned /silo override for space 'spaces/Z' (target "
                "'zed') \xE2\x80\x94 no static binding exists for it"});
  // The overrides produce a new registry and leave the base as it was.
  EXPECT_EQ(base.resolve("spaces/C"), "gamma");

  // Moving "spaces/A" alone leaves "sub" pointing at both "other" and "alpha", so sharing is
  // checked again after the overrides are applied.
  auto split = base.with_overrides({{"spaces/A", "other"}});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind, BindingsLoadError::Kind::SharedSubscription);
}

}  // namespace
}  // namespace taluvo::channel_google_chat
