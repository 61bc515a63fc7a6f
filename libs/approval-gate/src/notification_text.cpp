/*
 * Turns a proposal into a notification title and body without terminal escapes, live direction
 * characters or the secrets it recognises. The body passes through three steps in a fixed order:
 * cleaning the bytes, masking secrets, and laying JSON out for reading. A small parser serves the
 * last two steps and keeps number text, member order and repeated keys, so that the display stays
 * close to what was sent. Text that is not JSON or exceeds a limit is carried on as plain text.
 * Content that is too long for the body budget is replaced by a notice.
 */
#include "taluvo/approval_gate/notification_text.hpp"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kBodyTarget = "notification_ffi::notification_channel::macos::body";
constexpr std::string_view kPrettyTarget = "notification_ffi::notification_channel::pretty_print";

// The fixed patterns, compiled once for the process.
struct Patterns {
  // The order of the alternatives matters. The last one takes ESC plus a single character from @
  // to _, which includes both brackets; tried first, it would cut only ESC[ from ESC[31m and leave
  // 31m in the text.
  RE2 ansi{
      "\x1b\\[[\\x30-\\x3F]*[\\x20-\\x2F]*[@-~]|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)|\x1b[@-_]"};
  // quoted_key expects key and value in plain double quotes. escaped_key expects a backslash
  // before each of those quotes, as when JSON sits inside a JSON string. Groups 1 and 3 are put
  // back and the value between them is replaced.
  RE2 quoted_key;
  RE2 escaped_key;
  // The value runs to the next comma or line end, spaces included, so "token=abc def, x=1" becomes
  // "token=***, x=1".
  RE2 bare_key;
  // At least six characters must follow the word, so "token abc" is left alone.
  RE2 bearer{"(?i)(Bearer|Token)\\s+[A-Za-z0-9._\\-+/=]{6,}"};
  Patterns()
      : quoted_key(std::string("(?i)(\"") + kAlt + "\"\\s*:\\s*\")([^\"]*)(\")"),
        escaped_key(std::string("(?i)(\\\\\"") + kAlt +
                    "\\\\\"\\s*:\\s*\\\\\")([^\\\\\"]*)(\\\\\")"),
        bare_key(std::string("(?i)(") + kAlt + ")(\\s*[:=]\\s*)([^\\r\\n,]+)") {
    // Cleaning depends on this pattern, so a failure to compile ends the process. The three key
    // patterns are instead tested with ok() where they are used.
    if (!ansi.ok()) {
      base::log::error(kBodyTarget, "ANSI escape regex must compile");
      std::abort();
    }
  }
  static constexpr const char* kAlt =
      "(?:api[_-]?key|authorization|auth|password|passwd|client[_-]?secret|secret|access[_-]?"
      "token|refresh[_-]?token|id[_-]?token|token|bearer|x-api-key|x-auth-token|credentials)";
};

const Patterns& patterns() {
  // A function-local static is built once on first use, even when several threads call at the same
  // time, and const RE2 objects can be shared for matching.
  static const Patterns p;
  return p;
}

constexpr std::string_view kSecretKeys[] = {
    "api_key",       "api-key",  "apikey", "x-api-key",     "authorization", "auth",
    "password",      "passwd",   "secret", "client_secret", "token",         "access_token",
    "refresh_token", "id_token", "bearer", "x-auth-token",  "credentials"};

// Matches by substring after lowering ASCII letters, so "GitHub_Token_v2" counts because it
// contains "token". A short entry such as "auth" therefore covers each longer key that contains
// it; keep that in mind when adding entries.
bool is_secret_key(std::string_view key) {
  std::string lower(key);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto k : kSecretKeys) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

using base::text::append_utf8;

// Decodes one scalar value of valid UTF-8 at i, advancing i.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto c = base::text::decode_utf8_at(s, i);
  i += c.length;
  return c.code_point;
}

