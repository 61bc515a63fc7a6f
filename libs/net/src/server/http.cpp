/*
 * Implements HTTP building blocks for handlers: method and status names, a header list matched
 * without regard to ASCII case, chunked request bodies, response builders and request extraction.
 * Body bytes flow from a BodySource through RequestBody, which enforces the size limit, to
 * read_body and read_text, which turn failures into ready-made error responses. Extractors return
 * std::expected, so a handler can send the error Response as it stands. Reading a body advances
 * its source, while the header, path and query helpers leave the request unchanged.
 */
#include "taluvo/net/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "taluvo/base/text.hpp"
#include "taluvo/net/extract.hpp"

namespace taluvo::net {

namespace {
// Both to_string and parse_method scan this table, so one row serves both directions. The array
// size must match the row count: a larger size would leave entries with an empty name that
// parse_method could match.
constexpr std::array<std::pair<Method, std::string_view>, 9> method_names{{
    {Method::get, "GET"},
    {Method::head, "HEAD"},
    {Method::post, "POST"},
    {Method::put, "PUT"},
    {Method::patch, "PATCH"},
    {Method::delete_, "DELETE"},
    {Method::options, "OPTIONS"},
    {Method::connect, "CONNECT"},
    {Method::trace, "TRACE"},
}};

// Strips spaces and tabs only, and returns a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes the decoder reads for a lead byte, and the valid range of the second byte.
struct Lead {
  // Length 0 marks a byte that cannot start a sequence; for length 1 the range is unused.
  int len;
  unsigned char lo, hi;
};
// The narrowed second-byte ranges exclude overlong forms (E0, F0), UTF-16 surrogates (ED) and code
// points above U+10FFFF (F4). C0, C1 and F5 upwards fall through to length 0.
Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}
}  // namespace

std::string_view to_string(Method m) noexcept {
  for (auto& [k, v] : method_names)
    if (k == m) return v;
  return "OTHER";
}

// Matching is case-sensitive, so "get" yields Method::other, as does any token missing from the
// table.
Method parse_method(std::string_view token) noexcept {
  for (auto& [k, v] : method_names)
    if (v == token) return k;
  return Method::other;
}

// Codes without a case give an empty phrase, which callers must be ready to handle.
std::string_view reason_phrase(int s) noexcept {
  switch (s) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// An empty result covers a missing header, another scheme and a bare prefix alike, so callers
// cannot tell these apart. The token is a view into the stored header value and must not outlive
// it.
std::string_view bearer_token(const Headers& headers) {
  constexpr std::string_view prefix = "Bearer ";
  auto value = headers.get("authorization");
  if (!value || !base::text::is_visible_ascii_or_tab(*value) || !value->starts_with(prefix))
    return {};
  return value->substr(prefix.size());
}

// Searches a comma-separated header value, ignoring ASCII case and surrounding blanks:
// "keep-alive, Upgrade" contains "upgrade", but "upgrades" would not match because whole items are
// compared.
bool has_token(std::string_view value, std::string_view token) noexcept {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto part = trim(value.substr(0, comma));
    if (base::text::ascii_iequals(part, token)) return true;
    // Without a comma the item just tested was the last one; npos + 1 would wrap to 0 and loop
    // forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Returns the first match in insertion order. The view points into the stored field, so copy it
// before changing the headers.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (base::text::ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : fields_)
    if (base::text::ascii_iequals(k, name)) out.emplace_back(v);
  return out;
}

// Drops each field with this name, whatever its case, and appends the new one at the end. The name
// is read again after the removal, so it must not be a view into a stored field.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps existing fields of the same name, which suits headers that may repeat; get_all returns
// them in order.
void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::text::ascii_iequals(f.first, name); });
}

// --- request bodies ---------------------------------------------------------------------------

namespace {
// Serves an in-memory string as a body source. pos_ counts the bytes already handed out and never
// exceeds the string's size.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string s) : bytes_(std::move(s)) {}
  Awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max) override {
    // The end is signalled by an empty optional, not an empty string, and repeated calls keep
    // returning it.
    if (pos_ >= bytes_.size()) co_return std::optional<std::string>();
    // Ten bytes read with max 4 come out as pieces of 4, 4 and 2. A max of 0 would yield empty
    // pieces without progress, which next_chunk prevents by raising it to 1.
    auto n = std::min(max, bytes_.size() - pos_);
    std::string piece = bytes_.substr(pos_, n);
    pos_ += n;
    co_return std::optional<std::string>(std::move(piece));
  }
  // Reports the total size, not what remains after partial reads.
  std::optional<std::uint64_t> length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};
}  // namespace

