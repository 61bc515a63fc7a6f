/*
 * Recognises commands in message text and builds the texts sent back or carried over around them.
 * Parsing first tries a command with an argument after a space, then the whole text as a bare
 * command word; what matches neither comes back as monostate, an ordinary message. The notices
 * fill a placeholder in a fixed sentence. Nothing here keeps state between calls.
 */
#include "taluvo/channel_core/commands.hpp"

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::channel_core::commands {

namespace {

bool ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Replaces every "{name}" placeholder once; the value is not expanded again.
std::string fill_placeholder(std::string_view pattern, std::string_view placeholder,
                             std::string_view value) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto p = pattern.find(placeholder, at);
    if (p == std::string_view::npos) break;
    out.append(pattern.substr(at, p - at));
    out.append(value);
    // Continues behind the placeholder in the pattern, so a value that itself contains "{name}" is
    // copied as it is.
    at = p + placeholder.size();
  }
  out.append(pattern.substr(at));
  return out;
}

// The first `n` Unicode scalar values of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Advances by whole decoded sequences, so the cut doesn't split a multi-byte character.
  for (std::size_t count = 0; at < s.size() && count < n; ++count)
    at += base::text::decode_utf8_at(s, at).length;
  return std::string(s.substr(0, at));
}

}  // namespace

Command parse(std::string_view text) {
  auto trimmed = base::text::trim_unicode(text);
  // Only the first space splits. An unknown head falls through to the whole-text check, so "stop
  // it now" stays an ordinary message.
  if (auto space = trimmed.find(' '); space != std::string_view::npos) {
    auto head = trimmed.substr(0, space);
    auto rest = base::text::trim_unicode(trimmed.substr(space + 1));
    if (base::text::ascii_iequals(head, "/new") || base::text::ascii_iequals(head, "/reset")) {
      if (rest.empty()) return Reset{};
      // "/new Plan a trip" resets and carries "Plan a trip" along with its case unchanged.
      return Reset{std::string(rest)};
    }
    if (base::text::ascii_iequals(head, "/silo")) {
      if (rest.empty()) return Silo{Silo::Kind::Show, {}};
      // Tested before the name check, so "default" in any case means going back and is never taken
      // as a silo name.
      if (base::text::ascii_iequals(rest, "default")) return Silo{Silo::Kind::Default, {}};
      if (core::validate_silo_name(rest)) return Silo{Silo::Kind::Name, std::string(rest)};
      return Silo{Silo::Kind::Invalid, {}};
    }
  }
  // Trailing ASCII punctuation is ignored, so "Stop!!" still stops. Text of punctuation alone ends
  // up empty and matches no command.
  auto word = trimmed;
  while (!word.empty() && ascii_punctuation(word.back())) word.remove_suffix(1);
  auto lower = base::text::to_lower(word);
  if (lower == "/new" || lower == "/reset") return Reset{};
  if (lower == "stop" || lower == "/stop" || lower == "abort" || lower == "cancel") return Stop{};
  if (lower == "/silo") return Silo{Silo::Kind::Show, {}};
  return std::monostate{};
}

std::string budget_wait(std::chrono::nanoseconds d) {
  auto ns = d.count() < 0 ? 0 : d.count();
  // Rounds up to whole minutes: 61 seconds give 2, while zero or a negative wait still reads "1
  // minute".
  auto minutes = (ns + 59'999'999'999) / 60'000'000'000;
  if (minutes <= 1) return "1 minute";
  return std::to_string(minutes) + " minutes";
}

std::string budget_notice(std::chrono::nanoseconds d) {
  return fill_placeholder(
      "You've sent more messages than I can handle at once, so this one wasn't processed. Please "
      "send it again in {wait}.",
      "{wait}", budget_wait(d));
}

std::string silo_report_notice(std::string_view name, bool is_default) {
  auto text = fill_placeholder("This conversation uses silo '{name}'.", "{name}", name);
  if (is_default) text += " (the default)";
  return text;
}

std::string back_to_default_notice(std::string_view name) {
  return fill_placeholder("Back to the default silo '{name}'.", "{name}", name);
}

std::string switched_notice(std::string_view name) {
  return fill_placeholder("Switched this conversation to silo '{name}'.", "{name}", name);
}

std::string no_such_silo_notice(std::string_view name) {
  return fill_placeholder("No silo named '{name}' on this host.", "{name}", name);
}

std::string silo_check_failed_notice(std::string_view name) {
  return fill_placeholder("Couldn't check silo '{name}' right now; nothing changed.", "{name}",
                          name);
}

std::string target_unavailable_notice(std::string_view name, bool switched) {
  // The hint about /silo default appears only for a switched conversation.
  if (!switched)
    return fill_placeholder("{name} isn't running. Start it to get a reply.", "{name}", name);
  return fill_placeholder("{name} isn't running. Send /silo default to switch, or start {name}.",
                          "{name}", name);
}

std::string render_context_block(const std::vector<RecentPair>& exchanges) {
  if (exchanges.empty()) return {};
  // Keeps the last six exchanges in their order; with eight, it starts at index 2.
  std::size_t from = exchanges.size() > 6 ? exchanges.size() - 6 : 0;
  std::string out = "Recent context from the previous conversation";
  for (std::size_t i = from; i < exchanges.size(); ++i) {
    // The limit of 500 counts characters, not bytes, and applies to prompt and response
    // separately.
    out += "\nuser: " + first_chars(exchanges[i].prompt, 500);
    out += "\nassistant: " + first_chars(exchanges[i].response, 500);
  }
  return out;
}

}  // namespace taluvo::channel_core::commands
