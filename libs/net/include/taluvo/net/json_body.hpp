#pragma once

// JSON request bodies read into records with the strict reader (link base_json).

#include <expected>
#include <string>

#include "taluvo/base/json.hpp"
#include "taluvo/net/extract.hpp"

namespace taluvo::net {

// 400 "Failed to parse the request body as JSON: ..." for syntax faults, 422 "Failed to
// deserialize the JSON body into the target type: ..." for data that doesn't fit the record.
inline Response json_rejection(const base::json::Error& e) {
  if (e.is_syntax())
    return plain_rejection(status::bad_request,
                           "Failed to parse the request body as JSON: " + e.to_string_with_path());
  return plain_rejection(
      status::unprocessable_entity,
      "Failed to deserialize the JSON body into the target type: " + e.to_string_with_path());
}

// Content type, then length limit, then syntax, then record; the handler runs only on success.
template <class T>
Awaitable<std::expected<T, Response>> read_json(Request& req) {
  if (!is_json_content_type(req)) co_return std::unexpected(json_content_type_rejection());
  auto body = co_await read_body(req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = base::json::read<T>(*body);
  if (!value) co_return std::unexpected(json_rejection(value.error()));
  co_return std::move(*value);
}

}  // namespace taluvo::net
