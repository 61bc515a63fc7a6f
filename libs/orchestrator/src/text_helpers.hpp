#pragma once

#include <string>
#include <string_view>

namespace taluvo::orchestrator::detail {

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_ws(std::string_view text) noexcept;
// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);
// ASCII letters lower-cased and '_' turned into '-': how marker words are compared.
std::string ascii_lower_dash(std::string_view text);
// UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace taluvo::orchestrator::detail
