#pragma once

// Strict JSON records.
//
// A record is a plain struct described once by a field table; one generic reader and one
// generic writer serve every record, with the error texts and positions of the common Rust
// JSON deserializer that our peers and stored files were built against.
//
//   struct SiloPromptRequest {
//     std::string prompt;
//     std::optional<std::string> thread_id;
//     std::uint32_t inactivity_timeout_seconds = 300;
//   };
//   template <> struct taluvo::base::json::Record<SiloPromptRequest> {
//     static constexpr std::string_view expecting = "struct SiloPromptRequest";
//     static constexpr auto fields = std::tuple{
//         field("prompt", &SiloPromptRequest::prompt),        // required
//         field("thread_id", &SiloPromptRequest::thread_id),  // optional: absent or null = none
//         field("inactivity_timeout_seconds", &SiloPromptRequest::inactivity_timeout_seconds,
//               default_value<std::uint32_t>(300))};           // absent = 300, null refused
//     static constexpr auto unknown = Unknown::ignore;       // or Unknown::refuse
//   };
//
//   std::expected<SiloPromptRequest, json::Error> r = json::read<SiloPromptRequest>(body);
//   if (!r) r.error().to_string();            // "missing field `prompt` at line 1 column 2"
//           r.error().to_string_with_path();  // "a.b[2]: invalid type: ..." (HTTP extractor)
//           r.error().body_rejection_text();  // "Failed to deserialize the JSON body ...: ..."
//   std::string out = json::write(value);     // compact, members in table order
//   std::string pretty = json::write_pretty(value);  // two spaces per level, ": "
//   json::read_value<T>(args);                // from a parsed Value (faults without position)
//
// Field options, after the member pointer: a default (default_value(v), default_with(fn),
// default_init) and/or flags: write_null (an empty optional is written as null instead of
// being left out), null_as_default (null reads as the default instead of being refused),
// skip_write. A std::optional member without a default is absent-or-null = none. A record
// may set `unknown = Unknown::refuse` and `positional = false` (arrays are read in
// declaration order by default, as the deserializer does for every struct).
//
// Enums of words:
//   template <> struct json::Enum<ChatMode> {
//     static constexpr std::array<std::pair<ChatMode, std::string_view>, 2> variants{
//         {{ChatMode::fresh, "new"}, {ChatMode::resume, "resume"}}};
//   };
//
// Sum types are std::variant (or a class derived from one) whose alternatives are records;
// a record with an empty field table is a unit variant, an alternative without a Record is
// a newtype variant (externally tagged only):
//   using Terminal = std::variant<TurnConcluded, Failed>;
//   template <> struct json::Sum<Terminal> {
//     static constexpr std::string_view expecting = "internally tagged enum SiloPromptTerminal";
//     static constexpr std::string_view tag = "kind";  // leave out for externally tagged
//     static constexpr auto variants =
//         std::tuple{variant<TurnConcluded>("turn_concluded"), variant<Failed>("failed")};
//   };
//
// Free-form values are `json::Value` (nlohmann::ordered_json). Any other type can take part by
// specialising `Codec<T>` with `static bool read(Reader&, T&)` and
// `static void write(Writer&, const T&)`.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace taluvo::base::json {

using Value = nlohmann::ordered_json;

// How the deserializer classifies a fault: HTTP callers answer syntax and eof with 400 and
// data with 422.
enum class Category { syntax, eof, data };

struct Error {
  Category category = Category::data;
  std::string message;     // the reader's text, without path or position
  std::string path;        // member names joined by dots, list positions in brackets; "" = top
  std::size_t line = 0;    // 1-based; 0 when the fault carries no position
  std::size_t column = 0;  // byte column where the fault was noticed

  // "<message> at line L column C" (just the message when there is no position).
  std::string to_string() const;
  // "<path>: " + to_string() when the fault lies inside a member, else to_string().
  std::string to_string_with_path() const;
  bool is_syntax() const noexcept { return category != Category::data; }

