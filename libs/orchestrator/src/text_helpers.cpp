/*
 * Folds marker words byte by byte, independent of locale: "Taluvo_Cloud" becomes "taluvo-cloud",
 * and other bytes pass unchanged.
 */
#include "text_helpers.hpp"

namespace taluvo::orchestrator::detail {

std::string ascii_lower_dash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    out.push_back(c);
  }
  return out;
}

}  // namespace taluvo::orchestrator::detail
