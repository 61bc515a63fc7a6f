// The reader's error texts, byte for byte, as HTTP bodies, tool results and logs carry them.

#include <gtest/gtest.h>

#include <functional>

#include "taluvo/base/json.hpp"

namespace json = taluvo::base::json;

namespace {

// Pins the wording, position, member path and category of the JSON reader's errors. Small request
// types are declared first, and Record, Enum and Sum specialisations in the json namespace tell
// the reader their member names, order and defaults. The fault helpers run a read and keep only
// the error, so a table row can pair one input with one expected text. JsonErrorText runs that
// table, and the separate tests after it cover nesting depth, huge exponents, HTTP body
// rejections, reads from already parsed values and the parse that refuses repeated keys. The
// expected columns are counted from the exact input, so changing an input, a member name or the
// member order means recounting them.
struct SiloPromptRequest {
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::string> caller;
  std::optional<bool> host_tools;
  // This 300 and the one in the Record's default_value are separate copies, so change them
  // together. A body may leave the member out, but an explicit null is refused with "invalid type:
  // null, expected u32" and does not select the default.
  std::uint32_t inactivity_timeout_seconds = 300;
};

// The enumerator for the wire word "new" has to be spelled differently because new is a C++
// keyword; the Enum specialisation holds the mapping.
enum class ChatMode { fresh, resume };

struct ChatRequest {
  std::string prompt;
  std::string thread_id;
  std::string turn_id;
  ChatMode mode = ChatMode::fresh;
};

// The optional member comes last. An object may omit an optional member, but an array may not:
// ["s","p"] is still refused with "invalid length 2", because the positional form wants all 3
// elements.
struct ConfigureProviderRequest {
  std::string name;
  std::string provider;
  std::optional<std::string> api_key;
};

// The member takes a json::Value, so an error for [] comes from the record's length check and not
// from a type the member expects.
struct PutComplianceRequest {
  json::Value frameworks;
};

struct DiagnosticsSyncPutRequest {
  bool enabled = false;
};

struct CloudSessionRequest {
  std::string token;
  std::string do_name;
};

struct ExchangeRequest {
  std::string code;
};

// The 16-bit member is what makes the reader say "expected u16". Its initialiser does not make it
// optional: {"items":[{}]} fails with "items[0]: missing field `n`".
struct Item {
  std::uint16_t n = 0;
};
struct ItemList {
  std::vector<Item> items;
};

struct Login {
  std::string user;
};
struct Connection {
  Login auth;
};
// Two levels of lists give a path with two indexes, as in "servers[0].items[0].?".
struct ServerList {
  std::vector<ItemList> servers;
};

struct SubscribeAgents {
  std::uint32_t generation = 0;
};
// A frame with no members of its own; the tag alone selects it.
struct UnsubscribeAgents {};
struct SubscribeTerminal {
  std::string terminal_id;
  std::uint32_t generation = 0;
};
struct UnsubscribeTerminal {
  std::string terminal_id;
};
struct SubscribeChat {
  std::string silo;
  std::uint32_t generation = 0;
};
struct UnsubscribeChat {
  std::string silo;
};
using PageEventsClientMessage = std::variant<SubscribeAgents, UnsubscribeAgents, SubscribeTerminal,
                                             UnsubscribeTerminal, SubscribeChat, UnsubscribeChat>;

}  // namespace