std::string hex4(char32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// JSON as it was written: members in order, repeated keys kept, numbers as their text.

struct Value {
  // Only the field that fits the kind has meaning. A default Value is null, which is why the
  // parser can return it untouched for that literal.
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;  // number text or string value
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Strict recursive-descent reader over a borrowed view, so the input must outlive the parser. i_
// is the next unread byte. A parse step that fails records its reason and returns empty, and the
// callers pass that straight up. One Parser reads one document, since position, duplicate flag and
// error are not reset.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  std::optional<Value> parse_document(std::string& error) {
    skip_ws();
    auto v = parse_value(1);
    if (v) {
      skip_ws();
      // Leftover text makes the whole document invalid even though a value was parsed; the
      // recorded error turns the result into nullopt below.
      if (i_ != s_.size()) fail("trailing characters");
    }
    if (!error_.empty()) {
      error = error_ + " at byte " + std::to_string(i_);
      return std::nullopt;
    }
    return v;
  }
  bool duplicates() const noexcept { return dup_; }

 private:
  void fail(std::string why) {
    // The first reason is the one that is kept; later calls do not overwrite it.
    if (error_.empty()) error_ = std::move(why);
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  std::optional<Value> parse_value(std::size_t depth) {
    // Bounds the call stack. The top value has depth 1 and depth 128 is the last one allowed, so
    // the recursive walks over the finished tree are bounded as well.
    if (depth > 128) {
      fail("recursion limit exceeded");
      return std::nullopt;
    }
    if (i_ >= s_.size()) {
      fail("EOF while parsing a value");
      return std::nullopt;
    }
    Value v;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.kind = Value::Kind::Object;
      skip_ws();
      if (eat('}')) return v;
      std::vector<std::string> seen;
      for (;;) {
        skip_ws();
        auto key = parse_string();
        if (!key) return std::nullopt;
        for (const auto& k : seen) dup_ |= k == *key;
        seen.push_back(*key);
        skip_ws();
        if (!eat(':')) {
          fail("expected `:`");
          return std::nullopt;
        }
        skip_ws();
        auto member = parse_value(depth + 1);
        if (!member) return std::nullopt;
        v.members.emplace_back(std::move(*key), std::move(*member));
        skip_ws();
        // A closing brace is accepted here or right after the opening one, not after a comma, so
        // {"a":1,} is refused when the next key is expected.
        if (eat('}')) return v;
        if (!eat(',')) {
          fail("expected `,` or `}`");
          return std::nullopt;
        }
      }
    }
    if (c == '[') {
      ++i_;
      v.kind = Value::Kind::Array;
      skip_ws();
      if (eat(']')) return v;
      for (;;) {
        skip_ws();
        auto item = parse_value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        skip_ws();
        if (eat(']')) return v;
        if (!eat(',')) {
          fail("expected `,` or `]`");
          return std::nullopt;
        }
      }
    }
    if (c == '"') {
      auto s = parse_string();
      if (!s) return std::nullopt;
      v.kind = Value::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    // literal() compares just the word's own length: nullx matches null here, and the x is refused
    // afterwards by the caller that expects a delimiter or the end.
    if (literal("null")) return v;
    if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.kind = Value::Kind::Bool;
      return v;
    }
    // Everything else lands here, so a stray letter is reported as "expected value".
    return parse_number();
  }
  std::optional<Value> parse_number() {
    const std::size_t start = i_;
    eat('-');
    // A leading zero ends the integer part: 01 is read as 0, and the caller then rejects the 1.
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
      fail("expected value");
      return std::nullopt;
    }
    if (eat('.')) {
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        fail("invalid number");
        return std::nullopt;
      }
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        fail("invalid number");
        return std::nullopt;
      }
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    Value v;
    v.kind = Value::Kind::Number;
    // The source text is kept instead of a converted double, so 1.0 or a 30-digit integer is shown
    // as it was written. strtod serves only as a range test: 1e999 becomes infinite and is
    // refused.
    v.text = std::string(s_.substr(start, i_ - start));
    if (!std::isfinite(std::strtod(v.text.c_str(), nullptr))) {
      fail("number out of range");
      return std::nullopt;
    }
    return v;
  }
  std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
  }
  std::optional<char32_t> parse_hex4() {
    // The position moves only after all four digits proved valid. The caller records the error, as
    // this helper reports none itself.
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      auto d = hex_digit(s_[i_ + k]);
      if (!d) return std::nullopt;
      v = (v << 4) | static_cast<char32_t>(*d);
    }
    i_ += 4;
    return v;
  }
  std::optional<std::string> parse_string() {
    if (!eat('"')) {
      fail("key must be a string");
      return std::nullopt;
    }
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) {
        fail("EOF while parsing a string");
        return std::nullopt;
      }
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) {
        fail("control character while parsing a string");
        return std::nullopt;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) {
        fail("EOF while parsing a string");
        return std::nullopt;
      }
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = parse_hex4();
          if (!cp) {
            fail("invalid escape");
            return std::nullopt;
          }
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!literal("\\u")) {
              fail("lone leading surrogate in hex escape");
              return std::nullopt;
            }
            auto lo = parse_hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) {
              fail("invalid low surrogate in hex escape");
              return std::nullopt;
            }
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            fail("lone trailing surrogate in hex escape");
            return std::nullopt;
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          fail("invalid escape");
          return std::nullopt;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool dup_ = false;
  std::string error_;
};

