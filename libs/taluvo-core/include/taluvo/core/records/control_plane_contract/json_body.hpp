#pragma once

// Reading a JSON request body the way the management API's body extractor answers refusals:
// 415 for a content type that is not JSON, 400 for text that is not JSON, 422 for JSON that
// does not fit the record.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

struct JsonBodyRejection {
  unsigned status = 422;
  std::string text;  // the plain-text body of the answer
  std::string to_string() const { return text; }
};

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

JsonBodyRejection json_body_rejection(const base::json::Error& e);
JsonBodyRejection missing_json_content_type();

template <class T>
std::expected<T, JsonBodyRejection> read_json_body(std::optional<std::string_view> content_type,
                                                   std::string_view body) {
  if (!is_json_content_type(content_type)) return std::unexpected(missing_json_content_type());
  auto r = base::json::read<T>(body);
  if (!r) return std::unexpected(json_body_rejection(r.error()));
  return std::move(*r);
}

}  // namespace taluvo::core