namespace taluvo::base::json {

template <>
struct Record<SiloPromptRequest> {
  // This text is printed after "expected" when the input has the wrong shape or the array the
  // wrong length, so it is part of the tested output.
  static constexpr std::string_view expecting = "struct SiloPromptRequest";
  // The order matters in two ways: the positional array form fills members in this order, and
  // error texts that list member names follow it. Only the timeout carries a default_value; the
  // other members that may be left out are the std::optional ones.
  static constexpr auto fields =
      std::tuple{field("prompt", &SiloPromptRequest::prompt),
                 field("thread_id", &SiloPromptRequest::thread_id),
                 field("caller", &SiloPromptRequest::caller),
                 field("host_tools", &SiloPromptRequest::host_tools),
                 field("inactivity_timeout_seconds", &SiloPromptRequest::inactivity_timeout_seconds,
                       default_value<std::uint32_t>(300))};
};

template <>
struct Enum<ChatMode> {
  // The pair order is the order in the error text: "unknown variant `old`, expected `new` or
  // `resume`". Two names are joined by "or", while longer lists are introduced by "one of".
  static constexpr std::array<std::pair<ChatMode, std::string_view>, 2> variants{
      {{ChatMode::fresh, "new"}, {ChatMode::resume, "resume"}}};
};

template <>
struct Record<ChatRequest> {
  static constexpr std::string_view expecting = "struct ChatRequest";
  static constexpr auto fields =
      std::tuple{field("prompt", &ChatRequest::prompt), field("thread_id", &ChatRequest::thread_id),
                 field("turn_id", &ChatRequest::turn_id), field("mode", &ChatRequest::mode)};
  // Makes an unlisted member an error, reported at its key before the value is read: {"x":1} fails
  // at column 4, the closing quote of "x". Records without this setting skip such members, as the
  // ExchangeRequest cases rely on.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Record<ConfigureProviderRequest> {
  static constexpr std::string_view expecting = "struct ConfigureProviderRequest";
  static constexpr auto fields = std::tuple{field("name", &ConfigureProviderRequest::name),
                                            field("provider", &ConfigureProviderRequest::provider),
                                            field("api_key", &ConfigureProviderRequest::api_key)};
};

template <>
struct Record<PutComplianceRequest> {
  static constexpr std::string_view expecting = "struct PutComplianceRequest";
  static constexpr auto fields = std::tuple{field("frameworks", &PutComplianceRequest::frameworks)};
};

template <>
struct Record<DiagnosticsSyncPutRequest> {
  static constexpr std::string_view expecting = "struct DiagnosticsSyncPutRequest";
  static constexpr auto fields = std::tuple{field("enabled", &DiagnosticsSyncPutRequest::enabled)};
};

template <>
struct Record<CloudSessionRequest> {
  static constexpr std::string_view expecting = "struct CloudSessionRequest";
  static constexpr auto fields = std::tuple{field("token", &CloudSessionRequest::token),
                                            field("do_name", &CloudSessionRequest::do_name)};
};

template <>
struct Record<ExchangeRequest> {
  static constexpr std::string_view expecting = "struct ExchangeRequest";
  static constexpr auto fields = std::tuple{field("code", &ExchangeRequest::code)};
};

template <>
struct Record<Item> {
  static constexpr std::string_view expecting = "struct Item";
  static constexpr auto fields = std::tuple{field("n", &Item::n)};
};
template <>
struct Record<ItemList> {
  static constexpr std::string_view expecting = "struct ItemList";
  static constexpr auto fields = std::tuple{field("items", &ItemList::items)};
};

template <>
struct Record<Login> {
  static constexpr std::string_view expecting = "struct Login";
  static constexpr auto fields = std::tuple{field("user", &Login::user)};
  // Set on the inner record only, so the refusal arises one level down and shows the full path,
  // "auth.x". With a single known member the text is "expected `user`", without "one of".
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<Connection> {
  static constexpr std::string_view expecting = "struct Connection";
  static constexpr auto fields = std::tuple{field("auth", &Connection::auth)};
};
template <>
struct Record<ServerList> {
  static constexpr std::string_view expecting = "struct ServerList";
  static constexpr auto fields = std::tuple{field("servers", &ServerList::servers)};
};

template <>
struct Record<SubscribeAgents> {
  // The alternatives say "struct variant" where plain records say "struct"; the text shows up when
  // a frame is given as an array of the wrong length.
  static constexpr std::string_view expecting = "struct variant SubscribeAgents";
  static constexpr auto fields = std::tuple{field("generation", &SubscribeAgents::generation)};
};
template <>
struct Record<UnsubscribeAgents> {
  static constexpr std::string_view expecting = "struct variant UnsubscribeAgents";
  // An empty tuple still has to be declared, so that the alternative has a Record like the others.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<SubscribeTerminal> {
  static constexpr std::string_view expecting = "struct variant SubscribeTerminal";
  static constexpr auto fields = std::tuple{field("terminal_id", &SubscribeTerminal::terminal_id),
                                            field("generation", &SubscribeTerminal::generation)};
};
template <>
struct Record<UnsubscribeTerminal> {
  static constexpr std::string_view expecting = "struct variant UnsubscribeTerminal";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &UnsubscribeTerminal::terminal_id)};
};
template <>
struct Record<SubscribeChat> {
  static constexpr std::string_view expecting = "struct variant SubscribeChat";
  static constexpr auto fields = std::tuple{field("silo", &SubscribeChat::silo),
                                            field("generation", &SubscribeChat::generation)};
};
template <>
struct Record<UnsubscribeChat> {
  static constexpr std::string_view expecting = "struct variant UnsubscribeChat";
  static constexpr auto fields = std::tuple{field("silo", &UnsubscribeChat::silo)};
};
template <>
struct Sum<PageEventsClientMessage> {
  static constexpr std::string_view expecting = "internally tagged enum PageEventsClientMessage";
  // The tag may stand anywhere in the object, so members that come before it have to be buffered
  // until the alternative is known. Errors found in those members afterwards carry no line or
  // column, while errors about the tag itself do.
  static constexpr std::string_view tag = "type";
  // An unknown tag is answered with these names in this order, and matching is case-sensitive:
  // "Subscribe_agents" is refused. In the array form the tag is the first element and is not
  // counted, so ["subscribe_chat","s"] reports "invalid length 1".
  static constexpr auto variants = std::tuple{variant<SubscribeAgents>("subscribe_agents"),
                                              variant<UnsubscribeAgents>("unsubscribe_agents"),
                                              variant<SubscribeTerminal>("subscribe_terminal"),
                                              variant<UnsubscribeTerminal>("unsubscribe_terminal"),
                                              variant<SubscribeChat>("subscribe_chat"),
                                              variant<UnsubscribeChat>("unsubscribe_chat")};
};

}  // namespace taluvo::base::json

