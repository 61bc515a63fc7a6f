#pragma once

#include <string>
#include <string_view>

namespace taluvo::orchestrator::detail {

// ASCII letters lower-cased and '_' turned into '-': how marker words are compared.
std::string ascii_lower_dash(std::string_view text);

}  // namespace taluvo::orchestrator::detail
