#pragma once

// HTTPS client for remote services (providers, release feeds, Google APIs). TLS certificates
// and host names are always verified; proxy environment variables (https_proxy, no_proxy, ...)
// are honoured. Transfers run on the blocking pool, never on an io thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "taluvo/net/client_error.hpp"

namespace taluvo::base {
class CancellationToken;
}

namespace taluvo::net {

struct RemoteClientOptions {
  std::string user_agent = "taluvo-os";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Whole transfer; zero means none (downloads of large files usually rely on the low-speed
  // limit instead).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // The transfer fails when it stays under low_speed_bytes per second for low_speed_time.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // Extra certificate authorities (PEM file) trusted besides the system store: a test seam and
  // a setting for private feeds. Verification itself cannot be turned off.
  std::optional<std::filesystem::path> extra_ca_file;
};

// Has constructors (not an aggregate) for the reason given at HttpRequest.
struct RemoteRequest {
  explicit RemoteRequest(std::string method_ = "GET", std::string url_ = {})
      : method(std::move(method_)), url(std::move(url_)) {}

  std::string method;
  std::string url;  // https:// (http:// is accepted too, for loopback services and tests)
  ClientHeaders headers;
  std::string body;
  // Redirects are returned as they are unless the caller asks to follow them.
  bool follow_redirects = false;
  long max_redirects = 5;
  // Response body cap for request(); downloads have no cap.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // Per-request overrides of the client's time-outs.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Must outlive the call. A stalled transfer notices it within about a second (libcurl's
  // progress interval).
  const base::CancellationToken* cancel = nullptr;
};

struct RemoteResponse {
  unsigned status = 0;
  ClientHeaders headers;  // of the final response when redirects were followed
  std::string body;
  std::string effective_url;
};

// Bytes received so far and the declared total length, when the response declares one.
using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Receives the body of a streamed transfer chunk by chunk, on a blocking-pool thread; returning
// false aborts the transfer with Cancelled.
using RemoteBodySink = std::function<bool(std::string_view chunk)>;

struct RemoteStreamed {
  unsigned status = 0;
  ClientHeaders headers;
  std::uint64_t body_bytes = 0;
};

// A response whose head has arrived while its body is still being transferred (on the blocking
// pool). Dropping it aborts the transfer.
class RemoteStream {
 public:
  struct Impl;
  explicit RemoteStream(std::unique_ptr<Impl> impl);
  RemoteStream(RemoteStream&&) noexcept;
  RemoteStream& operator=(RemoteStream&&) noexcept;
  ~RemoteStream();

  const RemoteStreamed& head() const;  // body_bytes is 0 here
  unsigned status() const { return head().status; }
  // The next body bytes as they arrive; an empty optional at the end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_chunk();

 private:
  std::unique_ptr<Impl> impl_;
};

// Callbacks with by-value captures must be named variables, not lambdas written inside the
// co_await expression (a g++ 12 fault; see HttpRequest).
class RemoteClient {
 public:
  explicit RemoteClient(RemoteClientOptions options = {});

  // The status is not judged: 4xx and 5xx answers are returned like any other.
  boost::asio::awaitable<std::expected<RemoteResponse, ClientError>> request(RemoteRequest request);

  // Streams the body into `sink`. The head is offered first to `on_head`; returning false there
  // stops before any body byte reaches the sink (with Cancelled).
  boost::asio::awaitable<std::expected<RemoteStreamed, ClientError>> stream(
      RemoteRequest request, std::function<bool(const RemoteStreamed& head)> on_head,
      RemoteBodySink sink);

  // Returns once the response head has arrived; the body is then read from the stream
  // (server-sent events and other long bodies). The total time-out covers the whole body.
  boost::asio::awaitable<std::expected<RemoteStream, ClientError>> open(RemoteRequest request);

  // Downloads to `target`: the bytes go to a temporary file in the same folder, renamed over
  // `target` once complete; on any failure the temporary file is removed and `target` is left
  // as it was. A 4xx or 5xx answer fails with kind Status before any file is created. `progress`
  // is called (on a blocking-pool thread) after every chunk written.
  boost::asio::awaitable<std::expected<RemoteStreamed, ClientError>> download(
      RemoteRequest request, std::filesystem::path target, DownloadProgress progress = {});

  // The same operations for code already running on a blocking thread.
  std::expected<RemoteResponse, ClientError> request_blocking(const RemoteRequest& request) const;
  std::expected<RemoteStreamed, ClientError> stream_blocking(
      const RemoteRequest& request, const std::function<bool(const RemoteStreamed& head)>& on_head,
      const RemoteBodySink& sink) const;
  std::expected<RemoteStreamed, ClientError> download_blocking(
      const RemoteRequest& request, const std::filesystem::path& target,
      const DownloadProgress& progress) const;

  const RemoteClientOptions& options() const { return options_; }

 private:
  RemoteClientOptions options_;
};

}  // namespace taluvo::net