  // How the HTTP body extractor refuses a request body with this fault: 400 with "Failed to
  // parse the request body as JSON: ..." for syntax, 422 with "Failed to deserialize the JSON
  // body into the target type: ..." for data; both carry the member path.
  int body_rejection_status() const noexcept { return is_syntax() ? 400 : 422; }
  std::string body_rejection_text() const;
};

// ---------------------------------------------------------------------------------------------
// Field tables

enum class Unknown { ignore, refuse };

struct Flags {
  unsigned bits = 0;
  constexpr Flags operator|(Flags o) const { return {bits | o.bits}; }
  constexpr bool has(Flags o) const { return (bits & o.bits) == o.bits && o.bits != 0; }
};
// An empty std::optional member is written as null (the default leaves the key out).
inline constexpr Flags write_null{1u};
// null reads as the default (or as none) instead of being refused.
inline constexpr Flags null_as_default{2u};
// Never written (read only).
inline constexpr Flags skip_write{4u};

struct NoDefault {};
template <class V>
struct DefaultValue {
  V value;
};
template <class F>
struct DefaultWith {
  F make;
};
struct DefaultInit {};

template <class V>
constexpr DefaultValue<V> default_value(V v) {
  return {v};
}
template <class F>
constexpr DefaultWith<F> default_with(F f) {
  return {f};
}
inline constexpr DefaultInit default_init{};

template <class Owner, class M, class D = NoDefault>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  std::string_view name;
  M Owner::*member;
  D dflt;
  Flags flags;

  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
  M make_default() const {
    if constexpr (std::is_same_v<D, DefaultInit>) {
      return M{};
    } else if constexpr (requires { dflt.make(); }) {
      return M(dflt.make());
    } else if constexpr (requires { dflt.value; }) {
      return M(dflt.value);
    } else {
      return M{};
    }
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member, Flags f = {}) {
  return {name, member, NoDefault{}, f};
}
template <class Owner, class M, class D>
requires(!std::is_same_v<D, Flags>) constexpr Field<Owner, M, D> field(std::string_view name,
                                                                       M Owner::*member, D dflt,
                                                                       Flags f = {}) {
  return {name, member, dflt, f};
}

template <class T>
struct Record;  // specialise: expecting, fields, optional unknown (ignore) and positional (true)
template <class T>
struct Enum;  // specialise: variants (std::array of {value, word})
template <class T>
struct Sum;  // specialise: expecting, variants, optional tag (internally tagged)

template <class Alt>
struct VariantName {
  using type = Alt;
  std::string_view name;
};
template <class Alt>
constexpr VariantName<Alt> variant(std::string_view name) {
  return {name};
}

template <class T>
concept HasRecord = requires {
  Record<T>::fields;
};
template <class T>
concept HasEnum = requires {
  Enum<T>::variants;
};
template <class T>
concept HasSum = requires {
  Sum<T>::variants;
};

