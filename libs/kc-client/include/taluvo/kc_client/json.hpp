#pragma once

// JSON reading for the daemon's messages: a parse that refuses a key given twice in one object,
// and typed member access whose error texts name the member ("missing field `cols`").

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/kc_client/error.hpp"

namespace taluvo::kc_client {

// The free-form value is base's (kept under this name for the client's code).
using Json = base::json::Value;

// Parses JSON text; a syntax error or a repeated key in any object is KcError::Json.
KcResult<Json> parse_json(std::string_view text);

// Compact serialisation; invalid UTF-8 in strings is replaced instead of failing.
std::string dump_json(const Json& value);

// The member `key` of an object when it is an integer from 1 to 2^32 - 1 (pids, channel ids).
std::optional<std::uint32_t> positive_u32_member(const Json& value, std::string_view key);

namespace json_read {

// Reads the members of one JSON object; unknown members are ignored.
class Object {
 public:
  // Fails unless `value` is an object; `expecting` names the record ("struct TerminalRecord").
  static KcResult<Object> of(const Json& value, std::string_view expecting);

  // Required members.
  KcResult<std::string> text(std::string_view key) const;
  KcResult<bool> boolean(std::string_view key) const;
  KcResult<std::uint64_t> u64(std::string_view key) const;
  KcResult<std::uint32_t> u32(std::string_view key) const;
  KcResult<std::uint16_t> u16(std::string_view key) const;
  KcResult<std::int64_t> i64(std::string_view key) const;
  KcResult<std::vector<std::string>> text_list(std::string_view key) const;
  KcResult<Json> any(std::string_view key) const;

  // Optional members: absent and null read as none.
  KcResult<std::optional<std::string>> opt_text(std::string_view key) const;
  KcResult<std::optional<bool>> opt_boolean(std::string_view key) const;
  KcResult<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  KcResult<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  KcResult<std::optional<std::int32_t>> opt_i32(std::string_view key) const;
  KcResult<std::optional<Json>> opt_any(std::string_view key) const;
  KcResult<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
  KcResult<std::optional<std::map<std::string, std::string>>> opt_text_map(
      std::string_view key) const;

  const Json* find(std::string_view key) const;

 private:
  explicit Object(const Json* value) : value_(value) {}
  const Json* value_;
};

}  // namespace json_read

}  // namespace taluvo::kc_client