namespace {

// Reads text as T and returns only the error, dropping a value that was read. An empty result
// therefore means the input was accepted, which the table test treats as a failure.
template <class T>
std::optional<json::Error> fault(std::string_view text) {
  auto r = json::read<T>(text);
  if (r) return std::nullopt;
  return r.error();
}

// The counterpart of fault for input that is already parsed. The source text is gone by then, so
// the errors it returns have no position.
template <class T>
std::optional<json::Error> fault_value(const json::Value& v) {
  auto r = json::read_value<T>(v);
  if (r) return std::nullopt;
  return r.error();
}

struct Case {
  const char* name;
  // Type-erased so that rows for different target types fit in one array; each row picks its type
  // through one of the readers below.
  std::function<std::optional<json::Error>(std::string_view)> read;
  std::string input;
  std::string expected;  // with the member path, as the HTTP body extractor shows it
  // Checked apart from the text because callers branch on it: in the body rejection test a data
  // error gives status 422 and a syntax error 400.
  json::Category category;
};

// Each name is a pointer to one instantiation of fault, which keeps the target type out of the
// rows and converts to the std::function in Case.
const auto prompt = fault<SiloPromptRequest>;
const auto chat = fault<ChatRequest>;
const auto provider = fault<ConfigureProviderRequest>;
const auto compliance = fault<PutComplianceRequest>;
const auto diagnostics = fault<DiagnosticsSyncPutRequest>;
const auto cloud = fault<CloudSessionRequest>;
const auto exchange = fault<ExchangeRequest>;
const auto items = fault<ItemList>;
const auto connection = fault<Connection>;
const auto servers = fault<ServerList>;
const auto frame = fault<PageEventsClientMessage>;
const auto any = fault<json::Value>;

using enum json::Category;

// Columns count from 1 and depend on how far the reader has got. A wrong scalar is reported at its
// last character: in {"prompt":5} the 5 is column 11. A list is refused before its bracket is
// consumed, so {"prompt":["p"]} gives column 10. A missing member is noticed at the closing brace,
// and a duplicate at the last character before the colon: column 22 is the closing quote, column
// 21 in the token case is the space. For 1e99999999999, nine nines still fit 32 bits and the
// tenth, at column 12, does not.
const Case kCases[] = {
    // Records.
    {"missing_required", prompt, "{}", "missing field `prompt` at line 1 column 2", data},
    {"missing_required_after_members", chat, R"({"prompt":"p"})",
     "missing field `thread_id` at line 1 column 14", data},
    {"missing_in_second_member_of_three", provider, R"({"name":"s"})",
     "missing field `provider` at line 1 column 12", data},
    {"null_refused_for_default", prompt, R"({"prompt":"p","inactivity_timeout_seconds":null})",
     "inactivity_timeout_seconds: invalid type: null, expected u32 at line 1 column 47", data},
    {"duplicate", prompt, R"({"prompt":"a","prompt":"b"})",
     "duplicate field `prompt` at line 1 column 22", data},
    {"duplicate_space_before_colon", cloud, "{\"token\":\"a\",\"token\" :\"b\"}",
     "duplicate field `token` at line 1 column 21", data},
    {"wrong_type_string", prompt, R"({"prompt":5})",
     "prompt: invalid type: integer `5`, expected a string at line 1 column 11", data},
    {"wrong_type_bool", prompt, R"({"prompt":"p","host_tools":"yes"})",
     "host_tools: invalid type: string \"yes\", expected a boolean at line 1 column 32", data},
    {"wrong_type_sequence", prompt, R"({"prompt":["p"]})",
     "prompt: invalid type: sequence, expected a string at line 1 column 10", data},
    {"negative_for_unsigned", prompt, R"({"prompt":"p","inactivity_timeout_seconds":-1})",
     "inactivity_timeout_seconds: invalid value: integer `-1`, expected u32 at line 1 column 45",
     data},
    {"too_large_for_u32", prompt, R"({"prompt":"p","inactivity_timeout_seconds":4294967296})",
     "inactivity_timeout_seconds: invalid value: integer `4294967296`, expected u32 at line 1 "
     "column 53",
     data},
    // The key of an unknown member was read, so the path names it.
    {"unknown_refused", chat, R"({"x":1})",
     "x: unknown field `x`, expected one of `prompt`, `thread_id`, `turn_id`, `mode` at line 1 "
     "column 4",
     data},
    {"unknown_refused_nested", connection, R"({"auth":{"x":1}})",
     "auth.x: unknown field `x`, expected `user` at line 1 column 12", data},
    {"unknown_variant", chat, R"({"prompt":"p","thread_id":"t","turn_id":"u","mode":"old"})",
     "mode: unknown variant `old`, expected `new` or `resume` at line 1 column 56", data},
    {"variant_not_a_string", chat, R"({"prompt":"p","thread_id":"t","turn_id":"u","mode":1})",
     "mode: expected value at line 1 column 52", syntax},
    {"not_an_object", cloud, R"("x")",
     "invalid type: string \"x\", expected struct CloudSessionRequest at line 1 column 3", data},
    {"number_not_an_object", exchange, "5",
     "invalid type: integer `5`, expected struct ExchangeRequest at line 1 column 1", data},
    {"null_not_an_object", exchange, "null",
     "invalid type: null, expected struct ExchangeRequest at line 1 column 4", data},
    {"nested_path", items, R"({"items":[{"n":1},{"n":"x"}]})",
     "items[1].n: invalid type: string \"x\", expected u16 at line 1 column 26", data},
    {"nested_missing", items, R"({"items":[{}]})",
     "items[0]: missing field `n` at line 1 column 12", data},
    {"lines_counted", items, "{\n  \"items\": [\n    {\"n\": true}\n  ]\n}",
     "items[0].n: invalid type: boolean `true`, expected u16 at line 3 column 14", data},
    // Positional form.
    {"empty_array_one_member", compliance, "[]",
     "invalid length 0, expected struct PutComplianceRequest with 1 element at line 1 column 2",
     data},
    {"empty_array_other_record", diagnostics, "[]",
     "invalid length 0, expected struct DiagnosticsSyncPutRequest with 1 element at line 1 "
     "column 2",
     data},
    {"short_array", provider, R"(["s","p"])",
     "invalid length 2, expected struct ConfigureProviderRequest with 3 elements at line 1 "
     "column 9",
     data},
    {"short_array_before_default", prompt, R"(["p"])",
     "invalid length 1, expected struct SiloPromptRequest with 5 elements at line 1 column 5",
     data},
    {"long_array", diagnostics, "[true, false]", "trailing characters at line 1 column 8", syntax},
    {"positional_wrong_type", provider, R"(["s",2,null])",
     "[1]: invalid type: integer `2`, expected a string at line 1 column 6", data},
    // Syntax.
    {"empty_body", exchange, "", "EOF while parsing a value at line 1 column 0", eof},
    {"blank_body", exchange, "  \n ", "EOF while parsing a value at line 2 column 1", eof},
    {"trailing_characters", exchange, R"({"code":"a"} x)",
     "trailing characters at line 1 column 14", syntax},
    {"eof_after_colon", exchange, R"({"code":)",
     "code: EOF while parsing a value at line 1 column 8", eof},
    {"eof_in_object", exchange, R"({"code":"a")", "EOF while parsing an object at line 1 column 11",
     eof},
    {"eof_in_string", exchange, R"({"code":"a)",
     "code: EOF while parsing a string at line 1 column 10", eof},
    {"missing_colon", exchange, R"({"code" "a"})", "expected `:` at line 1 column 9", syntax},
    {"trailing_comma", exchange, R"({"code":"a",})", "trailing comma at line 1 column 13", syntax},
    // A fault while reading a key has no key to name: "?" stands for it, and alone it is left
    // out.
    {"key_fault_nested", any, R"({"a":{"b":1,}})", "a.?: trailing comma at line 1 column 13",
     syntax},
    {"key_fault_in_list", servers, R"({"servers":[{"items":[{"n":1,}]}]})",
     "servers[0].items[0].?: trailing comma at line 1 column 30", syntax},
    {"key_cut_short", any, R"({"a":{"b)", "a.?: EOF while parsing a string at line 1 column 8",
     eof},
    {"key_not_string_nested", connection, R"({"auth":{user:1}})",
     "auth.?: key must be a string at line 1 column 10", syntax},
    {"missing_comma", exchange, R"({"code":"a" "b":1})", "expected `,` or `}` at line 1 column 13",
     syntax},
    {"bare_word", exchange, R"({"code":x})", "code: expected value at line 1 column 9", syntax},
    {"key_not_string", exchange, R"({code:1})", "key must be a string at line 1 column 2", syntax},
    {"bad_literal", exchange, R"({"x":nul})", "x: expected ident at line 1 column 9", syntax},
    {"skipped_trailing_comma", exchange, R"({"x":[1,],"code":"a"})",
     "x: expected value at line 1 column 9", syntax},
    {"skipped_number_cut_short", exchange, R"({"x":1.)", "x: invalid number at line 1 column 7",
     syntax},
    {"read_number_cut_short", prompt, R"({"inactivity_timeout_seconds":1.)",
     "inactivity_timeout_seconds: EOF while parsing a value at line 1 column 32", eof},
    {"list_comma", any, "[1 2]", "expected `,` or `]` at line 1 column 4", syntax},
    {"list_trailing_comma", any, "[1,]", "trailing comma at line 1 column 4", syntax},
    {"eof_in_list", any, "[1", "EOF while parsing a list at line 1 column 2", eof},
    {"leading_zero", any, "01", "invalid number at line 1 column 2", syntax},
    {"bare_point", any, "1.", "EOF while parsing a value at line 1 column 2", eof},
    {"point_without_digits", any, "1.x", "invalid number at line 1 column 3", syntax},
    {"exponent_without_digits", any, "1ex", "invalid number at line 1 column 3", syntax},
    {"number_out_of_range", any, "1e400", "number out of range at line 1 column 5", syntax},
    // An exponent that leaves the 32-bit range is out of range at the digit that overflows.
    {"exponent_overflow", any, "1e99999999999", "number out of range at line 1 column 12", syntax},
    {"exponent_overflow_fraction", any, "[0.001e+2147483648]",
     "[0]: number out of range at line 1 column 18", syntax},
    {"float_for_string", prompt, R"({"prompt":1.5e-7})",
     "prompt: invalid type: floating point `0.00000015`, expected a string at line 1 column 16",
     data},
    {"invalid_escape", any, R"("a\x")", "invalid escape at line 1 column 4", syntax},
    {"control_character", any, "\"a\tb\"",
     "control character (\\u0000-\\u001F) found while "
     "parsing a string at line 1 column 3",
     syntax},
    {"lone_trailing_surrogate", any, R"("\udc00")",
     "lone leading surrogate in hex escape at line 1 column 7", syntax},
    {"unpaired_leading_surrogate", any, R"("\ud800x")",
     "unexpected end of hex escape at line 1 column 8", syntax},
    {"invalid_utf8", any, "\"a\xff\"", "invalid unicode code point at line 1 column 4", syntax},
    // Internally tagged frames.
    {"frame_string", frame, R"("x")",
     "invalid type: string \"x\", expected internally tagged enum PageEventsClientMessage at line "
     "1 column 3",
     data},
    {"frame_number", frame, "7",
     "invalid type: integer `7`, expected internally tagged enum PageEventsClientMessage at line "
     "1 column 1",
     data},
    {"frame_without_tag", frame, R"({"silo":"s"})", "missing field `type` at line 1 column 12",
     data},
    {"frame_unknown_tag", frame, R"({"type":"Subscribe_agents"})",
     "type: unknown variant `Subscribe_agents`, expected one of `subscribe_agents`, "
     "`unsubscribe_agents`, `subscribe_terminal`, `unsubscribe_terminal`, `subscribe_chat`, "
     "`unsubscribe_chat` at line 1 column 26",
     data},
    {"frame_duplicate_tag", frame, R"({"type":"unsubscribe_agents","type":"x"})",
     "duplicate field `type` at line 1 column 35", data},
    // The variant's members are checked out of the buffered object: no position.
    {"frame_missing_member", frame, R"({"type":"subscribe_chat","silo":"s"})",
     "missing field `generation`", data},
    {"frame_member_range", frame, R"({"generation":-1,"type":"subscribe_agents"})",
     "invalid value: integer `-1`, expected u32", data},
    {"frame_array_short", frame, R"(["subscribe_chat","s"])",
     "invalid length 1, expected struct variant SubscribeChat with 2 elements", data},
    {"frame_array_long", frame, R"(["unsubscribe_chat","s","x",1])",
     "invalid length 3, expected 1 element in sequence", data},
    {"frame_member_duplicate", frame, R"({"type":"unsubscribe_chat","silo":"a","silo":"b"})",
     "duplicate field `silo`", data},
};

