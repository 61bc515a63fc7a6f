// The libcurl client against scripted plain-HTTP servers on loopback and a self-signed TLS
// server run with `openssl s_server`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/scripted_http.hpp"
#include "taluvo/testing/temp_dir.hpp"
#include "taluvo/testing/tls_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taluvo::net::ClientErrorKind;
using taluvo::net::RemoteClient;
using taluvo::net::RemoteClientOptions;
using taluvo::net::RemoteRequest;

using Peer = taluvo::testing::ScriptedPeer;
using ScriptedServer = taluvo::testing::ScriptedHttpServer;

// A request built in place (the request types deliberately are not aggregates).
template <class F>
RemoteRequest make_request(std::string url, F&& edit) {
  // The method is fixed to GET; the callback edits the request before it is returned, so the
  // result can be used directly as an argument or a list element.
  RemoteRequest r("GET", std::move(url));
  edit(r);
  return r;
}

// The Content-Length is computed from the body, so "hello there" gives 11. Whatever is passed as
// extra must be whole header lines, each ending in CRLF, because the next CRLF written is the
// blank line that ends the head.
std::string ok(std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Serves a few fixed paths, recording every request head.
struct Site {
  // Guards heads, which the server's handler appends to while the test thread waits on the client
  // and later reads through last_head().
  std::mutex mutex;
  std::vector<std::string> heads;
  // Declared after mutex and heads, so both exist before the handler can run and are destroyed
  // only after the server is.
  ScriptedServer server{[this](Peer& p) {
    std::string head = p.read_head();
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    // The trailing space matches the end of the request target, just before "HTTP/1.1". Searching
    // rather than comparing the whole target also lets the absolute URL of a proxied request reach
    // the same branch.
    if (head.find("/hello ") != std::string::npos) {
      p.send(ok("hello there", "X-Multi: a\r\nX-Multi: b\r\n"));
    } else if (head.find("/moved ") != std::string::npos) {
      p.send("HTTP/1.1 302 Found\r\nLocation: /hello\r\nContent-Length: 0\r\n\r\n");
    } else if (head.find("/big ") != std::string::npos) {
      p.send(ok(std::string(5000, 'b')));
    } else if (head.find("/file ") != std::string::npos) {
      p.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
      // Thirty blocks of 10000 bytes make up the announced 300000. Each block repeats one letter:
      // block 0 is 'a', block 1 is 'b', and blocks 26 to 29 wrap round to 'a' to 'd'.
      for (int i = 0; i < 30; ++i) p.send(std::string(10000, static_cast<char>('a' + i % 26)));
    } else if (head.find("/cut ") != std::string::npos) {
      // Announces 300000 bytes but delivers 1000, so the reset below hits the client in the middle
      // of the body.
      p.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'c'));
      // Gives the client time to take in the head and the first bytes; a reset sent straight away
      // could discard them unread.
      std::this_thread::sleep_for(50ms);
      p.reset();
    } else if (head.find("/stall ") != std::string::npos) {
      p.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\nsome");
      // Keeps the connection open after four body bytes, so the client can only finish through its
      // own timeout or cancellation.
      server.wait_for_stop();
    } else {
      p.send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    }
  }};
  // Returns a copy made under the lock, or an empty string when no request has arrived yet.
  std::string last_head() {
    std::lock_guard lock(mutex);
    return heads.empty() ? std::string() : heads.back();
  }
};

TEST(RemoteClient, SendsTheRequestAndReturnsTheResponse) {
  Site site;
  RemoteClient client;
  RemoteRequest req("POST", site.server.url("/hello"));
  req.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  req.body = "payload";
  auto r = client.request_blocking(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "hello there");
  std::vector<std::string> multi;
  // Headers are kept as a list of pairs, so a repeated name yields one entry per line, in the
  // order received.
  for (const auto& [n, v] : r->headers)
    if (n == "X-Multi") multi.push_back(v);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
  std::string head = site.last_head();
  EXPECT_TRUE(head.starts_with("POST /hello HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Authorization: Bearer k\r\n"), std::string::npos);
  // libcurl treats a custom header written as "Name:" with no value as a request to remove it, so
  // an empty value needs its own handling to reach the wire.
  EXPECT_NE(head.find("X-Empty:"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: taluvo-os\r\n"), std::string::npos);
  // libcurl may add "Expect: 100-continue" to a POST by itself and then wait for an interim reply,
  // which Site never sends.
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
}

TEST(RemoteClient, FollowsRedirectsOnlyWhenAsked) {
  Site site;
  RemoteClient client;
  auto plain = client.request_blocking(RemoteRequest("GET", site.server.url("/moved")));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->status, 302u);
  // The server sent "Location", so the lookup has to ignore case.
  EXPECT_EQ(taluvo::net::find_header(plain->headers, "location"), "/hello");

  auto followed = client.request_blocking(
      make_request(site.server.url("/moved"), [](RemoteRequest& q) { q.follow_redirects = true; }));
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "hello there");
  EXPECT_EQ(followed->effective_url, site.server.url("/hello"));
  // Only the final response's headers may be reported; a Location here would have leaked in from
  // the 302 hop.
  EXPECT_FALSE(taluvo::net::find_header(followed->headers, "location"));
}

