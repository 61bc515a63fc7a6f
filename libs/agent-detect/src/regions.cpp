/*
 * Cuts a screen snapshot into the named regions that detection reads. extract_region answers the
 * whole text, the title and the progress directly; for other names it splits the text into Lines
 * and finds the cut points with the line tests defined here. Regions are views, not copies, so
 * they are valid only while the snapshot's strings live. An unknown name or a malformed count
 * gives an empty region.
 */
#include "taluvo/agent_detect/regions.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "utf8.hpp"

namespace taluvo::agent_detect {
namespace {

using utf8::LineSpan;

constexpr char32_t kRule = U'\u2500';    // ─
constexpr char32_t kMarker = U'\u203A';  // ›

// Line index over a text it does not own. Indexes run from 0 at the top, and the cutting methods
// accept an index at or past count(), whereas line() needs one below it.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text), spans_(utf8::line_spans(text)) {}

  std::size_t count() const noexcept { return spans_.size(); }
  std::string_view line(std::size_t i) const noexcept {
    return text_.substr(spans_[i].start, spans_[i].end - spans_[i].start);
  }
  // From the first character of line k to the end; empty past the last line.
  std::string_view tail_from(std::size_t k) const noexcept {
    return k >= count() ? std::string_view{} : text_.substr(spans_[k].start);
  }
  // From the start up to the first character of line k; the whole text past the last line.
  std::string_view head_before(std::size_t k) const noexcept {
    return k >= count() ? text_ : text_.substr(0, spans_[k].start);
  }
  // From the first character of line a up to the first character of line b (or the end).
  std::string_view between(std::size_t a, std::size_t b) const noexcept {
    // a must not lie below b, or the length would wrap around. Both offsets stop at the end of the
    // text.
    const std::size_t from = offset_of(a);
    return text_.substr(from, offset_of(b) - from);
  }
  std::optional<std::size_t> last_where(bool (*pred)(std::string_view) noexcept) const {
    // The decrement sits in the condition so that the unsigned index can reach 0 without wrapping.
    for (std::size_t i = count(); i-- > 0;) {
      if (pred(line(i))) return i;
    }
    return std::nullopt;
  }

  // Index of the second horizontal rule line counted from the bottom.
  std::optional<std::size_t> prompt_box_top() const {
    bool seen_bottom = false;
    for (std::size_t i = count(); i-- > 0;) {
      if (!is_horizontal_rule_line(line(i))) continue;
      if (seen_bottom) return i;
      seen_bottom = true;
    }
    return std::nullopt;
  }

  // The lowest prompt marker counts as current only while no response marker line follows it. If
  // one does, there is no current prompt, and earlier markers are not tried.
  std::optional<std::size_t> current_prompt_marker() const {
    const auto last = last_where(is_prompt_marker_line);
    if (!last) return std::nullopt;
    for (std::size_t i = *last + 1; i < count(); ++i) {
      if (is_response_marker_line(line(i))) return std::nullopt;
    }
    return last;
  }

  // The nearest response marker line above the current prompt; none if there is no current prompt.
  std::optional<std::size_t> current_block_marker() const {
    const auto current = current_prompt_marker();
    if (!current) return std::nullopt;
    for (std::size_t i = *current; i-- > 0;) {
      if (is_response_marker_line(line(i))) return i;
    }
    return std::nullopt;
  }

 private:
  std::size_t offset_of(std::size_t k) const noexcept {
    return k >= count() ? text_.size() : spans_[k].start;
  }

  std::string_view text_;
  std::vector<LineSpan> spans_;
};

// The text between "name(" and ")", when `name` has that shape.
std::optional<std::string_view> parameter_of(std::string_view name, std::string_view function) {
  // The 2 stands for the parentheses. "bottom_lines(4)" has 15 characters and the function name
  // 12, so one character from index 13 on is returned: "4". Empty parentheses give an empty
  // parameter, which the number parsers refuse.
  if (name.size() < function.size() + 2 || !name.starts_with(function) ||
      name[function.size()] != '(' || name.back() != ')') {
    return std::nullopt;
  }
  return name.substr(function.size() + 1, name.size() - function.size() - 2);
}

// A non-empty unsigned decimal that fits in 64 bits, optionally preceded by "+".
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  // from_chars accepts no plus sign, so one is removed first; a second one still fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow sets ec, and trailing characters leave end short of the last digit. Both are refused.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Decimal digits only, no leading zero, 1 to 65535.
std::optional<std::uint64_t> parse_nonzero_u16(std::string_view digits) {
  // Five digits can still exceed the limit, as 70000 does, hence the comparison at the end. The
  // digit check also keeps out the "+" that parse_u64 would accept.
  if (digits.empty() || digits.front() == '0' || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto value = parse_u64(digits);
  if (!value || *value > 65535) return std::nullopt;
  return value;
}

std::string_view bottom_lines(const Lines& lines, std::uint64_t n) {
  const std::size_t count = lines.count();
  // Asking for more lines than there are gives the whole text, and n = 0 gives an empty view.
  return lines.tail_from(n >= count ? 0 : count - n);
}

std::string_view bottom_non_empty_lines(const Lines& lines, std::uint64_t n) {
  // Without this, seen would never equal n and the scan would run on to the topmost non-empty
  // line.
  if (n == 0) return {};
  std::optional<std::size_t> start;
  std::uint64_t seen = 0;
  for (std::size_t i = lines.count(); i-- > 0;) {
    if (!is_non_empty_line(lines.line(i))) continue;
    // Blank lines are not counted but stay in the region. For the lines "a", "", "b", "" and n = 2
    // it starts at "a". With fewer than n non-empty lines it starts at the first of them.
    start = i;
    if (++seen == n) break;
  }
  return start ? lines.tail_from(*start) : std::string_view{};
}

// Runs from the top of the text, leading blank lines included, through the n-th non-empty line. n
// must be at least 1, which parse_nonzero_u16 ensures.
std::string_view top_non_empty_lines(const Lines& lines, std::uint64_t n) {
  std::optional<std::size_t> last;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < lines.count(); ++i) {
    if (!is_non_empty_line(lines.line(i))) continue;
    last = i;
    if (++seen == n) break;
  }
  return last ? lines.head_before(*last + 1) : std::string_view{};
}

}  // namespace

