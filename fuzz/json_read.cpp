// The strict JSON reader and its writer: what is read is written back (compact and pretty) as
// text that reads as the same value.

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "taluvo/base/json.hpp"

namespace json = taluvo::base::json;
using taluvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto unique = json::parse_unique(text);
  auto value = json::parse(text);
  check(!unique || value, "a text without repeated members reads only as unique");
  if (!value) return 0;
  for (const std::string& written : {json::write_value(*value), json::write_value_pretty(*value)}) {
    auto again = json::parse_unique(written);
    check(again.has_value(), "written JSON does not read back");
    check(*again == *value, "written JSON reads back as another value");
    check(json::write_value(*again) == json::write_value(*value), "writing is not stable");
  }
  return 0;
}
