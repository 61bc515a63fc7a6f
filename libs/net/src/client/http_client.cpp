// HTTP/1.1 client on Beast. Every connection lives on its own strand: its socket operations,
// its time-outs and the cancellation of the caller's token all run there, so nothing touches a
// socket from two threads even on a multi-threaded io_context.
#include "taluvo/net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "client_common.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Makes each co_await yield a tuple that starts with the error code instead of throwing, so
// failures are handled as values at the call.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked for per socket read, and also the size of the body chunk buffer, so one piece from
// read_chunk() holds at most 65536 bytes.
constexpr std::size_t kReadSize = 64 * 1024;

ClientError make_error(ClientErrorKind kind, std::string message) {
  return ClientError{.kind = kind, .message = std::move(message)};
}

// One socket with its optional TLS layer and the bytes read ahead from it. Ownership moves along:
// exchange() opens it, an HttpResponse::Impl holds it while the body is read, and then it goes to
// the pool, to an UpgradedStream, or is closed. Cancellation watches hold it weakly, so they do
// not keep it open.
struct Connection {
  using Strand = asio::strand<asio::any_io_executor>;
  using TlsStream = asio::ssl::stream<beast::tcp_stream&>;
  explicit Connection(Strand s) : strand(s), stream(s) {}

  Strand strand;
  beast::tcp_stream stream;
  // Over `stream` for https://; declared after it, so it goes first.
  std::unique_ptr<TlsStream> tls;
  // Bytes received but not yet parsed. The read that completes a response head may bring the start
  // of the body, which next_chunk() takes from here before it reads the socket. It has to be empty
  // when the connection is pooled, or the leftovers would be parsed as the next response.
  beast::flat_buffer buffer;
  // Set when the connection comes out of the pool. A failure on such a connection may just mean
  // that the server had closed it while idle, which is what makes a retry worthwhile.
  bool reused = false;
  bool cancelled = false;  // set on the strand by the cancellation watch
  Clock::time_point idle_since{};

  // Stops the pending operation and makes later ones fail too, through the shutdown. The flag goes
  // first so that a coroutine resumed by the resulting error finds it set and reports Cancelled,
  // not an I/O error. Errors are ignored because the socket may not be open or connected yet.
  void abort() {
    cancelled = true;
    beast::error_code ignored;
    stream.socket().cancel(ignored);
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Runs an I/O operation on the byte stream: TLS over TCP for https://, TCP itself otherwise.
  template <class Op>
  auto io(Op&& op) {
    // `op` is a generic callable, instantiated for both stream types; both calls must return the
    // same type for the conditional to compile, which the awaitables used here do.
    return tls ? op(*tls) : op(stream);
  }

  // A pooled connection that the peer closed (or wrote to unasked) is readable; it is unusable.
  bool looks_alive() const {
    pollfd p{};
    p.fd = const_cast<beast::tcp_stream&>(stream).socket().native_handle();
    p.events = POLLIN | POLLRDHUP;
    // A zero time-out makes poll() return at once, so this can run under the pool's mutex. A
    // result of 0 means no event at all; errors and hang-ups are reported by poll() even when not
    // asked for, so they also count as not alive.
    return stream.socket().is_open() && ::poll(&p, 1, 0) == 0;
  }
};

// The time budget of one exchange: the total deadline and the idle limit per I/O operation.
struct Budget {
  std::optional<Clock::time_point> deadline;
  milliseconds idle{0};
  milliseconds total{0};

  // Fixes the deadline as a point in time, so that it keeps running across connect, request,
  // response head and body reads. A total of 0 means no deadline, and an idle limit of 0 means no
  // limit per operation.
  static Budget start(milliseconds total, milliseconds idle) {
    Budget b;
    b.idle = idle;
    b.total = total;
    if (total.count() > 0) b.deadline = Clock::now() + total;
    return b;
  }

  // Arms the stream's timer for the next operation; false when the total budget is spent.
  // With `connect` set, the connect limit replaces the idle limit.
  bool arm(beast::tcp_stream& stream, std::optional<milliseconds> connect = std::nullopt) const {
    // The shorter of the per-operation limit and the time left wins. With an idle limit of 30 s
    // and 5 s left, the timer is set to 5 s; with 60 s left it is set to 30 s. When neither
    // applies, the timer is switched off so that an earlier limit does not carry over.
    std::optional<Clock::duration> limit;
    if (connect) {
      if (connect->count() > 0) limit = *connect;
    } else if (idle.count() > 0) {
      limit = idle;
    }
    if (deadline) {
      auto left = *deadline - Clock::now();
      // Refused here rather than passed on as a zero or negative time-out; callers then report a
      // time-out without starting the operation.
      if (left <= Clock::duration::zero()) return false;
      limit = limit ? std::min(*limit, left) : left;
    }
    if (limit)
      stream.expires_after(*limit);
    else
      stream.expires_never();
    return true;
  }

  bool total_spent() const { return deadline && Clock::now() >= *deadline; }

  // The timer alone does not tell which limit cut it short, so the clock decides: once the
  // deadline has passed the total is blamed, otherwise the idle limit. `phase` fills the second
  // text, as in "no data received for 30000 ms".
  ClientError timeout_error(std::string_view phase) const {
    if (total_spent())
      return make_error(ClientErrorKind::Timeout,
                        "request timed out after " + std::to_string(total.count()) + " ms");
    return make_error(ClientErrorKind::Timeout, "no data " + std::string(phase) + " for " +
                                                    std::to_string(idle.count()) + " ms");
  }
};

// Runs `body` on the connection's strand. A failure the caller's own Asio cancellation caused
// (a deadline or a stop that won a race) ends the caller as an abandoned wait, so that race
// reports its deadline or stop rather than an I/O error.
// Both arguments are the caller's named variables (g++ 12 destroys temporaries passed to a
// coroutine inside a co_await expression twice).
template <class Body>
asio::awaitable<typename std::invoke_result_t<Body&>::value_type> abandonable(
    const Connection::Strand& strand, Body& body) {
  auto r = co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  // Checked for failures alone; a result that arrived is handed on without asking whether the
  // caller was abandoned meanwhile.
  if (!r) co_await base::throw_if_abandoned();
  co_return r;
}

}  // namespace

