// libcurl transfers. Each call uses its own easy handle on the calling (blocking) thread, so no
// handle is ever shared between threads.
#include "taluvo/net/remote_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <variant>

#include "client_common.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/files.hpp"

namespace taluvo::net {
namespace {

// curl_global_init is not thread-safe in every build; run it once for the process.
bool ensure_curl_global_init() {
  // A failed first attempt is not retried: the stored result makes later calls return false too,
  // and perform turns that into an Io error.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

ClientError error(ClientErrorKind kind, std::string message) {
  return ClientError{.kind = kind, .message = std::move(message)};
}

// Everything the curl callbacks touch during one transfer.
struct Transfer {
  // Not owned. It points at a std::function local to the caller, which must stay alive until
  // perform returns.
  const std::function<bool()>* stop = nullptr;
  std::function<bool(const RemoteStreamed&)> on_head;
  std::function<bool(std::string_view)> on_body;
  std::size_t max_body = 0;  // 0: no cap
  // Filled in stages: on_header appends fields, finish_head sets the status, and on_body counts
  // body_bytes.
  RemoteStreamed head;
  bool following = false;
  // Set once on_head has had its chance to run, so the callback sees one head per transfer;
  // head_refused keeps its answer for later finish_head calls.
  bool head_done = false;
  bool head_refused = false;
  bool too_large = false;
  bool sink_refused = false;
  std::optional<ClientError> sink_error;
  CURL* easy = nullptr;
  std::string effective_url;
};

// A CR or LF in a value would start a new header line, and a NUL would cut the C string handed to
// libcurl.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

bool finish_head(Transfer& t);

// libcurl calls this once per header line, with the line ending included. Returning the full
// length continues the transfer; the 0 returned for a refused head makes libcurl fail with a write
// error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or a 100 Continue): forget the previous one.
    t.head.headers.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // With following on, a 302 that has a Location is skipped here, and the next status line clears
  // its fields. A 304 without Location is final and goes to finish_head.
  if (line.empty()) {
    // End of a head: report it now (streamed bodies may be slow to start) unless it is an
    // interim answer or a redirect that libcurl is about to follow.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;
    if (t.following && status >= 300 && status < 400 && find_header(t.head.headers, "location"))
      return size * n;
    return finish_head(t) ? size * n : 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.head.headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

// The head is complete once the first body byte arrives or the transfer ends.
bool finish_head(Transfer& t) {
  if (t.head_done) return !t.head_refused;
  t.head_done = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = static_cast<unsigned>(status);
  if (t.on_head && !t.on_head(t.head)) t.head_refused = true;
  return !t.head_refused;
}

// Delivers a chunk to the sink after making sure the head was reported and accepted. Each error
// return first leaves a flag in Transfer, because libcurl itself reports just a generic write
// error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!finish_head(t)) return CURL_WRITEFUNC_ERROR;
  // The cap is inclusive and checked before delivery. With max_body 100 and 90 bytes counted, a
  // 10-byte chunk passes (100 > 100 is false), but one more byte sets too_large and is not
  // delivered.
  if (t.max_body && t.head.body_bytes + len > t.max_body) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.head.body_bytes += len;
  if (t.on_body && !t.on_body(std::string_view(data, len))) {
    t.sink_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// libcurl calls this regularly even while no data flows, which is what lets a stalled transfer be
// cancelled. A nonzero result aborts with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return (t.stop && *t.stop && (*t.stop)()) ? 1 : 0;
}

// Sorts libcurl codes into the client's error kinds. Codes not listed, such as send and receive
// failures, become Io. Write errors caused by our own callbacks would land there as well, so
// perform checks the Transfer flags first.
ClientErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ClientErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ClientErrorKind::Connect;
    // Covers the connect and total timeouts and also the low-speed limit, which libcurl reports
    // with the same code.
    case CURLE_OPERATION_TIMEDOUT:
      return ClientErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return ClientErrorKind::Tls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return ClientErrorKind::Protocol;
    case CURLE_ABORTED_BY_CALLBACK:
      return ClientErrorKind::Cancelled;
    default:
      return ClientErrorKind::Io;
  }
}

// curl_easy_setopt is variadic and reads these options as long, so the argument must have exactly
// that type.
long millis(std::chrono::milliseconds ms) {
  return static_cast<long>(ms.count());
}

// Runs one transfer synchronously: validates the request, configures a fresh handle, wires the
// callbacks to t, then turns the outcome into a head or an error. The request, options and t must
// outlive the call, since libcurl reads the body and t in place. Body bytes go to t.on_body and
// are not part of the result.
std::expected<RemoteStreamed, ClientError> perform(const RemoteClientOptions& options,
                                                   const RemoteRequest& request, Transfer& t) {
  if (!ensure_curl_global_init())
    return std::unexpected(error(ClientErrorKind::Io, "cannot initialise libcurl"));
  // The method is sent verbatim in the request line, where a space or line break would end it
  // early.
  if (request.method.empty() || request.method.find_first_of(" \r\n\t") != std::string::npos)
    return std::unexpected(error(ClientErrorKind::InvalidRequest, "invalid request method"));

  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(error(ClientErrorKind::Io, "cannot create a libcurl handle"));
  CURL* h = easy.get();
  t.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {};

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // A colon in the name would move the split between name and value: "A:B" with value "c" would
    // be sent as field "A" with value "B: c".
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
        !header_value_ok(value))
      return std::unexpected(
          error(ClientErrorKind::InvalidRequest, "invalid header field: " + name));
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Append returns the head of the list, which is the same pointer once the list is non-empty.
    // Ownership is therefore released before reset; a plain reset would free the list still in
    // use. On failure the old list is untouched and the unique_ptr frees it.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected(error(ClientErrorKind::Io, "out of memory"));
    headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Other schemes, such as file:, fail with CURLE_UNSUPPORTED_PROTOCOL and so come back as
  // InvalidRequest. The redirect setting applies the same limit to targets chosen by a server.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which affect the whole process and do not mix
  // with transfers on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Verification is libcurl's default already; set it explicitly so no later default can
  // weaken it. There is deliberately no option to turn it off.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name; the peer check alone only proves that a
  // known CA issued it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.extra_ca_file) {
    // Replaces the bundle file; the system CA directory stays in use.
    curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file->c_str());
  }
  // CURLOPT_PROXY is never set, so libcurl reads http_proxy / https_proxy / no_proxy.
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Per-request timeouts win over the client's defaults. To libcurl, 0 means its built-in default
  // for the connect timeout and no limit for the total timeout.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   millis(request.connect_timeout.value_or(options.connect_timeout)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   millis(request.total_timeout.value_or(options.total_timeout)));
  // Both values are needed: the transfer is aborted when its speed stays below the limit for the
  // whole time span.
  if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  // A proxy's "200 Connection established" is not the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // on_header needs this to tell a redirect that will be followed from a 3xx that is the final
  // answer.
  t.following = request.follow_redirects;
  if (request.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);

  // NOBODY also tells libcurl not to wait for a body; merely renaming the method to HEAD would
  // leave it waiting for the announced length.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // POST, PUT and PATCH go through the body path even when empty, so they announce a length of
    // 0. An empty DELETE just gets its method name.
    bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                    request.method == "PATCH";
    if (has_body) {
      // The explicit size lets the body contain NUL bytes, which libcurl would otherwise take as
      // the end. POSTFIELDS does not copy, so request.body must stay unchanged during the
      // transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  // curl adds "Expect: 100-continue" for larger bodies, which costs a round trip and confuses
  // some servers; the header list may still set it explicitly.
  if (!find_header(request.headers, "Expect")) {
    // A name followed by a bare colon removes libcurl's own header. If the append fails the
    // transfer simply goes on with the default behaviour.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next) {
      headers.release();
      headers.reset(next);
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and without this line on_progress would not be called
  // and cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // The string belongs to the handle and dies with it, hence the copy into t.
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.effective_url = effective;
  if (rc == CURLE_OK) {
    // Reports the head if no callback has done so yet; otherwise it just returns the earlier
    // verdict.
    if (!finish_head(t))
      return std::unexpected(error(ClientErrorKind::Cancelled, "transfer stopped"));
    return t.head;
  }
  if (t.sink_error) return std::unexpected(*t.sink_error);
  // The flags are examined before rc because they hold the real reason: a body over the cap and a
  // refusing callback both reach this point as the same write error.
  if (t.too_large)
    return std::unexpected(error(ClientErrorKind::TooLarge,
                                 "response body exceeds " + std::to_string(t.max_body) + " bytes"));
  if (t.head_refused || t.sink_refused)
    return std::unexpected(error(ClientErrorKind::Cancelled, "transfer stopped"));
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(error(ClientErrorKind::Cancelled, "request cancelled"));
  // libcurl does not fill the buffer for every failure, so an empty one falls back to the general
  // text for the code.
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return std::unexpected(error(kind_of(rc), std::move(text)));
}

// A file in the target's folder that no other download picks by chance.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto name = "." + target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++) + "-" + std::to_string(rd());
  return target.parent_path() / name;
}

