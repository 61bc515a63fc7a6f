#pragma once

// What an approval notification shows: the action and nothing else. No terminal control
// sequences that could hide or fake text, no secrets, no invisible direction marks, no JSON
// whose meaning is ambiguous (what you see is what you sign). All functions are pure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "taluvo/approval_gate/types.hpp"

namespace taluvo::approval_gate {

inline constexpr std::size_t kBodyBudget = 200;  // characters (Unicode scalar values)
inline constexpr std::string_view kOversizeNotice =
    "Action body too large for safe banner display.\nReview full body via the dashboard before "
    "approving.\nApproving from this banner is BLOCKED.";
inline constexpr std::size_t MAX_INPUT_BYTES = 65536;
inline constexpr std::size_t MAX_DEPTH = 32;
inline constexpr std::size_t MAX_ELEMENTS = 256;
inline constexpr std::size_t MAX_OUTPUT_BYTES = 2048;

struct NotificationBody {
  std::string text;
  bool approvable = true;  // false: only deny from the banner
};

// "{silo} wants to: {action_type}", cleaned like the body.
std::string build_notification_title(const ActionProposal& p);
NotificationBody build_notification_body(const ActionProposal& p);

// Lossy UTF-8, without escape sequences and C0 controls (tab, line feed and carriage return
// stay) and DEL.
std::string sanitize_for_display(std::span<const std::uint8_t> bytes);
std::string sanitize_for_display(std::string_view bytes);
// Secret values replaced by ***; the result is sanitised again and direction characters are
// written as \uXXXX, so nothing the redaction decoded can act on the display.
std::string redact_secrets(std::string_view text);
// A JSON object in indented block form, other values inline; anything ambiguous or too large
// comes back unchanged.
std::string pretty_print_wysiwys(std::string_view text);

// The characters that reorder or hide text: U+200E, U+200F, U+2028–U+202E, U+2066–U+2069.
bool is_direction_character(char32_t c) noexcept;
// Writes each direction character as \uXXXX (upper-case hex), leaving the rest.
std::string escape_direction_characters(std::string_view utf8);

// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view utf8) noexcept;

}  // namespace taluvo::approval_gate
