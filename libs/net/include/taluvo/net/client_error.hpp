#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taluvo::net {

// Header fields as sent or received: order kept, repeated names kept.
using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to ASCII case.
std::optional<std::string_view> find_header(const ClientHeaders& headers, std::string_view name);

enum class ClientErrorKind {
  InvalidRequest,  // bad URL, scheme, method or header value; nothing was sent
  Connect,         // name resolution or TCP connect failed
  Tls,             // TLS handshake or certificate verification failed
  Timeout,         // connect, total or idle time-out
  Cancelled,       // the caller's cancellation token fired
  Io,              // the connection failed or was reset mid-exchange
  Protocol,        // the peer sent something that is not valid HTTP / WebSocket
  TooLarge,        // a response body or message went over its cap
  Status,          // an HTTP status the operation refuses (downloads: 4xx and 5xx)
  Closed,          // the WebSocket peer closed the connection (see close_code)
  File,            // writing a download to disk failed
};

// The error of every client operation. to_string() is the text shown to callers and logs; it
// never contains the request's query string, so tokens passed there cannot leak through it.
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Io;
  std::string message;
  std::optional<unsigned> status;      // kind Status: the HTTP status
  std::optional<uint16_t> close_code;  // kind Closed: the peer's close code, when it sent one
  std::string close_reason;            // kind Closed: the peer's close reason

  std::string to_string() const { return message; }
};

}  // namespace taluvo::net