// Closes the descriptor on scope exit. Code that closes it by hand must set fd to -1, or the
// number would be closed twice, possibly after another thread has reused it.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The result is ignored because a constructor has no error to return; perform asks again and
// reports the failure.
RemoteClient::RemoteClient(RemoteClientOptions options) : options_(std::move(options)) {
  ensure_curl_global_init();
}

namespace {
// Streams with an extra stop condition besides the request's token.
std::expected<RemoteStreamed, ClientError> stream_with(
    const RemoteClientOptions& options, const RemoteRequest& request,
    std::function<bool()> extra_stop,
    const std::function<bool(const RemoteStreamed& head)>& on_head, const RemoteBodySink& sink) {
  std::function<bool()> token_stop = detail::cancel_probe(request.cancel);
  // Capturing by reference is fine since perform finishes before this function returns. The token
  // is asked first, then the optional extra condition.
  std::function<bool()> stop = [&] { return token_stop() || (extra_stop && extra_stop()); };
  Transfer t;
  t.stop = &stop;
  t.on_head = on_head;
  t.on_body = sink;
  return perform(options, request, t);
}
}  // namespace

// Callbacks run on the calling thread, inside libcurl. Returning false from either one ends the
// transfer with Cancelled. max_body stays 0, so the body has no size cap here.
std::expected<RemoteStreamed, ClientError> RemoteClient::stream_blocking(
    const RemoteRequest& request, const std::function<bool(const RemoteStreamed& head)>& on_head,
    const RemoteBodySink& sink) const {
  std::function<bool()> stop = detail::cancel_probe(request.cancel);
  Transfer t;
  t.stop = &stop;
  t.on_head = on_head;
  t.on_body = sink;
  return perform(options_, request, t);
}

