/*
 * Builds and checks the WebSocket endpoint of an agent and strips its token from text. loopback
 * puts the form-encoded token into the query and also keeps the raw one, so that
 * without_credential can look for both spellings. connector parses the endpoint before handing it
 * on.
 */
#include "taluvo/acp/transport_http.hpp"

#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>

namespace taluvo::acp::transport::http {

// Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape: "a b/é"
// becomes "a+b%2F%C3%A9".
std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: a negative char would index outside hex after the shift.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
// The needle must not be empty, since it would match at the same position forever.
// without_credential returns early for that case.
std::string replace_all(std::string_view text, std::string_view needle) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("[redacted]");
    // Continues after the match in the input, so inserted markers are not searched again.
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}
}  // namespace

std::string without_credential(std::string_view text, std::string_view credential) {
  if (credential.empty()) return std::string(text);
  // The token travels form-encoded in the endpoint's query, so an error quoting the URL carries
  // that spelling rather than the raw one.
  std::string out = replace_all(text, credential);
  auto encoded = form_urlencode(credential);
  if (encoded != credential) out = replace_all(out, encoded);
  return out;
}

HttpTransport HttpTransport::loopback(std::uint16_t port, std::string token) {
  std::string base = "ws://127.0.0.1:" + std::to_string(port) + "/acp";
  // Checked before the token is appended; the encoded form adds only characters that are valid in
  // a query.
  if (!boost::urls::parse_uri(base)) {
    std::fputs("a loopback WebSocket URL over a numeric port is always well formed\n", stderr);
    std::abort();
  }
  HttpTransport t;
  // Must come before the next line, which moves the token away.
  t.endpoint = base + "?token=" + form_urlencode(token);
  t.token = std::move(token);
  return t;
}

// Consumes a temporary, so it can be chained directly onto loopback.
HttpTransport HttpTransport::with_model_policy(ModelPolicy policy) && {
  model_policy = std::move(policy);
  return std::move(*this);
}

std::expected<Connector, TurnError> HttpTransport::connector() const {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed)
    return std::unexpected(
        TurnError::new_("invalid ACP endpoint: invalid URL: " + parsed.error().message()));
  auto scheme = parsed->scheme();
  // Any other scheme is refused, including "wss".
  if (scheme != "ws")
    return std::unexpected(TurnError::new_(
        "invalid ACP endpoint: invalid URL: unsupported scheme " + std::string(scheme)));
  return Connector{endpoint};
}

}  // namespace taluvo::acp::transport::http
