#pragma once

// A loopback HTTP peer that answers with raw bytes (so a test can send truncated or length-less
// bodies, or hold a body half-sent), and the release feed served through it: latest.json plus
// artifacts under /v<version>/<name>.

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/testing/scripted_http.hpp"

namespace taluvo::testing {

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

// Answers every connection on 127.0.0.1 through the handler, then closes it; records each
// request. The plain handler returns the raw response bytes; the streaming one writes them
// itself (to pause mid-body).
class FakeHttpServer {
 public:
  using Handler = std::function<std::string(const FakeRequest&)>;
  using StreamHandler = std::function<void(const FakeRequest&, ScriptedPeer&)>;

  explicit FakeHttpServer(Handler handler)
      : handler_(
            [h = std::move(handler)](const FakeRequest& r, ScriptedPeer& p) { p.send(h(r)); }) {}
  explicit FakeHttpServer(StreamHandler handler) : handler_(std::move(handler)) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(ScriptedPeer& peer) {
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
    handler_(req, peer);
  }

  StreamHandler handler_;
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  // Last: its connection threads use the members above and end before they go.
  ScriptedHttpServer server_{[this](auto& peer) { serve(peer); }};
};

// The release feed. An artifact can be held: its response stops after `hold_at` bytes until the
// test releases it, so a download is caught mid-transfer without racing a timer.
class ReleaseFeed {
 public:
  ReleaseFeed() = default;
  ReleaseFeed(const ReleaseFeed&) = delete;
  ReleaseFeed& operator=(const ReleaseFeed&) = delete;
  ~ReleaseFeed() { release(); }  // before the server joins its connection threads

  void set_manifest(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  // Serves `raw` (a whole response, see http_response) at `path`.
  void set_file(std::string path, std::string raw) {
    std::lock_guard lock(mutex_);
    files_[std::move(path)] = std::move(raw);
  }
  // The next responses stop after `bytes` bytes until release().
  void hold_after(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    hold_at_ = bytes;
    released_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until `n` artifact responses have reached the hold (false after ten minutes: a
  // client that never came).
  bool wait_held(int n = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(10), [&] { return held_ >= n; });
  }

  std::string url() const { return server_.url(); }
  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }
  std::size_t artifact_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path != "/latest.json";
    return n;
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  void answer(const FakeRequest& r, ScriptedPeer& peer) {
    std::unique_lock lock(mutex_);
    if (r.path == "/latest.json") {
      const std::string out =
          http_response(manifest_status_, manifest_status_ == 200 ? "OK" : "Not Found", manifest_);
      lock.unlock();
      peer.send(out);
      return;
    }
    auto it = files_.find(r.path);
    const std::string out =
        it == files_.end() ? http_response(404, "Not Found", "no such artifact") : it->second;
    if (!hold_at_ || released_ || *hold_at_ >= out.size()) {
      lock.unlock();
      peer.send(out);
      return;
    }
    const std::size_t at = *hold_at_;
    lock.unlock();
    peer.send(std::string_view(out).substr(0, at));
    lock.lock();
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    lock.unlock();
    peer.send(std::string_view(out).substr(at));
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string manifest_ = R"({"version":"1.2.3"})";
  int manifest_status_ = 200;
  std::map<std::string, std::string> files_;
  std::optional<std::size_t> hold_at_;
  bool released_ = true;
  int held_ = 0;
  FakeHttpServer server_{FakeHttpServer::StreamHandler(
      [this](const FakeRequest& r, ScriptedPeer& p) { answer(r, p); })};
};

}  // namespace taluvo::testing