// Collects the body in memory, capped by max_response_bytes, where 0 means no cap. On error the
// partial body is dropped. HTTP error statuses are ordinary results, unlike in download_blocking.
std::expected<RemoteResponse, ClientError> RemoteClient::request_blocking(
    const RemoteRequest& request) const {
  std::string body;
  std::optional<std::uint64_t> declared;
  std::function<bool()> stop = detail::cancel_probe(request.cancel);
  Transfer t;
  t.stop = &stop;
  t.max_body = request.max_response_bytes;
  t.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto r = perform(options_, request, t);
  if (!r) return std::unexpected(r.error());
  RemoteResponse out;
  out.status = r->status;
  out.headers = std::move(r->headers);
  out.body = std::move(body);
  out.effective_url = t.effective_url.empty() ? request.url : t.effective_url;
  return out;
}

// Writes to a temporary file and renames it over the target as the last step, so a failed or
// cancelled download leaves an existing target as it was.
std::expected<RemoteStreamed, ClientError> RemoteClient::download_blocking(
    const RemoteRequest& request, const std::filesystem::path& target,
    const DownloadProgress& progress) const {
  std::filesystem::path temp = temp_path_for(target);
  FdCloser file;
  std::optional<std::uint64_t> total;
  // perform only knows that a callback said no and reports Cancelled; the actual cause is kept
  // here and takes precedence afterwards.
  std::optional<ClientError> refusal;
  auto on_head = [&](const RemoteStreamed& head) {
    // Refused before the file is opened, so the body of a 404 page does not end up on disk.
    if (head.status >= 400) {
      refusal = ClientError{.kind = ClientErrorKind::Status,
                            .message = "HTTP status " + std::to_string(head.status),
                            .status = head.status};
      return false;
    }
    // The total is only a hint for progress. "120" is built up as 1, 12, 120; an empty value or
    // one with a non-digit, such as "12a", leaves the total unknown.
    if (auto len = find_header(head.headers, "Content-Length")) {
      std::uint64_t v = 0;
      bool ok = !len->empty();
      for (char c : *len) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) total = v;
    }
    // O_EXCL makes an already existing name an error instead of overwriting that file. The mode is
    // narrowed by the process umask.
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) {
      refusal =
          ClientError{.kind = ClientErrorKind::File,
                      .message = "cannot create " + temp.string() + ": " + std::strerror(errno)};
      return false;
    }
    return true;
  };
  std::uint64_t written = 0;
  auto sink = [&](std::string_view chunk) {
    if (auto w = base::files::write_all(file.fd, chunk, temp); !w) {
      refusal = ClientError{.kind = ClientErrorKind::File,
                            .message = "cannot write " + temp.string() + ": " +
                                       std::strerror(w.error().error_number)};
      return false;
    }
    // Counted after the write succeeded, so progress does not report bytes that failed to reach
    // the file.
    written += chunk.size();
    if (progress) progress(written, total);
    return true;
  };

  std::function<bool()> stop = detail::cancel_probe(request.cancel);
  Transfer t;
  t.stop = &stop;
  t.on_head = on_head;
  t.on_body = sink;
  auto r = perform(options_, request, t);
  // Common exit for errors: closes the file, removes the temporary and passes the error on. A
  // failed removal is ignored so that it cannot hide the original error.
  auto fail = [&](ClientError e) -> std::expected<RemoteStreamed, ClientError> {
    if (file.fd >= 0) {
      ::close(file.fd);
      file.fd = -1;
    }
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(std::move(e));
  };
  // Must come before the check of r, whose Cancelled would otherwise replace the HTTP status or
  // file error.
  if (refusal) return fail(*refusal);
  if (!r) return fail(r.error());
  if (file.fd < 0) {
    // An empty body never reached the sink; the head callback still created the file.
    return fail(error(ClientErrorKind::File, "download produced no file"));
  }
  // Flush before the rename, so that the target's name does not come to refer to data that is
  // still unwritten after a crash.
  if (::fsync(file.fd) != 0)
    return fail(error(ClientErrorKind::File,
                      "cannot flush " + temp.string() + ": " + std::strerror(errno)));
  ::close(file.fd);
  // Disarms FdCloser and also fail, which may still run if the rename goes wrong.
  file.fd = -1;
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec)
    return fail(error(ClientErrorKind::File,
                      "cannot rename download to " + target.string() + ": " + ec.message()));
  return *r;
}

