/*
 * Relays an agent's HTTP calls to the cloud upstream, replacing the local proxy token with the
 * cloud token on the way. handle_egress_request drives it: it checks the caller's bearer and path,
 * fetches the cloud token, builds the outgoing request from a short list of headers and sends it.
 * Chat completions and responses calls are buffered and inspected so that their model and prompt
 * can be accounted for; the other two routes stream through without accounting. A missing cloud
 * token, or an upstream 401 that reads like the cloud's own, runs the revoked callback and answers
 * with the structured 503.
 */
#include "taluvo/app_proxy/cloud_egress_proxy.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ascii.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taluvo::app_proxy {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "app_proxy::cloud_egress_proxy";
constexpr std::size_t kRequestBodyCap = 10485760;
constexpr std::size_t k401BodyCap = 65536;
constexpr std::size_t kPromptCut = 4096;

// The view points into the header storage, so it lasts only while the headers stay unchanged. A
// value that fails the character check counts as absent, which lets callers fall through to their
// next choice.
std::optional<std::string_view> visible(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || !base::text::is_visible_ascii_or_tab(*v)) return std::nullopt;
  return v;
}

// The characters that begin before byte `limit` (a character straddling it is kept whole).
std::string cut_at_char_start(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 4 and the five bytes "abc" C3 A9, byte 4 is the continuation byte A9, so end moves
  // to 5 and the character stays whole. For valid UTF-8 the result exceeds the limit by at most 3
  // bytes.
  std::size_t end = limit;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return std::string(text.substr(0, end));
}

// Takes content as a plain string or as an array of parts, whose text entries are joined with
// newlines. Parts of another type, or without a string text, are skipped; other shapes give an
// empty prompt.
std::string prompt_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type == part.end() || !type->is_string() || *type != "text") continue;
    if (text == part.end() || !text->is_string()) continue;
    // The flag, not out.empty(), decides on the separator, so an empty first part still counts: ""
    // and "b" give a newline followed by b.
    if (!first) out += '\n';
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

void run_revoked(const EgressProxyState& s, boost::asio::any_io_executor ex) {
  if (s.on_session_revoked) s.on_session_revoked(std::move(ex));
}

bool bodyless_method(net::Method m) {
  return m == net::Method::options || m == net::Method::get || m == net::Method::delete_ ||
         m == net::Method::head || m == net::Method::trace;
}

}  // namespace

// The match is exact, on the path without its query: "/v1/models" passes and "/v1/models/" does
// not.
bool is_allowed_route(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  return path == "/v1/chat/completions" || path == "/v1/responses" || path == "/v1/models" ||
         path == "/v1/embeddings";
}

// A header not named here is dropped, and that includes the caller's authorization with the proxy
// token. This has to run before the cloud bearer is added, or the bearer would be erased too.
void strip_forbidden_headers(net::ClientHeaders& headers) {
  std::erase_if(headers, [](const auto& field) {
    auto n = ascii_lower(field.first);
    return !(n == "content-type" || n == "accept" || n == "accept-encoding" || n == "user-agent");
  });
}

bool is_safe_response_header(std::string_view name) {
  static constexpr std::string_view allowed[] = {"content-type",
                                                 "cache-control",
                                                 "location",
                                                 "x-request-id",
                                                 "openai-organization",
                                                 "openai-processing-ms",
                                                 "openai-version",
                                                 "x-ratelimit-limit-requests",
                                                 "x-ratelimit-limit-tokens",
                                                 "x-ratelimit-remaining-requests",
                                                 "x-ratelimit-remaining-tokens",
                                                 "x-ratelimit-reset-requests",
                                                 "x-ratelimit-reset-tokens",
                                                 "retry-after"};
  for (auto a : allowed)
    if (base::text::ascii_iequals(name, a)) return true;
  return false;
}

