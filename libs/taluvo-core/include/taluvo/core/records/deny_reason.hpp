#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// Why an action was denied. The wire words travel in JSON and are stored in the approval log.
enum class DenyReason : std::uint8_t {
  Operator,
  RateLimit,
  PolicyBlocked,
  KillSwitch,
  DnsRebinding,
  ToolNotAllowed,
  PayloadSealFailed,
  Unknown,
};
inline constexpr std::array<std::string_view, 8> DENY_REASON_WORDS = {
    "operator",      "rate_limit",       "policy_blocked",      "kill_switch",
    "dns_rebinding", "tool_not_allowed", "payload_seal_failed", "unknown"};

// Whether a refused caller may retry.
enum class RetryHint : std::uint8_t { None, Transient, Policy };
inline constexpr std::array<std::string_view, 3> RETRY_HINT_WORDS = {"none", "transient", "policy"};

std::string_view wire_word(DenyReason reason) noexcept;
std::string_view wire_word(RetryHint hint) noexcept;

// Stored or foreign text is read tolerantly: an unknown word gives Unknown (or None) and
// logs one vocabulary-drift warning.
DenyReason parse_deny_reason(std::string_view text);
RetryHint parse_retry_hint(std::string_view text);

// Exact word lookups without logging (the JSON readers use these).
std::optional<DenyReason> deny_reason_from_word(std::string_view word) noexcept;
std::optional<RetryHint> retry_hint_from_word(std::string_view word) noexcept;

}  // namespace taluvo::core

namespace taluvo::base::json {

// Stored or foreign words: an unknown reason reads as Unknown, without a log line.
template <>
struct Codec<core::DenyReason> {
  static bool read(Reader& r, core::DenyReason& out);
  static void write(Writer& w, core::DenyReason v) { w.string(core::wire_word(v)); }
};

template <>
struct Enum<core::RetryHint> {
  using E = core::RetryHint;
  static constexpr std::array<std::pair<E, std::string_view>, 3> variants{
      {{E::None, "none"}, {E::Transient, "transient"}, {E::Policy, "policy"}}};
};

}  // namespace taluvo::base::json
