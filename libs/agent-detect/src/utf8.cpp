/*
 * Splits text into byte ranges, one per line, without copying it.
 */
#include "utf8.hpp"

namespace taluvo::agent_detect::utf8 {

std::vector<LineSpan> line_spans(std::string_view text) {
  std::vector<LineSpan> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Without a line feed the rest is the last line, and a final '\r' stays in it.
      lines.push_back({start, text.size()});
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back({start, end});
    start = nl + 1;
  }
  return lines;
}

}  // namespace taluvo::agent_detect::utf8
