#include "taluvo/core/capability_report.hpp"

#include <ctime>

namespace taluvo::core {

std::map<std::string, std::vector<std::string>> group_tools(std::span<const std::string> names) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : names) {
    auto cut = n.find("__");
    out[cut == std::string::npos ? std::string("other") : n.substr(0, cut)].push_back(n);
  }
  return out;
}

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace taluvo::core
