// Every built-in rule against a small screen it must win on and a near miss it must not match.

#include <gtest/gtest.h>

#include <string>

#include "taluvo/agent_detect/manifest.hpp"

namespace taluvo::agent_detect {
namespace {

using P = TerminalProgram;
using S = DetectedAgentState;

// What a detection reads, as one aggregate. Members left out at the end of an initialiser become
// empty strings, so {"", "codex"} is a screen with only a title and {"text", ""} one with neither
// title nor progress.
struct Screen {
  std::string text;
  std::string title;
  std::string progress;
};

// One row of the tables below, filled by position, so the order of the members must match the
// rows. The same rule may have several rows, one for each form of screen it accepts.
struct RuleCase {
  P program;
  // Becomes part of the test's name through label(), so it must hold only letters, digits and
  // underscores, as GoogleTest demands of parameter names.
  const char* rule;
  S state;
  // The expected skip_state_update. It is true for the transcript viewers and the model picker,
  // which expect the state unknown; startup_loading expects unknown as well, but with false.
  bool skip;
  Screen hit;
  // Must not be won by the rule; another rule may win it, or none.
  Screen miss;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RuleCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << short_name(c.program) << ' ' << c.rule;
}

// The index keeps names apart where a rule has several rows, since GoogleTest rejects duplicates:
// the first two Claude rows become claude_osc_title_working_0 and claude_osc_title_working_1.
std::string label(const testing::TestParamInfo<RuleCase>& info) {
  return std::string(short_name(info.param.program)) + "_" + info.param.rule + "_" +
         std::to_string(info.index);
}

class BuiltinRuleTest : public testing::TestWithParam<RuleCase> {};

// Runs the whole detection on both screens of a row, so the hit checks the rule's rank among its
// program's rules as well as its conditions.
TEST_P(BuiltinRuleTest, MatchesItsScreenOnly) {
  const RuleCase& c = GetParam();
  const Detection hit = detect(c.program, ScreenSnapshot{c.hit.text, c.hit.title, c.hit.progress});
  // The result names just the winning rule. A new rule of higher priority that also matches this
  // screen makes the row fail, even though the expected rule still matches.
  EXPECT_EQ(hit.rule, std::optional<std::string>(c.rule));
  EXPECT_EQ(hit.state, c.state);
  EXPECT_EQ(hit.skip_state_update, c.skip);
  const Detection miss =
      detect(c.program, ScreenSnapshot{c.miss.text, c.miss.title, c.miss.progress});
  // A rule that matched but was outranked would pass here too. A near miss should therefore differ
  // from the hit in the one detail under test and not bring in a stronger rule.
  EXPECT_NE(miss.rule, std::optional<std::string>(c.rule)) << c.miss.text;
}

// An empty prompt between two horizontal lines, with the shortcuts footer below. Under a plain
// "welcome" line it is idle by live_prompt_box; rows that put a working line above it expect that
// line to change the verdict. Editing it therefore affects the idle, the working and the
// RecognisedIdle cases together.
const std::string kClaudeBox =
    "────────────\n"
    "❯\n"
    "────────────\n"
    "  ? for shortcuts\n";

// The misses mark the edges of the rules. A title needs the space after its symbol, "interruptx"
// and "/btwx" are not the expected words, and 0 background agents is no work. The second title row
// keeps a permission question on the screen and still expects working. Below a named session line
// a task list may follow, but other text may not. "Enter to select" spoils both the idle prompt
// box and the model picker, and a bare ❯ line spoils the legacy blocker. The last row matches on
// the progress text alone, with screen and title empty.
INSTANTIATE_TEST_SUITE_P(
    Claude, BuiltinRuleTest,
    testing::Values(
        RuleCase{P::claude_code,
                 "osc_title_working",
                 S::working,
                 false,
                 {"", "⠋ Fixing tests"},
                 {"", "⠋Fixing"}},
        RuleCase{P::claude_code,
                 "osc_title_working",
                 S::working,
                 false,
                 {"Do you want to proceed?\nBash command\n❯ 1. Yes", "◐ Busy"},
                 {"", "◔ Busy"}},
        RuleCase{P::claude_code,
                 "live_turn_working",
                 S::working,
                 false,
                 {"✻ Thinking… (12s · esc to interrupt)\n" + kClaudeBox, ""},
                 {"✻ Thinking (12s)\n" + kClaudeBox, ""}},
        RuleCase{P::claude_code,
                 "live_turn_working",
                 S::working,
                 false,
                 {"⏵⏵ accept edits on · esc to interrupt\n" + kClaudeBox, ""},
                 {"⏵⏵ accept edits on · esc to interruptx\n" + kClaudeBox, ""}},
        RuleCase{P::claude_code,
                 "background_agents_working",
                 S::working,
                 false,
                 {"✻ Waiting for 2 background agents to finish\n" + kClaudeBox, ""},
                 {"✻ Waiting for 0 background agents to finish\n" + kClaudeBox, ""}},
        RuleCase{P::claude_code,
                 "background_mcp_task_working",
                 S::working,
                 false,
                 {"✻ Running tool · 2 MCP tasks still running\n", ""},
                 {"✻ Running tool · 2 MCP tasks still running\nesc to cancel\n", ""}},
        RuleCase{P::claude_code,
                 "btw_overlay_working",
                 S::working,
                 false,
                 {"/btw what changed?\nthe answer\nPress Esc to close\n", ""},
                 {"/btwx what changed?\nPress Esc to close\n", ""}},
        RuleCase{P::claude_code,
                 "transcript_viewer",
                 S::unknown,
                 true,
                 {"lots of output\nShowing detailed transcript · ctrl+o to toggle\n", ""},
                 {"lots of output\nShowing detailed transcript\n", ""}},
        RuleCase{P::claude_code,
                 "live_blocked_form",
                 S::blocked,
                 false,
                 {"────\nPick one\n❯ 1. a\nEnter to confirm · Esc to cancel\n", ""},
                 {"────\nPick one\n❯ 1. a\nEnter to confirm\n", ""}},
        RuleCase{P::claude_code,
                 "live_blocked_form",
                 S::blocked,
                 false,
                 {"────\nPick\nEnter to select · ↑/↓ to navigate · Esc to cancel\n", ""},
                 {"────\nPick\nEnter to select · Esc to cancel\n", ""}},
        RuleCase{
            P::claude_code,
            "live_blocked_form_named_session",
            S::blocked,
            false,
            {"Pick one\nEnter to confirm · Esc to cancel\n\n───────── my-session\n", ""},
            {"Pick one\nEnter to confirm · Esc to cancel\n\n───────── my-session\nmore\n", ""}},
        RuleCase{P::claude_code,
                 "live_blocked_form_named_session",
                 S::blocked,
                 false,
                 {"Pick\nEnter to confirm · Esc to cancel\n───── s\n  2 tasks (1 done, 1 open)\n"
                  "    ✔ first\n    ◻ second\n",
                  ""},
                 {"Pick\nEnter to confirm · Esc to cancel\n───── s\n  2 tasks (1 done, 1 open)\n"
                  "    ✔ first\n    ◻ second\ntrailing text\n",
                  ""}},
        RuleCase{P::claude_code,
                 "dynamic_workflow_prompt",
                 S::blocked,
                 false,
                 {"Run a dynamic workflow?\n❯ 1. Yes\nEsc to cancel\n", ""},
                 {"Run a dynamic workflow?\n", ""}},
        RuleCase{
            P::claude_code,
            "mcp_elicitation_prompt",
            S::blocked,
            false,
            {"MCP server \"github\" requests your input\n❯ Accept\n  Decline\nEsc to cancel\n", ""},
            {"MCP server \"github\" requests your input\n  Maybe\nEsc to cancel\n", ""}},
        RuleCase{P::claude_code,
                 "mcp_server_approval_prompt",
                 S::blocked,
                 false,
                 {"New MCP server found in this project\n❯ 1. Use this MCP server\n"
                  "  2. Continue without using this MCP server\n",
                  ""},
                 {"New MCP server found in this project\n❯\n  Use this MCP server\n", ""}},
        RuleCase{P::claude_code,
                 "workspace_trust_prompt",
                 S::blocked,
                 false,
                 {"Do you trust the files in this folder?\n❯ 1. Yes, I trust this folder\n"
                  "  2. No, exit\n",
                  ""},
                 {"Do you trust the files in this folder?\n❯ 1. Yes\n", ""}},
        RuleCase{P::claude_code,
                 "live_prompt_box",
                 S::idle,
                 false,
                 {"welcome\n" + kClaudeBox, ""},
                 {"────\n❯ 1. a\nEnter to select\n────\n", ""}},
        RuleCase{P::claude_code,
                 "model_picker_menu",
                 S::unknown,
                 true,
                 {"Select model\n❯ 1. Default\nEnter to set as default · Esc to cancel\n", ""},
                 {"Select model\n❯ 1. Default\nEnter to set as default · Enter to select\n"
                  "Esc to cancel\n",
                  ""}},
        RuleCase{P::claude_code,
                 "bash_permission_prompt",
                 S::blocked,
                 false,
                 {"Bash command\n  rm -rf build\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n", ""},
                 {"Bash command\n  rm -rf build\n❯ 1. Yes\n  2. No\n", ""}},
        RuleCase{P::claude_code,
                 "generic_permission_prompt",
                 S::blocked,
                 false,
                 {"────\nEdit file a.txt\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n"
                  "Esc to cancel\n",
                  ""},
                 {"Edit file a.txt\nDo you want to proceed?\nEsc to cancel\n────\n❯ 1. Yes\n", ""}},
        RuleCase{P::claude_code,
                 "legacy_no_prompt_blocker",
                 S::blocked,
                 false,
                 {"Waiting for permission…\n", ""},
                 {"Waiting for permission…\n❯\n", ""}},
        RuleCase{P::claude_code,
                 "osc_title_idle",
                 S::idle,
                 false,
                 {"", "✳ Claude Code"},
                 {"", "✳Claude Code"}},
        RuleCase{
            P::claude_code, "osc_progress_idle", S::idle, false, {"", "", "4;0;"}, {"", "", ""}}),
    label);

// Position matters in several rows: the spinner must lead the title, so "codex⠋" misses, and
// "Allow command?" counts below the › line but not above it. A shortcuts footer under a trust
// question or update notice rules those out, and a › line after the [y/n] question rules out the
// weak blocker. The header with a composer is still loading until the footer shows the context
// left. The fallback's miss has a bullet and a time in seconds, as a working line does, but no
// interrupt hint. A title of two spaces is not an idle title.
INSTANTIATE_TEST_SUITE_P(
    Codex, BuiltinRuleTest,
    testing::Values(
        RuleCase{P::codex,
                 "osc_title_blocked",
                 S::blocked,
                 false,
                 {"", "Action Required: codex"},
                 {"", "codex"}},
        RuleCase{P::codex, "osc_title_working", S::working, false, {"", "⠋ codex"}, {"", "codex⠋"}},
        RuleCase{P::codex,
                 "transcript_viewer",
                 S::unknown,
                 true,
                 {"↑/↓ to scroll · pgup/pgdn to page · home/end to jump · q to quit · "
                  "esc to edit prev\n",
                  ""},
                 {"↑/↓ to scroll · pgup/pgdn to page · home/end to jump · esc to edit prev\n", ""}},
        RuleCase{
            P::codex,
            "trust_directory",
            S::blocked,
            false,
            {"> You are in /home/u/project\n\nDo you trust the contents of this directory?\n", ""},
            {"> You are in /home/u/project\n\nDo you trust the contents of this directory?\n"
             "? for shortcuts\n",
             ""}},
        RuleCase{P::codex,
                 "trust_directory",
                 S::blocked,
                 false,
                 {"Folder access\nTrust this folder?\nenter continue · esc quit\n", ""},
                 {"Folder access\nenter continue · esc quit\n", ""}},
        RuleCase{P::codex,
                 "startup_update",
                 S::blocked,
                 false,
                 {"✨ Update available! 0.1 -> 0.2\n› 1. Update now\n  2. Skip\n"
                  "  3. Skip until next version\n\nPress enter to continue\n",
                  ""},
                 {"✨ Update available! 0.1 -> 0.2\n› 1. Update now\n  2. Skip\n"
                  "  3. Skip until next version\n",
                  ""}},
        RuleCase{P::codex,
                 "startup_update",
                 S::blocked,
                 false,
                 {"Update available · 0.2\nenter continue · esc skip\n", ""},
                 {"Update available · 0.2\nenter continue · esc skip\n? for shortcuts\n", ""}},
        RuleCase{P::codex,
                 "startup_loading",
                 S::unknown,
                 false,
                 {">_ OpenAI Codex (v0.50.0)\nloading\n", ""},
                 {">_ OpenAI Codex (v0.50.0)\nready\n", ""}},
        RuleCase{
            P::codex,
            "startup_loading",
            S::unknown,
            false,
            {">_ OpenAI Codex (v0.50.0)\n\n› Ask Codex to do anything\n\n  ? for shortcuts\n", ""},
            {">_ OpenAI Codex (v0.50.0)\n\n› Ask Codex to do anything\n\n"
             "  ? for shortcuts    100% context left\n",
             ""}},
        RuleCase{P::codex,
                 "live_strong_blocker",
                 S::blocked,
                 false,
                 {"› run the tests\n\nAllow command?\n  1. Yes\n  2. No\n", ""},
                 {"Allow command?\n› run the tests\n", ""}},
        RuleCase{P::codex,
                 "weak_blocker",
                 S::blocked,
                 false,
                 {"Do you want to continue? [y/n]\n", ""},
                 {"Do you want to continue? [y/n]\n› \n", ""}},
        RuleCase{
            P::codex,
            "screen_working_fallback",
            S::working,
            false,
            {"• Working (12s • esc to interrupt)\n\n› Ask Codex to do anything\n", ""},
            {"• Reconnect failed — check the endpoint, then relaunch (5s)\n\n› Ask Codex\n", ""}},
        RuleCase{P::codex, "osc_title_idle", S::idle, false, {"", "codex"}, {"", "  "}}),
    label);

// The prompts that expect blocked carry "esc to cancel" in several rows, though that footer under
// a plain prompt box means working, so the prompt rules have to win over it. The permission miss
// spreads its hints over two lines and lacks "enter select"; the question miss lacks the navigate
// hint. The spinner miss starts with U+2800, the blank Braille pattern: it lies in the Braille
// block that is_braille() accepts, yet must not count as a spinner.
INSTANTIATE_TEST_SUITE_P(
    Antigravity, BuiltinRuleTest,
    testing::Values(
        RuleCase{P::antigravity,
                 "permission_prompt",
                 S::blocked,
                 false,
                 {"Run command?\n↑↓ Navigate · Tab amend · enter select\nesc to cancel\n", ""},
                 {"Run command?\ntab amend\n↑↓ navigate\nesc to cancel\n", ""}},
        RuleCase{P::antigravity,
                 "question_prompt",
                 S::blocked,
                 false,
                 {"Which one?\n↑↓ navigate · esc skip\nesc to cancel\n", ""},
                 {"Which one?\nesc skip\nesc to cancel\n", ""}},
        RuleCase{P::antigravity,
                 "trust_prompt",
                 S::blocked,
                 false,
                 {"Do you trust the contents of this project?\n> Yes, I trust this folder\n  No\n"
                  "enter confirm\n",
                  ""},
                 {"Do you trust the contents of this project?\n> Yes, I trust this folder\n", ""}},
        RuleCase{P::antigravity,
                 "legacy_permission_prompt",
                 S::blocked,
                 false,
                 {"Requesting permission for: rm -rf x\nDo you want to proceed?\n", ""},
                 {"Permission for: rm -rf x\nDo you want to proceed?\n", ""}},
        RuleCase{P::antigravity,
                 "esc_cancel_footer_working",
                 S::working,
                 false,
                 {"────────\n> \n────────\nesc to cancel\n", ""},
                 {"────────\n> \n────────\n? for shortcuts\n", ""}},
        RuleCase{P::antigravity,
                 "spinner_working",
                 S::working,
                 false,
                 {"⠙ Generating\n────\n>\n────\n? for shortcuts\n", ""},
                 {"⠀ Generating\n────\n>\n────\n? for shortcuts\n", ""}}),
    label);

// The selection miss keeps "Esc to cancel" and loses only the words "to select", so the cancel
// hint alone is not enough for a blocker. "agentsX" shows that the waiting text must end at a word
// boundary, and the last miss is the same thinking line without its cancel hint.
INSTANTIATE_TEST_SUITE_P(
    Copilot, BuiltinRuleTest,
    testing::Values(RuleCase{P::copilot,
                             "selection_blocker",
                             S::blocked,
                             false,
                             {"Choose a model\n❯ gpt\nEnter to select · Esc to cancel\n", ""},
                             {"Choose a model\n❯ gpt\nEnter · Esc to cancel\n", ""}},
                    RuleCase{P::copilot,
                             "background_agents_working",
                             S::working,
                             false,
                             {"◎ Waiting for background agents · 2 running\n> \n", ""},
                             {"◎ Waiting for background agentsX\n> \n", ""}},
                    RuleCase{P::copilot,
                             "working_cancel_hint",
                             S::working,
                             false,
                             {"∙ Thinking (Esc to cancel)\n", ""},
                             {"∙ Thinking\n", ""}}),
    label);

// Compiles each manifest directly, so a broken one is reported with its own error text instead of
// showing up as rules that do not match.
TEST(BuiltinManifests, AllLoad) {
  for (P program : kAllPrograms) {
    const auto text = builtin_manifest_text(program);
    if (program == P::goose) {
      // Goose is the one program expected to have no manifest; GooseIsNeverDetected checks what
      // follows from that.
      EXPECT_FALSE(text.has_value());
      continue;
    }
    // An assertion, not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(text.has_value());
    const auto compiled = compile_manifest(*text);
    // The streamed message is evaluated only on failure, so error() is read only when there is an
    // error.
    ASSERT_TRUE(compiled.has_value()) << short_name(program) << ": " << compiled.error();
  }
}

// Each screen meets the conditions of more than one rule, so the name that comes back shows their
// order. A change of priorities in a manifest shows up here even when each rule still matches its
// own screen.
TEST(BuiltinManifests, PriorityDecidesBetweenMatchingRules) {
  // Both permission rules match; the bash one outranks the generic one.
  const std::string text =
      "Bash command\n  rm -rf build\nDo you want to proceed?\n❯ 1. Yes\n  2. No\nEsc to cancel\n";
  // The rule is an optional, so a detection without a winner fails the comparison instead of being
  // dereferenced. The next check uses the same text and adds only a title, which makes the title
  // the sole cause of the different result.
  EXPECT_EQ(detect(P::claude_code, {text, "", ""}).rule, "bash_permission_prompt");
  // A working title outranks everything on the screen.
  EXPECT_EQ(detect(P::claude_code, {text, "⠂ Working", ""}).rule, "osc_title_working");
  // Copilot's selection hint outranks the plain cancel hint.
  EXPECT_EQ(detect(P::copilot, {"Enter to confirm · Esc to cancel", "", ""}).rule,
            "selection_blocker");
}

// The screen has a cancel footer and the title a Braille spinner, both signs of work in other
// programs' rules, so an empty result comes from the program and not from a bare screen.
TEST(BuiltinManifests, GooseIsNeverDetected) {
  const Detection d = detect(P::goose, {"> \nesc to cancel", "⠋ busy", ""});
  // Compares the whole default Detection. That differs from a program with a manifest where no
  // rule matches, which gives idle, as NoMatchIsIdleWithoutRule shows.
  EXPECT_EQ(d, Detection{});
  // The verdict is made by hand as idle without a rule, so the refusal cannot come from the
  // verdict. A "> " prompt with such a verdict is accepted for Copilot below.
  EXPECT_FALSE(
      is_recognised_idle(P::goose, {"> ", "", ""}, Detection{std::nullopt, false, S::idle}));
}

// Idle is the fallback verdict, so it alone does not prove that a prompt is waiting;
// is_recognised_idle() looks at the screen again for that reason.
TEST(BuiltinManifests, NoMatchIsIdleWithoutRule) {
  EXPECT_EQ(detect(P::copilot, {"just text", "", ""}), (Detection{std::nullopt, false, S::idle}));
}

// A screen together with an idle verdict made by hand, and whether the two amount to a recognised
// idle prompt.
struct IdleCase {
  const char* label;
  P program;
  std::string text;
  // Null stands for an idle verdict that no rule gave.
  const char* rule;
  bool expected;
};

// detect() is not called: the verdicts are supplied, so these checks do not depend on the
// manifests. For Claude the rule counts, as the same prompt box is accepted with live_prompt_box
// and refused with osc_title_idle. The box's content counts too: "1. fix the flaky test" is a
// typed task and passes, while a pointer on "2. Yes, and don't ask again" is a menu and does not.
// A confirm footer under an empty box also refuses it.
TEST(RecognisedIdle, PerProgramChecks) {
  // Codex needs a live › line: output below it, a numbered option on or under it, or a dialog
  // footer refuses it. While the banner shows, the context footer must be there as well; without
  // the banner a bare › line is enough. Antigravity needs a line with only the > marker, so ">x"
  // fails, and no confirm footer. Copilot's prompt must be near the bottom: it passes as the last
  // line and fails with four lines below it.
  const IdleCase cases[] = {
      {"claude prompt box", P::claude_code, "hi\n" + kClaudeBox, "live_prompt_box", true},
      {"claude other rule", P::claude_code, "hi\n" + kClaudeBox, "osc_title_idle", false},
      {"claude second option pointed", P::claude_code,
       "────\n❯ 2. Yes, and don't ask again\n────\n", "live_prompt_box", false},
      {"claude first option is a task", P::claude_code, "────\n❯ 1. fix the flaky test\n────\n",
       "live_prompt_box", true},
      {"claude confirm footer", P::claude_code, "────\n❯\n────\nEnter to confirm\n",
       "live_prompt_box", false},
      {"codex composer", P::codex,
       ">_ OpenAI Codex (v0.50.0)\n\n› Ask Codex to do anything\n\n  100% context left\n", nullptr,
       true},
      {"codex without banner", P::codex, "• done\n› \n", nullptr, true},
      {"codex stale marker", P::codex, "› do it\n• Working\n", nullptr, false},
      {"codex banner without footer", P::codex, ">_ OpenAI Codex (v0.50.0)\n› Ask\n", nullptr,
       false},
      {"codex numbered marker", P::codex, "› 1. Yes\n", nullptr, false},
      {"codex numbered option below", P::codex, "› pick\n  2. No\n", nullptr, false},
      {"codex dialog footer", P::codex, "› pick\npress enter to continue\n", nullptr, false},
      {"codex empty screen", P::codex, "  \n", nullptr, false},
      {"agy prompt", P::antigravity, "────\n> \n────\n? for shortcuts\n", nullptr, true},
      {"agy dialog footer", P::antigravity, "────\n>\n────\nenter confirm\n", nullptr, false},
      {"agy no prompt line", P::antigravity, "────\n>x\n────\n", nullptr, false},
      {"copilot prompt", P::copilot, "text\n> \n", nullptr, true},
      {"copilot prompt too high", P::copilot, "> \n1\n2\n3\n4\n", nullptr, false},
  };
  for (const IdleCase& c : cases) {
    // The null test comes first because a std::string must not be built from a null pointer. The
    // skip flag and the state are the same for all cases, so only program, text and rule can
    // change the answer.
    const Detection d{c.rule ? std::optional<std::string>(c.rule) : std::nullopt, false, S::idle};
    // Title and progress stay empty, so the answer rests on the screen text. The label tells which
    // row failed, as all rows share one test.
    EXPECT_EQ(is_recognised_idle(c.program, {c.text, "", ""}, d), c.expected) << c.label;
  }
  // Only an idle verdict that may update the state can be recognised.
  EXPECT_FALSE(
      is_recognised_idle(P::copilot, {"> ", "", ""}, Detection{std::nullopt, false, S::working}));
  // The same screen and idle state with only the skip flag set, which is enough to refuse it.
  EXPECT_FALSE(
      is_recognised_idle(P::copilot, {"> ", "", ""}, Detection{std::nullopt, true, S::idle}));
}

}  // namespace
}  // namespace taluvo::agent_detect
