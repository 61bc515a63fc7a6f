#pragma once

// A small format-preserving TOML editor. The text is split into items (blank and comment
// lines, table headers, key/value entries); each item keeps its own bytes, so everything the
// editor does not touch prints back unchanged. Validation is left to a full parser: callers
// parse the text first and edit only documents that parse.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taluvo::core::toml_edit {

using KeyPath = std::vector<std::string>;

struct Item {
  enum class Kind { Trivia, KeyValue, Table, ArrayTable };
  Kind kind = Kind::Trivia;
  std::string text;             // the item's bytes, including its line end
  KeyPath key;                  // header path, or the key of an entry (dotted keys split)
  std::size_t value_begin = 0;  // entry only: the value's byte range inside `text`
  std::size_t value_end = 0;
};

class Document {
 public:
  // Error: a short description of the first place the lexer could not follow.
  static std::expected<Document, std::string> lex(std::string_view text);

  std::string print() const;
  std::vector<Item>& items() noexcept { return items_; }
  const std::vector<Item>& items() const noexcept { return items_; }

  // Index of the header item of table `path` (not an array of tables), if any.
  std::optional<std::size_t> find_table(const KeyPath& path) const;
  // One past the last item of the section that starts at `header` (or of the root section
  // when `header` is none).
  std::size_t section_end(std::optional<std::size_t> header) const;
  std::size_t section_begin(std::optional<std::size_t> header) const;
  // Index of the entry whose key is exactly `key` in the section.
  std::optional<std::size_t> find_entry(std::optional<std::size_t> header,
                                        const KeyPath& key) const;

  // Replaces the value of an entry, keeping its key, spacing and comment.
  void set_value(std::size_t entry, std::string_view value_text);
  // Inserts `key = value` after the last entry of the section.
  void append_entry(std::optional<std::size_t> header, std::string_view key,
                    std::string_view value_text);
  // Removes items [begin, end).
  void erase(std::size_t begin, std::size_t end);
  // Removes the items of [begin, end) that `doomed` picks, in one pass.
  void erase_if(std::size_t begin, std::size_t end, const std::function<bool(const Item&)>& doomed);
  // Removes every header section (header and its items) whose header `doomed` picks.
  void erase_sections_if(const std::function<bool(const Item&)>& doomed);
  // Appends raw text as items at the end of the document.
  std::expected<void, std::string> append_text(std::string_view text);

 private:
  std::vector<Item> items_;
};

// A basic string with TOML escapes.
std::string quote_string(std::string_view s);
// A key, bare when it can be.
std::string format_key(std::string_view k);
bool starts_with_path(const KeyPath& path, const KeyPath& prefix);

}  // namespace taluvo::core::toml_edit
