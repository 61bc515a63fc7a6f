// Reading and writing records, sums, numbers and free-form values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "taluvo/base/json.hpp"

namespace json = taluvo::base::json;

namespace {

struct TurnConcluded {
  std::string stop_reason;
  bool operator==(const TurnConcluded&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using Terminal = std::variant<TurnConcluded, Failed>;

// Nests a sum type inside a record, so tests can follow how tags, paths and error positions behave
// one level down.
struct Outcome {
  std::string text;
  std::string session_id;
  Terminal terminal;
};

// Covers the two ways of writing an absent optional. The choice is made in the field list of its
// Record, not by the member's type.
struct Report {
  std::string silo;
  std::optional<std::string> profile;                                    // null if none
  std::optional<std::map<std::string, std::vector<std::string>>> tools;  // omitted if none
  std::optional<std::string> tools_absent_reason;                        // omitted if none
  std::int64_t deleted_at_ms = 0;
  double load = 0;
};

// Its optional and defaulted members differ in how they treat a missing member and an explicit
// null; PresenceModes goes through the combinations.
struct Connect {
  std::string name;
  std::optional<std::string> client;
  bool create_if_missing = false;
  std::string label = "none";
};

struct Strict {
  std::string a;
};
struct Nothing {};

// Externally tagged: a unit variant, a struct variant and a newtype variant.
struct Idle {};
// The struct variant of State: it always needs an object for its payload, unlike Idle, which can
// be written as a bare name.
struct Busy {
  std::uint32_t jobs = 0;
  bool operator==(const Busy&) const = default;
};
// A named sum type: a class derived from std::variant.
struct State : std::variant<Idle, Busy, std::string> {
  using variant::variant;
};

// Puts an externally tagged State inside an internally tagged message, the combination that
// BufferedVariantMembersWordEnumFaultsByShape needs.
struct Job {
  State state;
};
using JobMessage = std::variant<Job>;

// One member per integer width, so range errors can be provoked one type at a time.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
};

}  // namespace

namespace taluvo::base::json {

// These specialisations have to come before the first use in the tests: C++ requires an explicit
// specialisation to be declared before anything would instantiate the primary template.
template <>
struct Record<TurnConcluded> {
  static constexpr std::string_view expecting = "struct variant TurnConcluded";
  // The order of the fields is the order in which members are written and, for types that allow
  // it, the order of elements in the array form.
  static constexpr auto fields = std::tuple{field("stop_reason", &TurnConcluded::stop_reason)};
};
template <>
struct Record<Failed> {
  static constexpr std::string_view expecting = "struct variant Failed";
  static constexpr auto fields = std::tuple{field("message", &Failed::message)};
};
template <>
struct Sum<Terminal> {
  static constexpr std::string_view expecting = "internally tagged enum SiloPromptTerminal";
  // Naming a tag makes the sum internally tagged: the variant's name is written as this member,
  // ahead of the variant's own fields. Sum<State> below has no tag and wraps the payload under the
  // variant's name instead.
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{variant<TurnConcluded>("turn_concluded"), variant<Failed>("failed")};
};
template <>
struct Record<Outcome> {
  static constexpr std::string_view expecting = "struct SiloPromptOutcome";
  static constexpr auto fields =
      std::tuple{field("text", &Outcome::text), field("session_id", &Outcome::session_id),
                 field("terminal", &Outcome::terminal)};
};
template <>
struct Record<Report> {
  static constexpr std::string_view expecting = "struct Report";
  // Only profile carries write_null, so an empty one appears as null. The tools fields are left
  // out of the output when empty.
  static constexpr auto fields =
      std::tuple{field("silo", &Report::silo),
                 field("profile", &Report::profile, write_null),
                 field("tools", &Report::tools),
                 field("tools_absent_reason", &Report::tools_absent_reason),
                 field("deleted_at_ms", &Report::deleted_at_ms),
                 field("load", &Report::load)};
};
template <>
struct Record<Connect> {
  static constexpr std::string_view expecting = "struct ConnectOutsideSessionRequest";
  // client has no option and accepts both absence and null as no value. default_value covers
  // absence only, so null for create_if_missing is an error; adding null_as_default, as on label,
  // lets null select the default too.
  static constexpr auto fields =
      std::tuple{field("name", &Connect::name), field("client", &Connect::client),
                 field("create_if_missing", &Connect::create_if_missing, default_value(false)),
                 field("label", &Connect::label, default_value("none"), null_as_default)};
};
template <>
struct Record<Strict> {
  static constexpr std::string_view expecting = "struct Strict";
  static constexpr auto fields = std::tuple{field("a", &Strict::a)};
  // Turns an unknown member into an error; the other records here skip unknown members.
  static constexpr auto unknown = Unknown::refuse;
  // Switches off the array form, so ["x"] is refused although there is a single field it could
  // fill.
  static constexpr bool positional = false;
};
template <>
struct Record<Nothing> {
  static constexpr std::string_view expecting = "struct Nothing";
  static constexpr auto fields = std::tuple{};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<Idle> {
  static constexpr std::string_view expecting = "unit variant Idle";
  // With no fields, Idle acts as a unit variant: it is written as the bare string "idle" and read
  // from that or from {"idle":null}.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Busy> {
  static constexpr std::string_view expecting = "struct variant State::Busy";
  static constexpr auto fields = std::tuple{field("jobs", &Busy::jobs)};
};
template <>
struct Sum<State> {
  static constexpr std::string_view expecting = "enum State";
  // The list follows the order of the alternatives in State, and the names also appear in this
  // order in the unknown variant error. The std::string alternative is a newtype variant, whose
  // payload is the string itself and not an object.
  static constexpr auto variants =
      std::tuple{variant<Idle>("idle"), variant<Busy>("busy"), variant<std::string>("named")};
};
template <>
struct Record<Job> {
  static constexpr std::string_view expecting = "struct variant Job";
  static constexpr auto fields = std::tuple{field("state", &Job::state)};
};
template <>
struct Sum<JobMessage> {
  static constexpr std::string_view expecting = "internally tagged enum JobMessage";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants = std::tuple{variant<Job>("job")};
};
template <>
struct Record<Numbers> {
  static constexpr std::string_view expecting = "struct Numbers";
  // default_init lets a document leave members out, so IntegerRanges can send one number at a
  // time; the rest keep their initial 0.
  static constexpr auto fields = std::tuple{
      field("u8", &Numbers::u8, default_init),   field("u16", &Numbers::u16, default_init),
      field("u32", &Numbers::u32, default_init), field("u64", &Numbers::u64, default_init),
      field("i32", &Numbers::i32, default_init), field("i64", &Numbers::i64, default_init)};
};

}  // namespace taluvo::base::json

namespace {

TEST(JsonWrite, InternallyTaggedVariantWritesTagFirstCompactAndPretty) {
  Outcome o{"hi", "s1", Failed{"boom"}};
  EXPECT_EQ(json::write(o),
            R"({"text":"hi","session_id":"s1","terminal":{"kind":"failed","message":"boom"}})");
  // Switches the variant on the same object, so both alternatives are written, one compact and one
  // pretty.
  o.terminal = TurnConcluded{"end_turn"};
  EXPECT_EQ(json::write_pretty(o),
            "{\n  \"text\": \"hi\",\n  \"session_id\": \"s1\",\n  \"terminal\": {\n    \"kind\": "
            "\"turn_concluded\",\n    \"stop_reason\": \"end_turn\"\n  }\n}");
  // Reads the compact form of the second variant back, so the tag alone must select TurnConcluded
  // again.
  auto back = json::read<Outcome>(json::write(o));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(std::get<TurnConcluded>(back->terminal).stop_reason, "end_turn");
}

TEST(JsonWrite, NullIfNoneAndOmittedIfNone) {
  // profile and tools stay empty here: the first must appear as null and the second not at all.
  // The whole number in load is written as 1.0, so it still reads as a floating point value.
  Report r{.silo = "a", .deleted_at_ms = -5, .load = 1};
  r.tools_absent_reason = "silo is stopped";
  EXPECT_EQ(json::write(r), R"({"silo":"a","profile":null,"tools_absent_reason":"silo is stopped",)"
                            R"("deleted_at_ms":-5,"load":1.0})");
  r.tools_absent_reason.reset();
  // The keys are given out of order on purpose: std::map sorts them, so calendar comes before
  // other in the output, while the vector keeps its own order.
  r.tools = std::map<std::string, std::vector<std::string>>{
      {"other", {"search"}}, {"calendar", {"calendar__list", "calendar__add"}}};
  EXPECT_EQ(json::write(r),
            R"({"silo":"a","profile":null,"tools":{"calendar":["calendar__list",)"
            R"("calendar__add"],"other":["search"]},"deleted_at_ms":-5,"load":1.0})");
}

TEST(JsonWrite, PrettyEmptyContainers) {
  json::Value v = json::Value::object();
  v["a"] = json::Value::object();
  v["b"] = json::Value::array();
  // An empty object inside a non-empty array: the array is broken over lines, yet the empty object
  // stays {} on its own line.
  v["c"] = json::Value::array({1, json::Value::object()});
  EXPECT_EQ(json::write_value_pretty(v),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(json::write_value_pretty(json::Value::object()), "{}");
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(json::quote("a\"b\\c/\n\r\t\b\f\x01\x1f\x7f é😀"),
            "\"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é😀\"");
}

// Checks the shortest digits that read back to the same value and where the notation switches. For
// double, 1e15 is written out while 1e16 takes an exponent, and 0.00001 is written out while
// 0.000001 becomes 1e-6. Whole numbers written out keep a .0 so that they stay floating point.
TEST(JsonWrite, FloatsShortestRoundTrip) {
  struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.text) << c.text;
  // JSON has no spelling for NaN, so it is written as null.
  EXPECT_EQ(json::write(std::nan("")), "null");
  // A float gets the shortest digits for its own precision; widened to double first, 0.1f would
  // print as 0.10000000149011612. Its switching points differ as well: 1e13f already takes an
  // exponent and 0.000001f does not.
  EXPECT_EQ(json::write(0.1f), "0.1");
  EXPECT_EQ(json::write(1e13f), "1e13");
  EXPECT_EQ(json::write(1e12f), "1000000000000.0");
  EXPECT_EQ(json::write(0.00001f), "0.00001");
  EXPECT_EQ(json::write(0.000001f), "0.000001");
  EXPECT_EQ(json::write(1e-7f), "1e-7");
}

// Besides absence and null, the rows cover an unknown member with a nested value, which must be
// skipped whole, and the array form. ["n",null] stops after client, so the two remaining fields
// take their defaults.
TEST(JsonRead, PresenceModes) {
  struct {
    const char* in;
    std::optional<std::string> client;
    bool create;
    const char* label;
  } cases[] = {
      {R"({"name":"n"})", std::nullopt, false, "none"},
      {R"({"name":"n","client":null,"create_if_missing":true})", std::nullopt, true, "none"},
      {R"({"name":"n","client":"c","label":null})", "c", false, "none"},
      {R"({"name":"n","label":"x","force":[1,{"y":2}]})", std::nullopt, false, "x"},
      {R"(["n",null])", std::nullopt, false, "none"},
      {R"(["n","c",true,"l"])", "c", true, "l"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Connect>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->client, c.client) << c.in;
    EXPECT_EQ(r->create_if_missing, c.create) << c.in;
    EXPECT_EQ(r->label, c.label) << c.in;
  }
  // The value is present but null, which default_value does not cover. The reported column 36 is
  // the last letter of null, and the path in front names the member.
  auto null_default = json::read<Connect>(R"({"name":"n","create_if_missing":null})");
  ASSERT_FALSE(null_default);
  EXPECT_EQ(null_default.error().to_string_with_path(),
            "create_if_missing: invalid type: null, expected a boolean at line 1 column 36");
}

TEST(JsonRead, UnknownRefusedAndPositionalOff) {
  // The fault is found as soon as the key is read: column 4 is the closing quote of "a", before
  // the value is looked at.
  EXPECT_EQ(json::read<Nothing>(R"({"a":1})").error().to_string(),
            "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_EQ(json::read<Nothing>(R"({"a":1})").error().path, "a");
  // The message lists the names that would have been accepted. Column 12 is again the closing
  // quote of the offending key.
  EXPECT_EQ(json::read<Strict>(R"({"a":"x","b":1})").error().to_string(),
            "unknown field `b`, expected `a` at line 1 column 12");
  // With positional off, the array is refused as a type, so its contents do not matter and the
  // column is still 0.
  EXPECT_EQ(json::read<Strict>(R"(["x"])").error().to_string(),
            "invalid type: sequence, expected struct Strict at line 1 column 0");
  EXPECT_TRUE(json::read<Nothing>("{}"));
}

// Separates two kinds of refusal. An integer that was parsed but does not fit the member is an
// invalid value, as 256 is for u8. A number with a fraction or exponent, or beyond what 64 bits
// can hold, is a floating point value and so an invalid type. This is why 9223372036854775808 is
// an invalid value for i64 but 18446744073709551616 is an invalid type for u64. "-0" also counts
// as floating point, because an integer would lose the sign.
TEST(JsonRead, IntegerRanges) {
  struct {
    const char* member;
    // Doubles as the expected text when an accepted number is written back, so accepted rows must
    // use the form the writer produces.
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"u8", "255", ""},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"u16", "65535", ""},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u16", "1.5", "invalid type: floating point `1.5`, expected u16"},
      {"u16", "\"7\"", "invalid type: string \"7\", expected u16"},
      {"u32", "4294967295", ""},
      {"u32", "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"i32", "-2147483648", ""},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      // An unexpected float is printed positionally, never with an exponent.
      {"u16", "1e-7", "invalid type: floating point `0.0000001`, expected u16"},
      {"u32", "1.5e16", "invalid type: floating point `15000000000000000.0`, expected u32"},
      {"i64", "true", "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& c : cases) {
    // Builds a document with a single member, for example {"u8":256}.
    std::string in = std::string(R"({")") + c.member + R"(":)" + c.value + "}";
    auto r = json::read<Numbers>(in);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << in << ": " << r.error().to_string();
      if (r) {
        // Written back unchanged.
        auto v = json::parse(json::write(*r));
        ASSERT_TRUE(v);
        // The record is written with its other members as 0, so only the member under test is
        // picked out. Comparing text instead of numbers catches a lost digit at the 64-bit limits.
        EXPECT_EQ(json::write_value((*v)[c.member]), c.value);
      }
    } else {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error().message, c.error) << in;
      EXPECT_EQ(r.error().path, c.member);
      // The error points at the last character of the value, just before the closing brace:
      // {"u8":256} has 10 characters and the column is 9.
      EXPECT_EQ(r.error().column, in.size() - 1) << in;
    }
  }
}

TEST(JsonRead, ExternallyTaggedForms) {
  auto idle = json::read<State>(R"("idle")");
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<Idle>(*idle));
  // A unit variant may also be written as an object, with null as its payload.
  auto idle_obj = json::read<State>(R"({"idle":null})");
  ASSERT_TRUE(idle_obj);
  EXPECT_TRUE(std::holds_alternative<Idle>(*idle_obj));
  auto busy = json::read<State>(R"({"busy":{"jobs":3}})");
  ASSERT_TRUE(busy) << busy.error().to_string();
  EXPECT_EQ(std::get<Busy>(*busy).jobs, 3u);
  auto named = json::read<State>(R"({"named":"x"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<std::string>(*named), "x");

  // Writing picks one form for each kind: the bare name for a unit variant, a single-key object
  // for the others.
  EXPECT_EQ(json::write(State{Idle{}}), R"("idle")");
  EXPECT_EQ(json::write(State{Busy{2}}), R"({"busy":{"jobs":2}})");
  EXPECT_EQ(json::write(State{std::string("y")}), R"({"named":"y"})");

  // The rows cover a bare name where a payload is needed, an unknown name, a wrong payload, a
  // second key after the first variant, and a value that is neither string nor object. The path
  // starts with the variant's name and goes on into its fields, as in busy.jobs. The first two
  // errors carry no position.
  struct {
    const char* in;
    const char* error;
  } faults[] = {
      {R"("busy")", "busy: invalid type: unit variant, expected struct variant"},
      {R"("named")", "named: invalid type: unit variant, expected newtype variant"},
      {R"("lazy")",
       "unknown variant `lazy`, expected one of `idle`, `busy`, `named` at line 1 "
       "column 6"},
      {R"({"idle":1})", "idle: invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"busy":{"jobs":"x"}})",
       "busy.jobs: invalid type: string \"x\", expected u32 at line 1 column 19"},
      {R"({"idle":null,"busy":{}})", "expected value at line 1 column 12"},
      {"3", "expected value at line 1 column 1"},
  };
  for (const auto& f : faults) {
    auto r = json::read<State>(f.in);
    ASSERT_FALSE(r) << f.in;
    EXPECT_EQ(r.error().to_string_with_path(), f.error) << f.in;
  }
}

TEST(JsonRead, InternallyTaggedTagAnywhereAndArrayForm) {
  // The tag comes after a member that belongs to the variant, so the reader has to hold message
  // back until it knows the type. The unknown member extra is skipped.
  auto last = json::read<Terminal>(R"({"message":"m","kind":"failed","extra":[1]})");
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(std::get<Failed>(*last).message, "m");
  // In the array form the tag is the first element and the variant's fields follow in their
  // declared order.
  auto arr = json::read<Terminal>(R"(["turn_concluded","done"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(std::get<TurnConcluded>(*arr).stop_reason, "done");
  // An empty array lacks even the tag, so kind is the member reported missing.
  EXPECT_EQ(json::read<Terminal>("[]").error().to_string(),
            "missing field `kind` at line 1 column 2");
  // Inside a record, a fault in the variant is placed where the enclosing record ends.
  auto nested =
      json::read<Outcome>(R"({"text":"t","session_id":"s","terminal":{"kind":"failed"}})");
  // The inner object closes at column 57 and the outer one at 58, which is the column reported.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string_with_path(),
            "terminal: missing field `message` at line 1 column 58");
}

TEST(JsonRead, BufferedVariantMembersWordEnumFaultsByShape) {
  struct {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"type":"job","state":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"job","state":{}})", "invalid value: map, expected map with a single key"},
      {R"({"state":{"idle":null,"busy":{}},"type":"job"})",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto r = json::read<JobMessage>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().to_string_with_path(), c.error) << c.in;
  }
  auto ok = json::read<JobMessage>(R"({"state":{"busy":{"jobs":1}},"type":"job"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<Busy>(std::get<Job>(*ok).state).jobs, 1u);
}

TEST(JsonValue, KeepsOrderNumbersAndReplacesRepeatedKeysInPlace) {
  // The repeated key b keeps its first place and takes the last value. -0 stays negative as -0.0,
  // 1.5e2 is written as 150.0, and the largest 64-bit unsigned number survives without rounding.
  auto v = json::parse(R"( {"b":1,"a":[true,null,-0,1.5e2,18446744073709551615,-3],"b":"x"} )");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(json::write_value(*v),
            R"({"b":"x","a":[true,null,-0.0,150.0,18446744073709551615,-3]})");
  // Two escapes form one surrogate pair and must decode to a single character; the escaped slash
  // becomes a plain one.
  auto s = json::parse(R"("\u00e9\ud83d\ude00\/\"")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "é😀/\"");
}

TEST(JsonWrite, PathsMustBeUtf8) {
  // The second path holds a 0xff byte, which cannot occur in UTF-8. Paths on POSIX may contain
  // such bytes, but JSON text cannot represent them, so try_write reports an error.
  std::vector<std::filesystem::path> paths{"/tmp/é", "a\xff"};
  auto r = json::try_write(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  // Without the bad path the same vector is written normally, so the refusal came from that
  // element alone.
  paths.pop_back();
  EXPECT_EQ(json::try_write(paths).value(), R"(["/tmp/é"])");
  EXPECT_EQ(json::read<std::filesystem::path>("1").error().to_string(),
            "invalid type: integer `1`, expected path string at line 1 column 1");
}

// Repeats the duplicate key check with 40 keys, in case lookup in a larger object works
// differently from a small one.
TEST(JsonValue, ManyKeysKeepOrderAndReplaceInPlace) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // k3 and k39 come a second time, one from the middle and one from the very end. The size must
  // stay 40, with both keys still at positions 3 and 39.
  text += R"("k3":"again","k39":"last"})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 40u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ((*v)["k3"], "again");
  EXPECT_EQ((*v)["k39"], "last");
  EXPECT_EQ(std::next(v->begin(), 3).key(), "k3");
  EXPECT_EQ(std::next(v->begin(), 39).key(), "k39");
}

TEST(JsonValue, RecordRoundTripThroughValue) {
  Connect c{"n", "c", true, "l"};
  // Goes through the value tree and not through text, so to_value and read_value are checked
  // without the parser.
  json::Value v = json::to_value(c);
  EXPECT_EQ(v["create_if_missing"], true);
  auto back = json::read_value<Connect>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "l");
  // OrderedMap follows the same rule for repeated keys: z stays first but ends with 3, and the
  // keys are not sorted.
  auto om = json::read<json::OrderedMap<int>>(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(om);
  EXPECT_EQ(json::write(*om), R"({"z":3,"a":2})");
  std::string many = "{";
  for (int i = 0; i < 30; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats a key near the start and the last one, so 30 entries remain and indexes 1 and 29 carry
  // the new values 100 and 200.
  many += R"("k1":100,"k29":200})";
  auto big = json::read<json::OrderedMap<int>>(many);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->entries.size(), 30u);
  EXPECT_EQ(big->entries[1], (std::pair<std::string, int>{"k1", 100}));
  EXPECT_EQ(big->entries[29], (std::pair<std::string, int>{"k29", 200}));
}

}  // namespace