// An insertion-ordered map with string keys (a repeated key replaces the value in place).
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> entries;
  V* find(std::string_view k) {
    for (auto& e : entries)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  const V* find(std::string_view k) const {
    for (auto& e : entries)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  bool operator==(const OrderedMap&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Reader: a pull tokeniser over the text that reports faults the way the deserializer does
// (same order, same byte positions), so a record read never builds an intermediate tree.

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Next byte after whitespace, or -1 at the end. Does not consume it.
  int peek();
  void eat() { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // Scalars. Each consumes one value or fails (the failure is recorded; they return false).
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name);
  bool read_float(double& out, std::string_view name);
  bool read_value(Value& out);
  bool skip_value();   // passes over any value, checking only its syntax
  bool check_value();  // passes over a value, checking it as fully as read_value does
  // 1: a null was consumed; 0: the next value is not null; -1: failed.
  int take_null();
  // Reads the unit `null` ("invalid type: ..., expected unit" otherwise).
  bool read_unit();
  // A string naming one of `names`; sets `index`. "unknown variant" otherwise.
  bool read_variant_name(std::size_t& index, const std::vector<std::string_view>& names);

  // Faults.
  bool invalid_type(std::string_view expecting);  // consumes the offending value
  bool fail_data(std::string message);            // unpositioned; the enclosing value places it
  bool fail_syntax_here(std::string_view message, bool eof);  // at the current offset
  bool fail_syntax_peek(std::string_view message, bool eof);  // at the next byte
  void fix();  // gives an unpositioned fault the current position
  bool failed() const noexcept { return failed_; }
  Error take_error();

  // Containers. enter() before eating '[' or '{' enforces the nesting limit.
  bool enter();
  void leave() { ++remaining_depth_; }
  int next_key(bool& first, std::string& key);  // 1 key read, 0 at '}', -1 failed
  bool colon();
  bool end_map();
  void end_map_after_error();
  int next_element(bool& first);  // 1 an element follows, 0 at ']', -1 failed
  bool end_seq();
  void end_seq_after_error();

  // Member path of the value being read.
  void push_key(std::string_view k) { path_.push_back({k, 0, false}); }
  void push_index(std::size_t i) { path_.push_back({{}, i, true}); }
  void pop() { path_.pop_back(); }

  // While reading a value a second time out of an already checked object (internally tagged
  // variants), faults carry neither position nor inner path, as the deserializer's buffered
  // form does.
  void begin_replay(std::size_t at);
  void end_replay(std::size_t resume_at);
  bool replaying() const noexcept { return replay_depth_ > 0; }

  // Reading a value that was already parsed (see read_value): the few faults that the
  // deserializer words differently for values than for text.
  void set_value_mode(bool on) noexcept { value_mode_ = on; }
  bool value_mode() const noexcept { return value_mode_; }
  // Free-form values refuse a key given twice in one object (see parse_unique).
  void set_refuse_duplicate_keys(bool on) noexcept { refuse_duplicates_ = on; }
  // For externally tagged forms: the fault for a value that is neither string nor object, the
  // check of an empty object, and the close of the one-key object.
  bool variant_not_string_or_map(int c);
  bool variant_object_empty();
  bool variant_object_close();
  // Closes a positional record after `consumed` elements.
  bool end_positional(std::size_t consumed);
  void seek(std::size_t at) { pos_ = at; }

  // Low level, for codecs that need them.
  bool parse_ident(std::string_view rest);
  bool scan_string(std::string& out);  // after the opening quote; checks escapes and UTF-8

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  struct Number {
    enum Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool parse_number(Number& n, bool convert);  // at '-' or a digit
  bool read_number(Number& n, std::string_view expecting);
  bool fail_syntax(std::string_view message, Category c, bool peek_position);
  void set_error(Category c, std::string message, bool positioned, std::size_t at);
  std::string current_path() const;
  bool parse_any(Value* out);
  int next_key_unmarked(bool& first, std::string& key);
  bool parse_escape(std::string* out);
  bool ignore_string();
  bool hex4(std::uint32_t& v);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  int replay_depth_ = 0;
  bool value_mode_ = false;
  bool refuse_duplicates_ = false;
  std::size_t replay_path_len_ = 0;
  std::vector<Segment> path_;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
};

// ---------------------------------------------------------------------------------------------
// Writer: compact, or pretty with two spaces per level, formatted as the deserializer's
// companion serializer does (": " in pretty output, shortest round-trip floats, only quote,
// backslash and control characters escaped).

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void number(double v);  // non-finite numbers are written as null
  void number(float v);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void element();
  void end_array();
  void value(const Value& v);
  // A value that has no JSON text (a path that is not UTF-8): try_write reports the message.
  void fail(std::string message) {
    if (!failed_) error_ = std::move(message);
    failed_ = true;
  }
  bool failed() const noexcept { return failed_; }
  const std::string& error() const noexcept { return error_; }
  std::string take() { return std::move(out_); }
  const std::string& str() const { return out_; }

 private:
  void newline_indent();
  std::string out_;
  bool pretty_;
  std::size_t depth_ = 0;
  bool has_value_ = false;
  std::vector<bool> first_;
  bool failed_ = false;
  std::string error_;
};

// Shortest round-trip text of a float in the deserializer's notation ("1.0", "1e300", "1.5e-7").
std::string format_double(double v);
// Shortest round-trip digits, always in positional notation with at least one decimal.
std::string format_double_positional(double v);
std::string format_float(float v);
// The string as written by the writer, quotes included.
std::string quote(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Codecs

template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

template <class T>
constexpr Unknown unknown_policy() {
  if constexpr (requires { Record<T>::unknown; }) {
    return Record<T>::unknown;
  } else {
    return Unknown::ignore;
  }
}
template <class T>
constexpr bool positional_allowed() {
  if constexpr (requires { Record<T>::positional; }) {
    return Record<T>::positional;
  } else {
    return true;
  }
}

std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& names);
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
std::string invalid_length_message(std::size_t len, std::string_view expecting, std::size_t count);
std::string invalid_type_unit_variant(std::string_view expected);
std::string seq_length_message(std::size_t len, std::size_t expected);

template <class T>
const std::vector<std::string_view>& field_names() {
  static const std::vector<std::string_view> names = std::apply(
      [](const auto&... f) { return std::vector<std::string_view>{f.name...}; }, Record<T>::fields);
  return names;
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Reads the object form of a record; `skip_key` names a member that belongs to an enclosing
// tag and is passed over.
template <class T>
bool read_record_object(Reader& r, T& out, std::string_view skip_key = {}) {
  constexpr std::size_t n = field_count<T>();
  const auto& fields = Record<T>::fields;
  std::array<bool, (n == 0 ? 1 : n)> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    int k = r.next_key(first, key);
    if (k < 0) return false;
    if (k == 0) break;
    std::size_t idx = n;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (void)((idx == n && f.name == key ? (idx = i, true) : (++i, false)) || ...);
        },
        fields);
    if (idx == n) {
      if (!skip_key.empty() && key == skip_key) {
        if (!r.colon()) return false;
        if (!r.skip_value()) return false;
        continue;
      }
      if constexpr (unknown_policy<T>() == Unknown::refuse) {
        // The key was read, so the path names it.
        r.push_key(key);
        r.fail_data(unknown_field_message(key, field_names<T>()));
        r.pop();
        return false;
      }
      if (!r.colon()) return false;
      r.push_key(key);
      bool ok = r.skip_value();
      r.pop();
      if (!ok) return false;
      continue;
    }
    if (seen[idx]) {
      bool dup = true;
      std::apply(
          [&](const auto&... f) {
            std::size_t i = 0;
            (void)((i++ == idx ? (dup = r.fail_data(duplicate_field_message(f.name)), true)
                               : false) ||
                   ...);
          },
          fields);
      return dup;
    }
    seen[idx] = true;
    if (!r.colon()) return false;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (void)((i++ == idx
                      ? (r.push_key(f.name), ok = Codec<T>::read_field(r, out, f), r.pop(), true)
                      : false) ||
                 ...);
        },
        fields);
    if (!ok) return false;
  }
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        (void)((!seen[i++] ? (ok = Codec<T>::missing_field(r, out, f), !ok) : false) || ...);
      },
      fields);
  return ok;
}

