#include "vt_guard.hpp"

#include <unicode/uchar.h>

#include "taluvo/base/text.hpp"

namespace taluvo::agent_detect {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kDel = 0x7F;

// Bytes of the UTF-8 sequence a lead byte starts (0: not a lead byte), and the range its
// second byte must fall in (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Lead {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};
Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Code points libvterm may combine with the glyph before them: its table is an older
// Unicode's marks and format characters, so every mark (spacing ones too: some were not
// spacing then), every format character and the Hangul medial vowels and final consonants.
// libvterm joins such a code point to its glyph only when both come in one write; across
// writes, at the right margin it puts it on the next line, so the screen would depend on where
// the output was cut. They are left out: no detection rule reads them, and the glyph they
// belong to stays.
bool is_combining(char32_t cp) {
  if (cp == 0xAD) return false;  // soft hyphen: libvterm gives it a column
  if (cp >= 0x1160 && cp <= 0x11FF) return true;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
         type == U_COMBINING_SPACING_MARK || type == U_FORMAT_CHAR;
}

bool is_printable_ascii(char c) {
  return c >= 0x20 && c < 0x7F;
}

bool is_cancel(unsigned char b) {
  return b == kCan || b == kSub;
}

// The control sequence with every number above the limit lowered to it; libvterm keeps the
// parameters in ints, and a number that overflows one turns into a negative count.
void append_clamped(std::string_view seq, std::string& out) {
  std::size_t i = 0;
  while (i < seq.size()) {
    if (seq[i] < '0' || seq[i] > '9') {
      out.push_back(seq[i++]);
      continue;
    }
    const std::size_t start = i;
    unsigned long value = 0;
    bool large = false;
    while (i < seq.size() && seq[i] >= '0' && seq[i] <= '9') {
      if (!large) value = value * 10 + static_cast<unsigned long>(seq[i] - '0');
      if (value > VtGuard::kMaxNumber) large = true;
      ++i;
    }
    if (large) {
      out += std::to_string(VtGuard::kMaxNumber);
    } else {
      out.append(seq.substr(start, i - start));
    }
  }
}

}  // namespace

void VtGuard::filter(std::string_view in, std::string& out, std::vector<std::size_t>& cuts) {
  cuts_ = &cuts;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (state_ == State::ground && utf8_need_ == 0 && is_printable_ascii(in[i])) {
      // Most output is runs of plain text: each byte would be handed on as it is.
      std::size_t end = i + 1;
      while (end < in.size() && is_printable_ascii(in[end])) ++end;
      if (after_non_ascii_) cuts.push_back(out.size());
      after_non_ascii_ = false;
      last_printed_ascii_ = true;
      out.append(in.substr(i, end - i));
      i = end - 1;
      continue;
    }
    const auto b = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case State::ground:
        ground_byte(b, out);
        break;
      case State::escape:
        escape_byte(b, out);
        break;
      case State::csi:
      case State::csi_drop:
        csi_byte(b, out);
        break;
      case State::string:
      case State::string_escape:
        string_byte(b, out);
        break;
    }
  }
  cuts_ = nullptr;
}

void VtGuard::interrupt(std::string& out) {
  if ((state_ == State::string || state_ == State::string_escape) && forward_string_) {
    out.push_back(static_cast<char>(kEsc));
    out.push_back('\\');
    forward_string_ = false;
  }
}

void VtGuard::reset_sequence() {
  seq_.clear();
  arguments_ = 1;
  markers_ = 0;
}

void VtGuard::emit_code_point(char32_t cp, std::string& out) {
  // C1 controls written as UTF-8 have no glyph and no width.
  if (cp >= 0x80 && cp <= 0x9F) cp = 0xFFFD;
  if (cp >= 0x80 && is_combining(cp)) return;
  // A screen one column wide cannot hold a wide character, and libvterm does not check.
  if (cols_ < 2 && cp >= 0x80) cp = '?';
  if (cp < 0x80) {
    if (after_non_ascii_) cuts_->push_back(out.size());
    after_non_ascii_ = false;
    out.push_back(static_cast<char>(cp));
    last_printed_ascii_ = true;
    return;
  }
  base::text::append_utf8(out, cp);
  last_printed_ascii_ = false;
  after_non_ascii_ = true;
}

void VtGuard::emit_control(unsigned char b, std::string& out) {
  out.push_back(static_cast<char>(b));
  after_non_ascii_ = false;
}

void VtGuard::flush_utf8_as_invalid(std::string& out) {
  utf8_.clear();
  utf8_need_ = 0;
  emit_code_point(0xFFFD, out);
}