namespace {

// Empties the pools of a context's connections when that context shuts down. A pool may outlive
// the context its sockets belong to (a proxy's own runtime ends before the client it shares);
// closing them afterwards would touch services already destroyed. Registered after the socket
// services, it shuts down before them, so the sockets still close cleanly.
class IdlePoolGuard final : public asio::execution_context::service {
 public:
  using key_type = IdlePoolGuard;
  // Asio looks services up by this id, so use_service() creates one guard per execution context
  // and returns the same one afterwards.
  static inline asio::execution_context::id id;
  explicit IdlePoolGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Adds a callback to run once at the context's shutdown. Locked because clients on different
  // threads may share a context and enlist at the same time.
  void enlist(std::function<void()> drop) {
    std::lock_guard lock(mutex_);
    drops_.push_back(std::move(drop));
  }

 private:
  void shutdown() override {
    // The list is swapped out under the lock and run after it is released, so the guard's mutex is
    // not held while the callbacks take a client's pool mutex and close sockets.
    std::vector<std::function<void()>> drops;
    {
      std::lock_guard lock(mutex_);
      drops.swap(drops_);
    }
    for (auto& drop : drops) drop();
  }

  std::mutex mutex_;
  std::vector<std::function<void()>> drops_;
};

}  // namespace

// The part of a client that its responses share: options, connection pool and TLS context. Each
// HttpResponse::Impl holds a reference, so a body can be read to its end and its connection
// returned even after the HttpClient is gone. `mutex` guards the pool, `guarded` and the creation
// of the TLS context.
struct HttpClient::Shared : std::enable_shared_from_this<HttpClient::Shared> {
  explicit Shared(HttpClientOptions o) : options(o) {}

  using Key = std::pair<const void*, std::string>;  // io context, scheme://host:port
  HttpClientOptions options;
  mutable std::mutex mutex;
  // Each list is ordered by time of return: the newest at the back, where take() looks first, and
  // the oldest at the front, where give_back() evicts.
  std::map<Key, std::deque<std::shared_ptr<Connection>>> idle;
  std::shared_ptr<asio::ssl::context> tls_context;  // made at the first https:// request

  std::expected<std::shared_ptr<asio::ssl::context>, ClientError> tls() {
    std::lock_guard lock(mutex);
    if (tls_context) return tls_context;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_default_verify_paths(ec);
    if (ec)
      return std::unexpected(
          ClientError{.kind = ClientErrorKind::Tls,
                      .message = "cannot load the system trust store: " + ec.message()});
    // Adds to the system trust store loaded above; it does not replace it.
    if (options.extra_ca_file) {
      ctx->load_verify_file(options.extra_ca_file->string(), ec);
      if (ec)
        return std::unexpected(ClientError{
            .kind = ClientErrorKind::Tls,
            .message = "cannot load " + options.extra_ca_file->string() + ": " + ec.message()});
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    tls_context = ctx;
    return ctx;
  }

  // Hands out a pooled connection that is young enough and still quiet, or null when there is
  // none. Candidates that fail the test are closed as the loop goes on. The age test is strict, so
  // a pool_idle_timeout of 0 means that nothing is reused.
  std::shared_ptr<Connection> take(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    auto now = Clock::now();
    while (!list.empty()) {
      auto conn = std::move(list.back());  // most recently used first: least likely timed out
      list.pop_back();
      if (now - conn->idle_since < options.pool_idle_timeout && conn->looks_alive()) {
        // Keeps the map free of empty lists. This erases what `list` refers to, so neither `list`
        // nor `it` may be used afterwards.
        if (list.empty()) idle.erase(it);
        conn->reused = true;
        conn->cancelled = false;
        return conn;
      }
    }
    // The loop ends here only after emptying the list, so the entry can go without closing a
    // usable connection.
    idle.erase(it);
    return nullptr;
  }

  // Puts a connection in the pool once its response has been read completely. With
  // max_idle_per_host at 0 it returns at once, and the connection closes when its last reference
  // goes.
  void give_back(const Key& key, std::shared_ptr<Connection> conn) {
    if (options.max_idle_per_host == 0) return;
    conn->idle_since = Clock::now();
    conn->stream.expires_never();
    // Looked up before the connection is moved into the list, because `conn` is null after that.
    auto& context = asio::query(conn->stream.get_executor(), asio::execution::context);
    // Declared outside the locked block so that an evicted connection is closed after the mutex is
    // released.
    std::shared_ptr<Connection> dropped;
    bool enlist = false;
    {
      std::lock_guard lock(mutex);
      // True the first time a context is seen, so each context gets one shutdown callback from
      // this pool rather than one per returned connection.
      enlist = guarded.insert(key.first).second;
      auto& list = idle[key];
      list.push_back(std::move(conn));
      // One connection was just added, so evicting one restores the limit: with a limit of 2, a
      // third return pushes out the one idle longest.
      if (list.size() > options.max_idle_per_host) {
        dropped = std::move(list.front());
        list.pop_front();
      }
    }
    if (enlist)
      asio::use_service<IdlePoolGuard>(context).enlist([weak = weak_from_this(), ctx = key.first] {
        if (auto self = weak.lock()) self->drop_context(ctx);
      });
  }

  // Closes every pooled connection of one context, outside the lock.
  void drop_context(const void* ctx) {
    // Declared before the locked block, so the collected connections are destroyed at the end of
    // the function, after the lock is gone.
    std::vector<std::shared_ptr<Connection>> closing;
    {
      std::lock_guard lock(mutex);
      // Forgetting the context matters because a later one may be created at the same address; it
      // then counts as new and gets its own callback.
      guarded.erase(ctx);
      for (auto it = idle.begin(); it != idle.end();) {
        if (it->first.first != ctx) {
          ++it;
          continue;
        }
        for (auto& c : it->second) closing.push_back(std::move(c));
        it = idle.erase(it);
      }
    }
  }

  std::set<const void*> guarded;  // contexts whose shutdown empties this pool
};

// What a response needs between send() and the end of its body. `conn` is null once finish() or
// fail() has run, so `done` has to be checked before the connection is touched. `parser` is a
// reference into this same object, so an Impl must stay where it was made; it is therefore passed
// around by unique_ptr.
struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Shared> shared;
  HttpClient::Shared::Key key;
  std::shared_ptr<Connection> conn;
  // Re-created in place after an interim (1xx) answer; `parser` keeps referring to it.
  std::optional<http::response_parser<http::buffer_body>> parser_storage{std::in_place};
  http::response_parser<http::buffer_body>& parser = *parser_storage;
  HttpResponseHead head;
  Budget budget;
  // Not owned. Each body read looks at the token again, so it has to outlive the reading of the
  // response, not just the call to send().
  const base::CancellationToken* cancel = nullptr;
  bool reusable = true;  // the request allowed keep-alive
  bool done = false;
  bool failed = false;
  // The parser writes decoded body bytes here; next_chunk() copies them into the string it
  // returns.
  std::vector<char> chunk = std::vector<char>(kReadSize);

