/*
 * Converts DenyReason and RetryHint to and from their wire words through tables indexed by enum
 * value. The from_word functions return nothing for an unknown word, while the parse functions log
 * it and fall back to Unknown or None. The JSON reader also falls back to Unknown but does not
 * log.
 */
#include "taluvo/core/records/deny_reason.hpp"

#include <string>

#include "core_detail.hpp"

namespace taluvo::core {

namespace {
constexpr std::string_view kTarget = "taluvo_core::deny_reason";

// The index of the matching word is cast straight to the enum, so enumerators must count up from 0
// in table order. A match at index 2 yields the enumerator with value 2. Matching is exact,
// including case.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == w) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace

// There is no bounds check, so a new enumerator needs its word added at the same position in the
// table.
std::string_view wire_word(DenyReason reason) noexcept {
  return DENY_REASON_WORDS[static_cast<std::size_t>(reason)];
}
std::string_view wire_word(RetryHint hint) noexcept {
  return RETRY_HINT_WORDS[static_cast<std::size_t>(hint)];
}

std::optional<DenyReason> deny_reason_from_word(std::string_view word) noexcept {
  return lookup<DenyReason>(DENY_REASON_WORDS, word);
}
std::optional<RetryHint> retry_hint_from_word(std::string_view word) noexcept {
  return lookup<RetryHint>(RETRY_HINT_WORDS, word);
}

DenyReason parse_deny_reason(std::string_view text) {
  if (auto r = deny_reason_from_word(text)) return *r;
  detail::log_warn(kTarget,
                   "DenyReason vocabulary drift: unknown reason \"" + std::string(text) + "\"");
  return DenyReason::Unknown;
}

RetryHint parse_retry_hint(std::string_view text) {
  if (auto r = retry_hint_from_word(text)) return *r;
  detail::log_warn(kTarget,
                   "RetryHint vocabulary drift: unknown hint \"" + std::string(text) + "\"");
  return RetryHint::None;
}

}  // namespace taluvo::core

namespace taluvo::base::json {

// Accepts a plain string or an object with one member whose key is the word and whose value is a
// unit. An unknown word is not an error in either form, but a wrong shape is.
bool Codec<core::DenyReason>::read(Reader& r, core::DenyReason& out) {
  int c = r.peek();
  std::string word;
  if (c == '"') {
    if (!r.read_string(word)) return false;
    out = core::deny_reason_from_word(word).value_or(core::DenyReason::Unknown);
    return true;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = r.read_string(word) && r.colon() && r.read_unit();
    // Runs before the result is tested, so enter() is balanced even when reading the member
    // failed.
    r.leave();
    if (!ok) return false;
    out = core::deny_reason_from_word(word).value_or(core::DenyReason::Unknown);
    c = r.peek();
    // Just a closing brace may follow, so a second member is a syntax error.
    if (c == '}') {
      r.eat();
      return true;
    }
    return r.fail_syntax_here(c < 0 ? "EOF while parsing an object" : "expected value", c < 0);
  }
  if (c < 0) return r.fail_syntax_peek("EOF while parsing a value", true);
  return r.invalid_type("enum DenyReason");
}

}  // namespace taluvo::base::json