// The parameterised tests run under the suite name "Table/JsonErrorText", so the plain TESTs below
// can share the name JsonErrorText without using this fixture.
class JsonErrorText : public testing::TestWithParam<Case> {};

TEST_P(JsonErrorText, MatchesByteForByte) {
  const Case& c = GetParam();
  auto err = c.read(c.input);
  // Must be an ASSERT: the lines below dereference err, which is empty when the input was
  // accepted.
  ASSERT_TRUE(err.has_value()) << "accepted: " << c.input;
  EXPECT_EQ(err->to_string_with_path(), c.expected);
  EXPECT_EQ(err->category, c.category);
  // The plain reader's text is the same without the member path.
  std::string plain = c.expected;
  // Drops the path and the ": " after it. For "auth.x: unknown field `x`..." the path has 6
  // characters, so 8 are removed. With an empty path there is no separator either, and the text
  // stays whole.
  if (!err->path.empty()) plain = plain.substr(err->path.size() + 2);
  EXPECT_EQ(err->to_string(), plain);
}

// The row name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, JsonErrorText, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(JsonErrorText, NestingLimit) {
  // 127 nested lists are the deepest input accepted; the next check goes exactly one deeper, so
  // both sides of the limit are held.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  auto deep = json::parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  // Column 128 is the 128th opening bracket: the reader stops there and does not go on to the end
  // of the input.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // The refused list is inside 127 others, each adding the three characters "[0]", so the path is
  // 381 characters long.
  EXPECT_EQ(deep.error().path.size(), 127u * 3);  // [0] per enclosing list
  // Members nobody reads are passed over without recursion, so depth does not matter there.
  auto skipped = json::read<ExchangeRequest>(R"({"x":)" + std::string(100000, '[') +
                                             std::string(100000, ']') + R"(,"code":"c"})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->code, "c");
}

