#pragma once

// A terminal-sequence parser in front of libvterm. libvterm 0.1.4 (Debian 12) overruns its
// argument array on a control sequence with more than 16 parameters, loops for ever on a
// repeat (CSI b) before anything was printed, writes through a null pointer when a wide
// character lands on a one-column screen, and turns a UTF-8 sequence cut between two writes
// into replacement characters. The guard follows the byte stream across writes and hands on
// only what libvterm survives: whole code points, valid UTF-8, control sequences within its
// limits. What it drops changes nothing a screen reader sees but colours and modes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taluvo::agent_detect {

class VtGuard {
 public:
  explicit VtGuard(int cols) : cols_(cols) {}

  void set_cols(int cols) noexcept { cols_ = cols; }
  // Before the emulator is given anything but filtered output: ends an OSC or DCS string that
  // libvterm is inside (its rest is swallowed), so that both leave it at the same byte.
  void interrupt(std::string& out);
  // Appends to `out` what of `in` the emulator may be given; the rest of an unfinished
  // sequence is kept for the next call. `cuts` receives the offsets in `out` where the
  // emulator must start a new write: libvterm decodes text after a non-ASCII character with
  // its UTF-8 decoder up to the end of the write, ignoring a line-drawing character set, so
  // ASCII text that follows one starts a write of its own, wherever the output was cut.
  void filter(std::string_view in, std::string& out, std::vector<std::size_t>& cuts);

  // libvterm's limits, with a margin where its own count is unclear.
  static constexpr std::size_t kMaxArguments = 16;  // parameters and sub-parameters together
  static constexpr std::size_t kMaxMarkers = 4;     // leader and intermediate bytes
  static constexpr std::size_t kMaxSequence = 256;  // bytes of one control sequence
  static constexpr std::size_t kMaxString = 4096;   // bytes of one OSC, DCS, APC, PM or SOS
  static constexpr unsigned kMaxNumber = 65535;     // one numeric parameter

 private:
  enum class State { ground, escape, csi, csi_drop, string, string_escape };

  void ground_byte(unsigned char b, std::string& out);
  // Cancels, ESC, C0 controls, DEL and 8-bit bytes act alike inside any escape or control
  // sequence; answers whether `b` was one of them.
  bool sequence_control(unsigned char b, std::string& out);
  void escape_byte(unsigned char b, std::string& out);
  void csi_byte(unsigned char b, std::string& out);
  void string_byte(unsigned char b, std::string& out);
  void end_csi(unsigned char final_byte, std::string& out);
  void emit_code_point(char32_t cp, std::string& out);
  void emit_control(unsigned char b, std::string& out);
  void flush_utf8_as_invalid(std::string& out);
  void reset_sequence();

  int cols_;
  State state_ = State::ground;
  // UTF-8 sequence being completed in the ground state.
  std::string utf8_;
  std::size_t utf8_need_ = 0;
  // ESC or CSI sequence collected so far, without the introducer.
  std::string seq_;
  std::size_t arguments_ = 1;
  std::size_t markers_ = 0;
  std::size_t string_bytes_ = 0;
  bool forward_string_ = false;
  // What CSI b would repeat: libvterm repeats the last printed glyph, and loops when there is
  // none; only a printed ASCII character is taken as known.
  bool last_printed_ascii_ = false;
  // The last thing handed on was a non-ASCII character.
  bool after_non_ascii_ = false;
  std::vector<std::size_t>* cuts_ = nullptr;
};

}  // namespace taluvo::agent_detect
