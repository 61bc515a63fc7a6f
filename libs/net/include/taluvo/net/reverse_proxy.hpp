#pragma once

// Forwarding one request to an upstream whose address is computed per request: a reverse
// proxy's last step. WebSocket upgrades are tunnelled message by message.

#include <memory>
#include <string_view>

#include "taluvo/net/http.hpp"
#include "taluvo/net/http_client.hpp"

namespace taluvo::net {

class ReverseProxy {
 public:
  explicit ReverseProxy(HttpClientOptions options = {});
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Sends `req` to `target` (an absolute http:// URI): scheme, authority and path come from the
  // target, the query from the target when it has one, else the request's; method, body and
  // the other headers from the request, Host becoming the target's authority. Hop-by-hop
  // headers are not passed on in either direction. The upstream's answer comes back as it is,
  // its body streamed. An unreachable upstream gives 502 with a body naming the failure; a
  // target that is not a valid URI gives 500.
  Awaitable<Response> forward(Request& req, std::string_view target);

 private:
  std::shared_ptr<HttpClient> client_;
};

}  // namespace taluvo::net
