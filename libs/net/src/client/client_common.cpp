/*
 * Finds header values by name, decides whether a header field can be sent, and splits URL text
 * into the parts a client connects and sends with. Names are compared without regard to ASCII
 * case, and the first match wins. parse_url() refuses unusable input with an InvalidRequest error
 * built by invalid(), and otherwise fills a ParsedUrl step by step: scheme, host, port, target,
 * then the Host header value. Nothing here keeps state between calls.
 */
#include "client_common.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "taluvo/base/text.hpp"

namespace taluvo::net {

std::optional<std::string_view> find_header(const ClientHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::text::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

namespace detail {

namespace {
ClientError invalid(std::string message) {
  return ClientError{.kind = ClientErrorKind::InvalidRequest, .message = std::move(message)};
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

bool valid_header_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

std::expected<ParsedUrl, ClientError> parse_url(std::string_view text, std::string_view scheme,
                                                std::uint16_t default_port) {
  auto parsed = boost::urls::parse_uri(text);
  // The URL itself is left out of the messages: its query may carry a token.
  if (!parsed) return std::unexpected(invalid("invalid URL: " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  if (!base::text::ascii_iequals(u.scheme(), scheme))
    return std::unexpected(
        invalid("unsupported URL scheme (expected " + std::string(scheme) + "://)"));
  if (u.has_userinfo()) return std::unexpected(invalid("URLs with user info are not supported"));
  if (u.has_fragment()) return std::unexpected(invalid("URLs with a fragment are not supported"));
  ParsedUrl out;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      out.host = std::string(u.encoded_host());
      break;
    case boost::urls::host_type::ipv6:
      // Stored without brackets, because address parsing and certificate checks take the bare
      // form; the brackets are put back for host_header.
      out.host = u.host_ipv6_address().to_string();
      break;
    default:
      return std::unexpected(invalid("unsupported URL host"));
  }
  if (out.host.empty()) return std::unexpected(invalid("URL has no host"));
  out.port = default_port;
  if (u.has_port()) {
    // port_number() is 0 for a number that does not fit 16 bits, so ":70000" is refused along with
    // ":0" and a bare ":".
    if (u.port().empty() || u.port_number() == 0)
      return std::unexpected(invalid("invalid URL port"));
    out.port = u.port_number();
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (out.target.front() != '/') return std::unexpected(invalid("invalid URL path"));
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  std::string host_part =
      std::string(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  out.host_header = out.port == default_port ? std::string(u.encoded_host()) : host_part;
  if (u.host_type() == boost::urls::host_type::ipv6)
    out.host_header =
        "[" + out.host + "]" + (out.port == default_port ? "" : ":" + std::to_string(out.port));
  return out;
}

}  // namespace detail
}  // namespace taluvo::net
