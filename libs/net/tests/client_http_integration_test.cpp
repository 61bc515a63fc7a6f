// The Beast HTTP client against scripted servers on loopback, including hostile ones that
// stall, reset or trickle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/scripted_http.hpp"
#include "taluvo/testing/temp_dir.hpp"
#include "taluvo/testing/tls_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using taluvo::net::ClientErrorKind;
using taluvo::net::HttpClient;
using taluvo::net::HttpClientOptions;
using taluvo::net::HttpRequest;

using Peer = taluvo::testing::ScriptedPeer;
using ScriptedServer = taluvo::testing::ScriptedHttpServer;

// TLS is set up before anything else, so its clean-up at exit comes after the shared runtime's
// threads have stopped: they may still be closing pooled TLS connections as the program ends.
const bool tls_set_up_first = OPENSSL_init_ssl(0, nullptr) == 1;

// The shared runtime outlives every client of the test binary (pooled connections still belong
// to it when a test's client goes away) and runs on two threads, so strand mistakes show up.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  return taluvo::testing::run(taluvo::testing::shared_runtime(), [&] { return body(); });
}

void sleep_until_stopped(const ScriptedServer* server) {
  server->wait_for_stop();
}

// A request built in place (the request types deliberately are not aggregates).
template <class F>
HttpRequest make_request(std::string method, std::string url, F&& edit) {
  HttpRequest r(std::move(method), std::move(url));
  edit(r);
  return r;
}

std::string ok(std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheResponse) {
  std::string seen;
  std::mutex m;
  ScriptedServer server([&](Peer& p) {
    auto req = p.read_request();
    {
      std::lock_guard lock(m);
      seen = req;
    }
    p.send(ok("pong", "X-Reply: 1\r\nX-Reply: 2\r\n"));
  });
  HttpClient client;
  auto r = run<std::expected<taluvo::net::HttpBufferedResponse, taluvo::net::ClientError>>(
      [&]() -> asio::awaitable<
                std::expected<taluvo::net::HttpBufferedResponse, taluvo::net::ClientError>> {
        HttpRequest req("POST", server.url("/a/b%20c?x=1&y=%2F"));
        req.headers = {{"X-Test", "yes"}, {"Content-Length", "999"}};
        req.body = "ping";
        co_return co_await client.fetch(std::move(req), 1024);
      });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->head.status, 200u);
  EXPECT_EQ(r->body, "pong");
  int replies = 0;
  for (const auto& [n, v] : r->head.headers) replies += n == "X-Reply";
  EXPECT_EQ(replies, 2);
  std::lock_guard lock(m);
  EXPECT_TRUE(seen.starts_with("POST /a/b%20c?x=1&y=%2F HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("X-Test: yes\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Host: 127.0.0.1:"), std::string::npos);
  // The caller's stale Content-Length is replaced by the real one.
  EXPECT_NE(seen.find("Content-Length: 4\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("999"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("\r\n\r\nping"));
}

TEST(HttpClient, KeepsAtMostItsIdleLimitPerHost) {
  ScriptedServer server([](Peer& p) {
    while (!p.read_request().empty()) p.send(ok("fine"));
  });
  HttpClientOptions options;
  options.max_idle_per_host = 4;
  HttpClient client(options);
  auto idle = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
    // Six exchanges at once, each on its own connection until its body is read.
    std::vector<taluvo::net::HttpResponse> open;
    for (int i = 0; i < 6; ++i) {
      auto r = co_await client.send(HttpRequest("GET", server.url("/")));
      EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
      if (r) open.push_back(std::move(*r));
    }
    for (auto& r : open) EXPECT_TRUE(co_await r.read_all(100));
    co_return client.idle_connections();
  });
  EXPECT_EQ(server.accepted(), 6);
  EXPECT_EQ(idle, 4u);
}

TEST(HttpClient, ReusesAConnectionOnlyAfterACleanExchange) {
  ScriptedServer server([](Peer& p) {
    for (;;) {
      auto req = p.read_request();
      if (req.empty()) return;
      if (req.find("GET /big") == 0)
        p.send(ok(std::string(200000, 'x')));
      else
        p.send(ok("fine"));
    }
  });
  HttpClient client;
  auto accepted = run<std::vector<int>>([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client.fetch(HttpRequest("GET", server.url("/small")), 100);
      EXPECT_TRUE(r && r->body == "fine") << (r ? r->body : r.error().to_string());
      out.push_back(server.accepted());
    }
    out.push_back(static_cast<int>(client.idle_connections()));
    {
      // Only the head and one chunk of the big body are read, then the response is dropped:
      // that connection must not be reused.
      auto r = co_await client.send(HttpRequest("GET", server.url("/big")));
      EXPECT_TRUE(r);
      auto chunk = co_await r->read_chunk();
      EXPECT_TRUE(chunk && *chunk && !(*chunk)->empty());
    }
    out.push_back(static_cast<int>(client.idle_connections()));
    auto r = co_await client.fetch(HttpRequest("GET", server.url("/small")), 100);
    EXPECT_TRUE(r && r->body == "fine");
    out.push_back(server.accepted());
    co_return out;
  });
  EXPECT_EQ(accepted, (std::vector<int>{1, 1, 1, 1, 0, 2}));
}