TEST(RemoteClient, FailuresBecomeTypedErrors) {
  Site site;
  RemoteClientOptions fast;
  // Bounds the /stall case, whose server never finishes the body.
  fast.total_timeout = 400ms;
  RemoteClient client(fast);
  struct Case {
    RemoteRequest request;
    ClientErrorKind kind;
  };
  // Each entry provokes one kind of failure: a 5000-byte body against a cap of 4999, a stalled
  // body, a port where no listener is expected, a scheme that is not HTTP, and a header value
  // containing a line break.
  std::vector<Case> cases{
      {make_request(site.server.url("/big"), [](RemoteRequest& q) { q.max_response_bytes = 4999; }),
       ClientErrorKind::TooLarge},
      {RemoteRequest("GET", site.server.url("/stall")), ClientErrorKind::Timeout},
      {RemoteRequest("GET", "http://127.0.0.1:1/"), ClientErrorKind::Connect},
      {RemoteRequest("GET", "file:///etc/passwd"), ClientErrorKind::InvalidRequest},
      {make_request(site.server.url("/hello"),
                    [](RemoteRequest& q) {
                      // Sent as it stands, this value would end the X line and add a second
                      // header, "Y: b".
                      q.headers = {{"X", "a\r\nY: b"}};
                    }),
       ClientErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto r = client.request_blocking(c.request);
    ASSERT_FALSE(r) << c.request.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.request.url << ": " << r.error().to_string();
  }
  // The cap is inclusive: a body of exactly 5000 bytes passes with a limit of 5000.
  auto at_cap = client.request_blocking(
      make_request(site.server.url("/big"), [](RemoteRequest& q) { q.max_response_bytes = 5000; }));
  ASSERT_TRUE(at_cap) << at_cap.error().to_string();
  EXPECT_EQ(at_cap->body.size(), 5000u);
}

class Downloads : public testing::Test {
 protected:
  // Lists every name in the directory, so a leftover temporary file would show up too. Sorting is
  // needed because directory_iterator gives no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must stay ahead of dir, which is initialised from its path.
  taluvo::testing::TempDir tmp{"client-dl-"};
  fs::path dir = tmp.path();
  Site site;
};

TEST_F(Downloads, WritesTheFileAndReportsProgress) {
  RemoteClient client;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto r = client.download_blocking(RemoteRequest("GET", site.server.url("/file")), dir / "out.bin",
                                    [&](std::uint64_t got, std::optional<std::uint64_t> total) {
                                      calls.emplace_back(got, total);
                                    });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body_bytes, 300000u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.bin"}));
  std::string data = read(dir / "out.bin");
  ASSERT_EQ(data.size(), 300000u);
  // Offset 10000 is the start of the second block, so this catches data that is shifted or out of
  // order.
  EXPECT_EQ(data.substr(10000, 3), "bbb");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(),
            std::make_pair(std::uint64_t{300000}, std::optional<std::uint64_t>(300000)));
  // Each report must be strictly larger than the one before, so repeated calls with an unchanged
  // count fail.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
}

TEST_F(Downloads, FailuresLeaveNoPartialFileAndKeepTheOldOne) {
  { std::ofstream(dir / "out.bin") << "previous"; }
  RemoteClientOptions fast;
  // Long enough for /cut to reset after its 50 ms pause, so that case ends as Io and not as
  // Timeout.
  fast.total_timeout = 500ms;
  RemoteClient client(fast);
  struct Case {
    std::string path;
    ClientErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{{"/missing", ClientErrorKind::Status},
                                         {"/cut", ClientErrorKind::Io},
                                         {"/stall", ClientErrorKind::Timeout}}) {
    int progress_calls = 0;
    auto r = client.download_blocking(
        RemoteRequest("GET", site.server.url(c.path)), dir / "out.bin",
        [&](std::uint64_t, std::optional<std::uint64_t>) { ++progress_calls; });
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().to_string();
    if (c.kind == ClientErrorKind::Status) {
      EXPECT_EQ(r.error().status, 404u);
      // The body of the 404 must not be counted as download progress.
      EXPECT_EQ(progress_calls, 0);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.bin"})) << c.path;
    EXPECT_EQ(read(dir / "out.bin"), "previous");
  }
}

TEST_F(Downloads, CancellationStopsAStalledTransferOnTheRuntime) {
  taluvo::base::Runtime runtime(2);
  runtime.start();
  // The request holds only a pointer to this token, so it has to outlive the transfer; fut.get()
  // below waits for that.
  taluvo::base::CancellationToken token;
  RemoteClient client;
  auto started = std::chrono::steady_clock::now();
  auto fut = boost::asio::co_spawn(
      runtime.context(),
      [&]() -> boost::asio::awaitable<
                std::expected<taluvo::net::RemoteStreamed, taluvo::net::ClientError>> {
        co_return co_await client.download(
            make_request(site.server.url("/stall"), [&](RemoteRequest& q) { q.cancel = &token; }),
            dir / "out.bin");
      },
      boost::asio::use_future);
  // Leaves time for the transfer to start and stall, so the cancel interrupts a running download.
  std::this_thread::sleep_for(200ms);
  token.cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Cancelled) << r.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(entries().empty());
}

