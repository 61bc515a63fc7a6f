#pragma once

// Query strings read into records: a small reader over the form-decoded pairs with the
// wording of the usual deserializer ("missing field `x`", "duplicate field `x`"), so a handler
// turns a failure into query_rejection() (400 "Failed to deserialize query string: ...").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/net/http.hpp"

namespace taluvo::net {

class QueryReader {
 public:
  explicit QueryReader(const Request& req);
  explicit QueryReader(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  // The member's value, absent when not given; given twice is an error. Unknown keys are
  // ignored, as the records of this server do.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view name) const;
  std::expected<std::string, std::string> text(std::string_view name) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(
      std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace taluvo::net
