/*
 * Wraps the JSON library for this client: parse failures become KcError values, and output and
 * integer members are handled without exceptions for bad data.
 */
#include "taluvo/kc_client/json.hpp"

namespace taluvo::kc_client {

KcResult<base::json::Value> parse_json(std::string_view text) {
  auto v = base::json::parse_unique(text);
  if (!v) return std::unexpected(KcError::json(v.error().to_string()));
  return std::move(*v);
}

std::string dump_json(const base::json::Value& value) {
  // Invalid UTF-8 in a string is written as the replacement character; the library's default would
  // throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint32_t> positive_u32_member(const base::json::Value& value,
                                                 std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  // The library also calls unsigned values integers, so this test comes first. 0, -1, 4294967296
  // and 2.0 all give nothing.
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n >= 1 && n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
  } else if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n >= 1 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace taluvo::kc_client