// The opposite of the exponent overflow rows in the table. An exponent beyond 32 bits is refused
// only when the number would be too large; with zero digits, or a negative exponent, the result is
// simply zero.
TEST(JsonErrorText, HugeExponentsThatGiveZeroOrAreSkippedAreAccepted) {
  for (const char* text :
       {"0e99999999999", "0.000e+99999999999", "1e-99999999999", "-1e-2147483648"}) {
    auto v = json::parse(text);
    // The streamed message is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    // The last input may give negative zero, which compares equal to 0.0.
    EXPECT_EQ(v->get<double>(), 0.0) << text;
  }
  // The same number is out of range when it is read as a value. Here it belongs to a member that
  // ExchangeRequest does not list, so it is passed over without being converted.
  auto skipped = json::read<ExchangeRequest>(R"({"x":1e99999999999,"code":"c"})");
  ASSERT_TRUE(skipped) << skipped.error().to_string();
}

TEST(JsonErrorText, PositionIsExposedForCallersThatFormatTheirOwnText) {
  auto r = json::read<ExchangeRequest>("{\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 1u);
  // The message field holds neither path nor position; to_string and to_string_with_path add them.
  EXPECT_EQ(r.error().message, "missing field `code`");
}

// The category decides both the status and the opening words. Well-formed JSON that does not fit
// the type gives 422 and "Failed to deserialize", while malformed JSON gives 400 and "Failed to
// parse". The member path is kept in both.
TEST(JsonErrorText, BodyRejectionWrapsTheDescription) {
  struct {
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {R"({"prompt":"p","inactivity_timeout_seconds":null})", 422,
       "Failed to deserialize the JSON body into the target type: inactivity_timeout_seconds: "
       "invalid type: null, expected u32 at line 1 column 47"},
      {"{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `prompt` at line "
       "1 column 2"},
      {R"({"prompt":"p"} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 16"},
      {R"({"prompt":tru})", 400,
       "Failed to parse the request body as JSON: prompt: expected ident at line 1 column 14"},
  };
  for (const auto& c : cases) {
    // In the third body the first object is complete and would be accepted alone, with the timeout
    // omitted; only the second object, starting at column 16, makes the read fail.
    auto r = json::read<SiloPromptRequest>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().body_rejection_status(), c.status) << c.body;
    EXPECT_EQ(r.error().body_rejection_text(), c.text);
  }
}

