/*
 * Groups tool names by their prefix and formats a time point as RFC 3339 text.
 */
#include "taluvo/core/records/capability_report.hpp"

#include <ctime>

#include "taluvo/base/time.hpp"

namespace taluvo::core {

std::map<std::string, std::vector<std::string>> group_tools(std::span<const std::string> names) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : names) {
    // The first "__" splits: "a__b__c" goes under "a", and a name without one joins "other". Full
    // names are kept, in input order.
    auto cut = n.find("__");
    out[cut == std::string::npos ? std::string("other") : n.substr(0, cut)].push_back(n);
  }
  return out;
}

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point t) {
  return base::time::format_rfc3339(t);
}

}  // namespace taluvo::core