  // Called once the body has ended cleanly.
  void finish() {
    done = true;
    // Reuse needs agreement from both sides, no bytes left over and no cancel. `reusable` carries
    // the request's side and keep_alive() the response's. Left-over bytes would be taken for the
    // start of the next answer, and a cancelled socket has been shut down.
    if (conn && reusable && parser.keep_alive() && conn->buffer.size() == 0 && !conn->cancelled)
      shared->give_back(key, std::move(conn));
    // Drops the connection when it was not pooled; after the move above it is already null and
    // this changes nothing.
    conn.reset();
  }

  void fail() {
    failed = true;
    done = true;
    conn.reset();  // closes the socket
  }

  asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_chunk();
};

namespace {

// Turns an error code into the client's error, or nullopt when there is none. The order matters:
// abort() surfaces as an ordinary I/O error, so the cancelled flag is looked at before the code
// itself, and a time-out is told apart before the general cases.
std::optional<ClientError> io_error(const Connection& conn, const Budget& budget,
                                    beast::error_code ec, std::string_view phase) {
  if (!ec) return std::nullopt;
  if (conn.cancelled) return make_error(ClientErrorKind::Cancelled, "request cancelled");
  if (ec == beast::error::timeout) return budget.timeout_error(phase);
  if (ec == asio::error::eof)
    return make_error(ClientErrorKind::Io, "connection closed by the server");
  return make_error(ClientErrorKind::Io, ec.message());
}

// Header fields the client computes itself; copies from a forwarded request are dropped.
bool managed_header(std::string_view name) {
  return base::text::ascii_iequals(name, "content-length") ||
         base::text::ascii_iequals(name, "transfer-encoding");
}

// Fills the request line and headers for both kinds of request body, leaving the framing fields to
// the caller. Each field is validated before the managed ones are skipped, so a malformed
// Content-Length is still an error rather than silently dropped.
template <class Body>
std::optional<ClientError> fill_head(http::request<Body>& req, const HttpRequest& r,
                                     const detail::ParsedUrl& url) {
  req.version(11);
  // Set as text so that methods unknown to Beast can be sent as well.
  req.method_string(r.method);
  req.target(url.target);
  bool has_host = false;
  for (const auto& [name, value] : r.headers) {
    if (!detail::valid_header_field(name, value))
      return make_error(ClientErrorKind::InvalidRequest, "invalid header field: " + name);
    if (managed_header(name)) continue;
    if (base::text::ascii_iequals(name, "host")) has_host = true;
    // insert() keeps repeated fields, where set() would replace the earlier ones.
    req.insert(name, value);
  }
  // A Host given by the caller wins over the one from the URL, so a request can name a different
  // virtual host than the one it connects to.
  if (!has_host) req.set(http::field::host, url.host_header);
  return std::nullopt;
}

// Accepts a non-empty HTTP token: no controls, spaces, non-ASCII bytes or separators. The method
// is written straight into the request line, where a space or line break would change how the line
// is split.
bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= 32 || c >= 127 || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  return true;
}

struct Attempt {
  std::expected<std::unique_ptr<HttpResponse::Impl>, ClientError> result;
  bool stale = false;  // a reused connection failed before any response byte: safe to retry
};

// Verifies the server as libcurl does for RemoteClient: the chain against the trust store, then
// the host name (no partial wildcards) or the IP address the URL names.
asio::awaitable<std::optional<ClientError>> handshake(Connection& conn,
                                                      const detail::ParsedUrl& url,
                                                      asio::ssl::context& ctx, const Budget& budget,
                                                      milliseconds connect_timeout) {
  // Kept in the connection, because from here on io() routes reads and writes through it. It
  // refers to conn.stream, so time-outs armed on that stream apply to TLS operations too.
  conn.tls = std::make_unique<Connection::TlsStream>(conn.stream, ctx);
  SSL* ssl = conn.tls->native_handle();
  beast::error_code ec;
  auto ip = asio::ip::make_address(url.host, ec);
  // A host that does not parse as an address is a name: it is sent as the server name, so a server
  // with several certificates can choose, and it is the name the certificate must match. An
  // address is not sent as a server name, only checked against the addresses in the certificate.
  if (ec) {
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
        SSL_set1_host(ssl, url.host.c_str()) != 1)
      co_return make_error(ClientErrorKind::Tls, "cannot set the TLS host name");
    // A certificate for "*.example.com" still matches, while one for "w*.example.com" does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
    co_return make_error(ClientErrorKind::Tls, "cannot set the TLS peer address");
  }
  // The connect limit starts afresh for this step. With a limit of 10 s, a TCP connect of 8 s
  // followed by a handshake of 8 s passes, unless the total deadline comes first.
  if (!budget.arm(conn.stream, connect_timeout)) co_return budget.timeout_error("connecting");
  auto [hec] = co_await conn.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (!hec) co_return std::nullopt;
  if (conn.cancelled) co_return make_error(ClientErrorKind::Cancelled, "request cancelled");
  if (hec == beast::error::timeout) {
    if (budget.total_spent()) co_return budget.timeout_error("connecting");
    co_return make_error(ClientErrorKind::Timeout,
                         "TLS handshake with " + url.host_header + " timed out after " +
                             std::to_string(connect_timeout.count()) + " ms");
  }
  std::string why = hec.message();
  // When the certificate was the problem, the verification result says why, for example that it
  // has expired; the handshake's own message would just say that verification failed.
  if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) why = X509_verify_cert_error_string(v);
  co_return make_error(ClientErrorKind::Tls,
                       "TLS handshake with " + url.host_header + " failed: " + why);
}