namespace {
// The job owns copies of everything it reads, so it stays valid even if the awaiting coroutine
// is torn down while libcurl is still running on the blocking pool.
struct Job {
  RemoteClient client;
  RemoteRequest request;
  // A copy of the caller's token, because request.cancel is only a pointer and its target may be
  // gone by the time the job runs.
  std::optional<base::CancellationToken> token;

  Job(const RemoteClient& c, RemoteRequest r) : client(c), request(std::move(r)) {
    if (request.cancel) token = *request.cancel;
  }
  // A moved request still carries the old cancel pointer, which prepared() replaces. Declaring
  // this constructor also makes Job move-only.
  Job(Job&& other) noexcept
      : client(std::move(other.client)),
        request(std::move(other.request)),
        token(std::move(other.token)) {}
  // Points cancel at this Job's own token. Call it once the Job has reached its final place, as
  // the work closures do when they start running; a later move would leave the pointer aimed at
  // the old object.
  const RemoteRequest& prepared() {
    request.cancel = token ? &*token : nullptr;
    return request;
  }
};
}  // namespace

// Each job is named before co_await: g++ 12 destroys the captures of a temporary closure in a
// co_await expression twice.
boost::asio::awaitable<std::expected<RemoteResponse, ClientError>> RemoteClient::request(
    RemoteRequest request) {
  auto work = [job = Job(*this, std::move(request))]() mutable {
    return job.client.request_blocking(job.prepared());
  };
  co_return co_await base::blocking(std::move(work));
}

