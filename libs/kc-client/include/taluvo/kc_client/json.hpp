#pragma once

// JSON for the daemon's messages, on base's strict reader: a parse that refuses a key given
// twice in one object, and the compact writer the frames carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/json.hpp"
#include "taluvo/kc_client/error.hpp"

namespace taluvo::kc_client {

// Parses JSON text; a syntax error or a repeated key in any object is KcError::Json, its text
// with the line and column where the reader noticed it.
KcResult<base::json::Value> parse_json(std::string_view text);

// Reads a record out of a value already parsed (a reply's result); faults are KcError::Json.
template <class T>
KcResult<T> decode(const base::json::Value& value) {
  auto r = base::json::read_value<T>(value);
  if (!r) return std::unexpected(KcError::json(r.error().to_string()));
  return std::move(*r);
}

// Compact serialisation; invalid UTF-8 in strings is replaced instead of failing.
std::string dump_json(const base::json::Value& value);

// The member `key` of an object when it is an integer from 1 to 2^32 - 1 (pids, channel ids).
std::optional<std::uint32_t> positive_u32_member(const base::json::Value& value,
                                                 std::string_view key);

}  // namespace taluvo::kc_client