TEST(HttpClient, ReplacesAPooledConnectionTheServerClosed) {
  // Answers one request per connection without announcing it, as servers with short
  // keep-alive limits do.
  ScriptedServer server([](Peer& p) {
    p.read_request();
    p.send(ok("once"));
  });
  HttpClient client;
  auto bodies = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client.fetch(HttpRequest("GET", server.url()), 100);
      out.push_back(r ? r->body : r.error().to_string());
      // Give the server's close time to arrive, so the pooled connection is seen as dead (or
      // fails on use and is retried).
      if (i == 0) std::this_thread::sleep_for(50ms);
    }
    co_return out;
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"once", "once", "once"}));
  EXPECT_EQ(server.accepted(), 3);
}

TEST(HttpClient, StreamsChunkedBodiesBothWays) {
  std::string seen;
  std::mutex m;
  ScriptedServer server([&](Peer& p) {
    std::string req = p.read_until("\r\n0\r\n\r\n");
    {
      std::lock_guard lock(m);
      seen = req;
    }
    p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    p.send("5\r\nhello\r\n");
    std::this_thread::sleep_for(20ms);
    p.send("1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  HttpClient client;
  auto chunks = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces{"abc", "", "defgh"};
    std::size_t next = 0;
    HttpRequest req("PUT", server.url("/upload"));
    req.body_producer = [&]()
        -> asio::awaitable<std::expected<std::optional<std::string>, taluvo::net::ClientError>> {
      if (next == pieces.size()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(pieces[next++]);
    };
    auto r = co_await client.send(std::move(req));
    std::vector<std::string> out;
    if (!r) {
      out.push_back("error: " + r.error().to_string());
      co_return out;
    }
    EXPECT_TRUE(r->head().chunked);
    for (;;) {
      auto c = co_await r->read_chunk();
      if (!c) {
        out.push_back("error: " + c.error().to_string());
        break;
      }
      if (!*c) break;
      out.push_back(**c);
    }
    co_return out;
  });
  std::string joined;
  for (auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "hello world!");
  std::lock_guard lock(m);
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n")) << seen;
}

TEST(HttpClient, StreamedBodyWithDeclaredLengthMustMatchIt) {
  std::string seen;
  std::mutex m;
  ScriptedServer server([&](Peer& p) {
    auto req = p.read_request();
    {
      std::lock_guard lock(m);
      if (seen.empty()) seen = req;
    }
    p.send(ok("ok"));
  });
  HttpClient client;
  auto outcome = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::uint64_t declared : {6u, 9u}) {
      int calls = 0;
      HttpRequest req("POST", server.url());
      req.body_length = declared;
      req.body_producer = [&]()
          -> asio::awaitable<std::expected<std::optional<std::string>, taluvo::net::ClientError>> {
        if (calls++ < 2) co_return std::optional<std::string>("abc");
        co_return std::optional<std::string>{};
      };
      auto r = co_await client.fetch(std::move(req), 100);
      out.push_back(r ? r->body : r.error().to_string());
    }
    co_return out;
  });
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"ok", "request body shorter than its declared length"}));
  std::lock_guard lock(m);
  EXPECT_NE(seen.find("Content-Length: 6\r\n"), std::string::npos);
}

struct HostileCase {
  std::string name;
  std::function<void(Peer&, const ScriptedServer*)> script;
  HttpClientOptions options;
  std::size_t cap;
  // Expected outcome: the body, or the error kind.
  std::optional<std::string> body;
  ClientErrorKind kind = ClientErrorKind::Io;
};

class HostileServer : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsAsExpected) {
  const auto& c = GetParam();
  const ScriptedServer* self = nullptr;
  ScriptedServer server([&](Peer& p) { c.script(p, self); });
  self = &server;
  HttpClient client(c.options);
  auto r = run<std::expected<taluvo::net::HttpBufferedResponse, taluvo::net::ClientError>>(
      [&]() -> asio::awaitable<
                std::expected<taluvo::net::HttpBufferedResponse, taluvo::net::ClientError>> {
        co_return co_await client.fetch(HttpRequest("GET", server.url()), c.cap);
      });
  if (c.body) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, *c.body);
  } else {
    ASSERT_FALSE(r) << "body: " << r->body;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
  }
}