// Standard JSON escaping for the compact form.
void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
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
        // Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters stay whole.
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes the tree back without added spaces, keeping member order, repeated keys and number text.
// The result is valid JSON again, which lets the pretty printer parse it after masking.
void write_compact(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += v.text;
      return;
    case Value::Kind::String:
      write_json_string(out, v.text);
      return;
    case Value::Kind::Array:
      out.push_back('[');
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k) out.push_back(',');
        write_compact(out, v.items[k]);
      }
      out.push_back(']');
      return;
    case Value::Kind::Object:
      out.push_back('{');
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (k) out.push_back(',');
        write_json_string(out, v.members[k].first);
        out.push_back(':');
        write_compact(out, v.members[k].second);
      }
      out.push_back('}');
      return;
  }
}

// Replaces the whole value under a secret key, whatever its kind, so {"auth":{"user":"x"}} becomes
// {"auth":"***"}. Other values are searched further down. Secrets inside ordinary strings are left
// to the text patterns in redact_secrets.
void redact_value(Value& v) {
  if (v.kind == Value::Kind::Array) {
    for (auto& item : v.items) redact_value(item);
  } else if (v.kind == Value::Kind::Object) {
    // Every occurrence of a repeated key is kept: the display then refuses to pick one.
    for (auto& [key, member] : v.members) {
      if (is_secret_key(key)) {
        member = Value{};
        member.kind = Value::Kind::String;
        member.text = "***";
      } else {
        redact_value(member);
      }
    }
  }
}

std::string decode_u_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 6 <= s.size() && s[i + 1] == 'u') {
      int v = 0;
      bool ok = true;
      for (int k = 0; k < 4; ++k) {
        const int d = hex(s[i + 2 + k]);
        if (d < 0) ok = false;
        v = v * 16 + (d < 0 ? 0 : d);
      }
      if (ok) {
        // Surrogate values cannot be written as UTF-8 on their own, so their escape is skipped
        // without output.
        if (v < 0xD800 || v > 0xDFFF) append_utf8(out, static_cast<char32_t>(v));
        i += 6;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Measures depth (top value at 1) and the number of elements and members.
void measure(const Value& v, std::size_t depth, std::size_t& max_depth, std::size_t& elements) {
  // For {"a":[1,2]} this ends with depth 3 and 3 elements: the array and its two numbers. The top
  // value raises the depth but is not counted as an element.
  max_depth = std::max(max_depth, depth);
  for (const auto& item : v.items) {
    ++elements;
    measure(item, depth + 1, max_depth, elements);
  }
  for (const auto& [k, member] : v.members) {
    ++elements;
    measure(member, depth + 1, max_depth, elements);
  }
}

void quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_char(s, i);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || is_direction_character(c)) {
          out += hex4(c);
        } else {
          append_utf8(out, c);
        }
    }
  }
  out.push_back('"');
}