namespace {

// Grammar check against an independent parser: mutated documents must be accepted or refused
// alike, and whatever is accepted must write back to text that reads the same.
TEST(JsonParse, AgreesWithNlohmannOnMutatedDocuments) {
  // The fixed seed gives the same documents on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const char* seeds[] = {
      R"({"n":1,"s":"a\u00e9\ud83d\ude00","d":[1.5,-0,1e5],"x":{"y":[true,false,null]}})",
      R"([1,null,[2.5e-3,{"k":"v"}]])", R"({"a":[{"b":"c\\\"d"}],"e":-12.5e-3,"f":"\t"})"};
  // Mostly characters with a meaning in JSON, so that mutations hit the grammar. The last three
  // are raw bytes: 0xff is invalid in UTF-8, while 0xc3 0xa9 is valid only as a pair, which also
  // tests the handling of broken text.
  const char alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnrl \n\xff\xc3\xa9";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % 3];
    // Makes one to three edits, so many documents stay close to valid and some are still accepted.
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) {
      // The position may equal the size, which is valid for an insertion at the end; erasing and
      // overwriting skip that case.
      std::size_t pos = rng() % (s.size() + 1);
      // The size is reduced by one to leave out the terminating NUL of the literal.
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        case 1:
          s.insert(pos, 1, c);
          break;
        default:
          if (pos < s.size()) s[pos] = c;
      }
    }
    auto ours = json::parse(s);
    ASSERT_EQ(ours.has_value(), nlohmann::json::accept(s)) << s;
    if (ours) {
      // The output is compared with its own second pass and not with s, because the first write
      // normalises: 1e5 becomes 100000.0, spaces go and repeated keys merge. After that, another
      // round must change nothing.
      std::string text = json::write_value(*ours);
      auto again = json::parse(text);
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(json::write_value(*again), text);
    }
  }
}

}  // namespace