HttpClientOptions idle(std::chrono::milliseconds idle, std::chrono::milliseconds total = 0ms) {
  HttpClientOptions o;
  o.idle_timeout = idle;
  o.total_timeout = total;
  return o;
}

void trickle(Peer& p, std::string_view head, std::string_view body) {
  p.read_request();
  for (char ch : std::string(head) + std::string(body)) {
    p.send(std::string_view(&ch, 1));
    std::this_thread::sleep_for(15ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServer,
    testing::Values(
        HostileCase{"StallsBeforeTheHead",
                    [](Peer& p, const ScriptedServer* s) {
                      p.read_request();
                      sleep_until_stopped(s);
                    },
                    idle(0ms, 300ms), 100, std::nullopt, ClientErrorKind::Timeout},
        HostileCase{"StallsAfterTheHead",
                    [](Peer& p, const ScriptedServer* s) {
                      p.read_request();
                      p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
                      sleep_until_stopped(s);
                    },
                    idle(300ms), 1000, std::nullopt, ClientErrorKind::Timeout},
        HostileCase{"ResetsMidBody",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
                      std::this_thread::sleep_for(50ms);
                      p.reset();
                    },
                    idle(2000ms), 2000, std::nullopt, ClientErrorKind::Io},
        HostileCase{"ClosesMidChunkedBody",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart");
                    },
                    idle(2000ms), 2000, std::nullopt, ClientErrorKind::Io},
        // 1 byte every 15 ms for ~60 bytes: slower than nothing, faster than the idle limit.
        HostileCase{"TrickleWithinTheIdleLimit",
                    [](Peer& p, const ScriptedServer*) {
                      trickle(p, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789");
                    },
                    idle(300ms), 100, std::string("0123456789")},
        HostileCase{"TricklePastTheTotalLimit",
                    [](Peer& p, const ScriptedServer*) {
                      trickle(p, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789");
                    },
                    idle(300ms, 400ms), 100, std::nullopt, ClientErrorKind::Timeout},
        HostileCase{"DeclaredLengthOverTheCap",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send(ok(std::string(101, 'x')));
                    },
                    idle(2000ms), 100, std::nullopt, ClientErrorKind::TooLarge},
        HostileCase{"BodyAtTheCap",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send(ok(std::string(100, 'x')));
                    },
                    idle(2000ms), 100, std::string(100, 'x')},
        HostileCase{"ChunkedBodyOverTheCap",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                      for (int i = 0; i < 20; ++i) p.send("a\r\n0123456789\r\n");
                      p.send("0\r\n\r\n");
                    },
                    idle(2000ms), 100, std::nullopt, ClientErrorKind::TooLarge},
        HostileCase{"BodyEndsWithTheConnection",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
                    },
                    idle(2000ms), 100, std::string("until the end")},
        HostileCase{"InterimAnswersBeforeTheRealOne",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send("HTTP/1.1 100 Continue\r\n\r\n");
                      p.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + ok("real"));
                    },
                    idle(2000ms), 100, std::string("real")},
        HostileCase{"AnswersGarbage",
                    [](Peer& p, const ScriptedServer*) {
                      p.read_request();
                      p.send("SMTP ready\r\n\r\n");
                    },
                    idle(2000ms), 100, std::nullopt, ClientErrorKind::Protocol}),
    [](const testing::TestParamInfo<HostileCase>& param_info) { return param_info.param.name; });

TEST(HttpClient, CancellationEndsTheExchangeBeforeAndAfterTheHead) {
  const ScriptedServer* self = nullptr;
  ScriptedServer server([&](Peer& p) {
    auto req = p.read_request();
    if (req.find("GET /body") == 0) p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
    sleep_until_stopped(self);
  });
  self = &server;
  HttpClient client;
  auto kinds = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::string path : {std::string("/head"), std::string("/body")}) {
      taluvo::base::CancellationToken token;
      std::thread([token] {
        std::this_thread::sleep_for(150ms);
        token.cancel();
      }).detach();
      auto r = co_await client.fetch(
          make_request("GET", server.url(path), [&](HttpRequest& q) { q.cancel = &token; }), 1000);
      out.push_back(r ? "done" : r.error().to_string());
    }
    taluvo::base::CancellationToken already;
    already.cancel();
    auto r = co_await client.fetch(
        make_request("GET", server.url("/x"), [&](HttpRequest& q) { q.cancel = &already; }), 1);
    out.push_back(r ? "done" : r.error().to_string());
    co_return out;
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"request cancelled", "request cancelled",
                                             "request cancelled"}));
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST(HttpClient, ReportsRefusedConnectionsAndBadUrls) {
  int port = 0;
  {
    ScriptedServer gone([](Peer&) {});
    port = std::stoi(gone.url().substr(17));
  }
  HttpClient client;
  std::vector<std::string> urls{"http://127.0.0.1:" + std::to_string(port) + "/",
                                "ftp://127.0.0.1/", "not a url", "http://127.0.0.1:1/#frag"};
  HttpRequest injected("GET", "http://127.0.0.1:1/");
  injected.headers = {{"X", "a\r\nInjected: 1"}, {"Y", ""}};
  auto kinds =
      run<std::vector<ClientErrorKind>>([&]() -> asio::awaitable<std::vector<ClientErrorKind>> {
        std::vector<ClientErrorKind> out;
        for (const std::string& url : urls) {
          auto r = co_await client.fetch(HttpRequest("GET", url), 10);
          out.push_back(r ? ClientErrorKind::Closed : r.error().kind);
        }
        auto bad = co_await client.fetch(injected, 10);
        out.push_back(bad ? ClientErrorKind::Closed : bad.error().kind);
        co_return out;
      });
  EXPECT_EQ(kinds, (std::vector<ClientErrorKind>{
                       ClientErrorKind::Connect, ClientErrorKind::InvalidRequest,
                       ClientErrorKind::InvalidRequest, ClientErrorKind::InvalidRequest,
                       ClientErrorKind::InvalidRequest}));
}

