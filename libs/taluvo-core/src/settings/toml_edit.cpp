/*
 * Edits TOML text while keeping comments, spacing and order. The lexer cuts the input into
 * consecutive items, one per header, key/value pair or line of trivia, and each keeps its exact
 * source text, so joining them gives the input back. Document works on that list by index: a
 * section runs from just after its header to the next header, and no header means the top of the
 * file. Values are located but not interpreted, and inserting or erasing items shifts the indexes
 * found earlier.
 */
#include "taluvo/core/settings/toml_edit.hpp"

#include <algorithm>
#include <cstdint>

#include "taluvo/base/text.hpp"

namespace taluvo::core::toml_edit {

namespace {

// Returns -1 for a character that is not a hex digit, which unescape turns into an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Single pass over s_, with pos_ as the only state. The helpers start at pos_ and leave it just
// after what they consumed; s_ is a view, so the text must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::expected<std::vector<Item>, std::string> run() {
    std::vector<Item> out;
    while (pos_ < s_.size()) {
      // Taken before the leading spaces are skipped, so indentation stays in the item's text.
      const std::size_t start = pos_;
      skip_ws();
      Item item;
      char c = peek();
      // peek also returns NUL at the end of input, so trailing spaces without a line end become a
      // last trivia item.
      if (c == '\0' || c == '\n' || c == '\r' || c == '#') {
        item.kind = Item::Kind::Trivia;
        to_line_end();
      } else if (c == '[') {
        // The double bracket has to be tested first, since "[[" also starts with "[".
        bool array = s_.substr(pos_).starts_with("[[");
        pos_ += array ? 2 : 1;
        auto key = parse_key();
        if (!key) return std::unexpected(key.error());
        skip_ws();
        if (s_.substr(pos_).starts_with(array ? "]]" : "]")) {
          pos_ += array ? 2 : 1;
        } else {
          return std::unexpected(std::string("unterminated table header"));
        }
        item.kind = array ? Item::Kind::ArrayTable : Item::Kind::Table;
        item.key = std::move(*key);
        to_line_end();
      } else {
        auto key = parse_key();
        if (!key) return std::unexpected(key.error());
        skip_ws();
        if (peek() != '=') return std::unexpected(std::string("expected '='"));
        ++pos_;
        skip_ws();
        item.kind = Item::Kind::KeyValue;
        item.key = std::move(*key);
        // Offsets count from the item's own text, not from the document, so they stay valid when
        // items move. For "  port = 80" value_begin is 9 and value_end is 11.
        item.value_begin = pos_ - start;
        if (auto v = skip_value(); !v) return std::unexpected(v.error());
        item.value_end = pos_ - start;
        to_line_end();
      }
      // Covers everything from start to pos_, line end included. The next item starts where this
      // one stops, which is what lets print reproduce the input.
      item.text = std::string(s_.substr(start, pos_ - start));
      out.push_back(std::move(item));
    }
    return out;
  }

