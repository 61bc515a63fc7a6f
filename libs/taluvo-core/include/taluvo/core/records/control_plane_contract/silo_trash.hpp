/*
 * Declares the reply bodies for listing, emptying and restoring trashed silos, plus the error
 * body, and maps them to JSON. The plain structs hold the data; the Record specialisations below
 * tie a JSON key to a struct member through a member pointer, so clients see the key text and not
 * the C++ name. A new member stays out of the JSON until it is added to the matching field list.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// One row of the trash list (answered as a bare array).
struct SiloTrashEntry {
  std::string id;
  std::string original_name;
  std::int64_t deleted_at_ms = 0;
  // Unsigned, so whoever computes it must stop at 0 for an overdue entry; a negative difference
  // would wrap to a huge count.
  std::uint64_t days_left = 0;
};

struct EmptySiloTrashResponse {
  std::uint64_t purged = 0;
};

struct RestoreSiloTrashResponse {
  std::string id;
  std::string name;
  std::vector<std::string> skipped_agents;
};

// The error body of the trash and rename routes.
struct SiloTrashErrorResponse {
  std::string error;
  std::string message;
};

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Record<core::SiloTrashEntry> {
  using R = core::SiloTrashEntry;
  static constexpr std::string_view expecting = "struct SiloTrashEntry";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("original_name", &R::original_name),
                 field("deleted_at_ms", &R::deleted_at_ms), field("days_left", &R::days_left)};
};
template <>
struct Record<core::EmptySiloTrashResponse> {
  static constexpr std::string_view expecting = "struct EmptySiloTrashResponse";
  static constexpr auto fields = std::tuple{field("purged", &core::EmptySiloTrashResponse::purged)};
};
template <>
struct Record<core::RestoreSiloTrashResponse> {
  using R = core::RestoreSiloTrashResponse;
  static constexpr std::string_view expecting = "struct RestoreSiloTrashResponse";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name),
                                            field("skipped_agents", &R::skipped_agents)};
};
template <>
struct Record<core::SiloTrashErrorResponse> {
  using R = core::SiloTrashErrorResponse;
  static constexpr std::string_view expecting = "struct SiloTrashErrorResponse";
  static constexpr auto fields =
      std::tuple{field("error", &R::error), field("message", &R::message)};
};

}  // namespace taluvo::base::json