TEST(RemoteClient, OpenDeliversTheHeadBeforeTheBodyIsComplete) {
  // Both flags are shared between the server's handler and the client side, and are declared
  // before the server so that they outlive it.
  std::atomic<bool> first_read{false};
  std::atomic<bool> server_saw_close{false};
  ScriptedServer server([&](Peer& p) {
    std::string head = p.read_head();
    p.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal byte counts: "first\n" is 6 bytes, and "second\n" further down
    // is 7.
    p.send("6\r\nfirst\n\r\n");
    // The rest only once the client has seen the first piece: a client that waited for the
    // whole body would stall here.
    taluvo::testing::eventually([&] { return first_read.load(); });
    if (head.find("/drop ") != std::string::npos) {
      // The client drops the stream now; the next write fails once it has gone.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        // Uses the raw socket because the result matters. MSG_NOSIGNAL turns a write to a closed
        // connection into an error return instead of a SIGPIPE that would end the process. The
        // loop is needed because the first write after the close can still succeed.
        if (::send(p.fd, "1\r\nx\r\n", 6, MSG_NOSIGNAL) < 0) {
          server_saw_close = true;
          return;
        }
      }
      return;
    }
    p.send("7\r\nsecond\n\r\n0\r\n\r\n");
  });
  taluvo::base::Runtime runtime(2);
  runtime.start();
  RemoteClient client;
  // The coroutine reaches its captures through this lambda object, which must therefore outlive
  // it; the get() calls below ensure that. The path and drop arguments are copied into the
  // coroutine's own frame.
  auto read_stream = [&](std::string path, bool drop) -> boost::asio::awaitable<std::string> {
    auto s = co_await client.open(RemoteRequest("GET", server.url(path)));
    if (!s) co_return s.error().to_string();
    std::string out =
        std::to_string(s->status()) + " " +
        std::string(taluvo::net::find_header(s->head().headers, "content-type").value_or("?")) +
        " |";
    for (;;) {
      auto c = co_await s->read_chunk();
      // Set before the result is examined, so the server is released even when the read failed.
      first_read = true;
      if (!c) co_return out + c.error().to_string();
      // An empty optional marks the normal end of the body, as opposed to an error.
      if (!*c) break;
      out += **c;
      // Leaving the loop ends the coroutine and destroys the stream with the body unfinished,
      // which is what the server's write loop waits to notice.
      if (drop) break;
    }
    co_return out;
  };
  auto whole = boost::asio::co_spawn(runtime.context(), read_stream("/events", false),
                                     boost::asio::use_future)
                   .get();
  EXPECT_EQ(whole, "200 text/event-stream |first\nsecond\n");
  // Without this reset the second handler would find the flag already set and not wait for its own
  // client.
  first_read = false;
  auto dropped =
      boost::asio::co_spawn(runtime.context(), read_stream("/drop", true), boost::asio::use_future)
          .get();
  EXPECT_EQ(dropped, "200 text/event-stream |first\n");
  EXPECT_TRUE(taluvo::testing::eventually([&] { return server_saw_close.load(); }));
}

TEST(RemoteClient, HonoursTheProxyEnvironment) {
  Site proxy;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.server.port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  RemoteClient client;
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy.
  auto r = client.request_blocking(RemoteRequest("GET", "http://remote.invalid/hello"));
  ::unsetenv("http_proxy");
  // The variable is removed before this check because a failing ASSERT returns at once and would
  // leave the proxy set for later tests.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, "hello there");
  // A plain-HTTP proxy receives the full URL as the request target, not just the path.
  EXPECT_TRUE(proxy.last_head().starts_with("GET http://remote.invalid/hello HTTP/1.1\r\n"))
      << proxy.last_head();
}

TEST_F(Downloads, RefusesAnUntrustedCertificateAndAcceptsItOnlyWhenTrusted) {
  taluvo::testing::SelfSignedServer tls(dir);
  TALUVO_REQUIRE(tls.ready, "a working openssl s_server (package openssl)");
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/";
  // A client with default options has no reason to trust the self-signed certificate, so the
  // handshake must fail as a Tls error.
  auto refused = RemoteClient().request_blocking(RemoteRequest("GET", url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Tls) << refused.error().to_string();

  RemoteClientOptions trusting;
  // A self-signed certificate is its own issuer, so the certificate file itself can serve as the
  // extra CA.
  trusting.extra_ca_file = tls.cert;
  auto accepted = RemoteClient(trusting).request_blocking(RemoteRequest("GET", url));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->status, 200u);
}

}  // namespace