void VtGuard::ground_byte(unsigned char b, std::string& out) {
  if (utf8_need_ > 0) {
    const Lead lead = lead_of(static_cast<unsigned char>(utf8_[0]));
    const unsigned char min = utf8_.size() == 1 ? lead.second_min : 0x80;
    const unsigned char max = utf8_.size() == 1 ? lead.second_max : 0xBF;
    if (b >= min && b <= max) {
      utf8_.push_back(static_cast<char>(b));
      if (utf8_.size() == utf8_need_) {
        const auto decoded = base::text::decode_utf8_at(utf8_, 0);
        utf8_.clear();
        utf8_need_ = 0;
        emit_code_point(decoded.code_point, out);
      }
      return;
    }
    // The sequence broke off: one replacement character, then this byte on its own.
    flush_utf8_as_invalid(out);
  }
  if (b == kEsc) {
    state_ = State::escape;
    reset_sequence();
    return;
  }
  if (b < 0x20 || b == kDel) {
    emit_control(b, out);
    return;
  }
  if (b < 0x80) {
    emit_code_point(b, out);
    return;
  }
  const Lead lead = lead_of(b);
  if (lead.length == 0) {
    emit_code_point(0xFFFD, out);
    return;
  }
  utf8_.assign(1, static_cast<char>(b));
  utf8_need_ = lead.length;
}

bool VtGuard::sequence_control(unsigned char b, std::string& out) {
  if (is_cancel(b)) {
    state_ = State::ground;
    emit_control(b, out);
    return true;
  }
  if (b == kEsc) {  // starts a new sequence in place of this one
    state_ = State::escape;
    reset_sequence();
    return true;
  }
  if (b < 0x20) {  // C0 controls take effect inside a sequence
    emit_control(b, out);
    return true;
  }
  if (b == kDel) return true;
  if (b >= 0x80) {
    state_ = State::ground;
    ground_byte(b, out);
    return true;
  }
  return false;
}

void VtGuard::escape_byte(unsigned char b, std::string& out) {
  if (sequence_control(b, out)) return;
  if (seq_.empty()) {
    if (b == '[') {
      state_ = State::csi;
      reset_sequence();
      return;
    }
    if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
      state_ = State::string;
      string_bytes_ = 0;
      // libvterm reads OSC and DCS; it prints the text of SOS, PM and APC strings, which
      // terminals swallow, so those are swallowed here.
      forward_string_ = b == ']' || b == 'P';
      if (forward_string_) {
        emit_control(kEsc, out);
        emit_control(b, out);
      }
      return;
    }
  }
  if (b < 0x30) {  // intermediate
    ++markers_;
    seq_.push_back(static_cast<char>(b));
    return;
  }
  state_ = State::ground;
  if (markers_ > kMaxMarkers) return;
  // libvterm starts a control sequence or a string at these bytes even after intermediates
  // (ESC & [ ; b is a repeat to it); to us such a sequence ends there, and it is dropped.
  if (!seq_.empty() &&
      std::string_view("[]PX^_").find(static_cast<char>(b)) != std::string_view::npos)
    return;
  emit_control(kEsc, out);
  out += seq_;
  emit_control(b, out);
  if (seq_.empty() && b == 'c') last_printed_ascii_ = false;  // full reset
}

void VtGuard::csi_byte(unsigned char b, std::string& out) {
  if (sequence_control(b, out)) return;
  if (b >= 0x40) {
    if (state_ == State::csi) end_csi(b, out);
    state_ = State::ground;
    return;
  }
  if (state_ == State::csi_drop) return;
  if (seq_.size() >= kMaxSequence) {
    state_ = State::csi_drop;
    return;
  }
  if (b == ';' || b == ':') ++arguments_;
  if (b >= 0x3C || b < 0x30) ++markers_;  // leader (<=>?) or intermediate
  seq_.push_back(static_cast<char>(b));
}

void VtGuard::end_csi(unsigned char final_byte, std::string& out) {
  if (arguments_ > kMaxArguments || markers_ > kMaxMarkers) return;
  if (final_byte == 'b' && markers_ == 0 && !last_printed_ascii_) return;
  emit_control(kEsc, out);
  out.push_back('[');
  append_clamped(seq_, out);
  out.push_back(static_cast<char>(final_byte));
  if (seq_ == "!" && final_byte == 'p') last_printed_ascii_ = false;  // soft reset
}

void VtGuard::string_byte(unsigned char b, std::string& out) {
  if (state_ == State::string_escape) {
    // ESC ends the string whatever follows; written as a full terminator so that libvterm
    // leaves the string too, then the byte starts the next sequence.
    if (forward_string_) {
      emit_control(kEsc, out);
      out.push_back('\\');
    }
    state_ = State::escape;
    reset_sequence();
    if (b == '\\') {
      state_ = State::ground;
      return;
    }
    escape_byte(b, out);
    return;
  }
  if (is_cancel(b) || b == kBel) {
    if (forward_string_ || is_cancel(b)) emit_control(b, out);
    state_ = State::ground;
    return;
  }
  if (b == kEsc) {
    state_ = State::string_escape;
    return;
  }
  if (!forward_string_ || string_bytes_ >= kMaxString) return;
  ++string_bytes_;
  emit_control(b, out);
}

}  // namespace taluvo::agent_detect
