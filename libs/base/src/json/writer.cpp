/*
 * Turns values into JSON text, either compact or indented by two spaces per level. Output is
 * appended to a single string as calls arrive, and a stack with one flag per open container
 * decides where commas and line breaks go. Callers therefore open a container, announce each
 * member with key() or element() before writing its value, and close containers in reverse order.
 * value() drives these same calls recursively for a whole document tree, while the number and
 * string helpers produce the leaf text.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "taluvo/base/json.hpp"

namespace taluvo::base::json {

namespace {

// Lays out shortest round-trip digits the way the serializer does: positional notation for
// decimal exponents from -5 to 16 (with ".0" on integral values), scientific otherwise; f32
// uses -6 to 13. `positional` never switches to scientific notation (as error texts print
// an unexpected float).
template <class F>
std::string format_shortest(F v, bool positional = false) {
  const int max_kk = positional ? std::numeric_limits<int>::max() : sizeof(F) == 4 ? 13 : 16;
  const int min_kk = positional ? std::numeric_limits<int>::min() : sizeof(F) == 4 ? -6 : -5;
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = s.substr(epos + 1);
  bool neg = es[0] == '-';
  // to_chars writes an explicit sign here, as in "e+03", and from_chars rejects a leading '+', so
  // the sign is read separately and dropped.
  es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) exp = -exp;
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point relative to the digits
  // Counts the zeros to add after the digits; negative means the point falls inside or before
  // them. 1200 arrives as "1.2e+03": digits "12", exp 3, kk 4, k 2, giving "1200.0".
  const int k = kk - length;
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

bool valid_utf8_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and those above F4 would
    // exceed U+10FFFF, so both get length 0, as do stray continuation bytes.
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past the Unicode
    // range, which the lead byte alone can't rule out.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values and pass through instead
    // of looking like control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the unescaped run before this character in one append; start then moves past it, and
    // the final append after the loop writes the last run.
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace

std::string format_double(double v) {
  return format_shortest(v);
}
std::string format_double_positional(double v) {
  return format_shortest(v, true);
}
std::string format_float(float v) {
  return format_shortest(v);
}

std::string quote(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, e);
}

void Writer::signed_integer(std::int64_t v) {
  char buf[24];
  auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, e);
}

void Writer::number(double v) {
  // JSON has no token for NaN or infinity, and format_shortest relies on finding an exponent in
  // the digits.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += format_shortest(v);
}

// Kept apart from the double overload so the digits are shortest for a float: 0.1f prints as 0.1,
// not as 0.10000000149011612.
void Writer::number(float v) {
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += format_shortest(v);
}

void Writer::string(std::string_view s) {
  append_escaped(out_, s);
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(depth_ * 2, ' ');
}

void Writer::begin_object() {
  out_ += '{';
  ++depth_;
  first_.push_back(true);
}

// Needs an open object, since it reads the top flag. It writes the separating comma itself, so the
// value that follows must not call element().
void Writer::key(std::string_view k) {
  bool first = first_.back();
  first_.back() = false;
  if (!first) out_ += ',';
  if (pretty_) newline_indent();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void Writer::end_object() {
  // Depth drops before the line break so that the closing brace lines up with the line that opened
  // the object. An empty object stays "{}" even in pretty mode.
  --depth_;
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  out_ += '[';
  ++depth_;
  first_.push_back(true);
}

// Must precede each array value; it writes just the separator and indentation, not the value.
void Writer::element() {
  bool first = first_.back();
  first_.back() = false;
  if (!first) out_ += ',';
  if (pretty_) newline_indent();
}

void Writer::end_array() {
  --depth_;
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

// Recurses once per nesting level, so stack use grows with the depth of the document.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      null();
      break;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      signed_integer(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      number(v.get<double>());
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) {
        element();
        value(e);
      }
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default:
      null();
      break;  // binary and discarded values have no JSON text
  }
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& p) {
  const std::string& s = p.native();
  // string() escapes but doesn't check encoding, so the check happens here. On failure a null
  // still fills the value's place, keeping the surrounding JSON well formed.
  if (!valid_utf8_text(s)) {
    w.fail("path contains invalid UTF-8 characters");
    w.null();
    return;
  }
  w.string(s);
}

std::string write_value(const Value& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}

std::string write_value_pretty(const Value& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

}  // namespace taluvo::base::json
