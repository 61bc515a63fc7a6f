#pragma once

#include <string_view>

namespace taluvo::agent_detect {

// The input of detection. All three views borrow from the caller.
struct ScreenSnapshot {
  std::string_view text;      // the screen, one line per row
  std::string_view title;     // the window title
  std::string_view progress;  // a progress report text
};

// "whole_recent": the region of a rule that names none.
std::string_view default_region() noexcept;

// Cuts the named region out of the snapshot (see the region names in regions.cpp). Never fails:
// an unknown or malformed name gives an empty region. The result borrows from the snapshot.
std::string_view extract_region(const ScreenSnapshot& snapshot, std::string_view name);

// Line classes shared with the recognised-idle checks.
bool is_non_empty_line(std::string_view line) noexcept;
bool is_horizontal_rule_line(std::string_view line) noexcept;
bool is_prompt_marker_line(std::string_view line) noexcept;
bool is_response_marker_line(std::string_view line) noexcept;

}  // namespace taluvo::agent_detect
