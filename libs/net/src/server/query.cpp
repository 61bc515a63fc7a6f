#include "taluvo/net/query.hpp"

#include <charconv>

#include "taluvo/net/extract.hpp"

namespace taluvo::net {

QueryReader::QueryReader(const Request& req) : pairs_(query_pairs(req)) {}

std::expected<std::optional<std::string>, std::string> QueryReader::optional_text(
    std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs_) {
    if (k != name) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = v;
  }
  return found;
}

std::expected<std::string, std::string> QueryReader::text(std::string_view name) const {
  auto v = optional_text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected("missing field `" + std::string(name) + "`");
  return std::move(**v);
}

std::expected<std::optional<std::uint32_t>, std::string> QueryReader::optional_u32(
    std::string_view name) const {
  auto v = optional_text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint32_t>{};
  const std::string& s = **v;
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && p == s.data() + s.size() && out > UINT32_MAX))
    return std::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || p != s.data() + s.size())
    return std::unexpected(std::string("invalid digit found in string"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(out));
}

}  // namespace taluvo::net