template <class T>
bool read_record_seq(Reader& r, T& out, bool& first, std::size_t already = 0,
                     std::size_t* consumed = nullptr) {
  constexpr std::size_t n = field_count<T>();
  const auto& fields = Record<T>::fields;
  std::size_t count = already;
  bool ok = true;
  std::string_view expecting = Record<T>::expecting;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (!ok) return;
           int e = r.next_element(first);
           if (e < 0) {
             ok = false;
             return;
           }
           if (e == 0) {
             if constexpr (std::remove_cvref_t<decltype(f)>::has_default) {
               out.*(f.member) = f.make_default();
             } else {
               ok = r.fail_data(invalid_length_message(count - already, expecting, n));
             }
             return;
           }
           r.push_index(count);
           ok = Codec<T>::read_field(r, out, f);
           r.pop();
           ++count;
         }()),
         ...);
      },
      fields);
  if (consumed) *consumed = count;
  return ok;
}

}  // namespace detail

// Records.
template <HasRecord T>
struct Codec<T> {
  template <class F>
  static bool read_field(Reader& r, T& out, const F& f) {
    using M = typename F::member_type;
    if constexpr (F::has_default || detail::is_optional<M>::value) {
      if (f.flags.has(null_as_default)) {
        int nul = r.take_null();
        if (nul < 0) return false;
        if (nul == 1) {
          if constexpr (F::has_default) {
            out.*(f.member) = f.make_default();
          } else {
            out.*(f.member) = M{};
          }
          return true;
        }
      }
    }
    return Codec<M>::read(r, out.*(f.member));
  }
  template <class F>
  static bool missing_field(Reader& r, T& out, const F& f) {
    using M = typename F::member_type;
    if constexpr (F::has_default) {
      out.*(f.member) = f.make_default();
      return true;
    } else if constexpr (detail::is_optional<M>::value) {
      out.*(f.member) = std::nullopt;
      return true;
    } else {
      return r.fail_data(detail::missing_field_message(f.name));
    }
  }

