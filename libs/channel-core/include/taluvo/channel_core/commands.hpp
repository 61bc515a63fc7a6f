/*
 * Gives a conversation command a typed value and supplies the wording of notices. A parsed text
 * becomes a variant holding at most one command, while notices are either fixed constants or
 * strings built per call from a duration or silo name.
 */
#pragma once

// The words people type to steer a conversation ("/new", "/reset", "/silo", stop words), and
// every text the worker itself posts into a conversation.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_core::commands {

struct Reset {
  // Equality tells an absent text from an empty one.
  std::optional<std::string> text;
  friend bool operator==(const Reset&, const Reset&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Silo {
  enum class Kind { Show, Default, Name, Invalid };
  Kind kind = Kind::Show;
  std::string name;  // Name: as typed
  // Compares `name` under every kind, so a leftover name makes two `Show` values unequal.
  friend bool operator==(const Silo&, const Silo&) = default;
};
using Command = std::variant<std::monostate, Reset, Stop, Silo>;

// `std::monostate` comes first in the variant, so a default-constructed `Command` holds no
// command.
Command parse(std::string_view text);

inline constexpr std::string_view kNewConversation = "Started a new conversation.";
inline constexpr std::string_view kStopped =
    "Stopped the current turn and discarded queued messages.";
inline constexpr std::string_view kNothingToStop = "There is nothing to stop.";
inline constexpr std::string_view kUnauthorised =
    "You are not authorised to use conversation commands.";
inline constexpr std::string_view kBadSiloArgument = "Use /silo <name>, /silo, or /silo default.";
// The three escaped bytes are a UTF-8 em dash; a hex digit placed directly after them would extend
// the last escape.
inline constexpr std::string_view kGivenUp =
    "I couldn't process this message after several attempts \xE2\x80\x94 please try again or "
    "rephrase.";

std::string budget_wait(std::chrono::nanoseconds d);
std::string budget_notice(std::chrono::nanoseconds d);
std::string silo_report_notice(std::string_view name, bool is_default);
std::string back_to_default_notice(std::string_view name);
std::string switched_notice(std::string_view name);
std::string no_such_silo_notice(std::string_view name);
std::string silo_check_failed_notice(std::string_view name);
std::string target_unavailable_notice(std::string_view name, bool switched);
// Matches the ledger's `ContextRenderer` signature, so it can be passed to
// `start_new_conversation`.
std::string render_context_block(const std::vector<RecentPair>& exchanges);

}  // namespace taluvo::channel_core::commands
