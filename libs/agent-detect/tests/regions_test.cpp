/*
 * Checks region extraction and line classification with tables of inputs and exact expected
 * strings. Each RegionCase runs as its own parameterised test: its text becomes a ScreenSnapshot
 * with a fixed title and progress value, and extract_region must return the expected bytes, line
 * endings included. A second test feeds single lines to the predicates for rules, prompt markers,
 * response markers and non-empty lines. The sample screens are shared constants, so changing one
 * alters several expectations at once.
 */
#include "taluvo/agent_detect/regions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taluvo::agent_detect {
namespace {

struct RegionCase {
  const char* label;
  std::string text;
  // Region name as handed to extract_region, with its parameter in parentheses where it takes one.
  std::string name;
  std::string expected;
};

// googletest finds this by argument-dependent lookup and prints the short label in place of the
// whole parameter, which holds multi-line screens.
void PrintTo(const RegionCase& c, std::ostream* os) {
  *os << c.label;
}

class RegionTest : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionTest, Extracts) {
  const RegionCase& c = GetParam();
  // Title and progress are the same for every case, so the osc_title and osc_progress rows can
  // expect these literals whatever their text is.
  const ScreenSnapshot snap{c.text, "the title", "4;1;50"};
  EXPECT_EQ(extract_region(snap, c.name), c.expected) << c.label;
}

// Two rules enclose the input box. The body is the two lines between them, everything before the
// first rule is above the box, and the shortcuts line follows the last rule.
const std::string kBox =
    "hello\n"
    "answer line\n"
    "\n"
    "────────────\n"
    "❯ type here\n"
    "  second\n"
    "────────────\n"
    "  ? for shortcuts\n";

// The › line comes after the last • line, so it counts as the current prompt marker and the • line
// heads the block before it.
const std::string kCodex =
    "• Ran tests\n"
    "  all passed\n"
    "› fix it\n"
    "  context left\n";

// Here a • line follows the › line, which makes the marker stale: regions that depend on a current
// marker return the whole text or nothing.
const std::string kCodexStale =
    "› old prompt\n"
    "• Working on it\n";