// The proxy an https:// request goes through, read from the environment as libcurl reads it:
// https_proxy (or HTTPS_PROXY), "host:port" or "http://[user:password@]host[:port]" (port 1080
// when none is given), unless no_proxy (or NO_PROXY) is "*" or names the host or a domain above
// it.
struct Proxy {
  std::string host;
  std::uint16_t port = 1080;
  std::string authority;                     // host:port, for messages
  std::optional<std::string> authorization;  // Proxy-Authorization value
};

// The lower-case variable wins, and an empty one counts as unset, so the upper-case one is then
// tried. Null means that neither has a value.
const char* env_either(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

// Walks the comma-separated list and compares each entry with the whole host, then as a parent
// domain. Leading dots are removed, so ".example.com" and "example.com" mean the same, and empty
// entries are skipped.
bool bypasses_proxy(std::string_view host) {
  const char* list = env_either("no_proxy", "NO_PROXY");
  if (!list) return false;
  beast::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  const bool is_ip = !not_ip;  // an address matches only itself, never as a domain suffix
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = base::text::trim_ascii(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (base::text::ascii_iequals(host, entry)) return true;
    // The character before the suffix must be a dot. For entry "example.com", host
    // "api.example.com" has one at index 15 - 11 - 1 = 3 and matches; "badexample.com" has a "d"
    // at index 2 and does not.
    if (!is_ip && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        base::text::ascii_iequals(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

// There are three outcomes: an error for a proxy setting that cannot be used, an empty optional
// for a direct connection, or the proxy. A bad setting fails the request instead of quietly going
// direct, but a host covered by no_proxy never gets as far as parsing it.
std::expected<std::optional<Proxy>, ClientError> https_proxy_for(std::string_view host) {
  const char* value = env_either("https_proxy", "HTTPS_PROXY");
  if (!value || bypasses_proxy(host)) return std::optional<Proxy>();
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !base::text::ascii_iequals(parsed->scheme(), "http") ||
      parsed->encoded_host().empty())
    return std::unexpected(make_error(ClientErrorKind::Connect,
                                      "unsupported proxy in https_proxy (an http:// "
                                      "proxy is needed)"));
  Proxy p;
  p.host = parsed->host_type() == boost::urls::host_type::ipv6
               ? parsed->host_ipv6_address().to_string()
               : std::string(parsed->host());
  if (parsed->has_port() && parsed->port_number() != 0) p.port = parsed->port_number();
  // Built from host and port alone, so error messages that show it do not carry the user name or
  // password. Unlike `host`, it keeps the brackets of an IPv6 address.
  p.authority = std::string(parsed->encoded_host()) + ":" + std::to_string(p.port);
  if (parsed->has_userinfo())
    p.authorization = "Basic " + base::encoding::base64_encode(std::string(parsed->user()) + ":" +
                                                               std::string(parsed->password()));
  return std::optional<Proxy>(std::move(p));
}

// Opens the tunnel to the request's host through the proxy the connection is connected to.
asio::awaitable<std::optional<ClientError>> tunnel(Connection& conn, const detail::ParsedUrl& url,
                                                   const Proxy& proxy, const Budget& budget,
                                                   milliseconds connect_timeout) {
  // A colon in the host can only come from an IPv6 address here, since ParsedUrl keeps the port
  // apart. CONNECT needs the port even when it is the default, so the target looks like
  // "example.com:443" or "[2001:db8::1]:443".
  std::string target = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                       ":" + std::to_string(url.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (proxy.authorization) req.set(http::field::proxy_authorization, *proxy.authorization);
  if (!budget.arm(conn.stream, connect_timeout)) co_return budget.timeout_error("connecting");
  // Uses conn.stream directly: the talk with the proxy is plain HTTP, and the TLS layer is created
  // later, over the open tunnel.
  auto [wec, wn] = co_await http::async_write(conn.stream, req, use_tuple);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  beast::error_code rec;
  if (!wec) {
    if (!budget.arm(conn.stream, connect_timeout)) co_return budget.timeout_error("connecting");
    auto [ec, n] = co_await http::async_read_header(conn.stream, conn.buffer, parser, use_tuple);
    rec = ec;
  }
  // A cancel during either the write or the read is reported here, ahead of the error it caused.
  if (conn.cancelled) co_return make_error(ClientErrorKind::Cancelled, "request cancelled");
  if (wec || rec)
    co_return make_error(ClientErrorKind::Connect,
                         "proxy " + proxy.authority + " failed: " + (wec ? wec : rec).message());
  unsigned status = parser.get().result_int();
  // Besides a status outside 2xx, bytes after the head are refused. The handshake reads from the
  // socket and not from conn.buffer, so it would miss them, and they would later be mistaken for
  // part of a response.
  if (status < 200 || status > 299 || conn.buffer.size() > 0)
    co_return make_error(ClientErrorKind::Connect, "proxy " + proxy.authority +
                                                       " refused the tunnel to " + target +
                                                       " (HTTP " + std::to_string(status) + ")");
  co_return std::nullopt;
}

asio::awaitable<std::optional<ClientError>> connect(Connection& conn, const detail::ParsedUrl& url,
                                                    const Budget& budget,
                                                    milliseconds connect_timeout,
                                                    asio::ssl::context* tls) {
  std::optional<Proxy> proxy;
  if (tls) {
    auto p = https_proxy_for(url.host);
    if (!p) co_return p.error();
    proxy = std::move(*p);
  }
  // From here to the TCP connect these stand for the proxy when there is one; the tunnel and the
  // handshake still use `url`, the real destination.
  const std::string& host = proxy ? proxy->host : url.host;
  const std::uint16_t port = proxy ? proxy->port : url.port;
  const std::string& label = proxy ? proxy->authority : url.host_header;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup; a parse error just means that the host is a name.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(conn.strand);
    auto [rec, results] = co_await resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
    // abort() acts on the socket and does not stop a lookup, so a cancel during it is noticed
    // here, before a connection is opened.
    if (conn.cancelled) co_return make_error(ClientErrorKind::Cancelled, "request cancelled");
    if (rec)
      co_return make_error(ClientErrorKind::Connect,
                           "cannot resolve " + host + ": " + rec.message());
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  // One timer covers the whole list of endpoints, which are tried in turn until one accepts.
  if (!budget.arm(conn.stream, connect_timeout)) co_return budget.timeout_error("connecting");
  auto [cec, ep] = co_await conn.stream.async_connect(endpoints, use_tuple);
  if (cec) {
    if (conn.cancelled) co_return make_error(ClientErrorKind::Cancelled, "request cancelled");
    if (cec == beast::error::timeout) {
      if (budget.total_spent()) co_return budget.timeout_error("connecting");
      co_return make_error(ClientErrorKind::Timeout, "connect to " + label + " timed out after " +
                                                         std::to_string(connect_timeout.count()) +
                                                         " ms");
    }
    co_return make_error(ClientErrorKind::Connect,
                         "cannot connect to " + label + ": " + cec.message());
  }
  // Small writes go out without waiting for earlier ones to be acknowledged. The error is not
  // looked at, since the connection also works without the option.
  conn.stream.socket().set_option(tcp::no_delay(true), ec);
  if (proxy) {
    // The tunnel has to be open before the handshake starts, so that TLS is spoken with the
    // destination and not with the proxy.
    if (auto e = co_await tunnel(conn, url, *proxy, budget, connect_timeout)) co_return e;
  }
  if (tls) co_return co_await handshake(conn, url, *tls, budget, connect_timeout);
  co_return std::nullopt;
}

// Writes a serializer's output piece by piece so that the idle limit applies per write.
template <class Serializer>
asio::awaitable<beast::error_code> write_all(Connection& conn, Serializer& sr, const Budget& budget,
                                             bool header_only) {
  // With `header_only` the loop stops as soon as the head is out, before the serializer goes on to
  // end the empty body; the pieces from the body producer then follow as the real body.
  while (header_only ? !sr.is_header_done() : !sr.is_done()) {
    if (!budget.arm(conn.stream)) co_return beast::error::timeout;
    auto [ec, n] =
        co_await conn.io([&](auto& s) { return http::async_write_some(s, sr, use_tuple); });
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

// Sends the buffer in as many partial writes as it takes and arms the timer for each, so a large
// piece to a slow peer does not hit the idle limit as long as some bytes keep moving. `data` is a
// view; the caller keeps the bytes alive.
asio::awaitable<beast::error_code> write_buffer(Connection& conn, asio::const_buffer data,
                                                const Budget& budget) {
  while (data.size() > 0) {
    if (!budget.arm(conn.stream)) co_return beast::error::timeout;
    auto [ec, n] = co_await conn.io([&](auto& s) { return s.async_write_some(data, use_tuple); });
    if (ec) co_return ec;
    data += n;
  }
  co_return beast::error_code{};
}

// Sends the head and body, and returns nullopt on success. A body held in memory goes out through
// one serializer; a produced body is sent piece by piece after the head, framed by its declared
// length or, without one, as chunks. After an error the request may be half sent, so the
// connection cannot be used for another one.
asio::awaitable<std::optional<ClientError>> write_request(Connection& conn, HttpRequest& r,
                                                          const detail::ParsedUrl& url,
                                                          const Budget& budget, bool& any_written) {
  auto fail = [&](beast::error_code ec) { return io_error(conn, budget, ec, "sent"); };
  if (!r.body_producer) {
    http::request<http::string_body> req;
    if (auto e = fill_head(req, r, url)) co_return e;
    req.body() = r.body;
    // Sets Content-Length from the body just assigned, so it has to come after that assignment.
    req.prepare_payload();
    http::request_serializer<http::string_body> sr(req);
    auto ec = co_await write_all(conn, sr, budget, false);
    any_written = true;
    co_return fail(ec);
  }

  http::request<http::empty_body> req;
  if (auto e = fill_head(req, r, url)) co_return e;
  if (r.body_length)
    req.content_length(*r.body_length);
  else
    req.chunked(true);
  http::request_serializer<http::empty_body> sr(req);
  if (auto ec = co_await write_all(conn, sr, budget, true); ec) co_return fail(ec);
  any_written = true;

  std::uint64_t sent = 0;
  for (;;) {
    // The producer answers with an error, which ends the request, with nullopt at the end of the
    // body, or with a piece of data.
    auto piece = co_await r.body_producer();
    // The producer may have waited a long time, so the flag is checked before its answer is used.
    if (conn.cancelled) co_return make_error(ClientErrorKind::Cancelled, "request cancelled");
    if (!piece) co_return piece.error();
    if (!*piece) break;
    const std::string& data = **piece;
    // Skipped because a chunk of size zero marks the end of a chunked body; sending one would cut
    // the body short.
    if (data.empty()) continue;
    sent += data.size();
    beast::error_code ec;
    if (r.body_length) {
      // Checked before the piece is written, so the server does not get bytes past the declared
      // end. With a length of 10 and pieces of 6 and 5 bytes, the second makes `sent` 11 and is
      // not written.
      if (sent > *r.body_length)
        co_return make_error(ClientErrorKind::InvalidRequest,
                             "request body longer than its declared length");
      ec = co_await write_buffer(conn, asio::buffer(data), budget);
    } else {
      if (!budget.arm(conn.stream)) co_return budget.timeout_error("sent");
      auto [wec, n] = co_await conn.io([&](auto& s) {
        return asio::async_write(s, http::make_chunk(asio::buffer(data)), use_tuple);
      });
      ec = wec;
    }
    if (ec) co_return fail(ec);
  }
  if (r.body_length) {
    // The server would still be waiting for the rest, so a short body is an error even though each
    // write succeeded.
    if (sent != *r.body_length)
      co_return make_error(ClientErrorKind::InvalidRequest,
                           "request body shorter than its declared length");
  } else {
    if (!budget.arm(conn.stream)) co_return budget.timeout_error("sent");
    auto [ec, n] = co_await conn.io(
        [&](auto& s) { return asio::async_write(s, http::make_chunk_last(), use_tuple); });
    if (ec) co_return fail(ec);
  }
  co_return std::nullopt;
}

// Copies the head out of the parser, so it remains available however far the body has been read.
// Repeated fields are kept as separate entries, in the order received.
HttpResponseHead head_of(const http::response_parser<http::buffer_body>& parser) {
  const auto& msg = parser.get();
  HttpResponseHead head;
  head.status = msg.result_int();
  head.reason = std::string(msg.reason());
  for (const auto& f : msg)
    head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto len = parser.content_length()) head.content_length = *len;
  head.chunked = parser.chunked();
  return head;
}

// Runs on the connection's strand: connect if needed, send the request, read the head.
asio::awaitable<Attempt> exchange(std::shared_ptr<HttpClient::Shared> shared,
                                  HttpClient::Shared::Key key, std::shared_ptr<Connection> conn,
                                  HttpRequest& r, const detail::ParsedUrl& url,
                                  const Budget& budget, milliseconds connect_timeout,
                                  std::shared_ptr<asio::ssl::context> tls) {
  Attempt out{.result = std::unexpected(ClientError{})};
  // Covers the whole exchange, connect included. The callback holds the connection weakly, so a
  // late cancel finds either a live connection or nothing.
  detail::CancelWatch watch(r.cancel, conn->strand, [weak = std::weak_ptr(conn)] {
    if (auto c = weak.lock()) c->abort();
  });
  if (detail::CancelWatch::is_cancelled(r.cancel)) {
    out.result = std::unexpected(make_error(ClientErrorKind::Cancelled, "request cancelled"));
    co_return out;
  }
  // A pooled connection arrives with an open socket and skips this; a new one has none yet.
  if (!conn->stream.socket().is_open()) {
    if (auto e = co_await connect(*conn, url, budget, connect_timeout, tls.get())) {
      out.result = std::unexpected(*e);
      co_return out;
    }
  }

  bool any_written = false;
  if (auto e = co_await write_request(*conn, r, url, budget, any_written)) {
    // Only I/O errors count, as a time-out would not be cured by sending again, and a cancel must
    // not be followed by another attempt.
    out.stale = conn->reused && !conn->cancelled && e->kind == ClientErrorKind::Io;
    out.result = std::unexpected(*e);
    co_return out;
  }

  auto impl = std::make_unique<HttpResponse::Impl>();
  impl->shared = shared;
  impl->key = key;
  impl->conn = conn;
  impl->budget = budget;
  impl->cancel = r.cancel;
  impl->reusable = true;
  if (auto c = find_header(r.headers, "connection"); c && base::text::ascii_iequals(*c, "close"))
    impl->reusable = false;
  auto& parser = impl->parser;
  // The limits and the skip setting belong to one parser object, so they are applied again each
  // time an interim answer makes a new one necessary.
  auto configure = [&] {
    // The parser takes a 32-bit limit, so a larger option is capped at the highest 32-bit value
    // instead of wrapping round to a small one.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        shared->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // Lifts Beast's own cap on the body size, because bodies are streamed; read_all() applies the
    // caller's limit instead.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The answer to HEAD may announce a Content-Length without sending a body; without this the
    // client would wait for bytes that do not come.
    if (base::text::ascii_iequals(r.method, "HEAD")) parser.skip(true);
  };
  configure();

  auto& buffer = conn->buffer;
  bool received_any = buffer.size() > 0;
  // Each pass first deals with a finished head, then parses what is buffered, and reads from the
  // socket only when more bytes are needed. An interim answer and the real one can arrive in a
  // single read, so the buffer must be tried again before reading.
  for (;;) {
    // Interim answers (100 Continue, 103 Early Hints) precede the real one; 101 is final.
    if (parser.is_header_done()) {
      unsigned code = parser.get().result_int();
      if (code >= 100 && code < 200 && code != 101) {
        impl->parser_storage.emplace();
        configure();
      } else {
        break;
      }
    }
    if (buffer.size() > 0) {
      beast::error_code ec;
      auto n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (parser.is_header_done()) continue;
      // need_more is the normal result for a partial head: the bytes stay in the buffer and the
      // next read adds to them.
      if (ec && ec != http::error::need_more) {
        bool too_big = ec == http::error::header_limit;
        out.result = std::unexpected(make_error(
            too_big ? ClientErrorKind::TooLarge : ClientErrorKind::Protocol,
            too_big ? "response head too large" : "malformed response: " + ec.message()));
        co_return out;
      }
    }
    if (!budget.arm(conn->stream)) {
      out.result = std::unexpected(budget.timeout_error("received"));
      co_return out;
    }
    auto [ec, n] = co_await conn->io(
        [&](auto& s) { return s.async_read_some(buffer.prepare(kReadSize), use_tuple); });
    // Committed before the error is examined, so that bytes which came with it count as received.
    buffer.commit(n);
    if (n > 0) received_any = true;
    if (ec) {
      // The pattern of a server that closed an idle connection just as it was reused: no response
      // byte, and the connection ended or was reset. Once a byte has arrived the server was
      // answering, and the request is not repeated.
      out.stale = conn->reused && !received_any && !conn->cancelled &&
                  (ec == asio::error::eof || ec == asio::error::connection_reset ||
                   ec == asio::ssl::error::stream_truncated);
      auto e = io_error(*conn, budget, ec, "received");
      if (ec == asio::error::eof)
        e = make_error(ClientErrorKind::Io, "connection closed before the response head");
      out.result = std::unexpected(*e);
      co_return out;
    }
  }
  impl->head = head_of(parser);
  if (impl->head.status == 101) {
    // No body; the connection now speaks another protocol and waits for take_upgraded().
    impl->reusable = false;
    impl->done = true;
  } else if (parser.is_done()) {
    // A response without a body is complete already, so its connection goes back to the pool
    // before the caller sees the response.
    impl->finish();
  }
  out.result = std::move(impl);
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, ClientError>>
HttpResponse::Impl::next_chunk() {
  // Valid only while the body is unfinished, as `conn` is null afterwards; read_chunk() makes sure
  // of that. Bytes already buffered are parsed before the socket is read, because the head's last
  // read may have brought the whole body, and waiting for more would then stall.
  auto& c = *conn;
  auto& buffer = c.buffer;
  for (;;) {
    auto& body = parser.get().body();
    // The parser moves this pointer and shrinks the size as it writes, so both are set back to the
    // full buffer on each pass.
    body.data = chunk.data();
    body.size = chunk.size();
    if (buffer.size() > 0) {
      beast::error_code ec;
      auto n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      // Neither is a failure: need_buffer means that the chunk buffer is full, need_more that the
      // input ran out.
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) {
        fail();
        co_return std::unexpected(
            make_error(ClientErrorKind::Protocol, "malformed response body: " + ec.message()));
      }
      // The parser leaves the unused space in body.size: with 64536 of 65536 bytes left, 1000 were
      // produced.
      std::size_t produced = chunk.size() - body.size;
      if (parser.is_done()) {
        std::string out(chunk.data(), produced);
        finish();
        // The end is reported at once when the last bytes held no data, such as the closing chunk,
        // so the caller does not get an empty piece.
        if (produced == 0) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(std::move(out));
      }
      if (produced > 0) co_return std::optional<std::string>(std::string(chunk.data(), produced));
      // Framing such as a chunk header was consumed without yielding data; the rest of the buffer
      // is parsed before the socket is read again.
      if (n > 0) continue;
    }
    if (!budget.arm(c.stream)) {
      fail();
      co_return std::unexpected(budget.timeout_error("received"));
    }
    auto [ec, n] = co_await c.io(
        [&](auto& s) { return s.async_read_some(buffer.prepare(kReadSize), use_tuple); });
    buffer.commit(n);
    // A TLS peer that closes without its close_notify ends the same way; a body that was not
    // complete by then is still reported as cut.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      // A body delimited by the connection's end is complete now; any other body was cut.
      beast::error_code pec;
      // Tells the parser that the input has ended. It accepts this when the end of the connection
      // marks the end of the body; with a Content-Length or chunks still outstanding it reports an
      // error.
      parser.put_eof(pec);
      if (pec || !parser.is_done()) {
        fail();
        co_return std::unexpected(
            make_error(ClientErrorKind::Io, "connection closed before the response body ended"));
      }
      // The peer has closed the connection, so finish() must not pool it.
      reusable = false;
      std::size_t produced = chunk.size() - parser.get().body().size;
      std::string out(chunk.data(), produced);
      finish();
      if (produced == 0) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(std::move(out));
    }
    if (ec) {
      // Made before fail(), which drops the response's reference to the connection this reads
      // from.
      auto e = io_error(c, budget, ec, "received");
      fail();
      co_return std::unexpected(*e);
    }
  }
}

// The special members are defined here, where Impl is a complete type; destroying the unique_ptr
// needs that.
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

const HttpResponseHead& HttpResponse::head() const {
  return impl_->head;
}

// Returns the next piece of the body, or nullopt at its end. Calling again after the end gives
// nullopt again, while after a failure it gives an error, so a cut body is not taken for a
// complete one.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> HttpResponse::read_chunk() {
  auto& impl = *impl_;
  if (impl.done) {
    if (impl.failed)
      co_return std::unexpected(make_error(ClientErrorKind::Io, "response body already failed"));
    co_return std::optional<std::string>{};
  }
  // A reference of its own, because next_chunk() may reset impl.conn while the strand and the
  // watch are still in use.
  auto conn = impl.conn;
  // Named, not a temporary: g++ 12 mishandles closures with captures that are temporaries in
  // a co_await expression (the captures get destroyed twice).
  auto body = [&impl,
               conn]() -> asio::awaitable<std::expected<std::optional<std::string>, ClientError>> {
    detail::CancelWatch watch(impl.cancel, conn->strand, [weak = std::weak_ptr(conn)] {
      if (auto c = weak.lock()) c->abort();
    });
    // No watch from this function exists between two reads, so a token that fired in between is
    // caught here.
    if (detail::CancelWatch::is_cancelled(impl.cancel)) {
      impl.fail();
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "request cancelled"));
    }
    co_return co_await impl.next_chunk();
  };
  co_return co_await abandonable(conn->strand, body);
}

asio::awaitable<std::expected<std::string, ClientError>> HttpResponse::read_all(
    std::size_t max_bytes) {
  // Gives up on the body and drops the connection, since the unread rest makes it useless for
  // another request.
  auto too_large = [&] {
    impl_->fail();
    return make_error(ClientErrorKind::TooLarge,
                      "response body exceeds " + std::to_string(max_bytes) + " bytes");
  };
  // A declared length over the limit is refused without reading any of the body; bodies without
  // one are checked piece by piece below.
  if (impl_->head.content_length && *impl_->head.content_length > max_bytes)
    co_return std::unexpected(too_large());
  std::string body;
  for (;;) {
    auto piece = co_await read_chunk();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    // body.size() never exceeds max_bytes, so the subtraction cannot wrap, while adding the sizes
    // could. With a limit of 10 and 8 bytes held, a piece of 3 is refused because 3 > 2.
    if ((*piece)->size() > max_bytes - body.size()) co_return std::unexpected(too_large());
    body += **piece;
  }
  co_return body;
}

struct UpgradedStream::Impl {
  std::shared_ptr<Connection> conn;
  const base::CancellationToken* cancel = nullptr;
};

UpgradedStream::UpgradedStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpgradedStream::UpgradedStream(UpgradedStream&&) noexcept = default;
UpgradedStream& UpgradedStream::operator=(UpgradedStream&&) noexcept = default;
UpgradedStream::~UpgradedStream() = default;

// Moves the connection from the response to the stream, so it works once: afterwards `conn` is
// null and a second call returns an error. Bytes that followed the 101 head stay in the
// connection's buffer and are the first thing read_some() returns.
std::expected<UpgradedStream, ClientError> HttpResponse::take_upgraded() {
  if (impl_->head.status != 101 || !impl_->conn)
    return std::unexpected(
        make_error(ClientErrorKind::InvalidRequest, "the response did not switch protocols"));
  auto up = std::make_shared<UpgradedStream::Impl>();
  up->conn = std::move(impl_->conn);
  up->cancel = impl_->cancel;
  impl_->done = true;
  return UpgradedStream(std::move(up));
}

// Returns whatever bytes are at hand, or nullopt once the peer has closed. The connection and
// token are copied into the coroutine, so it does not depend on this object while it runs.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>>
UpgradedStream::read_some() {
  auto conn = impl_->conn;
  auto cancel = impl_->cancel;
  auto body =
      [conn, cancel]() -> asio::awaitable<std::expected<std::optional<std::string>, ClientError>> {
    detail::CancelWatch watch(cancel, conn->strand, [weak = std::weak_ptr(conn)] {
      if (auto c = weak.lock()) c->abort();
    });
    if (conn->cancelled || detail::CancelWatch::is_cancelled(cancel))
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "request cancelled"));
    auto& buffer = conn->buffer;
    // Data left from the read that brought the response head is delivered without waiting for the
    // socket.
    if (buffer.size() == 0) {
      // The limits of the HTTP exchange end here: an upgraded connection may stay quiet for as
      // long as its protocol likes.
      conn->stream.expires_never();
      auto [ec, n] = co_await conn->io(
          [&](auto& s) { return s.async_read_some(buffer.prepare(kReadSize), use_tuple); });
      buffer.commit(n);
      if ((ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) &&
          buffer.size() == 0)
        co_return std::optional<std::string>{};
      // Data that came with an error is delivered first; the error is reported only when there is
      // nothing to return.
      if (ec && buffer.size() == 0) {
        if (conn->cancelled)
          co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "request cancelled"));
        co_return std::unexpected(make_error(ClientErrorKind::Io, ec.message()));
      }
    }
    std::string out = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    co_return std::optional<std::string>(std::move(out));
  };
  co_return co_await abandonable(conn->strand, body);
}

