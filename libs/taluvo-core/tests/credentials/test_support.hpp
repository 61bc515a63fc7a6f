#pragma once

// Shared helpers of the credential tests: a loopback HTTP peer that answers with raw bytes (so a
// test can send truncated or length-less bodies), a temp folder and a synchronous coroutine run.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/scripted_http.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::core::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 bool with_length = true,
                                 std::string_view content_type = "application/json") {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: {}\r\n",
                                status, reason, content_type);
  if (with_length) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

// Answers every connection on 127.0.0.1 with the handler's raw response bytes, then closes it;
// records each request.
class FakeHttpServer {
 public:
  using Handler = std::function<std::string(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(taluvo::testing::ScriptedPeer& peer) {
    const std::string head = peer.read_head();
    if (head.empty()) return;
    FakeRequest req;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t want = 0;
    for (std::size_t at = line_end + 2; at + 2 < head.size();) {
      const auto e = head.find("\r\n", at);
      const std::string line = head.substr(at, e - at);
      at = e + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "content-length") want = std::stoul(v);
      req.headers.emplace_back(std::move(name), std::move(v));
    }
    req.body = peer.read_body(want);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    peer.send(handler_(req));
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  // Last: its connection threads use the members above and end before they go.
  taluvo::testing::ScriptedHttpServer server_{[this](auto& peer) { serve(peer); }};
};

// Gives the owner its rights on the folder back before the removal, so that a test that locked
// the folder still leaves nothing behind.
class TempDir : public taluvo::testing::TempDir {
 public:
  TempDir() : taluvo::testing::TempDir("taluvo-cred-") {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
};

// Runs a coroutine to completion on a small runtime.
template <class T>
T run_sync(boost::asio::awaitable<T> a) {
  return taluvo::testing::run(std::move(a));
}

}  // namespace taluvo::core::testing