// Leaves a key unquoted only if it consists of letters, digits, dots, underscores and hyphens. A
// key such as "a: b" is quoted, so it cannot be mistaken for a key with a value; an empty key
// shows as "".
void write_key(std::string& out, std::string_view key) {
  bool bare = !key.empty();
  for (unsigned char c : key) {
    bare &= std::isalnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (bare) {
    out += key;
  } else {
    quote(out, key);
  }
}

// Puts a value on a single line, including objects nested in arrays. Strings are quoted, so the
// string "1" can be told from the number 1.
void write_inline(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += v.text;
      return;
    case Value::Kind::String:
      quote(out, v.text);
      return;
    case Value::Kind::Array:
      out.push_back('[');
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ", ";
        write_inline(out, v.items[k]);
      }
      out.push_back(']');
      return;
    case Value::Kind::Object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (k) out += ", ";
        write_key(out, v.members[k].first);
        out += ": ";
        write_inline(out, v.members[k].second);
      }
      out.push_back('}');
      return;
  }
}

// Expects an object and writes one member per line, two spaces deeper for each nested non-empty
// object. {"a":{"b":1},"c":[1,2]} gives the lines "a:", "  b: 1" and "c: [1, 2]". The empty case
// is reached only for the top object, since the recursion filters it out.
void write_block(std::string& out, const Value& v, std::size_t depth) {
  if (v.members.empty()) {
    out += "{}";
    return;
  }
  for (std::size_t k = 0; k < v.members.size(); ++k) {
    if (k) out.push_back('\n');
    out.append(2 * depth, ' ');
    write_key(out, v.members[k].first);
    out.push_back(':');
    const auto& member = v.members[k].second;
    if (member.kind == Value::Kind::Object && !member.members.empty()) {
      out.push_back('\n');
      write_block(out, member, depth + 1);
    } else {
      out.push_back(' ');
      write_inline(out, member);
    }
  }
}

}  // namespace

