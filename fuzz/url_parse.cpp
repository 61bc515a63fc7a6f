// The URL parser: whatever it accepts it writes back as a URL that reads the same.

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "taluvo/base/url.hpp"

namespace url = taluvo::base::url;
using taluvo::fuzz::check;

// Parses the input, writes an accepted URL out, parses that text again and compares the two
// results. Input the parser refuses passes at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = url::parse(text);
  if (!first) return 0;
  const std::string written = first->to_string();
  auto again = url::parse(written);
  check(again.has_value(), "an accepted URL, written back, is refused");
  // Compares parsed fields and not the input text, so the writer may spell a URL differently as
  // long as it reads the same.
  check(again->scheme == first->scheme && again->host_kind == first->host_kind &&
            again->host == first->host && again->port == first->port &&
            again->path == first->path && again->query == first->query &&
            again->fragment == first->fragment,
        "an accepted URL, written back, reads differently");
  // The first written form must already be final: a second round reproduces it exactly.
  check(again->to_string() == written, "writing back is not stable");
  check(url::is_loopback(*again) == url::is_loopback(*first), "loopback judged differently");
  return 0;
}