  static bool read(Reader& r, T& out) {
    int c = r.peek();
    if (c < 0) return r.fail_syntax_here("EOF while parsing a value", true);
    bool ok;
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      ok = detail::read_record_object(r, out);
      if (ok) {
        ok = r.end_map();
      } else {
        r.end_map_after_error();
      }
      r.leave();
    } else if (c == '[' && detail::positional_allowed<T>()) {
      if (!r.enter()) return false;
      r.eat();
      bool first = true;
      std::size_t consumed = 0;
      ok = detail::read_record_seq(r, out, first, 0, &consumed);
      if (ok) {
        ok = r.end_positional(consumed);
      } else {
        r.end_seq_after_error();
      }
      r.leave();
    } else {
      return r.invalid_type(Record<T>::expecting);
    }
    if (!ok) r.fix();
    return ok;
  }

  static void write_members(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = typename std::remove_cvref_t<decltype(f)>::member_type;
             if (f.flags.has(skip_write)) return;
             const M& m = v.*(f.member);
             if constexpr (detail::is_optional<M>::value) {
               if (!m && !f.flags.has(write_null)) return;
             }
             w.key(f.name);
             Codec<M>::write(w, m);
           }()),
           ...);
        },
        Record<T>::fields);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
};

// Words.
template <HasEnum T>
requires(!HasRecord<T>) struct Codec<T> {
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> n = [] {
      std::vector<std::string_view> v;
      for (const auto& p : Enum<T>::variants) v.push_back(p.second);
      return v;
    }();
    return n;
  }
  static bool read(Reader& r, T& out) {
    int c = r.peek();
    std::size_t idx = 0;
    if (c == '"') {
      if (!r.read_variant_name(idx, names())) return false;
      out = Enum<T>::variants[idx].first;
      return true;
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = !r.variant_object_empty() && r.read_variant_name(idx, names()) && r.colon();
      if (ok) {
        r.push_key(names()[idx]);
        ok = r.read_unit();
        r.pop();
      }
      r.leave();
      if (!ok) return false;
      out = Enum<T>::variants[idx].first;
      return r.variant_object_close();
    }
    return r.variant_not_string_or_map(c);
  }
  static void write(Writer& w, const T& v) {
    for (const auto& p : Enum<T>::variants) {
      if (p.first == v) {
        w.string(p.second);
        return;
      }
    }
    w.null();
  }
};

