#pragma once

#include <re2/re2.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace taluvo::agent_detect {

// Rewrites a manifest pattern into RE2 syntax: \uHHHH becomes \x{HHHH}, and \s, \S, \d, \D
// take their Unicode meaning (RE2's own classes are ASCII only). Inside a bracket class these
// become lists of ranges, so such an escape cannot end or start a range ([\s-z]): that pattern
// is refused.
std::expected<std::string, std::string> translate_pattern(std::string_view pattern);

// Compiles a translated pattern; the error is RE2's message.
std::expected<std::unique_ptr<const RE2>, std::string> compile_pattern(std::string_view pattern);

}  // namespace taluvo::agent_detect