// An unknown name and an unusable parameter both give an empty string, not an error. The count
// syntax differs by region: bottom_lines takes "+3", while top_non_empty_lines refuses "+1", "05"
// and 65536. Blank lines are kept but not counted: for "a\nb\n\nc\n\n" and a count of 2, c and b
// are counted, giving "b\n\nc\n\n".
INSTANTIATE_TEST_SUITE_P(
    Regions, RegionTest,
    testing::Values(
        RegionCase{"whole", "a\nb", "whole_recent", "a\nb"},
        RegionCase{"names are trimmed", "a", "  osc_title \t", "the title"},
        RegionCase{"progress", "a", "osc_progress", "4;1;50"},
        RegionCase{"unknown name", "a", "whole", ""},
        RegionCase{"bottom lines", "1\n2\n3\n4\n", "bottom_lines(2)", "3\n4\n"},
        RegionCase{"bottom lines with plus", "1\n2\n3\n4", "bottom_lines(+3)", "2\n3\n4"},
        RegionCase{"bottom lines more than there are", "1\n2", "bottom_lines(9)", "1\n2"},
        RegionCase{"bottom lines zero", "1\n2", "bottom_lines(0)", ""},
        RegionCase{"bottom lines negative", "1\n2", "bottom_lines(-3)", ""},
        RegionCase{"bottom lines empty parameter", "1\n2", "bottom_lines()", ""},
        RegionCase{"bottom lines past 64 bits", "1", "bottom_lines(18446744073709551616)", ""},
        RegionCase{"bottom non-empty keeps blanks between", "a\nb\n\nc\n\n",
                   "bottom_non_empty_lines(2)", "b\n\nc\n\n"},
        RegionCase{"bottom non-empty fewer than asked", "\nx\n \ny\nz",
                   "bottom_non_empty_lines(12)", "x\n \ny\nz"},
        RegionCase{"bottom non-empty none", " \n\t\n", "bottom_non_empty_lines(3)", ""},
        RegionCase{"bottom non-empty zero", "a", "bottom_non_empty_lines(0)", ""},
        RegionCase{"top non-empty", "\na\n\nb\nc\n", "top_non_empty_lines(2)", "\na\n\nb\n"},
        RegionCase{"top non-empty fewer", "a\n\n", "top_non_empty_lines(5)", "a\n"},
        RegionCase{"top non-empty leading zero", "a\nb", "top_non_empty_lines(05)", ""},
        RegionCase{"top non-empty zero", "a\nb", "top_non_empty_lines(0)", ""},
        RegionCase{"top non-empty past 65535", "a\nb", "top_non_empty_lines(65536)", ""},
        RegionCase{"top non-empty plus refused", "a\nb", "top_non_empty_lines(+1)", ""},
        RegionCase{"prompt box body", kBox, "prompt_box_body", "❯ type here\n  second\n"},
        RegionCase{"above prompt box", kBox, "above_prompt_box", "hello\nanswer line\n\n"},
        RegionCase{"last non-empty above box", kBox, "last_non_empty_above_prompt_box",
                   "answer line"},
        RegionCase{"after last rule", kBox, "after_last_horizontal_rule", "  ? for shortcuts\n"},
        RegionCase{"one rule: no box body", "a\n───\nb\n", "prompt_box_body", ""},
        RegionCase{"one rule: above is whole", "a\n───\nb\n", "above_prompt_box", "a\n───\nb\n"},
        RegionCase{"one rule: nothing above", "a\n───\nb\n", "last_non_empty_above_prompt_box", ""},
        RegionCase{"no rule: after rule is whole", "a\nb", "after_last_horizontal_rule", "a\nb"},
        RegionCase{"after last marker", kCodex, "after_last_prompt_marker", "  context left\n"},
        RegionCase{"before current marker", kCodex, "before_current_prompt_marker",
                   "• Ran tests\n  all passed\n"},
        RegionCase{"without current marker is empty", kCodex,
                   "whole_recent_without_current_prompt_marker", ""},
        RegionCase{"block marker", kCodex, "current_prompt_block_marker", "• Ran tests"},
        RegionCase{"after block marker", kCodex, "after_current_prompt_block_marker", kCodex},
        RegionCase{"stale marker: before is whole", kCodexStale, "before_current_prompt_marker",
                   kCodexStale},
        RegionCase{"stale marker: without is whole", kCodexStale,
                   "whole_recent_without_current_prompt_marker", kCodexStale},
        RegionCase{"stale marker: no block", kCodexStale, "current_prompt_block_marker", ""},
        RegionCase{"no marker: after is whole", "a\nb", "after_last_prompt_marker", "a\nb"},
        RegionCase{"crlf lines", "a\r\nb\r\nc\r\n", "bottom_lines(1)", "c\r\n"},
        RegionCase{"empty text", "", "bottom_non_empty_lines(3)", ""}));

struct LineClassCase {
  std::string line;
  bool rule;
  bool marker;
};

TEST(LineClasses, RulesAndMarkers) {
  // Two rule characters followed by a word are no rule, but three are, and a line holding just one
  // still passes. A prompt marker has to start the line and be followed by nothing, a space or a
  // spinner glyph, so "›word" and " › word" fail.
  const LineClassCase cases[] = {
      {"  ──  ", true, false}, {"── word", false, false}, {"─── word", true, false},
      {"─", true, false},      {"", false, false},        {"›", false, true},
      {"› word", false, true}, {"›⠋word", false, true},   {" › word", false, false},
      {"›word", false, false}, {"- rule", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_horizontal_rule_line(c.line), c.rule) << c.line;
    EXPECT_EQ(is_prompt_marker_line(c.line), c.marker) << c.line;
  }
  EXPECT_TRUE(is_response_marker_line("• done"));
  EXPECT_TRUE(is_response_marker_line("✓ ok"));
  EXPECT_FALSE(is_response_marker_line(" • indented"));
  // Blankness covers Unicode spaces: a no-break space and an ideographic space count as empty, and
  // the x is what makes this line non-empty.
  EXPECT_TRUE(is_non_empty_line("\u00a0x"));
  EXPECT_FALSE(is_non_empty_line(" \u00a0\u3000"));
}

}  // namespace
}  // namespace taluvo::agent_detect