// https:// is checked as strictly as the libcurl client checks it: the chain against the trust
// store, then the name or address the URL gives.
TEST(HttpClient, HttpsVerifiesTheCertificateAndTheNameItIsFor) {
  taluvo::testing::TempDir dir{"client-tls-"};
  taluvo::testing::SelfSignedServer tls(dir.path());
  TALUVO_REQUIRE(tls.ready, "a working openssl s_server (package openssl)");
  const std::string port = std::to_string(tls.port);
  HttpClientOptions trusting;
  trusting.extra_ca_file = tls.cert;
  struct Case {
    std::string url;
    bool trusted;
    std::optional<ClientErrorKind> error;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + port + "/", false, ClientErrorKind::Tls},
      {"https://127.0.0.1:" + port + "/", true, std::nullopt},
      // The certificate names 127.0.0.1 only.
      {"https://localhost:" + port + "/", true, ClientErrorKind::Tls},
  };
  for (const auto& c : cases) {
    HttpClient client(c.trusted ? trusting : HttpClientOptions{});
    auto r = run<std::expected<taluvo::net::HttpBufferedResponse, taluvo::net::ClientError>>(
        [&]() -> asio::awaitable<
                  std::expected<taluvo::net::HttpBufferedResponse, taluvo::net::ClientError>> {
          co_return co_await client.fetch(HttpRequest("GET", c.url), 1 << 20);
        });
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().kind, *c.error) << c.url << ": " << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().to_string();
      EXPECT_EQ(r->head.status, 200u);
      EXPECT_NE(r->body.find("s_server"), std::string::npos) << r->body.substr(0, 200);
    }
  }
}

// https:// goes through the environment's proxy with a CONNECT tunnel, as the libcurl client
// does, unless no_proxy names the host; the certificate is still checked end to end.
TEST(HttpClient, HttpsTunnelsThroughTheEnvironmentsProxy) {
  taluvo::testing::TempDir dir{"client-proxy-"};
  taluvo::testing::SelfSignedServer tls(dir.path());
  TALUVO_REQUIRE(tls.ready, "a working openssl s_server (package openssl)");
  std::mutex mutex;
  std::vector<std::string> heads;
  ScriptedServer proxy([&](Peer& p) {
    auto head = p.read_head();
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tls.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    p.send("HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{p.fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(up);
  });
  struct Env {
    ~Env() {
      ::unsetenv("https_proxy");
      ::unsetenv("no_proxy");
    }
  } restore;
  ::setenv("https_proxy", ("http://user:pass@127.0.0.1:" + std::to_string(proxy.port())).c_str(),
           1);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  HttpClientOptions trusting;
  trusting.extra_ca_file = tls.cert;
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/";
  auto fetch = [&] {
    HttpClient client(trusting);
    return run<int>([&]() -> asio::awaitable<int> {
      auto r = co_await client.fetch(HttpRequest("GET", url), 1 << 20);
      EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
      co_return r ? static_cast<int>(r->head.status) : 0;
    });
  };
  // An address is bypassed only when named whole, never as a domain suffix.
  for (const char* bypass : {"", ".0.0.1, example.com", "example.com, 127.0.0.1"}) {
    ::setenv("no_proxy", bypass, 1);
    EXPECT_EQ(fetch(), 200) << bypass;
  }
  EXPECT_EQ(proxy.accepted(), 2);  // the last request went direct
  std::lock_guard lock(mutex);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(
      heads[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(tls.port) + " HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos)
      << heads[0];
}

}  // namespace