 private:
  // Returns NUL past the end, so callers can test the next character without a bounds check.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // Rest of the line (spaces, a comment) and its line end.
  void to_line_end() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    // Steps over the newline so that it belongs to this item; the last line may have none.
    if (pos_ < s_.size()) ++pos_;
  }
  // Returns the decoded key without quotes, so "port" in quotes and bare port compare equal.
  // Escapes count only in double quotes, and a newline before the closing quote is an error.
  std::expected<std::string, std::string> parse_simple_key() {
    std::string k;
    char c = peek();
    if (c == '"' || c == '\'') {
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != c && s_[pos_] != '\n') {
        if (c == '"' && s_[pos_] == '\\') {
          auto e = unescape();
          if (!e) return std::unexpected(e.error());
          k += *e;
          continue;
        }
        k.push_back(s_[pos_++]);
      }
      if (peek() != c) return std::unexpected(std::string("unterminated quoted key"));
      ++pos_;
      return k;
    }
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') || (d >= '0' && d <= '9') || d == '_' ||
          d == '-') {
        k.push_back(d);
        ++pos_;
      } else {
        break;
      }
    }
    // Rejects an empty bare key, as in "a..b" or "= 1". A quoted empty key is accepted, because it
    // returns earlier.
    if (k.empty()) return std::unexpected(std::string("expected a key"));
    return k;
  }
  // Splits at dots outside quotes: a."b.c" gives the two parts a and b.c. Spaces around the dots
  // are skipped.
  std::expected<KeyPath, std::string> parse_key() {
    KeyPath path;
    while (true) {
      skip_ws();
      auto k = parse_simple_key();
      if (!k) return std::unexpected(k.error());
      path.push_back(std::move(*k));
      skip_ws();
      if (peek() != '.') return path;
      ++pos_;
    }
  }
  // Called with pos_ on the backslash. On success pos_ is just after the whole escape.
  std::expected<std::string, std::string> unescape() {
    ++pos_;  // backslash
    char e = peek();
    ++pos_;
    switch (e) {
      case 'b':
        return std::string("\b");
      case 't':
        return std::string("\t");
      case 'n':
        return std::string("\n");
      case 'f':
        return std::string("\f");
      case 'r':
        return std::string("\r");
      case '"':
        return std::string("\"");
      case '\\':
        return std::string("\\");
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        // Checked before the digits are read, because the loop indexes s_ directly.
        if (pos_ + n > s_.size()) return std::unexpected(std::string("bad escape"));
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int d = hex_digit(s_[pos_ + k]);
          if (d < 0) return std::unexpected(std::string("bad escape"));
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        // Rejects values above the Unicode range and surrogates, neither of which can be encoded
        // as UTF-8.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return std::unexpected(std::string("bad escape"));
        pos_ += n;
        std::string out;
        base::text::append_utf8(out, static_cast<char32_t>(cp));
        return out;
      }
      default:
        return std::unexpected(std::string("bad escape"));
    }
  }
  // Moves past a string without decoding it. Backslashes matter only in double-quoted forms, where
  // the character after one is skipped so that an escaped quote does not end the string.
  std::expected<void, std::string> skip_string() {
    char q = peek();
    // Three quotes open a multi-line string. An empty string has only two, so it falls through to
    // the single-line code and ends at once.
    if (s_.substr(pos_).starts_with(std::string(3, q))) {
      const std::string close(3, q);
      pos_ += 3;
      while (pos_ < s_.size()) {
        if (q == '"' && s_[pos_] == '\\') {
          pos_ += 2;
          continue;
        }
        if (s_.substr(pos_).starts_with(close)) {
          pos_ += 3;
          while (peek() == q) ++pos_;  // up to two quotes may end the content
          return {};
        }
        ++pos_;
      }
      return std::unexpected(std::string("unterminated multi-line string"));
    }
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != q && s_[pos_] != '\n') {
      if (q == '"' && s_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    if (peek() != q) return std::unexpected(std::string("unterminated string"));
    ++pos_;
    return {};
  }
  // A value: strings, arrays (over several lines, with comments) and inline tables.
  std::expected<void, std::string> skip_value() {
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"' || c == '\'') {
        if (auto r = skip_string(); !r) return r;
        // Continues rather than returns, as the string may sit inside an array. At depth 0 the
        // next space, comment or line end then finishes the value.
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
        if (depth < 0) return std::unexpected(std::string("unbalanced brackets"));
        // The outermost closing bracket ends the value: in "[1, [2]]" the first "]" brings depth
        // to 1 and the second to 0.
        if (depth == 0) {
          ++pos_;
          return {};
        }
      } else if (c == '#') {
        // Inside brackets a comment is skipped whole, so that quotes or brackets in it are not
        // counted.
        if (depth == 0) return {};
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      } else if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
        if (depth == 0) return {};
      } else if ((c == ' ' || c == '\t') && depth == 0) {
        // Scalars such as dates may hold one space ("1979-05-27 07:32:00"); the value ends at
        // a space followed by a comment or the line end.
        std::size_t j = pos_;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j >= s_.size() || s_[j] == '#' || s_[j] == '\n' || s_[j] == '\r') return {};
      }
      ++pos_;
    }
    if (depth != 0) return std::unexpected(std::string("unterminated value"));
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_header(const Item& i) {
  return i.kind == Item::Kind::Table || i.kind == Item::Kind::ArrayTable;
}

}  // namespace

std::expected<Document, std::string> Document::lex(std::string_view text) {
  auto items = Lexer(text).run();
  if (!items) return std::unexpected(items.error());
  Document d;
  d.items_ = std::move(*items);
  return d;
}

std::string Document::print() const {
  std::string out;
  for (const auto& i : items_) out += i.text;
  return out;
}

// Matches the full path of an ordinary table only; an array table with the same name is passed
// over.
std::optional<std::size_t> Document::find_table(const KeyPath& path) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].kind == Item::Kind::Table && items_[i].key == path) return i;
  return std::nullopt;
}