// Sends all of `data` or returns an error. The string is moved into the coroutine and stays alive
// until the write ends. A cancel is seen through conn->cancelled, set by the watch of a
// read_some() that shuts the socket down.
asio::awaitable<std::expected<void, ClientError>> UpgradedStream::write(std::string data) {
  auto conn = impl_->conn;
  auto body = [conn,
               data = std::move(data)]() -> asio::awaitable<std::expected<void, ClientError>> {
    if (conn->cancelled)
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "request cancelled"));
    conn->stream.expires_never();
    auto [ec, n] = co_await conn->io(
        [&](auto& s) { return asio::async_write(s, asio::buffer(data), use_tuple); });
    if (ec) {
      if (conn->cancelled)
        co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "request cancelled"));
      co_return std::unexpected(make_error(ClientErrorKind::Io, ec.message()));
    }
    co_return std::expected<void, ClientError>{};
  };
  co_return co_await abandonable(conn->strand, body);
}

// Closes the sending half alone, so read_some() can still deliver what the peer sends. It runs on
// the strand because other operations on the socket may be pending there.
asio::awaitable<void> UpgradedStream::shutdown_send() {
  auto conn = impl_->conn;
  auto body = [conn]() -> asio::awaitable<void> {
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  };
  co_await asio::co_spawn(conn->strand, std::move(body), asio::use_awaitable);
}

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<Shared>(options)) {}
HttpClient::~HttpClient() = default;

