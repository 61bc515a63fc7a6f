#pragma once

// Loopback fakes of the model servers and services the management routes talk to: Ollama,
// oMLX, the cloud service, the four providers' key checks and an OpenClaw gateway's
// configuration endpoint. Each is one HTTP server on 127.0.0.1 answering from a script and
// recording what it was asked.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::fakes {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  net::Headers headers;
  std::string body;
};

class FakeServer {
 public:
  using Answer = std::function<net::Response(const Seen&)>;

  explicit FakeServer(base::Runtime& rt) : rt_(rt) {}
  ~FakeServer() { stop_.cancel(); }

  // Answers "METHOD /path" (the path without its query).
  FakeServer& on(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(mutex_);
    script_[method + " " + path] = std::move(answer);
    return *this;
  }
  FakeServer& on_json(std::string method, std::string path, int status, std::string body) {
    return on(std::move(method), std::move(path),
              [status, body](const Seen&) { return net::Response::json(status, body); });
  }

  std::string start() {
    auto l = net::Listener::bind_loopback(rt_.context().get_executor(), 0);
    if (!l) throw std::runtime_error(l.error().to_string());
    port_ = l->port();
    auto self = this;
    net::Handler h = [self](net::Request& req) -> base::Awaitable<net::Response> {
      Seen seen{req.method_token, req.target, req.headers, {}};
      if (auto b = co_await req.body.read_all(1 << 20)) seen.body = *b;
      Answer a;
      {
        std::lock_guard lock(self->mutex_);
        self->seen_.push_back(seen);
        auto it = self->script_.find(req.method_token + " " + req.path);
        if (it != self->script_.end()) a = it->second;
      }
      co_return a ? a(seen) : net::Response::empty(404);
    };
    boost::asio::co_spawn(rt_.context(), net::serve(std::move(*l), h, stop_),
                          boost::asio::detached);
    return url();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  base::Runtime& rt_;
  base::CancellationToken stop_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> script_;
  std::vector<Seen> seen_;
};

// Ollama: /api/version and /api/tags with the given model names.
inline void script_ollama(FakeServer& s, std::vector<std::string> models,
                          std::string version = "0.5.1") {
  std::string list;
  for (const auto& m : models)
    list += (list.empty() ? "" : ",") + std::string(R"({"name":")") + m + "\"}";
  s.on_json("GET", "/api/version", 200, R"({"version":")" + version + "\"}");
  s.on_json("GET", "/api/tags", 200, R"({"models":[)" + list + "]}");
}

// oMLX: /v1/models listing the given identifiers.
inline void script_omlx(FakeServer& s, std::vector<std::string> ids) {
  std::string list;
  for (const auto& m : ids)
    list += (list.empty() ? "" : ",") + std::string(R"({"id":")") + m + "\"}";
  s.on_json("GET", "/v1/models", 200, R"({"data":[)" + list + "]}");
}

// The cloud service's model list answering `status` to any bearer.
inline void script_cloud(FakeServer& s, int status) {
  s.on_json("GET", "/v1/models", status, "{}");
}

// The providers' key checks: 200 for `good_key`, the provider's refusal otherwise.
inline void script_providers(FakeServer& s, std::string good_key) {
  auto bearer_ok = [good_key](const Seen& q) {
    auto a = q.headers.get("authorization");
    return a && *a == "Bearer " + good_key;
  };
  s.on("GET", "/v1/models", [good_key, bearer_ok](const Seen& q) {
    auto x = q.headers.get("x-api-key");
    if (x) {  // Anthropic
      bool ok = *x == good_key &&
                q.headers.get("anthropic-version") == std::optional<std::string_view>("2023-06-01");
      return net::Response::json(ok ? 200 : 401, "{}");
    }
    return net::Response::json(bearer_ok(q) ? 200 : 401, "{}");
  });
  s.on("GET", "/api/v1/key",
       [bearer_ok](const Seen& q) { return net::Response::json(bearer_ok(q) ? 200 : 401, "{}"); });
  s.on("GET", "/v1beta/models", [good_key](const Seen& q) {
    auto pos = q.target.find("key=");
    bool ok = pos != std::string::npos && q.target.substr(pos + 4) == good_key;
    return net::Response::json(ok ? 200 : 400, "{}");
  });
}

}  // namespace taluvo::fakes