// Collects the model and the last user prompt, and asks for usage figures in the same pass. A body
// that does not parse is returned byte for byte, with nothing collected. Parsed JSON is written
// out again, so its whitespace can change, while ordered_json keeps the key order.
InspectedRequest inspect_and_inject_request(std::string_view body) {
  InspectedRequest out;
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception&) {
    out.body = std::string(body);
    return out;
  }
  if (doc.is_object()) {
    if (auto m = doc.find("model"); m != doc.end() && m->is_string())
      out.model = m->get<std::string>();
    if (auto msgs = doc.find("messages"); msgs != doc.end() && msgs->is_array()) {
      // Walks back from the newest message and stops at the first user one: with roles user,
      // assistant, user, assistant it takes the third.
      for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
        if (!it->is_object()) continue;
        auto role = it->find("role");
        if (role == it->end() || !role->is_string() || *role != "user") continue;
        auto content = it->find("content");
        std::string text = content == it->end() ? std::string() : prompt_of(*content);
        text = cut_at_char_start(text, kPromptCut);
        // The hash covers the cut text, so prompts that differ only after the cut hash alike. A
        // user message without content gives the hash of an empty text.
        out.prompt_hash = base::crypto::sha256_hex(text);
        out.prompt_text = std::move(text);
        break;
      }
    }
    auto so = doc.find("stream_options");
    // An explicit null counts as absent. An include_usage that the caller has set is kept, even
    // when it is false.
    if (so == doc.end() || so->is_null()) {
      doc["stream_options"] = Json::object();
      so = doc.find("stream_options");
    }
    if (so->is_object() && !so->contains("include_usage")) (*so)["include_usage"] = true;
  }
  // dump throws on a string that is not valid UTF-8. The body then goes out as it came, and what
  // was collected above is kept.
  try {
    out.body = doc.dump();
  } catch (const std::exception&) {
    out.body = std::string(body);
  }
  return out;
}

// Decides whether a 401 means that the cloud session has ended. An empty body counts as yes.
// {"error":{"message":"Session expired"}} is lowercased and matches "session", while {"error":"bad
// key"} and JSON without an error field do not match.
bool is_taluvo_cloud_401(std::string_view body) {
  if (body.empty()) return true;
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception&) {
    // A body cut at the read limit cannot be judged; an unparseable short one is someone else's
    // page (a captive portal's login, for instance).
    return body.size() > 65535;
  }
  if (!doc.is_object()) return false;
  auto e = doc.find("error");
  if (e == doc.end()) return false;
  std::string text;
  if (e->is_string()) {
    text = e->get<std::string>();
  } else if (e->is_object() && e->contains("message") && (*e)["message"].is_string()) {
    text = (*e)["message"].get<std::string>();
  } else {
    return false;
  }
  text = ascii_lower(text);
  return text.find("session") != std::string::npos ||
         text.find("unauthorized") != std::string::npos ||
         text.find("expired") != std::string::npos;
}

// Tells the agent to sign in again and retry after 60 seconds; no-store keeps the answer from
// being served from a cache once the session is back.
net::Response structured_503() {
  net::Response r = net::Response::empty(net::status::service_unavailable);
  r.headers.set("content-type", "application/problem+json");
  r.headers.set("retry-after", "60");
  r.headers.set("cache-control", "no-store");
  r.body =
      R"({"status":503,"reason":"cloud-session-revoked","state":"paused","reauthEndpoint":"/api/auth/cloud-session"})";
  return r;
}

net::HttpClientOptions build_proxy_client(std::optional<std::filesystem::path> extra_ca_file) {
  net::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  // Covers reading the whole answer, streams included; streams may pause between events for a
  // long time, so there is no idle limit of its own.
  o.total_timeout = std::chrono::seconds(120);
  o.idle_timeout = std::chrono::milliseconds(0);
  o.max_idle_per_host = 4;
  o.extra_ca_file = std::move(extra_ca_file);
  return o;
}