std::size_t Document::section_begin(std::optional<std::size_t> header) const {
  return header ? *header + 1 : 0;
}

// Blank lines and comments standing above the next header still belong to this section.
std::size_t Document::section_end(std::optional<std::size_t> header) const {
  std::size_t i = section_begin(header);
  while (i < items_.size() && !is_header(items_[i])) ++i;
  return i;
}

// Compares whole key paths: a line "a.b = 1" is found as {a, b} from the section it stands in, not
// as {b} under a.
std::optional<std::size_t> Document::find_entry(std::optional<std::size_t> header,
                                                const KeyPath& key) const {
  const std::size_t end = section_end(header);
  for (std::size_t i = section_begin(header); i < end; ++i)
    if (items_[i].kind == Item::Kind::KeyValue && items_[i].key == key) return i;
  return std::nullopt;
}

// entry must index a key/value item and value_text must already be valid TOML. Indentation, key
// and trailing comment are kept; value_end is updated so that the value can be set again.
void Document::set_value(std::size_t entry, std::string_view value_text) {
  Item& it = items_[entry];
  it.text =
      it.text.substr(0, it.value_begin) + std::string(value_text) + it.text.substr(it.value_end);
  it.value_end = it.value_begin + value_text.size();
}

void Document::append_entry(std::optional<std::size_t> header, std::string_view key,
                            std::string_view value_text) {
  // Inserts after the section's last key/value pair, ahead of trailing blank lines and comments,
  // or right after the header when there is no pair.
  std::size_t at = section_begin(header);
  const std::size_t end = section_end(header);
  for (std::size_t i = section_begin(header); i < end; ++i)
    if (items_[i].kind == Item::Kind::KeyValue) at = i + 1;
  // The final line of the input may lack a newline; without this the new entry would be glued onto
  // it.
  if (at > 0 && !items_[at - 1].text.ends_with('\n')) items_[at - 1].text.push_back('\n');
  Item it;
  it.kind = Item::Kind::KeyValue;
  // The key is one path part, so a name with a dot is written in quotes and not as a dotted key.
  it.key = {std::string(key)};
  const std::string k = format_key(key) + " = ";
  // For port and 8080 the prefix "port = " is 7 long, giving a value from 7 to 11.
  it.value_begin = k.size();
  it.value_end = k.size() + value_text.size();
  it.text = k + std::string(value_text) + "\n";
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(it));
}

void Document::erase(std::size_t begin, std::size_t end) {
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(begin),
               items_.begin() + static_cast<std::ptrdiff_t>(end));
}

void Document::erase_if(std::size_t begin, std::size_t end,
                        const std::function<bool(const Item&)>& doomed) {
  const auto first = items_.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = items_.begin() + static_cast<std::ptrdiff_t>(end);
  items_.erase(std::remove_if(first, last, doomed), last);
}

// The verdict on a header applies to each item up to the next header. Items before the first
// header are kept, and a comment above a dropped header survives if the section before it does.
void Document::erase_sections_if(const std::function<bool(const Item&)>& doomed) {
  std::vector<Item> kept;
  kept.reserve(items_.size());
  bool dropping = false;
  for (auto& item : items_) {
    if (is_header(item)) dropping = doomed(item);
    if (!dropping) kept.push_back(std::move(item));
  }
  items_ = std::move(kept);
}

// The text is lexed completely before anything is added, so an error leaves the document
// unchanged.
std::expected<void, std::string> Document::append_text(std::string_view text) {
  auto more = Lexer(text).run();
  if (!more) return std::unexpected(more.error());
  for (auto& i : *more) items_.push_back(std::move(i));
  return {};
}

// Builds a single-line basic string. Control characters without a short escape are written as a
// four-digit code, so byte 0x1B ends in 001B. Bytes from 0x80 up are copied, which leaves UTF-8
// text readable.
std::string quote_string(std::string_view s) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_key(std::string_view k) {
  // An empty key cannot be written bare, so it starts as not bare and comes out as a pair of
  // quotes.
  bool bare = !k.empty();
  for (char d : k)
    bare = bare && ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') || (d >= '0' && d <= '9') ||
                    d == '_' || d == '-');
  return bare ? std::string(k) : quote_string(k);
}

// The size test comes first because std::equal reads as many parts from path as prefix has. An
// empty prefix matches every path.
bool starts_with_path(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace taluvo::core::toml_edit
