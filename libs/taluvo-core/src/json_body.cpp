/*
 * Decides whether a request's content type counts as JSON, and builds the status and text sent
 * back when the type or the body is refused.
 */
#include "taluvo/core/records/control_plane_contract/json_body.hpp"

#include <algorithm>
#include <cctype>

namespace taluvo::core {

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a ';' find gives npos and substr keeps the whole value, so "Application/JSON ;
  // charset=utf-8" and "application/json" both end up as "application/json".
  std::string essence(content_type->substr(0, content_type->find(';')));
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  essence.erase(essence.begin(), std::find_if(essence.begin(), essence.end(), not_space));
  essence.erase(std::find_if(essence.rbegin(), essence.rend(), not_space).base(), essence.end());
  std::transform(essence.begin(), essence.end(), essence.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  std::string_view sub = std::string_view(essence).substr(slash + 1);
  // The size test refuses a bare "+json": the suffix needs something before it, as in
  // "problem+json".
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

JsonBodyRejection missing_json_content_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

JsonBodyRejection json_body_rejection(const base::json::Error& e) {
  return {static_cast<unsigned>(e.body_rejection_status()), e.body_rejection_text()};
}

}  // namespace taluvo::core