// A default body has no source; next_chunk and read_all treat that as an empty body.
RequestBody::RequestBody() = default;

RequestBody RequestBody::from_string(std::string bytes) {
  return RequestBody(std::make_shared<StringSource>(std::move(bytes)));
}

Awaitable<std::expected<std::optional<std::string>, BodyError>> RequestBody::next_chunk(
    std::size_t max) {
  if (!source_) co_return std::optional<std::string>();
  co_return co_await source_->next(std::max<std::size_t>(max, 1));
}

// Collects what the source still has to give. The limit is inclusive: with a limit of 10, a
// 10-byte body passes and an 11-byte one fails.
Awaitable<std::expected<std::string, BodyError>> RequestBody::read_all(std::size_t limit) {
  const BodyError too_long{BodyError::Kind::length_limit, "length limit exceeded"};
  if (!source_) co_return std::string();
  // A known length over the limit is refused before any byte is read. The length may be absent, so
  // the loop below counts as well.
  if (auto n = source_->length(); n && *n > limit) co_return std::unexpected(too_long);
  std::string out;
  for (;;) {
    auto piece = co_await source_->next(64 * 1024);
    // The outer expected carries a read failure and the inner optional the end of the body, so the
    // error must be tested first. Bytes gathered so far are discarded on failure.
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    // Checked before appending, so the buffer never holds more than the limit.
    if (out.size() + (*piece)->size() > limit) co_return std::unexpected(too_long);
    out += **piece;
  }
  co_return out;
}

// --- responses --------------------------------------------------------------------------------

Response Response::empty(int s) {
  Response r;
  r.status = s;
  return r;
}