// state is taken by value so that the coroutine frame keeps it alive across suspensions, while req
// is a reference and must outlive the await. Response streams are read after this returns, so
// their closures share ownership of what they use.
net::Awaitable<net::Response> handle_egress_request(std::shared_ptr<const EgressProxyState> state,
                                                    net::Request& req) {
  const EgressProxyState& s = *state;
  auto started = s.clock->steady_now();
  auto ex = co_await boost::asio::this_coro::executor;

  auto auth = visible(req.headers, "authorization");
  std::string expected = "Bearer " + s.proxy_token;
  // The lengths are compared first and the bytes then in constant time, so the time taken does not
  // tell how much of the token matched.
  if (!auth || auth->size() != expected.size() ||
      !base::crypto::constant_time_equals(*auth, expected))
    co_return net::Response::empty(net::status::unauthorized);

  std::string path = req.path.empty() ? "/" : req.path;
  if (!is_allowed_route(path)) co_return net::Response::empty(net::status::forbidden);

  auto provider = s.token_provider;
  auto token = co_await provider->get_token();
  // The result has two layers: an error means the provider failed, an empty optional means it
  // worked but holds no token. Both pause the session in the same way and differ only in the log.
  if (!token) {
    base::log::error(kTarget, "cloud egress proxy: token provider error: {}",
                     token.error().to_string());
    run_revoked(s, ex);
    co_return structured_503();
  }
  if (!*token) {
    base::log::warn(kTarget, "cloud egress proxy: get_token returned None — no token available");
    run_revoked(s, ex);
    co_return structured_503();
  }
  std::string cloud_token = std::move(**token);
  base::log::debug(kTarget, "cloud egress proxy: get_token returned {} bytes", cloud_token.size());

  std::string url = s.upstream_base + path;
  if (req.has_query) url += "?" + req.query;

  std::string turn_id;
  // The accounting id is the turn id, else the session id, else a random UUID, so it gets a value
  // even when the caller sends neither.
  if (auto t = visible(req.headers, "x-turn-id"))
    turn_id = std::string(*t);
  else if (auto sid = visible(req.headers, "x-session-id"))
    turn_id = std::string(*sid);
  else
    turn_id = base::Uuid::new_v4().hyphenated();

  bool chat = path == "/v1/chat/completions";
  bool accounted = chat || path == "/v1/responses";

  std::string method =
      req.method_token.empty() ? std::string(net::to_string(req.method)) : req.method_token;
  net::HttpRequest out(method, url);
  for (const auto& [n, v] : req.headers) out.headers.emplace_back(n, v);
  strip_forbidden_headers(out.headers);
  std::string bearer = "Bearer " + cloud_token;
  // A token that fails the header character check is not sent; the fixed text "Bearer invalid"
  // takes its place. The check runs before the move, so bearer is still whole when it is read.
  out.headers.emplace_back("authorization", base::text::is_visible_ascii_or_tab(bearer)
                                                ? std::move(bearer)
                                                : std::string("Bearer invalid"));
  out.cancel = &req.connection_cancel;

  InspectedRequest inspected;
  if (!bodyless_method(req.method)) {
    if (accounted) {
      auto body = co_await req.body.read_all(kRequestBodyCap);
      if (!body) {
        base::log::warn(kTarget, "cloud egress proxy: failed to buffer request body: {}",
                        body.error().to_string());
      } else {
        inspected = inspect_and_inject_request(*body);
      }
      out.body = inspected.body;
    } else if (auto length = req.body.length(); !length || *length > 0) {
      // Passed on as it arrives, whatever its size.
      auto body = std::make_shared<net::RequestBody>(std::move(req.body));
      // The body moves out of req into shared ownership because the producer runs after this block
      // has ended. A coroutine lambda reads its captures from the closure, not from its frame, so
      // the closure must outlast the awaitables it returns.
      net::BodyProducer produce =
          [body]() -> net::Awaitable<std::expected<std::optional<std::string>, net::ClientError>> {
        auto piece = co_await body->next_chunk();
        if (!piece)
          co_return std::unexpected(
              net::ClientError{.kind = net::ClientErrorKind::Io, .message = piece.error().reason});
        co_return std::move(*piece);
      };
      out.body_producer = std::move(produce);
      out.body_length = length;
    }
  }

  auto client = s.http_client;
  auto opened = co_await client->send(std::move(out));
  if (!opened) {
    if (opened.error().kind == net::ClientErrorKind::InvalidRequest)
      base::log::error(kTarget, "cloud egress proxy: failed to build upstream request: {}",
                       opened.error().to_string());
    else
      base::log::error(kTarget, "cloud egress proxy: upstream request failed: {}",
                       opened.error().to_string());
    co_return net::Response::empty(net::status::bad_gateway);
  }
  // Shared because the stream closures below go on reading after this coroutine has returned; head
  // refers into it.
  auto upstream = std::make_shared<net::HttpResponse>(std::move(*opened));
  const auto& head = upstream->head();

  if (head.status == 401) {
    std::string buf;
    // The last chunk can run past the cap, so the buffer is trimmed after the loop. A cut body is
    // then exactly 65536 bytes, which passes the "> 65535" test in is_taluvo_cloud_401. A read
    // error ends the loop, and what has arrived is judged.
    while (buf.size() < k401BodyCap) {
      auto piece = co_await upstream->read_chunk();
      if (!piece || !*piece) break;
      buf += **piece;
    }
    if (buf.size() > k401BodyCap) buf.resize(k401BodyCap);
    base::log::warn(kTarget, "cloud egress proxy: upstream 401 — body ({} bytes): {}", buf.size(),
                    base::text::decode_utf8_lossy(std::string_view(buf).substr(0, 512)));
    if (!is_taluvo_cloud_401(buf)) {
      base::log::warn(kTarget,
                      "cloud egress proxy: 401 from non-Taluvo source (captive portal?), treating "
                      "as transient");
      co_return net::Response::empty(net::status::bad_gateway);
    }
    // A failure to clear the token is logged only; the callback and the 503 follow all the same.
    auto cleared = co_await provider->clear_token();
    if (!cleared)
      base::log::warn(kTarget, "cloud egress proxy: failed to clear token after 401: {}",
                      cleared.error().to_string());
    run_revoked(s, ex);
    co_return structured_503();
  }

  net::Response resp;
  resp.status = head.status >= 100 && head.status <= 999 ? static_cast<int>(head.status)
                                                         : net::status::bad_gateway;
  std::optional<std::string> content_type;
  for (const auto& [n, v] : head.headers) {
    if (!content_type && base::text::ascii_iequals(n, "content-type") &&
        base::text::is_visible_ascii_or_tab(v))
      content_type = v;
    if (is_safe_response_header(n) && base::text::is_visible_ascii_or_tab(v))
      resp.headers.add(n, v);
  }
  bool streaming = content_type && content_type->find("text/event-stream") != std::string::npos;

  if (!accounted) {
    resp.stream = [upstream]() -> net::Awaitable<std::optional<std::string>> {
      for (;;) {
        auto piece = co_await upstream->read_chunk();
        // Passed on as a cut body, so the agent never takes a failed answer for a whole one.
        if (!piece) throw net::BodyStreamAborted(piece.error().to_string());
        if (!*piece) co_return std::nullopt;
        if (!(*piece)->empty()) co_return std::move(*piece);
      }
    };
    co_return resp;
  }

  if (s.observability) {
    observability::SystemSnapshotEvent snap;
    snap.timestamp = observability::now_utc();
    observability::try_send_event(*s.observability, observability::ObservabilityEvent{snap});
  }
  // The inputs own their strings and share the counters, so the stream wrapper can use them after
  // the handler has ended. started_at was taken on entry, so it also covers the token lookup.
  AccountingInputs in;
  in.started_at = started;
  in.silo_name = s.silo_name;
  in.session_id = std::move(turn_id);
  in.model = std::move(inspected.model);
  in.prompt_hash = std::move(inspected.prompt_hash);
  in.prompt_text = std::move(inspected.prompt_text);
  in.is_chat_completions = chat;
  in.observability = s.observability;
  in.in_flight_streams = s.in_flight_streams;
  in.relayed_completions = s.relayed_completions;
  in.dropped_events = s.dropped_events;
  in.clock = s.clock;

  if (streaming) {
    auto wrapper = std::make_shared<StreamWrapper>(std::move(in));
    resp.stream = [upstream, wrapper]() -> net::Awaitable<std::optional<std::string>> {
      for (;;) {
        auto piece = co_await upstream->read_chunk();
        if (!piece) throw net::BodyStreamAborted(piece.error().to_string());
        if (!*piece) co_return std::nullopt;
        if ((*piece)->empty()) continue;
        // Recorded before the move on the next line, which gives the chunk's contents away.
        wrapper->on_chunk(**piece);
        co_return std::move(*piece);
      }
    };
    co_return resp;
  }

  std::string buf;
  for (;;) {
    auto piece = co_await upstream->read_chunk();
    if (!piece) {
      base::log::warn(kTarget, "cloud egress proxy: failed to read non-streaming response: {}",
                      piece.error().to_string());
      break;
    }
    if (!*piece) break;
    buf += **piece;
    if (buf.size() > kNonStreamingCap) {
      base::log::warn(kTarget,
                      "cloud egress proxy: non-streaming response exceeded {}B cap, truncating",
                      kNonStreamingCap);
      buf.resize(kNonStreamingCap);
      break;
    }
  }
  // Accounting has to read the buffer before it is moved into the response.
  account_buffered(in, buf);
  resp.body = std::move(buf);
  co_return resp;
}

}  // namespace taluvo::app_proxy