// Covers the two direction marks, the embedding and override controls together with the line and
// paragraph separators before them, and the isolates. Such characters can make text look different
// from the order in which it is stored.
bool is_direction_character(char32_t c) noexcept {
  return c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape_direction_characters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_char(s, i);
    if (is_direction_character(c)) {
      out += hex4(c);
    } else {
      // Copies the original bytes of the character instead of encoding it again.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes, so a two-byte é counts as one. The body
// budget is measured in this unit, not in bytes.
std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Tabs and line breaks survive, while the other ASCII control characters are removed. Direction
// characters are not handled here, so callers that build display text escape them in a further
// step.
std::string sanitize_for_display(std::string_view bytes) {
  std::string text = base::text::decode_utf8_lossy(bytes);
  // Lossy decoding comes first so that the pattern runs on valid UTF-8. Sequences must go before
  // the loop below drops single controls: without its ESC, ESC[31m would no longer match and [31m
  // would stay visible.
  RE2::GlobalReplace(&text, patterns().ansi, "");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

std::string sanitize_for_display(std::span<const std::uint8_t> bytes) {
  return sanitize_for_display(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Masks in two passes. Input that parses as JSON is first masked by key in the tree and rewritten
// compactly; other or oversized input is taken as text. The patterns then run over either form,
// which also catches secrets written inside string values.
std::string redact_secrets(std::string_view input) {
  std::string text;
  bool json = false;
  if (input.size() <= MAX_INPUT_BYTES) {
    std::string error;
    Parser parser(input);
    if (auto v = parser.parse_document(error)) {
      redact_value(*v);
      write_compact(text, *v);
      json = true;
    }
  }
  if (!json) {
    text =
        input.find("\\u") != std::string_view::npos ? decode_u_escapes(input) : std::string(input);
  }
  const auto& p = patterns();
  // The patterns with a key run before the bearer pattern, so "Authorization: Bearer abcdef" is
  // already "Authorization: ***" by then. The last pattern handles a bearer value that has no such
  // key before it.
  if (p.quoted_key.ok()) RE2::GlobalReplace(&text, p.quoted_key, "\\1***\\3");
  if (p.escaped_key.ok()) RE2::GlobalReplace(&text, p.escaped_key, "\\1***\\3");
  if (p.bare_key.ok()) RE2::GlobalReplace(&text, p.bare_key, "\\1\\2***");
  RE2::GlobalReplace(&text, p.bearer, "\\1 ***");
  // What the escapes decoded must not reach the screen as live control or direction characters.
  return escape_direction_characters(sanitize_for_display(text));
}

// Returns a readable layout, or the input unchanged when it does not parse or exceeds a limit.
// There is no truncated or partial result, so a reader sees the whole text in one form or the
// other.
std::string pretty_print_wysiwys(std::string_view text) {
  // Tested before parsing, so oversized input does not cost a parse.
  if (text.size() > MAX_INPUT_BYTES) {
    base::log::debug(kPrettyTarget, "pretty_print fallback: input size {} > MAX_INPUT_BYTES {}",
                     text.size(), MAX_INPUT_BYTES);
    return std::string(text);
  }
  std::string error;
  Parser parser(text);
  auto v = parser.parse_document(error);
  if (!v) {
    base::log::debug(kPrettyTarget, "pretty_print fallback: parse failed: {}", error);
    return std::string(text);
  }
  // A tidy layout might hide that a key occurs twice, so the text is shown as it came, with both
  // values in place.
  if (parser.duplicates()) {
    base::log::debug(kPrettyTarget,
                     "pretty_print fallback: duplicate keys detected (last-wins ambiguity per H3)");
    return std::string(text);
  }
  std::size_t depth = 0, elements = 0;
  // Starts at 1, so a lone scalar has depth 1 and no elements.
  measure(*v, 1, depth, elements);
  if (depth > MAX_DEPTH) {
    base::log::debug(kPrettyTarget, "pretty_print fallback: parsed depth {} > MAX_DEPTH {}", depth,
                     MAX_DEPTH);
    return std::string(text);
  }
  if (elements > MAX_ELEMENTS) {
    base::log::debug(kPrettyTarget, "pretty_print fallback: element count {} > MAX_ELEMENTS {}",
                     elements, MAX_ELEMENTS);
    return std::string(text);
  }
  std::string out;
  // Only a top-level object gets the multi-line form; arrays and scalars go on one line.
  if (v->kind == Value::Kind::Object) {
    write_block(out, *v, 0);
  } else {
    write_inline(out, *v);
  }
  // Indentation and quoting can make the result longer than the input, so the output needs a limit
  // of its own.
  if (out.size() > MAX_OUTPUT_BYTES) {
    base::log::debug(kPrettyTarget,
                     "pretty_print fallback: rendered output {} > MAX_OUTPUT_BYTES {}", out.size(),
                     MAX_OUTPUT_BYTES);
    return std::string(text);
  }
  return out;
}

std::string build_notification_title(const ActionProposal& p) {
  // The action type comes from the agent's side: cleaned like the body.
  return escape_direction_characters(sanitize_for_display(p.silo + " wants to: " + p.action_type));
}

// Tries the readable form first, then the masked text, and otherwise sends the notice. The flag is
// true only when the full content is in the body, so the receiver can tell a complete display from
// the notice.
NotificationBody build_notification_body(const ActionProposal& p) {
  std::span<const std::uint8_t> raw;
  // Without a payload the span stays empty and the body comes out as an empty string with the flag
  // true.
  if (p.context_payload) raw = *p.context_payload;
  const auto clean = sanitize_for_display(raw);
  const auto redacted = redact_secrets(clean);
  const auto pretty = pretty_print_wysiwys(redacted);
  if (char_count(pretty) <= kBodyBudget) return {pretty, true};
  // The layout adds line breaks and spaces, so the compact text may still fit when the pretty one
  // does not.
  if (char_count(redacted) <= kBodyBudget) return {redacted, true};
  base::log::debug(kBodyTarget,
                   "macos notification body exceeded D10 envelope (pretty={} chars, raw={} chars, "
                   "budget={}); switching to oversized-marker + APPROVAL_GATE_DENY_ONLY",
                   char_count(pretty), char_count(redacted), kBodyBudget);
  return {std::string(kOversizeNotice), false};
}

}  // namespace taluvo::approval_gate
