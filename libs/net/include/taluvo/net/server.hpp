#pragma once

// The HTTP/1.1 server: loopback listeners and connection handling with timeouts against slow
// or stalled clients, graceful stop under a cancellation token.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/net/router.hpp"

namespace taluvo::net {

struct ServerError {
  std::string message;  // e.g. "Address already in use (os error 98)"
  const std::string& to_string() const { return message; }
};

struct ServerOptions {
  // Request line plus header fields; larger heads are answered 431 and the connection closed.
  std::size_t max_header_bytes = 16 * 1024;
  // From the first byte of a request to the end of its head (slow-header clients).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // Keep-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Longest wait for the next body byte while a handler reads the body, and for the client to
  // take written bytes (a streamed response stalls no longer than this per piece).
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // After the stop token fires: how long in-flight requests may still run before their
  // connections are closed.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
};

// A bound, listening TCP socket.
class Listener {
 public:
  // Binds `host:port` (port 0: any free port) with SO_REUSEADDR and starts listening.
  static std::expected<Listener, ServerError> bind(boost::asio::any_io_executor ex,
                                                   const std::string& host, std::uint16_t port);
  static std::expected<Listener, ServerError> bind_loopback(boost::asio::any_io_executor ex,
                                                            std::uint16_t port) {
    return bind(std::move(ex), "127.0.0.1", port);
  }

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:43123"

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Awaitable<std::expected<void, ServerError>> serve(Listener, Handler,
                                                           base::CancellationToken, ServerOptions);
};

// Serves connections until `stop` is cancelled: then stops accepting, closes idle keep-alive
// connections, lets in-flight requests finish within `shutdown_grace` and closes the rest.
// Returns after every connection is gone; an accept failure other than a transient one ends it
// with an error.
Awaitable<std::expected<void, ServerError>> serve(Listener listener, Handler handler,
                                                  base::CancellationToken stop,
                                                  ServerOptions options = {});

inline Awaitable<std::expected<void, ServerError>> serve(Listener listener, const Router& router,
                                                         base::CancellationToken stop,
                                                         ServerOptions options = {}) {
  return serve(std::move(listener), router.into_handler(), std::move(stop), options);
}

}  // namespace taluvo::net
