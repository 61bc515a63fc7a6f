#pragma once

// Shared pieces of the client module; Asio appears here only as the executor type.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "taluvo/net/client_error.hpp"

namespace taluvo::base {
class CancellationToken;
}

namespace taluvo::net::detail {

struct ParsedUrl {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;       // path and query as written; "/" when the URL has no path
  std::string host_header;  // host[:port] as it belongs in a Host header
};

// Accepts `scheme`://host[:port][/path][?query]; no user info, no fragment.
std::expected<ParsedUrl, ClientError> parse_url(std::string_view url, std::string_view scheme,
                                                std::uint16_t default_port);

// True when the header field can be sent as it is (token name, no CR, LF or NUL in the value).
bool valid_header_field(std::string_view name, std::string_view value);

// A synchronous "has it fired?" probe for blocking code; never fires for a null token.
std::function<bool()> cancel_probe(const base::CancellationToken* token);

// Runs `on_cancel` through `executor` once the token fires, unless the watch was destroyed
// first. A null token never fires.
class CancelWatch {
 public:
  CancelWatch(const base::CancellationToken* token, boost::asio::any_io_executor executor,
              std::function<void()> on_cancel);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch();

  static bool is_cancelled(const base::CancellationToken* token);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::net::detail