// Counts over all contexts and hosts. Connections past their idle time-out are included until
// take() or an eviction removes them.
std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : shared_->idle) n += list.size();
  return n;
}

// Checks the request fully before it opens or takes a connection, then runs exchange() on the
// connection's strand. The response comes back once its head is read; the body is fetched later by
// read_chunk().
asio::awaitable<std::expected<HttpResponse, ClientError>> HttpClient::send(HttpRequest request) {
  if (!valid_method(request.method))
    co_return std::unexpected(
        make_error(ClientErrorKind::InvalidRequest, "invalid request method"));
  const bool secure =
      request.url.size() >= 8 && base::text::ascii_iequals(request.url.substr(0, 8), "https://");
  auto url = secure ? detail::parse_url(request.url, "https", 443)
                    : detail::parse_url(request.url, "http", 80);
  if (!url) co_return std::unexpected(url.error());
  std::shared_ptr<asio::ssl::context> tls;
  if (secure) {
    auto ctx = shared_->tls();
    if (!ctx) co_return std::unexpected(ctx.error());
    tls = *ctx;
  }
  for (const auto& [name, value] : request.headers)
    if (!detail::valid_header_field(name, value))
      co_return std::unexpected(
          make_error(ClientErrorKind::InvalidRequest, "invalid header field: " + name));

  const auto& opt = shared_->options;
  // Started once, before the loop, so a second attempt does not get fresh time. The response keeps
  // a copy, so the same deadline also limits the reading of the body.
  Budget budget = Budget::start(request.total_timeout.value_or(opt.total_timeout),
                                request.idle_timeout.value_or(opt.idle_timeout));
  milliseconds connect_timeout = request.connect_timeout.value_or(opt.connect_timeout);
  auto executor = co_await asio::this_coro::executor;
  const void* context = &asio::query(executor, asio::execution::context);
  Shared::Key key{context,
                  (secure ? "https://" : "http://") + url->host + ":" + std::to_string(url->port)};

  for (int round = 0;; ++round) {
    // Just the first round looks in the pool. The second makes a new connection, so it cannot meet
    // another one that went stale, and there are at most two rounds.
    std::shared_ptr<Connection> conn = round == 0 ? shared_->take(key) : nullptr;
    if (!conn) conn = std::make_shared<Connection>(asio::make_strand(executor));
    // exchange() takes the request, URL and budget by reference; they live in this coroutine,
    // which stays suspended until it returns.
    Attempt attempt = co_await asio::co_spawn(
        conn->strand, exchange(shared_, key, conn, request, *url, budget, connect_timeout, tls),
        asio::use_awaitable);
    // A keep-alive connection the server closed meanwhile: once more on a fresh one, when the
    // request can be sent again.
    if (!attempt.result && attempt.stale && round == 0 && !request.body_producer) continue;
    if (!attempt.result) {
      co_await base::throw_if_abandoned();
      co_return std::unexpected(attempt.result.error());
    }
    co_return HttpResponse(std::move(*attempt.result));
  }
}

// Sends the request and collects the whole body. The limit applies to the body alone; the head has
// its own limit in the client's options.
asio::awaitable<std::expected<HttpBufferedResponse, ClientError>> HttpClient::fetch(
    HttpRequest request, std::size_t max_body_bytes) {
  auto response = co_await send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->read_all(max_body_bytes);
  if (!body) co_return std::unexpected(body.error());
  co_return HttpBufferedResponse{.head = response->head(), .body = std::move(*body)};
}

}  // namespace taluvo::net