// on_head and sink run on the thread doing the transfer, not on the awaiting coroutine's executor,
// so state shared with that coroutine needs synchronising.
boost::asio::awaitable<std::expected<RemoteStreamed, ClientError>> RemoteClient::stream(
    RemoteRequest request, std::function<bool(const RemoteStreamed& head)> on_head,
    RemoteBodySink sink) {
  auto work = [job = Job(*this, std::move(request)), on_head = std::move(on_head),
               sink = std::move(sink)]() mutable {
    return job.client.stream_blocking(job.prepared(), on_head, sink);
  };
  co_return co_await base::blocking(std::move(work));
}

// As with stream, progress is called from the transfer's thread.
boost::asio::awaitable<std::expected<RemoteStreamed, ClientError>> RemoteClient::download(
    RemoteRequest request, std::filesystem::path target, DownloadProgress progress) {
  auto work = [job = Job(*this, std::move(request)), target = std::move(target),
               progress = std::move(progress)]() mutable {
    return job.client.download_blocking(job.prepared(), target, progress);
  };
  co_return co_await base::blocking(std::move(work));
}

namespace {

// A stream consists of one Head, any number of Data events, then End or Error. A failure before
// the head yields Error alone. Only the member matching kind is meaningful.
struct StreamEvent {
  enum class Kind { Head, Data, End, Error } kind = Kind::Data;
  RemoteStreamed head;
  std::string data;
  ClientError error;
};

// Lets the transfer thread wait for room in the channel (it cannot co_await) and learn that the
// reader went away.
struct StreamFlow {
  std::mutex mutex;
  std::condition_variable room;
  std::atomic<bool> abandoned{false};
};

// Blocks until the event is queued, or returns false once the reader is gone. Called from the
// libcurl callbacks, it thereby stops reading from the network while the reader is slow.
bool push(base::Sender<StreamEvent>& tx, StreamFlow& flow, StreamEvent ev) {
  for (;;) {
    auto r = tx.try_send(std::move(ev));
    if (r) return true;
    if (r.error() == base::TrySendError::closed || flow.abandoned) return false;
    std::unique_lock lock(flow.mutex);
    // Notifications are sent without holding the mutex, so one can slip in between try_send and
    // the wait. The timeout limits such a miss to about 20 ms.
    flow.room.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace

struct RemoteStream::Impl {
  Impl(base::Receiver<StreamEvent> r, std::shared_ptr<StreamFlow> f)
      : rx(std::move(r)), flow(std::move(f)) {}
  // Tells the transfer to stop. The flag is set before the wake-up so that a thread waiting in
  // push sees it, and stream_with's extra condition polls the same flag when no data is arriving.
  ~Impl() {
    flow->abandoned = true;
    rx.close();
    flow->room.notify_all();
  }
  base::Receiver<StreamEvent> rx;
  std::shared_ptr<StreamFlow> flow;
  RemoteStreamed head;
  // Once set, read_chunk no longer touches the channel.
  bool ended = false;
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from stream has no Impl, so head() and read_chunk() must not be called on it.
RemoteStream::RemoteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteStream::RemoteStream(RemoteStream&&) noexcept = default;
RemoteStream& RemoteStream::operator=(RemoteStream&&) noexcept = default;
RemoteStream::~RemoteStream() = default;

const RemoteStreamed& RemoteStream::head() const {
  return impl_->head;
}

// Yields the next chunk, or an empty optional at the end of the body. An error is returned once;
// calls after it give the empty optional, so the caller must act on the error when it appears.
boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>>
RemoteStream::read_chunk() {
  auto& impl = *impl_;
  if (impl.ended) co_return std::optional<std::string>{};
  auto ev = co_await impl.rx.receive();
  // Taking an event freed a slot, so wake a push that may be waiting for it.
  impl.flow->room.notify_all();
  // The sending side disappeared without End or Error, so the body cannot be taken as complete.
  if (!ev) {
    impl.ended = true;
    co_return std::unexpected(error(ClientErrorKind::Io, "transfer ended unexpectedly"));
  }
  switch (ev->kind) {
    case StreamEvent::Kind::Data:
      co_return std::optional<std::string>(std::move(ev->data));
    case StreamEvent::Kind::End:
      impl.ended = true;
      co_return std::optional<std::string>{};
    case StreamEvent::Kind::Error:
      impl.ended = true;
      co_return std::unexpected(std::move(ev->error));
    // open() has already consumed the head, so another one breaks the event order and ends the
    // stream below.
    case StreamEvent::Kind::Head:
      break;
  }
  impl.ended = true;
  co_return std::unexpected(error(ClientErrorKind::Io, "unexpected transfer event"));
}

// Starts the transfer in the background and returns as soon as the head arrives; the body then
// flows through the channel to read_chunk.
boost::asio::awaitable<std::expected<RemoteStream, ClientError>> RemoteClient::open(
    RemoteRequest request) {
  // Bounds what is buffered: when 16 events are waiting, the next push blocks the transfer thread
  // until the reader takes one.
  auto [tx, rx] = base::channel<StreamEvent>(16);
  auto flow = std::make_shared<StreamFlow>();
  auto work = [job = Job(*this, std::move(request)), tx = std::move(tx), flow]() mutable {
    auto on_head = [&](const RemoteStreamed& head) {
      return push(tx, *flow, StreamEvent{.kind = StreamEvent::Kind::Head, .head = head});
    };
    auto sink = [&](std::string_view chunk) {
      // The chunk is copied because libcurl's buffer is valid only during the callback.
      return push(tx, *flow,
                  StreamEvent{.kind = StreamEvent::Kind::Data, .data = std::string(chunk)});
    };
    auto r = stream_with(
        job.client.options(), job.prepared(), [&] { return flow->abandoned.load(); }, on_head,
        sink);
    // The final event is pushed after the last chunk, so the reader gets all data first. If the
    // reader has left, push returns false and there is nobody left to tell.
    if (r)
      push(tx, *flow, StreamEvent{.kind = StreamEvent::Kind::End});
    else
      push(tx, *flow, StreamEvent{.kind = StreamEvent::Kind::Error, .error = r.error()});
  };
  auto run = [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
    co_await base::blocking(std::move(work));
  };
  // Detached because the transfer must go on after open() returns; awaiting it here would deadlock
  // once the channel filled up with no one reading.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(run),
                        boost::asio::detached);

  // From here on, each early return destroys impl, and its destructor stops the background
  // transfer.
  auto impl = std::make_unique<RemoteStream::Impl>(std::move(rx), flow);
  // perform reports the head before any data, so the first event is Head, or Error if the transfer
  // failed earlier.
  auto first = co_await impl->rx.receive();
  impl->flow->room.notify_all();
  if (!first)
    co_return std::unexpected(error(ClientErrorKind::Io, "transfer ended without a response"));
  if (first->kind == StreamEvent::Kind::Error) co_return std::unexpected(std::move(first->error));
  if (first->kind != StreamEvent::Kind::Head)
    co_return std::unexpected(error(ClientErrorKind::Io, "unexpected transfer event"));
  impl->head = std::move(first->head);
  co_return RemoteStream(std::move(impl));
}

}  // namespace taluvo::net
