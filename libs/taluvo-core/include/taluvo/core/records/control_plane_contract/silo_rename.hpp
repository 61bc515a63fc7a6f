/*
 * Binds the silo rename request and its answer to their JSON keys.
 */
#pragma once

#include <string>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// Holds no old name, so the silo to rename has to be identified outside this body.
struct RenameSiloRequest {
  std::string name;  // the new name
};

struct RenameSiloResponse {
  std::string old_name;
  std::string name;
  // Not optional, so with no agents repointed the key remains and holds an empty array.
  std::vector<std::string> repointed_agents;
};

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Record<core::RenameSiloRequest> {
  static constexpr std::string_view expecting = "struct RenameSiloRequest";
  static constexpr auto fields = std::tuple{field("name", &core::RenameSiloRequest::name)};
};
template <>
struct Record<core::RenameSiloResponse> {
  using R = core::RenameSiloResponse;
  static constexpr std::string_view expecting = "struct RenameSiloResponse";
  static constexpr auto fields =
      std::tuple{field("old_name", &R::old_name), field("name", &R::name),
                 field("repointed_agents", &R::repointed_agents)};
};

}  // namespace taluvo::base::json
