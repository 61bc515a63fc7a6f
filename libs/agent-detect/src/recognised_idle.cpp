// Per-program confirmation that an idle verdict is the program's real input prompt, not a
// dialog or a start-up screen that happens to match no rule.

#include <array>
#include <string>

#include "taluvo/agent_detect/manifest.hpp"
#include "taluvo/base/text.hpp"
#include "utf8.hpp"

namespace taluvo::agent_detect {
namespace {

// The lines are views into text, so the characters behind text must outlive the result.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& span : utf8::line_spans(text)) {
    out.push_back(text.substr(span.start, span.end - span.start));
  }
  return out;
}

// After leading whitespace: one decimal digit, a full stop and a space.
bool is_numbered_option(std::string_view text) {
  // Only a single digit counts: "3. No" passes, while "12. No" fails because its second character
  // is not a full stop.
  const std::string_view t = base::text::trim_unicode_start(text);
  return t.size() >= 3 && t[0] >= '0' && t[0] <= '9' && t[1] == '.' && t[2] == ' ';
}

// Trimmed at both ends, exactly ">" or beginning with "> ".
bool is_plain_prompt_line(std::string_view line) {
  // A ">" with text directly after it, as in ">x", does not count.
  const std::string_view t = base::text::trim_unicode(line);
  return t == ">" || t.starts_with("> ");
}

// The search is exact, so lower must already be lower-cased and the phrases must be written in
// lower case.
template <std::size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (lower.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Strips leading code points for which `pred` holds.
template <class Pred>
std::string_view strip_leading(std::string_view s, Pred pred) {
  // Advances by whole encoded characters, so the result never starts in the middle of one that was
  // stripped.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = utf8::decode(s, i);
    if (!pred(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

// Idle needs three things: the verdict came from the live_prompt_box rule, the box holds no line
// numbered 2 to 9, and no dialog footer stands below the last horizontal rule.
bool claude_idle(const ScreenSnapshot& snapshot, const Detection& detection) {
  if (detection.rule != "live_prompt_box") return false;
  for (std::string_view line : lines_of(extract_region(snapshot, "prompt_box_body"))) {
    std::string_view rest = base::text::trim_unicode_start(line);
    // The markers ❯ and › are optional: both "❯ 2. No" and "2. No" reach the test below as "2.
    // No". An option "1." is let through.
    rest = strip_leading(rest, [](char32_t c) { return c == U'\u276F' || c == U'\u203A'; });
    rest = base::text::trim_unicode_start(rest);
    // An option other than the first one selected means a menu, not the prompt.
    if (!rest.empty() && rest[0] >= '2' && rest[0] <= '9' && is_numbered_option(rest)) {
      return false;
    }
  }
  static constexpr std::array<std::string_view, 3> kFooters = {"enter to confirm", "esc to exit",
                                                               "space to select"};
  // Without a horizontal rule this region is the whole text, so the footers are then searched for
  // everywhere.
  const std::string lower =
      base::text::to_lower(extract_region(snapshot, "after_last_horizontal_rule"));
  return !contains_any(lower, kFooters);
}

bool codex_idle(const ScreenSnapshot& snapshot) {
  // On an empty text the region asked for next would be empty too, which there means that a prompt
  // was found.
  if (base::text::trim_unicode(snapshot.text).empty()) return false;
  // This region is empty when a current prompt marker exists and is the whole text otherwise, so a
  // non-empty result means no open prompt.
  if (!extract_region(snapshot, "whole_recent_without_current_prompt_marker").empty()) {
    return false;
  }
  // Later matches overwrite earlier ones, which leaves the lowest marker line on the screen.
  std::optional<std::string_view> marker;
  for (std::string_view line : lines_of(snapshot.text)) {
    if (is_prompt_marker_line(line)) marker = line;
  }
  if (!marker) return false;
  std::string_view rest = marker->substr(utf8::first(*marker).length);  // drop "›"
  rest = strip_leading(
      rest, [](char32_t c) { return base::text::is_unicode_space(c) || utf8::is_braille(c); });
  // "› 1. Yes" is a selected menu entry, not typed input. The lines below the marker are checked
  // separately, as the region that follows leaves out the marker line itself.
  if (is_numbered_option(rest)) return false;
  const std::string_view after = extract_region(snapshot, "after_last_prompt_marker");
  for (std::string_view line : lines_of(after)) {
    if (is_numbered_option(line)) return false;
  }
  const std::string lower = base::text::to_lower(after);
  static constexpr std::array<std::string_view, 3> kComposer = {" · ", "context left",
                                                                "for agents"};
  static constexpr std::array<std::string_view, 7> kDialogs = {
      "enter continue", "press enter to continue", "esc skip",           "esc quit",
      "esc back",       "enter confirm",           "waiting for startup"};
  // With the banner on screen, one of the composer phrases must stand below the marker. Without
  // the banner they are not required. In both cases a dialog phrase rules idle out.
  if (snapshot.text.find(">_ OpenAI Codex (v") == std::string_view::npos ||
      contains_any(lower, kComposer)) {
    return !contains_any(lower, kDialogs);
  }
  // The start-up banner without a composer footer: still starting.
  return false;
}

// Needs a plain prompt line inside the prompt box and no dialog hint below the last rule. With
// fewer than two horizontal rules the box body is empty, so the answer is false.
bool antigravity_idle(const ScreenSnapshot& snapshot) {
  bool prompt = false;
  for (std::string_view line : lines_of(extract_region(snapshot, "prompt_box_body"))) {
    if (is_plain_prompt_line(line)) {
      prompt = true;
      break;
    }
  }
  if (!prompt) return false;
  static constexpr std::array<std::string_view, 4> kHints = {"enter confirm", "enter select",
                                                             "esc skip", "tab amend"};
  return !contains_any(base::text::to_lower(extract_region(snapshot, "after_last_horizontal_rule")),
                       kHints);
}

bool copilot_idle(const ScreenSnapshot& snapshot) {
  // The region spans the last four non-empty lines together with blank lines between them, and one
  // plain prompt line anywhere in it is enough.
  for (std::string_view line : lines_of(extract_region(snapshot, "bottom_non_empty_lines(4)"))) {
    if (is_plain_prompt_line(line)) return true;
  }
  return false;
}

}  // namespace

// Only claude_idle looks at the rule that matched; the other checks go by the screen alone.
// TerminalScreenDetector::evaluate turns an idle verdict refused here into unknown.
bool is_recognised_idle(TerminalProgram program, const ScreenSnapshot& snapshot,
                        const Detection& detection) {
  if (detection.state != DetectedAgentState::idle || detection.skip_state_update) return false;
  switch (program) {
    case TerminalProgram::claude_code:
      return claude_idle(snapshot, detection);
    case TerminalProgram::codex:
      return codex_idle(snapshot);
    case TerminalProgram::antigravity:
      return antigravity_idle(snapshot);
    // There is no check for this program, so its idle verdict is never confirmed.
    case TerminalProgram::goose:
      return false;
    case TerminalProgram::copilot:
      return copilot_idle(snapshot);
  }
  // Reached only by a value that none of the cases lists.
  return false;
}

}  // namespace taluvo::agent_detect
