// The terminal screen emulator and both detectors, fed what an agent may print: nothing
// crashes or hangs, and the screen does not depend on how the output was cut into writes.
//
// Input: rows, columns and a cutting seed (one byte each), then the bytes the terminal prints.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.hpp"
#include "emulator.hpp"
#include "taluvo/agent_detect/screen_detector.hpp"
#include "taluvo/agent_detect/shell_detector.hpp"

namespace ad = taluvo::agent_detect;
using taluvo::fuzz::check;

namespace {

// A small deterministic generator, so that a saved input replays the same cuts.
struct Cuts {
  std::uint32_t state;
  std::size_t next(std::size_t bound) {
    state = state * 1103515245u + 12345u;
    return bound == 0 ? 0 : (state >> 8) % bound;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 16384) return 0;
  const auto rows = static_cast<std::uint16_t>(1 + data[0] % 40);
  const auto cols = static_cast<std::uint16_t>(1 + data[1] % 100);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  ad::Emulator whole(rows, cols, true);
  whole.write(bytes);
  const std::string expected = whole.screen_text();

  Cuts cuts{data[2] * 2654435761u + 1};
  ad::Emulator pieces(rows, cols, true);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = 1 + cuts.next(std::min<std::size_t>(bytes.size() - at, 8));
    pieces.write(bytes.substr(at, n));
    at += n;
  }
  if (pieces.screen_text() != expected) {
    std::fprintf(stderr, "whole:\n%s\n--\npieces:\n%s\n", expected.c_str(),
                 pieces.screen_text().c_str());
  }
  check(pieces.screen_text() == expected, "the screen depends on how the output was cut");
  check(pieces.bells() == whole.bells(), "the bells depend on how the output was cut");

  // The detectors with size changes between writes.
  const auto now = std::chrono::steady_clock::time_point{};
  static const bool trace = std::getenv("TALUVO_FUZZ_TRACE") != nullptr;
  for (auto program : {ad::TerminalProgram::claude_code, ad::TerminalProgram::codex}) {
    ad::TerminalScreenDetector detector(program, rows, cols);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = 1 + cuts.next(std::min<std::size_t>(bytes.size() - at, 64));
      if (trace) std::fprintf(stderr, "feed %zu+%zu\n", at, n);
      detector.feed_bytes(bytes.substr(at, n));
      at += n;
      if (cuts.next(8) == 0) {
        const auto r = static_cast<std::uint16_t>(cuts.next(6));
        const auto c = static_cast<std::uint16_t>(cuts.next(6));
        if (trace) std::fprintf(stderr, "resize %u x %u\n", r, c);
        detector.resize(r, c);
      }
    }
    detector.evaluate(now);
  }
  ad::ShellSignalDetector shell(rows, cols);
  shell.feed_bytes(bytes, now);
  return 0;
}
