/*
 * Answers feature queries by an exact, case-sensitive search of the listed names.
 */
#include "taluvo/kc_client/records.hpp"

#include <algorithm>

namespace taluvo::kc_client {

bool HelloInfo::has_feature(std::string_view name) const {
  return std::find(features.begin(), features.end(), name) != features.end();
}

}  // namespace taluvo::kc_client