// Some texts differ from those for the same mistake in raw text, beyond having no position. A
// number for mode is "expected value" when read from text but "expected string or map" here, and
// an array that is too long reports its full length, 4, where the text reader reports trailing
// characters.
TEST(JsonErrorText, ValuesReadWithoutPositions) {
  struct {
    const char* value;
    std::function<std::optional<json::Error>(const json::Value&)> read;
    const char* text;
  } cases[] = {
      {R"({"token":"t"})", [](const json::Value& v) { return fault_value<CloudSessionRequest>(v); },
       "missing field `do_name`"},
      {R"({"code":7})", [](const json::Value& v) { return fault_value<ExchangeRequest>(v); },
       "code: invalid type: integer `7`, expected a string"},
      {R"(["s","p",null,1])",
       [](const json::Value& v) { return fault_value<ConfigureProviderRequest>(v); },
       "invalid length 4, expected fewer elements in array"},
      {R"({"prompt":"p","thread_id":"t","turn_id":"u","mode":5})",
       [](const json::Value& v) { return fault_value<ChatRequest>(v); },
       "mode: invalid type: integer `5`, expected string or map"},
      {R"({"prompt":"p","thread_id":"t","turn_id":"u","mode":{}})",
       [](const json::Value& v) { return fault_value<ChatRequest>(v); },
       "mode: invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    // The parsed temporary lives until the end of the full expression, so the reference passed to
    // read stays valid during the call; the returned error is held by value.
    auto err = c.read(json::parse(c.value).value());
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err->to_string_with_path(), c.text);
  }
}

}  // namespace