namespace {

Response with_body(int s, std::string_view content_type, std::string body) {
  Response r;
  r.status = s;
  r.headers.set("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

Response Response::text(int s, std::string body) {
  return with_body(s, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int s, std::string body) {
  return with_body(s, "application/json", std::move(body));
}

Response Response::html(int s, std::string body) {
  return with_body(s, "text/html; charset=utf-8", std::move(body));
}

// Status and location are used as given; nothing here checks that the code is a 3xx or encodes the
// target.
Response Response::redirect(int s, std::string location) {
  Response r;
  r.status = s;
  r.headers.set("location", std::move(location));
  return r;
}

// Hands over a stream instead of filling body, so the content is not buffered here.
Response Response::streaming(int s, std::string content_type, BodyStream stream) {
  Response r;
  r.status = s;
  r.headers.set("content-type", std::move(content_type));
  r.stream = std::move(stream);
  return r;
}

// --- extraction -------------------------------------------------------------------------------

Response plain_rejection(int s, std::string body) {
  return Response::text(s, std::move(body));
}

// Describes the first UTF-8 error, or returns an empty string for valid input, including empty
// input. Indexes are zero-based byte offsets, not character counts.
std::string utf8_error_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    auto lead = lead_of(c);
    if (lead.len == 1) {
      ++i;
      continue;
    }
    // The count n covers the lead byte plus the continuation bytes accepted before the bad one.
    // For 61 E2 82 41 the lead is at index 1, 82 is accepted and 41 fails at k = 2, giving 2 bytes
    // from index 1.
    auto invalid = [&](std::size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " +
             std::to_string(i);
    };
    if (lead.len == 0) return invalid(1);
    // Walk the continuation bytes: the first has a narrower range, the others 80..BF.
    for (int k = 1; k < lead.len; ++k) {
      // Tested for each byte before it is read, so input is called incomplete only if the bytes
      // present were valid: a final E2 82 is incomplete, while E2 41 is invalid.
      if (i + k >= bytes.size())
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      auto b = static_cast<unsigned char>(bytes[i + k]);
      bool ok = k == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return invalid(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(lead.len);
  }
  return {};
}

// Uses the first parameter with this exact name and returns a decoded copy. Undecodable values are
// the client's error and give 400.
std::expected<std::string, Response> path_param(const Request& req, std::string_view name) {
  for (auto& [k, v] : req.path_params) {
    if (k != name) continue;
    std::string out;
    if (!base::text::percent_decode(v, out))
      return std::unexpected(
          plain_rejection(status::bad_request,
                          "Invalid URL: Invalid percent-encoding in `" + std::string(name) + "`"));
    // The check has to follow decoding, since an escape such as %FF is plain ASCII until then.
    if (!base::text::is_valid_utf8(out))
      return std::unexpected(plain_rejection(
          status::bad_request, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
    return out;
  }
  // The route captured no parameter of this name, which the client cannot cause by a bad value,
  // hence 500 instead of 400.
  return std::unexpected(plain_rejection(status::internal_server_error,
                                         "No paths parameters found for matched route"));
}

namespace {
template <class T>
std::expected<T, Response> param_number(const Request& req, std::string_view name,
                                        std::string_view type_name) {
  auto text = path_param(req, name);
  if (!text) return std::unexpected(std::move(text.error()));
  T value{};
  auto* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, value);
  // from_chars stops at the first character it cannot use, so "12x" is caught by p != end.
  // Out-of-range input sets ec: 4294967296 is rejected for a 32-bit unsigned target. Leading
  // blanks and a plus sign are refused too.
  if (ec != std::errc() || p != end || text->empty())
    return std::unexpected(
        plain_rejection(status::bad_request, "Invalid URL: Cannot parse `" + std::string(name) +
                                                 "` with value `\"" + *text + "\"` to a `" +
                                                 std::string(type_name) + "`"));
  return value;
}
}  // namespace

// The type name only feeds the error message and has to be kept in step with the template argument
// by hand.
std::expected<std::uint64_t, Response> path_param_u64(const Request& r, std::string_view n) {
  return param_number<std::uint64_t>(r, n, "u64");
}
std::expected<std::int64_t, Response> path_param_i64(const Request& r, std::string_view n) {
  return param_number<std::int64_t>(r, n, "i64");
}
std::expected<std::uint32_t, Response> path_param_u32(const Request& r, std::string_view n) {
  return param_number<std::uint32_t>(r, n, "u32");
}

// Keeps order and duplicates: "a=1&&b&a=2" gives (a,1), (b,""), (a,2). Splitting happens on the
// raw text, so an encoded & or = inside a value does not break the pair.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    // Advance before the empty check, otherwise its continue would loop on the same segment.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first = separates, so "a=b=c" has the value "b=c". Without one, the whole part is
    // the key and the value stays empty.
    auto eq = part.find('=');
    std::string k, v;
    base::text::percent_decode(part.substr(0, eq), k, true, false);
    if (eq != std::string_view::npos)
      base::text::percent_decode(part.substr(eq + 1), v, true, false);
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

Response query_rejection(std::string_view reason) {
  return plain_rejection(status::bad_request,
                         "Failed to deserialize query string: " + std::string(reason));
}

// Accepts application/json and application subtypes ending in +json, ignoring case and parameters:
// "application/problem+json; charset=utf-8" passes, "text/json" does not. The size test demands
// something before the suffix.
bool is_json_content_type(const Request& req) {
  auto ct = req.headers.get("content-type");
  if (!ct) return false;
  auto mime = trim(ct->substr(0, ct->find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = mime.substr(0, slash);
  auto sub = mime.substr(slash + 1);
  if (!base::text::ascii_iequals(type, "application")) return false;
  return base::text::ascii_iequals(sub, "json") ||
         (sub.size() > 5 && base::text::ascii_iequals(sub.substr(sub.size() - 5), "+json"));
}

Response json_content_type_rejection() {
  return plain_rejection(status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
}

// Exceeding the limit gives 413; other read errors give 400 with their reason in the text.
Response body_rejection(const BodyError& e) {
  return plain_rejection(
      e.kind == BodyError::Kind::length_limit ? status::payload_too_large : status::bad_request,
      "Failed to buffer the request body: " + e.reason);
}

// Buffers the body up to the request's own body_limit, which therefore has to be set beforehand.
// The source is advanced, so a second call does not start over.
Awaitable<std::expected<std::string, Response>> read_body(Request& req) {
  auto body = co_await req.body.read_all(req.body_limit);
  if (!body) co_return std::unexpected(body_rejection(body.error()));
  co_return std::move(*body);
}

// Passes a read_body rejection through unchanged, then requires valid UTF-8. An empty error text
// means the whole body passed.
Awaitable<std::expected<std::string, Response>> read_text(Request& req) {
  auto body = co_await read_body(req);
  if (!body) co_return body;
  if (auto err = utf8_error_text(*body); !err.empty())
    co_return std::unexpected(
        plain_rejection(status::bad_request, "Request body didn't contain valid UTF-8: " + err));
  co_return body;
}

}  // namespace taluvo::net
