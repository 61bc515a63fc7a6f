/*
 * Reads JSON through one cursor, pos_, either into a Value tree or piece by piece for typed
 * readers, and words the errors. Scalar readers peek at the next byte and consume the value;
 * container steps such as next_key and end_map are called in turn by whoever walks the object or
 * array. A method that fails records the fault and returns false or -1, and the first recorded
 * fault wins, so callers must stop there. Syntax faults get their position at once, data faults
 * get theirs from fix(). Parse depth is limited in parse_any, while skip_value keeps its own
 * stack.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::base::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is not a hex digit, which lets hex4 test and convert in one call.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes by the size of the code point. 0xE9 takes two: 0xC0 | 3 and 0x80 |
// 0x29, giving C3 A9. The function does not check its input; parse_escape keeps surrogate halves
// out, and its pairs end at 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes each sequence to check it, since the byte pattern alone would accept overlong forms and
// surrogates.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2 and
    // need no minimum check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the view is invalid; this test also keeps the loop below
    // inside the buffer.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // E0 80 80 has valid byte patterns but decodes to 0, below 0x800, so it is refused as
    // overlong.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`. The callers handle
// an empty list themselves, because it would leave a bare "one of ".
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) {
    out = "`";
    out += names[0];
    out += "`";
  } else if (names.size() == 2) {
    out = "`";
    out += names[0];
    out += "` or `";
    out += names[1];
    out += "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`";
      out += names[i];
      out += "`";
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::to_string_with_path() const {
  if (path.empty()) return to_string();
  return path + ": " + to_string();
}

std::string Error::body_rejection_text() const {
  return std::string(is_syntax() ? "Failed to parse the request body as JSON: "
                                 : "Failed to deserialize the JSON body into the target type: ") +
         to_string_with_path();
}

namespace detail {

std::string unknown_field_message(std::string_view key,
                                  const std::vector<std::string_view>& names) {
  std::string out = "unknown field `";
  out += key;
  out += "`";
  if (names.empty()) return out + ", there are no fields";
  return out + ", expected " + one_of(names);
}

std::string missing_field_message(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field_message(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

// The count picks the singular or plural: length 1 with count 2 ends in "with 2 elements".
std::string invalid_length_message(std::size_t len, std::string_view expecting, std::size_t count) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expecting) +
         " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string seq_length_message(std::size_t len, std::size_t expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::to_string(expected) +
         (expected == 1 ? " element in sequence" : " elements in sequence");
}

std::string invalid_type_unit_variant(std::string_view expected) {
  return "invalid type: unit variant, expected " + std::string(expected);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Faults and positions

void Reader::set_error(Category c, std::string message, bool positioned, std::size_t at) {
  if (failed_) return;
  failed_ = true;
  error_.category = c;
  error_.message = std::move(message);
  error_.path = current_path();
  error_.line = 0;
  error_.column = 0;
  if (positioned) {
    std::size_t at_clamped = std::min(at, text_.size());
    std::string_view before = text_.substr(0, at_clamped);
    std::size_t nl = before.rfind('\n');
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < start; ++i)
      if (text_[i] == '\n') ++lines;
    error_.line = lines + 1;
    error_.column = at_clamped - start;
  }
}

// Keys are joined by dots and indexes stand in brackets, as in items[2].name. During a replay the
// path stops at the length it had when the outermost replay began, so segments pushed since then
// do not show.
std::string Reader::current_path() const {
  std::size_t n = replay_depth_ > 0 ? replay_path_len_ : path_.size();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = path_[i];
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (i) out += '.';
      out += s.key;
    }
  }
  // A fault in the first key of the top-level object has only the unknown segment: the
  // path adds nothing then.
  if (out == "?") out.clear();
  return out;
}

// With peek_position the byte at pos_ has been looked at but not consumed, so it is counted too.
// In "[1 2]" the unexpected 2 is at offset 3 and is reported as column 4. At the end of the text
// the position stays at the end.
bool Reader::fail_syntax(std::string_view message, Category c, bool peek_position) {
  std::size_t at = peek_position ? std::min(pos_ + 1, text_.size()) : pos_;
  set_error(c, std::string(message), true, at);
  return false;
}

bool Reader::fail_syntax_here(std::string_view message, bool eof) {
  return fail_syntax(message, eof ? Category::eof : Category::syntax, false);
}

bool Reader::fail_syntax_peek(std::string_view message, bool eof) {
  return fail_syntax(message, eof ? Category::eof : Category::syntax, true);
}

// Leaves the line at 0. The fault stays without a position until fix() runs, so the reader can
// first move past the value at fault.
bool Reader::fail_data(std::string message) {
  set_error(Category::data, std::move(message), false, 0);
  return false;
}

// Gives a pending data fault the current position. A fault that has one keeps it, and during a
// replay nothing happens, since pos_ then points at the buffered member.
void Reader::fix() {
  if (!failed_ || error_.line != 0 || replay_depth_ > 0) return;
  // set_error would compute the path afresh from segments that may be popped by now, so the old
  // path is kept aside and put back. Clearing failed_ is needed for set_error to act at all.
  std::string path = std::move(error_.path);
  std::string message = std::move(error_.message);
  Category c = error_.category;
  failed_ = false;
  set_error(c, std::move(message), true, pos_);
  error_.path = std::move(path);
}

// Moves the error out and clears the failed state, so call it once per fault.
Error Reader::take_error() {
  failed_ = false;
  return std::move(error_);
}

// Goes back to text at an earlier offset. Replays can nest; the outermost one fixes the path
// length used for errors. Pair it with end_replay, which sets the cursor to where reading goes on.
void Reader::begin_replay(std::size_t at) {
  if (replay_depth_++ == 0) replay_path_len_ = path_.size();
  pos_ = at;
}

void Reader::end_replay(std::size_t resume_at) {
  --replay_depth_;
  pos_ = resume_at;
}

// ---------------------------------------------------------------------------------------------
// Tokens

int Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return -1;
  // The cast keeps bytes from 0x80 up positive, so none of them can be mistaken for the -1 that
  // means end of text. Whitespace is consumed, the returned byte is not.
  return static_cast<unsigned char>(text_[pos_]);
}

// The caller has eaten the first letter and passes the rest. A wrong byte is consumed before the
// fault, so the column includes it. What follows the word is not checked here: in "nullx" the x is
// left for the next step to refuse.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_syntax(kEofValue, Category::eof, false);
    char c = text_[pos_++];
    if (c != expected) return fail_syntax("expected ident", Category::syntax, false);
  }
  return true;
}

// Builds the value four bits at a time, so "00e9" gives 0xE9. A bad digit is reported after the
// four are consumed, and a short text moves the cursor to the end, which fixes where the fault is
// placed.
bool Reader::hex4(std::uint32_t& v) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_syntax(kEofString, Category::eof, false);
  }
  v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(text_[pos_ + i]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_syntax(kInvalidEscape, Category::syntax, false);
  return true;
}

// Starts after the backslash. A null out checks the escape without storing it.
bool Reader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return fail_syntax(kEofString, Category::eof, false);
  char ch = text_[pos_++];
  char plain = 0;
  switch (ch) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t n = 0;
      if (!hex4(n)) return false;
      // A low half cannot come first. Values outside both surrogate ranges are complete code
      // points and are written directly.
      if (n >= 0xDC00 && n <= 0xDFFF)
        return fail_syntax("lone leading surrogate in hex escape", Category::syntax, false);
      if (n < 0xD800 || n > 0xDBFF) {
        if (out) append_utf8(*out, n);
        return true;
      }
      for (char want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return fail_syntax(kEofString, Category::eof, false);
        bool match = text_[pos_] == want;
        ++pos_;
        if (!match) return fail_syntax("unexpected end of hex escape", Category::syntax, false);
      }
      std::uint32_t n2 = 0;
      if (!hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF)
        return fail_syntax("lone leading surrogate in hex escape", Category::syntax, false);
      // Each half carries ten bits. D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
      if (out) append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      return true;
    }
    default:
      return fail_syntax(kInvalidEscape, Category::syntax, false);
  }
  if (out) *out += plain;
  return true;
}

// The opening quote is already consumed. Plain runs are copied whole and escapes decoded between
// them. On failure out may hold the part read so far.
bool Reader::scan_string(std::string& out) {
  out.clear();
  bool utf8_ok = true;
  for (;;) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_syntax(kEofString, Category::eof, false);
    std::string_view seg = text_.substr(start, pos_ - start);
    // Runs end at ASCII bytes or at the end of the text, so a valid multi-byte character is not
    // split between two of them. Bad UTF-8 is remembered and reported at the closing quote, so a
    // bad escape or a missing quote further on is reported instead.
    if (utf8_ok && !valid_utf8(seg)) utf8_ok = false;
    out.append(seg);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      if (!utf8_ok) return fail_syntax("invalid unicode code point", Category::syntax, false);
      return true;
    }
    ++pos_;
    if (c == '\\') {
      if (!parse_escape(&out)) return false;
    } else {
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string",
                         Category::syntax, false);
    }
  }
}

bool Reader::ignore_string() {
  for (;;) {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_syntax(kEofString, Category::eof, false);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\')
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string",
                         Category::syntax, false);
    ++pos_;
    if (pos_ >= text_.size()) return fail_syntax(kEofString, Category::eof, false);
    char e = text_[pos_++];
    if (e == 'u') {
      std::uint32_t v = 0;
      if (!hex4(v)) return false;
    } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
      return fail_syntax(kInvalidEscape, Category::syntax, false);
    }
  }
}

// Number grammar and the integer/float split of the deserializer: integers that fit u64 (or,
// negative, i64) stay integers; "-0", longer integers and anything with a fraction or
// exponent are floats.
bool Reader::parse_number(Number& n, bool convert) {
  const std::size_t start = pos_;
  bool positive = true;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    positive = false;
    ++pos_;
  }
  // A number passed over (not converted) that the text cuts short is an invalid number, one
  // being read is an early end: the deserializer words the two differently.
  const std::string_view eof_text = convert ? kEofValue : kInvalidNumber;
  const Category eof_category = convert ? Category::eof : Category::syntax;
  if (pos_ >= text_.size()) return fail_syntax(eof_text, eof_category, false);
  char c = text_[pos_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    // JSON allows no leading zeros: "01" fails at the 1.
    if (pos_ < text_.size() && is_digit(text_[pos_]))
      return fail_syntax(kInvalidNumber, Category::syntax, true);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests whether sig * 10 + d would exceed the maximum without computing it. For
      // 18446744073709551615 the last step has sig 1844674407370955161 and d 5, which just fits;
      // with a final 6 the limit drops by one and the number becomes a float. Digits are still
      // consumed after that.
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return fail_syntax(kInvalidNumber, Category::syntax, false);
  }
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      ++digits;
    }
    // A point needs at least one digit after it, so "1." is refused.
    if (digits == 0) {
      if (pos_ < text_.size()) return fail_syntax(kInvalidNumber, Category::syntax, true);
      return fail_syntax(eof_text, eof_category, true);
    }
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    const std::string_view mantissa = text_.substr(start, pos_ - start);
    ++pos_;
    bool exp_positive = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
      exp_positive = text_[pos_++] == '+';
    if (pos_ >= text_.size()) return fail_syntax(eof_text, eof_category, false);
    char d = text_[pos_++];
    if (!is_digit(d)) return fail_syntax(kInvalidNumber, Category::syntax, false);
    // An exponent past the 32-bit range makes a read number out of range at the digit that
    // overflows, unless the number is zero or shrinks to zero.
    std::int64_t exp = d - '0';
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      // Growth stops once the value passes the 32-bit range, which keeps the 64-bit sum from
      // overflowing on a long run of digits. Remaining digits are still consumed.
      if (exp <= INT32_MAX) {
        exp = exp * 10 + (text_[pos_] - '0');
        if (exp > INT32_MAX && convert && exp_positive &&
            mantissa.find_first_of("123456789") != std::string_view::npos) {
          ++pos_;
          return fail_syntax("number out of range", Category::syntax, false);
        }
      }
      ++pos_;
    }
  }
  if (!is_float) {
    if (positive) {
      n.kind = Number::u64;
      n.u = sig;
      return true;
    }
    // Negates in unsigned arithmetic. 5 becomes -5 and 2^63 becomes the lowest i64. Zero stays 0,
    // and 2^63 + 1 wraps to a positive number, so the one test below sends both "-0" and too large
    // magnitudes to the float branch.
    auto neg = static_cast<std::int64_t>(~sig + 1);
    if (neg < 0) {
      n.kind = Number::i64;
      n.i = neg;
      return true;
    }
    n.kind = Number::f64;
    n.f = -static_cast<double>(sig);
    return true;
  }
  n.kind = Number::f64;
  // A skipped number needs its grammar checked but no value, so n.f is left unset.
  if (!convert) return true;
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  double v = 0;
  // The grammar above has already fixed both ends of the number. from_chars ignores the locale, so
  // the point is read as a decimal point everywhere.
  auto [ptr, ec] = std::from_chars(b, e, v);
  (void)ptr;
  // from_chars gives the same code for too large and too small and leaves v alone. Too large is a
  // fault, too small becomes a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    std::string_view t(b, static_cast<std::size_t>(e - b));
    std::size_t epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = t.substr(epos + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char ch : es) {
        exp10 = exp10 * 10 + (ch - '0');
        // The exact exponent no longer matters at this size, and stopping keeps exp10 from
        // overflowing.
        if (exp10 > 100000000) break;
      }
      if (eneg) exp10 = -exp10;
    }
    std::size_t dot = mant.find('.');
    std::string_view ip =
        mant.substr(mant[0] == '-' ? 1 : 0,
                    (dot == std::string_view::npos ? mant.size() : dot) - (mant[0] == '-' ? 1 : 0));
    long long mag;
    // The power of ten of the first nonzero digit decides. "1e400" gives 1 - 1 + 400 = 400, a
    // fault. "0.001e-400" has two zeros after the point, so -2 - 1 - 400 = -403 and the result is
    // 0.
    if (ip != "0") {
      mag = static_cast<long long>(ip.size()) - 1 + exp10;
    } else {
      std::string_view fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
      std::size_t z = fp.find_first_not_of('0');
      mag = (z == std::string_view::npos ? -1000000000LL : -static_cast<long long>(z) - 1) + exp10;
    }
    if (mag > 0) return fail_syntax("number out of range", Category::syntax, false);
    v = positive ? 0.0 : -0.0;
  }
  n.f = v;
  return true;
}

// Other kinds of value go to invalid_type, which names what was found instead.
bool Reader::read_number(Number& n, std::string_view expecting) {
  int c = peek();
  if (c < 0) return fail_syntax(kEofValue, Category::eof, true);
  if (c == '-' || is_digit(static_cast<char>(c))) return parse_number(n, true);
  return invalid_type(expecting);
}

namespace {
std::string unexpected_number(bool is_unsigned, std::uint64_t u, std::int64_t i) {
  return "integer `" + (is_unsigned ? std::to_string(u) : std::to_string(i)) + "`";
}
}  // namespace

// Reports that the next value has the wrong kind, and returns false on all paths. A scalar is
// consumed so that the message can show it, and if it is malformed that syntax fault is reported
// instead. Arrays and objects are named by kind with their bracket left unread.
bool Reader::invalid_type(std::string_view expecting) {
  int c = peek();
  std::string unexp;
  switch (c) {
    case -1:
      return fail_syntax(kEofValue, Category::eof, true);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexp = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexp = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexp = "boolean `false`";
      break;
    case '"':
      eat();
      if (!scan_string(scratch_)) return false;
      unexp = "string " + text::debug_quote(scratch_);
      break;
    case '[':
      unexp = "sequence";
      break;
    case '{':
      unexp = "map";
      break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n{};
        if (!parse_number(n, true)) return false;
        if (n.kind == Number::f64) {
          unexp = "floating point `" + format_double_positional(n.f) + "`";
        } else {
          unexp = unexpected_number(n.kind == Number::u64, n.u, n.i);
        }
        break;
      }
      return fail_syntax(kExpectedValue, Category::syntax, true);
  }
  fail_data("invalid type: " + unexp + ", expected " + std::string(expecting));
  fix();
  return false;
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  int c = peek();
  if (c < 0) return fail_syntax(kEofValue, Category::eof, true);
  if (c != '"') return invalid_type(expecting);
  eat();
  return scan_string(out);
}

// out is set before the rest of the word is checked, so it may have changed even when the result
// is false.
bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return fail_syntax(kEofValue, Category::eof, true);
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::read_unit() {
  int c = peek();
  if (c < 0) return fail_syntax(kEofValue, Category::eof, true);
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return invalid_type("unit");
}

// Three results: 1 for a null consumed, 0 for something else with nothing but whitespace consumed,
// and -1 for a word that starts with n but is not null. End of text gives 0, so the read that
// follows reports it.
int Reader::take_null() {
  if (peek() != 'n') return 0;
  eat();
  return parse_ident("ull") ? 1 : -1;
}

// Accepts an integer up to max and writes out only on success. With max 255, 256 is an invalid
// value, while 1.0 is an invalid type, because parse_number makes it a float whatever its
// fraction.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name) {
  Number n{};
  if (!read_number(n, name)) return false;
  std::string unexp;
  if (n.kind == Number::u64) {
    if (n.u <= max) {
      out = n.u;
      return true;
    }
    unexp = unexpected_number(true, n.u, 0);
  } else if (n.kind == Number::i64) {
    if (n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max) {
      out = static_cast<std::uint64_t>(n.i);
      return true;
    }
    unexp = unexpected_number(false, 0, n.i);
  } else {
    fail_data("invalid type: floating point `" + format_double_positional(n.f) + "`, expected " +
              std::string(name));
    fix();
    return false;
  }
  fail_data("invalid value: " + unexp + ", expected " + std::string(name));
  fix();
  return false;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view name) {
  Number n{};
  if (!read_number(n, name)) return false;
  std::string unexp;
  if (n.kind == Number::u64) {
    // parse_number returns nonnegative integers as u64, so this branch checks the upper limit. The
    // cast needs max to be zero or more. With max 127, 128 ends up as an invalid value.
    if (n.u <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(n.u);
      return true;
    }
    unexp = unexpected_number(true, n.u, 0);
  } else if (n.kind == Number::i64) {
    if (n.i >= min && n.i <= max) {
      out = n.i;
      return true;
    }
    unexp = unexpected_number(false, 0, n.i);
  } else {
    fail_data("invalid type: floating point `" + format_double_positional(n.f) + "`, expected " +
              std::string(name));
    fix();
    return false;
  }
  fail_data("invalid value: " + unexp + ", expected " + std::string(name));
  fix();
  return false;
}

// Integers are accepted as well; a double holds them exactly up to 2^53, larger ones may be
// rounded.
bool Reader::read_float(double& out, std::string_view name) {
  Number n{};
  if (!read_number(n, name)) return false;
  switch (n.kind) {
    case Number::u64:
      out = static_cast<double>(n.u);
      break;
    case Number::i64:
      out = static_cast<double>(n.i);
      break;
    case Number::f64:
      out = n.f;
      break;
  }
  return true;
}

// Finds the name by a linear search and sets index to its place in the list. Without a match index
// is unchanged and the message lists the names. The text is decoded into scratch_, which the next
// such read overwrites.
bool Reader::read_variant_name(std::size_t& index, const std::vector<std::string_view>& names) {
  int c = peek();
  if (c < 0) return fail_syntax(kEofValue, Category::eof, true);
  if (c != '"') return invalid_type("variant identifier");
  eat();
  if (!scan_string(scratch_)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == scratch_) {
      index = i;
      return true;
    }
  }
  std::string msg = "unknown variant `" + scratch_ + "`";
  msg += names.empty() ? ", there are no variants" : ", expected " + one_of(names);
  fail_data(std::move(msg));
  fix();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Containers

bool Reader::enter() {
  // The count is put back on refusal, so leave() belongs to a successful enter alone. A starting
  // count of 3 allows two nested containers. Callers enter before eating the bracket, so the
  // fault's column counts it.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_syntax("recursion limit exceeded", Category::syntax, true);
  }
  return true;
}

// A fault while reading a key has no key to name yet: the path marks it with "?".
int Reader::next_key(bool& first, std::string& key) {
  path_.push_back({"?", 0, false});
  int k = next_key_unmarked(first, key);
  path_.pop_back();
  return k;
}

int Reader::next_key_unmarked(bool& first, std::string& key) {
  int c = peek();
  if (c == '}') return 0;
  // A comma is consumed between members only. A comma right after the opening brace falls through
  // to the first-member branch and is then refused as a key.
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c < 0) {
    fail_syntax(kEofObject, Category::eof, true);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_syntax("expected `,` or `}`", Category::syntax, true);
    return -1;
  }
  if (c == '"') {
    eat();
    return scan_string(key) ? 1 : -1;
  }
  // The brace that ends an object normally was handled at the top, so one seen here follows a
  // comma.
  if (c == '}') {
    fail_syntax("trailing comma", Category::syntax, true);
  } else if (c < 0) {
    fail_syntax(kEofValue, Category::eof, true);
  } else {
    fail_syntax("key must be a string", Category::syntax, true);
  }
  return -1;
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_syntax(kEofObject, Category::eof, true);
  return fail_syntax("expected `:`", Category::syntax, true);
}

// After next_key returned 0 the brace is certain. The other branches serve a caller that closes
// the object before its members are used up.
bool Reader::end_map() {
  int c = peek();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_syntax("trailing comma", Category::syntax, true);
  if (c < 0) return fail_syntax(kEofObject, Category::eof, true);
  return fail_syntax("trailing characters", Category::syntax, true);
}

// The fault is already recorded. Eating the brace moves pos_, and with it the position that a
// later fix() gives to a data fault still without one.
void Reader::end_map_after_error() {
  if (peek() == '}') eat();
}

// Works like next_key: 1 means a value follows, 0 leaves the bracket for end_seq, and -1 is a
// fault. first must start as true for a new array and is cleared here.
int Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c < 0) {
    fail_syntax(kEofList, Category::eof, true);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_syntax("expected `,` or `]`", Category::syntax, true);
    return -1;
  }
  if (c == ']') {
    fail_syntax("trailing comma", Category::syntax, true);
    return -1;
  }
  if (c < 0) {
    fail_syntax(kEofValue, Category::eof, true);
    return -1;
  }
  return 1;
}

bool Reader::end_seq() {
  int c = peek();
  if (c == ']') {
    eat();
    return true;
  }
  // The comma is consumed to see what follows: a bracket means a trailing comma, other bytes mean
  // more elements than the caller wanted.
  if (c == ',') {
    eat();
    if (peek() == ']') return fail_syntax("trailing comma", Category::syntax, true);
    return fail_syntax("trailing characters", Category::syntax, true);
  }
  if (c < 0) return fail_syntax(kEofList, Category::eof, true);
  return fail_syntax("trailing characters", Category::syntax, true);
}

void Reader::end_seq_after_error() {
  int c = peek();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    // Called for its side effect of skipping whitespace, which moves the position a later fix()
    // would use.
    peek();
  }
}

// Values already parsed (read_value) and buffered variant members (replay) are not text: the
// deserializer words these faults after the value's shape instead of the next byte.
bool Reader::variant_not_string_or_map(int c) {
  if ((value_mode_ || replay_depth_ > 0) && c >= 0) return invalid_type("string or map");
  return fail_syntax(c < 0 ? kEofValue : kExpectedValue, c < 0 ? Category::eof : Category::syntax,
                     true);
}

// True means failure here: the empty object has been reported. False means there is something to
// read, or that plain text is being read and the next step will find the fault.
bool Reader::variant_object_empty() {
  if (!(value_mode_ || replay_depth_ > 0) || peek() != '}') return false;
  fail_data("invalid value: map, expected map with a single key");
  return true;
}

// An object naming a variant holds one key, so anything but the brace after its value is a fault,
// a second member included.
bool Reader::variant_object_close() {
  int c = peek();
  if (c == '}') {
    eat();
    return true;
  }
  if (value_mode_ || replay_depth_ > 0)
    return fail_data("invalid value: map, expected map with a single key");
  return fail_syntax(c < 0 ? kEofObject : kExpectedValue, c < 0 ? Category::eof : Category::syntax,
                     false);
}

// Ends an array read as a fixed list of fields, of which consumed were taken. In plain text extra
// elements are a syntax fault. Otherwise the rest is skipped and counted for the message: four
// elements with two consumed give, in a replay, "invalid length 4, expected 2 elements in
// sequence".
bool Reader::end_positional(std::size_t consumed) {
  if (!value_mode_ && replay_depth_ == 0) return end_seq();
  std::size_t total = consumed;
  // With elements already taken, a comma must come before the next one.
  bool first = consumed == 0;
  for (;;) {
    int e = next_element(first);
    if (e < 0) return false;
    if (e == 0) break;
    if (!skip_value()) return false;
    ++total;
  }
  eat();
  if (total == consumed) return true;
  if (replay_depth_ > 0) return fail_data(detail::seq_length_message(total, consumed));
  return fail_data("invalid length " + std::to_string(total) +
                   ", expected fewer elements in array");
}

// ---------------------------------------------------------------------------------------------
// Whole values

namespace {

bool has_member(const Value& obj, const std::unordered_map<std::string, std::size_t>& index,
                const std::string& key) {
  // insert_member fills the index once the object has 16 members and another insert arrives. Until
  // then it is empty and a short scan does the job.
  if (!index.empty()) return index.contains(key);
  for (const auto& m : obj.items())
    if (m.key() == key) return true;
  return false;
}

// A repeated key replaces the earlier value where it stands.
void insert_member(Value& obj, std::unordered_map<std::string, std::size_t>& index,
                   const std::string& key, Value&& v) {
  // Reaches the vector under the ordered object, so that members can be appended without its own
  // linear key search. Given a, b and a again, the result keeps the order a, b, with the last
  // value under a.
  auto& members = obj.get_ref<Value::object_t&>();
  using Base = std::vector<std::pair<const std::string, Value>>;
  auto& vec = static_cast<Base&>(members);
  constexpr std::size_t kLinear = 16;
  if (vec.size() < kLinear && index.empty()) {
    for (auto& m : vec) {
      if (m.first == key) {
        m.second = std::move(v);
        return;
      }
    }
    vec.emplace_back(key, std::move(v));
    return;
  }
  if (index.empty()) {
    // Runs once per object, on the first insert that finds 16 members. The index stores positions,
    // not pointers, because the vector moves its members when it grows. Positions stay right as
    // nothing is erased.
    for (std::size_t i = 0; i < vec.size(); ++i) index.emplace(vec[i].first, i);
  }
  auto [it, inserted] = index.emplace(key, vec.size());
  if (!inserted) {
    vec[it->second].second = std::move(v);
    return;
  }
  vec.emplace_back(key, std::move(v));
}

}  // namespace

// Reads one value of whatever kind by recursion. With a null out it makes the same checks but
// builds nothing. After a fault *out may hold a partly filled container.
bool Reader::parse_any(Value* out) {
  int c = peek();
  switch (c) {
    case -1:
      return fail_syntax(kEofValue, Category::eof, true);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      if (out) *out = nullptr;
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      if (out) *out = true;
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      if (out) *out = false;
      return true;
    case '"': {
      eat();
      // The string is still decoded, so bad escapes and bad UTF-8 are found when just checking.
      if (!out) return scan_string(scratch_);
      std::string s;
      if (!scan_string(s)) return false;
      *out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      if (out) *out = Value::array();
      bool first = true;
      bool ok = true;
      for (std::size_t i = 0;; ++i) {
        int e = next_element(first);
        if (e < 0) ok = false;
        if (e <= 0) break;
        // Each push has its pop before the loop can break, so the path is right for the next
        // sibling; a fault inside has already copied it.
        push_index(i);
        if (out) {
          Value v;
          ok = parse_any(&v);
          if (ok) out->push_back(std::move(v));
        } else {
          ok = parse_any(nullptr);
        }
        pop();
        if (!ok) break;
      }
      if (ok) {
        ok = end_seq();
      } else {
        end_seq_after_error();
      }
      // Reached on success and on failure alike, which keeps the depth count matched with enter.
      leave();
      return ok;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (out) *out = Value::object();
      bool first = true;
      bool ok = true;
      std::string key;
      // The ordered object looks keys up linearly; past a few members an index keeps a body
      // with very many keys from costing quadratic time.
      std::unordered_map<std::string, std::size_t> index;
      for (;;) {
        int k = next_key(first, key);
        if (k < 0) ok = false;
        if (k <= 0) break;
        if (!(ok = colon())) break;
        // The check needs the built object, so a null out does not look for repeated keys. It
        // comes before the value is read, so a fault inside that value cannot be reported first.
        if (refuse_duplicates_ && out && has_member(*out, index, key)) {
          // Placed where the record reader places a repeated field: past the colon.
          ok = fail_data(detail::duplicate_field_message(key));
          fix();
          break;
        }
        push_key(key);
        if (out) {
          Value v;
          ok = parse_any(&v);
          if (ok) insert_member(*out, index, key, std::move(v));
        } else {
          ok = parse_any(nullptr);
        }
        pop();
        if (!ok) break;
      }
      if (ok) {
        ok = end_map();
      } else {
        end_map_after_error();
      }
      leave();
      return ok;
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n{};
        if (!parse_number(n, true)) return false;
        if (out) {
          switch (n.kind) {
            case Number::u64:
              *out = n.u;
              break;
            case Number::i64:
              *out = n.i;
              break;
            case Number::f64:
              *out = n.f;
              break;
          }
        }
        return true;
      }
      return fail_syntax(kExpectedValue, Category::syntax, true);
  }
}

bool Reader::read_value(Value& out) {
  return parse_any(&out);
}

// Stricter than skip_value: nesting is limited, strings are decoded and numbers must be in range.
bool Reader::check_value() {
  return parse_any(nullptr);
}

// Passing over a member nobody reads: an explicit stack instead of recursion, checking only
// the grammar (no nesting limit, numbers not converted, strings not decoded).
bool Reader::skip_value() {
  // Holds the opening bracket of each container still open, so deep nesting uses heap memory
  // instead of the call stack.
  std::vector<char> stack;
  for (;;) {
    int c = peek();
    bool container = false;
    switch (c) {
      case -1:
        return fail_syntax(kEofValue, Category::eof, true);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        eat();
        stack.push_back(static_cast<char>(c));
        container = true;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          Number n{};
          if (!parse_number(n, false)) return false;
          break;
        }
        return fail_syntax(kExpectedValue, Category::syntax, true);
    }
    // After a complete value a comma may follow; right after an opening bracket it may not. For
    // [1,{"a":2}] the 1 is followed by its comma, the brace is pushed and its key read, and after
    // the 2 both closers are popped in the inner loop, which ends the skip.
    bool accept_comma = !container;
    // A scalar outside a container is the whole value. Past this line the stack is not empty,
    // which stack.back() relies on.
    if (!container && stack.empty()) return true;
    // Close finished containers; stop at the next value to read.
    for (;;) {
      char frame = stack.back();
      int d = peek();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // The closer must match the innermost opener. The finished container then counts as a value
      // itself, so a comma may follow it.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_syntax(frame == '[' ? kEofList : kEofObject, Category::eof, true);
      if (accept_comma)
        return fail_syntax(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`",
                           Category::syntax, true);
      break;
    }
    // Inside an object the key and colon are consumed here, so the outer loop starts at a value in
    // both kinds of container.
    if (stack.back() == '{') {
      int d = peek();
      if (d < 0) return fail_syntax(kEofObject, Category::eof, true);
      if (d != '"') return fail_syntax("key must be a string", Category::syntax, true);
      eat();
      if (!ignore_string()) return false;
      d = peek();
      if (d < 0) return fail_syntax(kEofObject, Category::eof, true);
      if (d != ':') return fail_syntax("expected `:`", Category::syntax, true);
      eat();
    }
  }
}

// ---------------------------------------------------------------------------------------------

std::expected<Value, Error> parse(std::string_view text) {
  return read<Value>(text);
}

// Refuses a repeated key in objects at every depth, where the default lets the later value replace
// the earlier one. Whitespace after the value is allowed, other text is a fault.
std::expected<Value, Error> parse_unique(std::string_view text) {
  Reader r(text);
  r.set_refuse_duplicate_keys(true);
  Value out;
  if (!r.read_value(out)) return std::unexpected(r.take_error());
  if (r.peek() >= 0) {
    r.fail_syntax_peek("trailing characters", false);
    return std::unexpected(r.take_error());
  }
  return out;
}

}  // namespace taluvo::base::json
