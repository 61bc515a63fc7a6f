/*
 * Checks how a TOML manifest becomes a set of detection rules and how those rules read a screen.
 * compile_manifest either returns a compiled manifest or refuses the whole text with an error;
 * detect then runs it over a snapshot of screen and title and reports the winning rule, its skip
 * flag and a state. The two helpers chain these steps, so most tests come down to a manifest and a
 * few probe texts.
 */
#include "taluvo/agent_detect/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taluvo::agent_detect {
namespace {

using S = DetectedAgentState;

// A manifest that fails to compile marks the test as failed but still yields the empty manifest,
// which has no rules, so the caller can go on without touching a missing value.
CompiledManifest load(const std::string& toml) {
  auto m = compile_manifest(toml);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? *m : *compile_manifest("");
}

Detection run(const CompiledManifest& m, std::string_view text, std::string_view title = "") {
  return detect(m, ScreenSnapshot{text, title, ""});
}

// Priority is compared first and position second: "low" comes earliest but loses to the two rules
// at 5, and the earlier of those wins.
TEST(Manifest, EarliestRuleOfHighestPriorityWins) {
  const auto m = load(R"(
[[rules]]
id = "low"
state = "working"
priority = 1
contains = ["x"]
[[rules]]
id = "first_high"
state = "blocked"
priority = 5
contains = ["x"]
[[rules]]
id = "second_high"
state = "idle"
priority = 5
contains = ["x"]
)");
  EXPECT_EQ(run(m, "x"), (Detection{"first_high", false, S::blocked}));
  // With no matching rule the state is idle. A rule that matches but names no state gives unknown
  // instead, as the next test shows.
  EXPECT_EQ(run(m, "y"), (Detection{std::nullopt, false, S::idle}));
}

TEST(Manifest, DefaultsStateRegionAndSkipFlag) {
  const auto m = load(R"(
[[rules]]
id = "no_state"
contains = ["plain"]
[[rules]]
id = "skip"
state = "idle"
skip_state_update = true
contains = ["menu"]
[[rules]]
id = "title_only"
state = "working"
region = "osc_title"
contains = ["busy"]
)");
  EXPECT_EQ(run(m, "plain"), (Detection{"no_state", false, S::unknown}));
  EXPECT_EQ(run(m, "menu"), (Detection{"skip", true, S::idle}));
  // No region key reads the whole screen, not the title.
  EXPECT_EQ(run(m, "x", "plain").rule, std::nullopt);
  EXPECT_EQ(run(m, "busy").rule, std::nullopt);
  // "Busy" satisfies "busy": contains ignores case, in the title as on the screen.
  EXPECT_EQ(run(m, "", "Busy").rule, "title_only");
}

TEST(Manifest, GateSemantics) {
  // The priorities fall from rule to rule, so each probe reports the first gate in this order that
  // holds. The empty gate at -1 catches whatever the others reject.
  const auto m = load(R"(
[[rules]]
id = "contains_any_case"
priority = 9
contains = ["Action Required", "ÉTÉ"]
[[rules]]
id = "line_anchored"
priority = 8
line_regex = ['^ready$']
[[rules]]
id = "text_anchored"
priority = 7
regex = ['ready$']
[[rules]]
id = "tree"
priority = 6
all = [{ contains = ["a1"] }, { any = [{ contains = ["b1"] }, { contains = ["b2"] }] }]
not = [{ contains = ["veto"] }]
[[rules]]
id = "empty_gate"
priority = -1
)");
  // Each entry of a contains list has to be found, and ignoring case covers accented letters too.
  // The next probe lacks the second entry and falls through.
  EXPECT_EQ(run(m, "ACTION REQUIRED été").rule, "contains_any_case");
  EXPECT_EQ(run(m, "action required").rule, "empty_gate");
  // "$" without the multi-line flag only matches at the very end of the region.
  EXPECT_EQ(run(m, "ready\nmore").rule, "line_anchored");
  EXPECT_EQ(run(m, "x ready\n").rule, "empty_gate");
  EXPECT_EQ(run(m, "x ready").rule, "text_anchored");
  // The tree needs a1 together with either b1 or b2, and no veto: b2 satisfies the inner any, b3
  // does not, and veto overrules a match that is otherwise complete.
  EXPECT_EQ(run(m, "a1 b2").rule, "tree");
  EXPECT_EQ(run(m, "a1 b3").rule, "empty_gate");
  EXPECT_EQ(run(m, "a1 b1 veto").rule, "empty_gate");
  // A gate with no keys matches even an empty screen; line_regex never does.
  EXPECT_EQ(run(m, "").rule, "empty_gate");
}

TEST(Manifest, UnicodeEscapesAndClasses) {
  const auto m = load(R"(
[[rules]]
id = "braille"
priority = 3
line_regex = ['^\s*[\u2801-\u28FF]+\s+\S']
[[rules]]
id = "digits"
priority = 2
regex = ['^\d+$']
)");
  EXPECT_EQ(run(m, "\u00a0⠙\u2003go").rule, "braille");  // non-breaking and em spaces
  EXPECT_EQ(run(m, "⠀ go").rule, std::nullopt);          // U+2800 is outside the range
  EXPECT_EQ(run(m, "٣٤").rule, "digits");                // Arabic-Indic digits
}

TEST(Manifest, UnknownKeysAreIgnored) {
  const auto m = load(R"(
id = "x"
version = "1"
aliases = ["a"]
[[rules]]
id = "r"
visible_idle = true
some_future_key = { nested = 1 }
any = [{ contains = ["z"], id = "ignored", frobnicate = 3 }]
)");
  // Unknown keys are skipped at the top level, in a rule and in a nested gate alike, and the id
  // inside the nested gate does not count as a second rule.
  EXPECT_EQ(m.rule_count(), 1u);
  EXPECT_EQ(run(m, "z").rule, "r");
}

// One refused manifest. The label identifies the case in a failure message, and error_contains is
// matched as a substring, so the rest of the wording may change.
struct BadManifest {
  const char* label;
  const char* toml;
  const char* error_contains;
};

TEST(Manifest, InvalidManifestsAreRefused) {
  // Syntax errors are located by line, type errors by a key path with indexes from zero, such as
  // rules[0].not[0].regex. The priority 2147483648 is one more than a signed 32-bit integer can
  // hold.
  const BadManifest cases[] = {
      {"missing id", "[[rules]]\nstate = \"idle\"\n", "missing field `id`"},
      {"unknown state", "[[rules]]\nid = \"r\"\nstate = \"sleeping\"\n",
       "unknown variant `sleeping`, expected one of `working`, `blocked`, `idle`, `unknown`"},
      {"repeated key", "[[rules]]\nid = \"r\"\nid = \"s\"\n", "line 3"},
      {"repeated rules", "rules = []\n[[rules]]\nid = \"r\"\n", "line 2"},
      {"priority type", "[[rules]]\nid = \"r\"\npriority = \"high\"\n",
       "invalid type: string, expected a signed 32-bit integer for key `rules[0].priority`"},
      {"priority range", "[[rules]]\nid = \"r\"\npriority = 2147483648\n",
       "expected a signed 32-bit integer"},
      {"contains not a list", "[[rules]]\nid = \"r\"\ncontains = \"x\"\n",
       "expected a sequence of strings for key `rules[0].contains`"},
      {"sub-gate not a table", "[[rules]]\nid = \"r\"\nany = [\"x\"]\n", "expected a gate table"},
      {"nested wrong type", "[[rules]]\nid = \"r\"\nnot = [{ regex = [1] }]\n",
       "expected a string for key `rules[0].not[0].regex`"},
      {"skip flag type", "[[rules]]\nid = \"r\"\nskip_state_update = 1\n", "expected a boolean"},
      {"broken toml", "[[rules]\n", "line 1"},
  };
  for (const BadManifest& c : cases) {
    const auto m = compile_manifest(c.toml);
    // This has to be an ASSERT: the next line reads the error, which exists only if compilation
    // failed.
    ASSERT_FALSE(m.has_value()) << c.label;
    EXPECT_NE(m.error().find(c.error_contains), std::string::npos) << c.label << ": " << m.error();
  }
}

TEST(Manifest, PatternsTheEngineCannotRunInLinearTimeAreRefused) {
  // Look-around and back-references have no linear-time implementation; such a manifest is
  // invalid as a whole, naming the first rule that failed.
  const struct {
    // The last pattern uses neither look-around nor a back-reference; it is a plain repetition,
    // refused for its large count.
    const char* pattern;
  } cases[] = {{"(?=x)y"}, {"(a)\\1"}, {"(?<!a)b"}, {"x{2000}"}};
  for (const auto& c : cases) {
    // A valid rule comes first, so the error shows that one bad pattern, even deep inside a not
    // gate, refuses the manifest and that the message names the rule holding it.
    const std::string toml = std::string("[[rules]]\nid = \"fine\"\nregex = ['ok']\n") +
                             "[[rules]]\nid = \"hostile\"\nnot = [{ line_regex = ['" + c.pattern +
                             "'] }]\n";
    const auto m = compile_manifest(toml);
    ASSERT_FALSE(m.has_value()) << c.pattern;
    EXPECT_TRUE(
        m.error().starts_with("rule hostile could not be compiled: invalid detection manifest: "))
        << m.error();
  }
}

TEST(Manifest, SpaceClassesInsideBracketsKeepTheirSet) {
  // A class escape inside brackets becomes a list of ranges; as the end of a range it would
  // make another set, so such a pattern is refused.
  for (const char* pattern : {"[\\s-z]", "[\\s-\\x{3001}]", "[a-\\s]", "[\\S-x]", "[\\d-z]"}) {
    const auto m =
        compile_manifest(std::string("[[rules]]\nid = \"r\"\nregex = ['") + pattern + "']\n");
    ASSERT_FALSE(m.has_value()) << pattern;
    EXPECT_NE(m.error().find("cannot bound a range"), std::string::npos) << m.error();
  }
  // A hyphen next to a class escape is literal when it ends the brackets or is escaped. U+3000 is
  // a space character and U+3001 is not, which tests the edge of the expanded set.
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"^[\\s-]$", "-", true},         {"^[\\s-]$", "\u3000", true},  {"^[\\s-]$", "\u3001", false},
      {"^[x\\s]$", "\u2028", true},    {"^[^\\s]$", "\u3000", false}, {"^[\\-\\s]$", "-", true},
      {"^[a\\-\\s]$", "\u00a0", true}, {"^[\\S]$", "\u3001", true},
  };
  for (const auto& c : cases) {
    const auto m = load(std::string("[[rules]]\nid = \"r\"\nregex = ['") + c.pattern + "']\n");
    // Guards the cases that expect no match: if the pattern failed to load, the empty fallback
    // manifest would match nothing either.
    ASSERT_EQ(m.rule_count(), 1u) << c.pattern;
    EXPECT_EQ(run(m, c.text).rule.has_value(), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Manifest, NestedPatternsRunOnLargeScreens) {
  // Patterns that backtrack catastrophically in other engines load and answer correctly.
  const auto m = load(R"(
[[rules]]
id = "nested"
regex = ['^(a+)+$', '(x+x+)+y']
)");
  // The run of a's does match the first pattern, but every pattern in a regex list has to match
  // and the second needs a y, so the rule fails.
  const std::string text(100000, 'a');
  EXPECT_EQ(run(m, text).rule, std::nullopt);
  EXPECT_EQ(run(m, std::string(50000, 'x')).rule, std::nullopt);
}

TEST(Manifest, DetectErrorText) {
  EXPECT_EQ(DetectError{"missing )"}.to_string(), "invalid detection manifest: missing )");
}

TEST(States, TextForms) {
  // Each state has to survive being written and parsed again. Parsing is exact about case, unlike
  // contains, so "Idle" is refused.
  for (S s : kAllStates) EXPECT_EQ(parse_state(to_string(s)), s);
  EXPECT_FALSE(parse_state("Idle").has_value());
  EXPECT_EQ(short_name(TerminalProgram::antigravity), "agy");
}

}  // namespace
}  // namespace taluvo::agent_detect
