// The terminal daemon's frame codec: a decoded frame encodes back to the bytes it came from,
// and decoding never reads past the buffer or takes more than it was given.

#include <cstdint>
#include <span>
#include <string_view>

#include "check.hpp"
#include "taluvo/kc_client/codec.hpp"

namespace kc = taluvo::kc_client;
using taluvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const char> rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto decoded = kc::decode_frame(rest);
    if (!decoded || !*decoded) {
      // Nothing yet: every shorter prefix must say the same.
      if (decoded && rest.size() > 1) {
        auto shorter = kc::decode_frame(rest.first(rest.size() - 1));
        check(shorter && !*shorter, "a prefix of an incomplete frame decodes");
      }
      return 0;
    }
    const auto& [frame, consumed] = **decoded;
    check(consumed >= kc::kFrameHeaderLen && consumed <= rest.size(), "consumed out of range");
    auto encoded = kc::encode_frame(frame);
    check(encoded.has_value(), "a decoded frame does not encode");
    check(std::string_view(*encoded) == std::string_view(rest.data(), consumed),
          "a decoded frame encodes to other bytes");
    rest = rest.subspan(consumed);
  }
  return 0;
}