namespace detail {

template <class T>
const std::vector<std::string_view>& variant_names() {
  static const std::vector<std::string_view> names = std::apply(
      [](const auto&... v) { return std::vector<std::string_view>{v.name...}; }, Sum<T>::variants);
  return names;
}

template <class Alt>
constexpr bool is_unit_variant() {
  if constexpr (HasRecord<Alt>) {
    return field_count<Alt>() == 0;
  } else {
    return false;
  }
}

// Calls f(VariantName<Alt>) for the variant at index idx.
template <class T, class F>
void with_variant(std::size_t idx, F&& f) {
  std::apply(
      [&](const auto&... v) {
        std::size_t i = 0;
        (void)((i++ == idx ? (f(v), true) : false) || ...);
      },
      Sum<T>::variants);
}

}  // namespace detail

// Sum types.
template <HasSum T>
requires(!HasRecord<T> && !HasEnum<T>) struct Codec<T> {
  static constexpr bool internally_tagged = requires { Sum<T>::tag; };

  static bool read(Reader& r, T& out) {
    if constexpr (internally_tagged) {
      return read_internal(r, out);
    } else {
      return read_external(r, out);
    }
  }

  static bool read_external(Reader& r, T& out) {
    const auto& names = detail::variant_names<T>();
    int c = r.peek();
    std::size_t idx = 0;
    if (c == '"') {
      if (!r.read_variant_name(idx, names)) return false;
      bool ok = true;
      detail::with_variant<T>(idx, [&](const auto& v) {
        using Alt = typename std::remove_cvref_t<decltype(v)>::type;
        if constexpr (detail::is_unit_variant<Alt>()) {
          out = Alt{};
        } else {
          r.push_key(v.name);
          ok = r.fail_data(detail::invalid_type_unit_variant(HasRecord<Alt> ? "struct variant"
                                                                            : "newtype variant"));
          r.pop();
        }
      });
      return ok;
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = !r.variant_object_empty() && r.read_variant_name(idx, names) && r.colon();
      if (ok) {
        detail::with_variant<T>(idx, [&](const auto& v) {
          using Alt = typename std::remove_cvref_t<decltype(v)>::type;
          r.push_key(v.name);
          if constexpr (detail::is_unit_variant<Alt>()) {
            ok = r.read_unit();
            if (ok) out = Alt{};
          } else {
            Alt alt{};
            ok = Codec<Alt>::read(r, alt);
            if (ok) out = std::move(alt);
          }
          r.pop();
        });
      }
      r.leave();
      if (!ok) return false;
      return r.variant_object_close();
    }
    return r.variant_not_string_or_map(c);
  }

  static bool read_internal(Reader& r, T& out) {
    const auto& names = detail::variant_names<T>();
    const std::string_view tag = Sum<T>::tag;
    int c = r.peek();
    if (c < 0) return r.fail_syntax_here("EOF while parsing a value", true);
    if (c != '{' && c != '[') return r.invalid_type(Sum<T>::expecting);
    if (!r.enter()) return false;
    const std::size_t open = r.offset();
    r.eat();
    std::size_t idx = names.size();
    bool ok = true;
    bool first = true;
    std::size_t after_tag = 0;
    if (c == '{') {
      // First pass: the whole object is checked and the tag found wherever it stands.
      std::string key;
      for (;;) {
        int k = r.next_key(first, key);
        if (k < 0) {
          ok = false;
          break;
        }
        if (k == 0) break;
        if (key == tag) {
          if (idx != names.size()) {
            ok = r.fail_data(detail::duplicate_field_message(tag));
            break;
          }
          if (!r.colon()) {
            ok = false;
            break;
          }
          r.push_key(tag);
          ok = r.read_variant_name(idx, names);
          r.pop();
          if (!ok) break;
        } else {
          if (!r.colon()) {
            ok = false;
            break;
          }
          r.push_key(key);
          ok = r.check_value();
          r.pop();
          if (!ok) break;
        }
      }
      if (ok && idx == names.size()) ok = r.fail_data(detail::missing_field_message(tag));
      if (ok) {
        ok = r.end_map();
      } else {
        r.end_map_after_error();
      }
    } else {
      int e = r.next_element(first);
      if (e < 0) {
        ok = false;
      } else if (e == 0) {
        ok = r.fail_data(detail::missing_field_message(tag));
      } else {
        r.push_index(0);
        ok = r.read_variant_name(idx, names);
        r.pop();
        after_tag = r.offset();
        bool rest_first = false;
        for (std::size_t i = 1; ok; ++i) {
          int e2 = r.next_element(rest_first);
          if (e2 < 0) ok = false;
          if (e2 <= 0) break;
          r.push_index(i);
          ok = r.check_value();
          r.pop();
        }
      }
      if (ok) {
        ok = r.end_seq();
      } else {
        r.end_seq_after_error();
      }
    }
    r.leave();
    if (!ok) {
      r.fix();
      return false;
    }
    // Second pass: the variant's own members, read as the buffered form would be.
    const std::size_t end = r.offset();
    r.begin_replay(c == '{' ? open : after_tag);
    detail::with_variant<T>(idx, [&](const auto& v) {
      using Alt = typename std::remove_cvref_t<decltype(v)>::type;
      static_assert(HasRecord<Alt>, "internally tagged variants must be records");
      Alt alt{};
      if constexpr (!detail::is_unit_variant<Alt>()) {
        if (c == '{') {
          r.peek();
          r.eat();
          ok = detail::read_record_object(r, alt, tag);
        } else {
          bool f2 = false;
          std::size_t read_to = 0;  // counts the tag too
          ok = detail::read_record_seq(r, alt, f2, 1, &read_to);
          std::size_t extra = 0;
          while (ok && r.next_element(f2) == 1 && r.skip_value()) ++extra;
          if (ok && extra)
            ok = r.fail_data(detail::seq_length_message(read_to - 1 + extra, read_to - 1));
        }
      }
      if (ok) out = std::move(alt);
    });
    r.end_replay(end);
    return ok;
  }

  static void write(Writer& w, const T& v) {
    const auto& var = detail::as_variant(v);
    std::size_t idx = var.index();
    detail::with_variant<T>(idx, [&](const auto& vn) {
      using Alt = typename std::remove_cvref_t<decltype(vn)>::type;
      const Alt& alt = std::get<Alt>(var);
      if constexpr (internally_tagged) {
        w.begin_object();
        w.key(Sum<T>::tag);
        w.string(vn.name);
        Codec<Alt>::write_members(w, alt);
        w.end_object();
      } else if constexpr (detail::is_unit_variant<Alt>()) {
        w.string(vn.name);
      } else {
        w.begin_object();
        w.key(vn.name);
        Codec<Alt>::write(w, alt);
        w.end_object();
      }
    });
  }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         detail::integer_name<T>()))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>()))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_float(out, "f64"); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& out) {
    double d = 0;
    if (!r.read_float(d, "f32")) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(Writer& w, float v) { w.number(v); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// Paths travel as UTF-8 strings.
template <>
struct Codec<std::filesystem::path> {
  static bool read(Reader& r, std::filesystem::path& out) {
    std::string s;
    if (!r.read_string(s, "path string")) return false;
    out = std::filesystem::path(std::move(s));
    return true;
  }
  static void write(Writer& w, const std::filesystem::path& p);
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    int nul = r.take_null();
    if (nul < 0) return false;
    if (nul == 1) {
      out.reset();
      return true;
    }
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    int c = r.peek();
    if (c < 0) return r.fail_syntax_here("EOF while parsing a value", true);
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    bool ok = true;
    for (std::size_t i = 0;; ++i) {
      int e = r.next_element(first);
      if (e < 0) ok = false;
      if (e <= 0) break;
      r.push_index(i);
      T v{};
      ok = Codec<T>::read(r, v);
      r.pop();
      if (!ok) break;
      out.push_back(std::move(v));
    }
    if (ok) {
      ok = r.end_seq();
    } else {
      r.end_seq_after_error();
    }
    r.leave();
    if (!ok) r.fix();
    return ok;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
};

namespace detail {
template <class Map, class Put>
bool read_map(Reader& r, Put&& put) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax_here("EOF while parsing a value", true);
  if (c != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool ok = true;
  std::string key;
  for (;;) {
    int k = r.next_key(first, key);
    if (k < 0) ok = false;
    if (k <= 0) break;
    if (!(ok = r.colon())) break;
    r.push_key(key);
    ok = put(key);
    r.pop();
    if (!ok) break;
  }
  if (ok) {
    ok = r.end_map();
  } else {
    r.end_map_after_error();
  }
  r.leave();
  if (!ok) r.fix();
  return ok;
}
}  // namespace detail

template <class V, class Cmp, class Alloc>
struct Codec<std::map<std::string, V, Cmp, Alloc>> {
  using M = std::map<std::string, V, Cmp, Alloc>;
  static bool read(Reader& r, M& out) {
    out.clear();
    return detail::read_map<M>(r, [&](const std::string& key) {
      V v{};
      if (!Codec<V>::read(r, v)) return false;
      out.insert_or_assign(key, std::move(v));
      return true;
    });
  }
  static void write(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
};

template <class V>
struct Codec<OrderedMap<V>> {
  static bool read(Reader& r, OrderedMap<V>& out) {
    out.entries.clear();
    // Past a few entries an index keeps a body with very many keys from costing quadratic time.
    std::unordered_map<std::string, std::size_t> index;
    return detail::read_map<OrderedMap<V>>(r, [&](const std::string& key) {
      V v{};
      if (!Codec<V>::read(r, v)) return false;
      if (index.empty() && out.entries.size() < 16) {
        if (V* old = out.find(key)) {
          *old = std::move(v);
        } else {
          out.entries.emplace_back(key, std::move(v));
        }
        return true;
      }
      if (index.empty())
        for (std::size_t i = 0; i < out.entries.size(); ++i) index.emplace(out.entries[i].first, i);
      auto [it, inserted] = index.emplace(key, out.entries.size());
      if (inserted) {
        out.entries.emplace_back(key, std::move(v));
      } else {
        out.entries[it->second].second = std::move(v);
      }
      return true;
    });
  }
  static void write(Writer& w, const OrderedMap<V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m.entries) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one value from the whole text; only whitespace may follow it ("trailing characters").
template <class T>
std::expected<T, Error> read(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out)) return std::unexpected(r.take_error());
  if (r.peek() >= 0) {
    r.fail_syntax_peek("trailing characters", false);
    return std::unexpected(r.take_error());
  }
  return out;
}

// Free-form parse into an order-keeping value (a repeated key replaces the value in place).
std::expected<Value, Error> parse(std::string_view text);
// The same, but a key given twice in one object is a data fault "duplicate field `k`" at the
// repeated key (for peers whose messages must be unambiguous).
std::expected<Value, Error> parse_unique(std::string_view text);

// Reads a record out of a value already parsed (tool arguments and the like). Faults carry no
// position, as the deserializer reports them for values.
std::string write_value(const Value& v);
template <class T>
std::expected<T, Error> read_value(const Value& v) {
  const std::string text = write_value(v);
  Reader r(text);
  r.set_value_mode(true);
  T out{};
  if (!Codec<T>::read(r, out)) {
    Error e = r.take_error();
    e.line = 0;
    e.column = 0;
    return std::unexpected(std::move(e));
  }
  return out;
}

template <class T>
std::string write(const T& v) {
  Writer w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
Value to_value(const T& v) {
  auto p = parse(write(v));
  return p ? std::move(*p) : Value();
}

std::string write_value_pretty(const Value& v);

// For records holding members that may have no JSON text (std::filesystem::path).
template <class T>
std::expected<std::string, Error> try_write(const T& v, bool pretty = false) {
  Writer w(pretty);
  Codec<T>::write(w, v);
  if (w.failed()) return std::unexpected(Error{Category::data, w.error(), {}, 0, 0});
  return w.take();
}

}  // namespace taluvo::base::json