// Keys are compared within one object only, so the same key in sibling objects or in separate list
// elements is accepted. The repeat is reported at the colon after the second key, before its value
// is read: {"a":1,"a": gives the duplicate at column 11 and not an end-of-input error.
TEST(JsonErrorText, UniqueParseRefusesARepeatedKeyAtAnyDepth) {
  struct UniqueCase {
    const char* text;
    const char* error;  // "" = accepted
  };
  const UniqueCase cases[] = {
      {R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 15"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 16"},
      {R"([{"k":1},{"k":2}])", ""},
      {R"({"a":{"k":1},"b":{"k":2}})", ""},
      {R"({"a":1,"a":)", "duplicate field `a` at line 1 column 11"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_unique(c.text);
    // Success is mapped to an empty string so that one comparison covers accepted and refused
    // inputs, and error() is called only on failure.
    EXPECT_EQ(v ? std::string() : v.error().to_string(), c.error) << c.text;
  }
  // Past the linear lookup's size the index must still see the repeat.
  std::string many = "{";
  // Writes k0 to k39, each followed by a comma. The last comma is needed because the repeated k3
  // appended below closes the object, making it valid JSON apart from the duplicate.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  many += "\"k3\":1}";
  auto big = json::parse_unique(many);
  ASSERT_FALSE(big);
  // The first k3 lies 36 members before the end, so a check against only the most recent keys
  // would not find it.
  EXPECT_EQ(big.error().message, "duplicate field `k3`");
  EXPECT_TRUE(json::parse(many));  // the lenient parse keeps the last value
}