std::string_view default_region() noexcept {
  return "whole_recent";
}

bool is_non_empty_line(std::string_view line) noexcept {
  return !base::text::trim_unicode(line).empty();
}

bool is_horizontal_rule_line(std::string_view line) noexcept {
  const std::string_view t = base::text::trim_unicode(line);
  std::size_t leading = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const auto d = utf8::decode(t, i);
    if (d.code_point != kRule) break;
    ++leading;
    i += d.length;
  }
  // Three leading rule characters suffice whatever follows, so "─── title" counts. One or two
  // count only if nothing else is on the line: "──" does, "── x" does not.
  return leading >= 3 || (leading >= 1 && i == t.size());
}

// The line is not trimmed, so an indented marker does not count. The marker must stand alone or be
// followed by a space or a braille character.
bool is_prompt_marker_line(std::string_view line) noexcept {
  const auto d = utf8::first(line);
  if (d.length == 0 || d.code_point != kMarker) return false;
  const std::string_view rest = line.substr(d.length);
  if (rest.empty()) return true;
  const char32_t next = utf8::first(rest).code_point;
  return next == U' ' || utf8::is_braille(next);
}

// One of •, ■, ✗ or ✓ as the very first character; here too indentation rules a line out.
bool is_response_marker_line(std::string_view line) noexcept {
  const auto d = utf8::first(line);
  return d.length != 0 && (d.code_point == U'\u2022' || d.code_point == U'\u25A0' ||
                           d.code_point == U'\u2717' || d.code_point == U'\u2713');
}

std::string_view extract_region(const ScreenSnapshot& snapshot, std::string_view raw_name) {
  const std::string_view name = base::text::trim_unicode(raw_name);
  const std::string_view text = snapshot.text;
  if (name == "whole_recent") return text;
  if (name == "osc_title") return snapshot.title;
  if (name == "osc_progress") return snapshot.progress;

  const Lines lines(text);
  if (auto p = parameter_of(name, "bottom_lines")) {
    const auto n = parse_u64(*p);
    return n ? bottom_lines(lines, *n) : std::string_view{};
  }
  if (auto p = parameter_of(name, "bottom_non_empty_lines")) {
    const auto n = parse_u64(*p);
    return n ? bottom_non_empty_lines(lines, *n) : std::string_view{};
  }
  if (auto p = parameter_of(name, "top_non_empty_lines")) {
    const auto n = parse_nonzero_u16(*p);
    return n ? top_non_empty_lines(lines, *n) : std::string_view{};
  }
  if (name == "prompt_box_body") {
    const auto top = lines.prompt_box_top();
    if (!top) return {};
    // top is the second rule from the bottom, so another rule follows and ends the loop. Two
    // adjacent rules give an empty body.
    std::size_t end = *top + 1;
    while (end < lines.count() && !is_horizontal_rule_line(lines.line(end))) ++end;
    return lines.between(*top + 1, end);
  }
  if (name == "above_prompt_box") {
    const auto top = lines.prompt_box_top();
    // With no box the whole text is returned, whereas prompt_box_body and
    // last_non_empty_above_prompt_box give an empty region. Rules that use these names depend on
    // the difference.
    return top ? lines.head_before(*top) : text;
  }
  if (name == "last_non_empty_above_prompt_box") {
    const auto top = lines.prompt_box_top();
    if (!top) return {};
    for (std::size_t i = *top; i-- > 0;) {
      if (is_non_empty_line(lines.line(i))) return lines.line(i);
    }
    return {};
  }
  if (name == "after_last_horizontal_rule") {
    const auto rule = lines.last_where(is_horizontal_rule_line);
    return rule ? lines.tail_from(*rule + 1) : text;
  }
  if (name == "after_last_prompt_marker") {
    const auto marker = lines.last_where(is_prompt_marker_line);
    return marker ? lines.tail_from(*marker + 1) : text;
  }
  if (name == "before_current_prompt_marker") {
    const auto marker = lines.current_prompt_marker();
    return marker ? lines.head_before(*marker) : text;
  }
  if (name == "whole_recent_without_current_prompt_marker") {
    // Works as a yes or no test: codex_idle takes an empty result to mean that a current prompt
    // exists.
    return lines.current_prompt_marker() ? std::string_view{} : text;
  }
  if (name == "current_prompt_block_marker") {
    const auto block = lines.current_block_marker();
    return block ? lines.line(*block) : std::string_view{};
  }
  if (name == "after_current_prompt_block_marker") {
    const auto block = lines.current_block_marker();
    // The region begins with the marker line itself, not with the line below it.
    return block ? lines.tail_from(*block) : std::string_view{};
  }
  return {};
}

}  // namespace taluvo::agent_detect
