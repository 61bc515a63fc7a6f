// OTLP/HTTP trace receiver.

#include "taluvo/observability/otlp_receiver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "otlp_trace.pb.h"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::observability::otlp_receiver {

namespace {

// Receives OTLP trace exports over HTTP on the loopback interface and turns spans into ledger
// events for the observability channel. run_otlp_receiver binds a port, writes it to a file and
// serves the router until stopped. On the traces route the bearer layer looks the token up in
// SiloTokenRegistry and attaches the silo to the request; the handler depends on that, then
// decodes the body, converts each span and offers the whole batch to the channel. A batch that
// does not fit is answered with a request to retry.
constexpr std::string_view kTarget = "observability::otlp_receiver";
constexpr std::string_view kSetupTarget = "silo_lifecycle::runtime_services::otlp_setup";
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// An attribute with the right key but another value type is passed over and the search goes on;
// the first one that matches both is returned.
std::optional<std::string> string_attr(const taluvo::otlp::Span& span, std::string_view key) {
  for (const auto& kv : span.attributes())
    if (kv.key() == key && kv.value().value_case() == taluvo::otlp::AnyValue::kStringValue)
      return kv.value().string_value();
  return std::nullopt;
}

// Integer values only: a count sent as a string or a double is treated as absent.
std::optional<std::int64_t> int_attr(const taluvo::otlp::Span& span, std::string_view key) {
  for (const auto& kv : span.attributes())
    if (kv.key() == key && kv.value().value_case() == taluvo::otlp::AnyValue::kIntValue)
      return kv.value().int_value();
  return std::nullopt;
}

// Span start as "%Y-%m-%dT%H:%M:%S.mmmZ", or the fallback when there is none.
std::string span_timestamp_or(std::uint64_t start_nanos, const std::string& fallback) {
  // Past what signed nanoseconds hold (2262) the time would wrap to 1677 and be pruned at once.
  if (start_nanos == 0 || start_nanos > static_cast<std::uint64_t>(INT64_MAX)) return fallback;
  const base::time::SystemTime at(std::chrono::duration_cast<base::time::SystemTime::duration>(
      std::chrono::nanoseconds(start_nanos)));
  return base::time::format_rfc3339(at, {base::time::Fraction::millis, true});
}

// Spans whose operation name is "chat" become inference events; all others, including those
// without the attribute, become tool events. Fields with no matching attribute stay empty, and are
// stored as NULL.
ObservabilityEvent span_to_event(const taluvo::otlp::Span& span, const std::string& silo,
                                 const std::string& received_at) {
  auto start = span.start_time_unix_nano();
  auto end = span.end_time_unix_nano();
  // The times are unsigned, so the comparison keeps an end before the start, or a missing end,
  // from wrapping to a huge duration. Division truncates: 1999999 ns counts as 1 ms.
  std::int64_t duration = end > start ? static_cast<std::int64_t>((end - start) / 1000000ULL) : 0;
  std::string timestamp = span_timestamp_or(start, received_at);
  // The session id comes from the conversation id, then the session id attribute, then the trace
  // id, so spans of one trace still group together when no attribute names a session.
  auto session = string_attr(span, "gen_ai.conversation.id");
  if (!session) session = string_attr(span, "gen_ai.session.id");
  if (!session && !span.trace_id().empty()) {
    std::string hex;
    // Taken as unsigned char so bytes above 0x7F format as two hex digits; a 16-byte trace id
    // gives 32 characters.
    for (unsigned char c : span.trace_id()) hex += fmt::format("{:02x}", c);
    session = hex;
  }
  if (string_attr(span, "gen_ai.operation.name") == std::optional<std::string>("chat")) {
    InferenceEvent e;
    e.timestamp = std::move(timestamp);
    e.session_id = std::move(session);
    e.silo_name = silo;
    e.model_version = string_attr(span, "gen_ai.response.model");
    // The requested model is a fallback for spans that do not report which model answered.
    if (!e.model_version) e.model_version = string_attr(span, "gen_ai.request.model");
    e.input_tokens = int_attr(span, "gen_ai.usage.input_tokens");
    e.output_tokens = int_attr(span, "gen_ai.usage.output_tokens");
    e.total_ms = duration;
    return e;
  }
  ToolExecutionEvent e;
  e.timestamp = std::move(timestamp);
  e.session_id = std::move(session);
  e.silo_name = silo;
  // Always yields a string, as tool_name is NOT NULL in the table; without the attribute the
  // span's own name is used.
  e.tool_name = string_attr(span, "gen_ai.tool.name").value_or(span.name());
  auto args = string_attr(span, "gen_ai.tool.call.arguments");
  if (!args) args = string_attr(span, "gen_ai.tool.arguments");
  // Arguments pass through redact_secrets before the event is queued, so the stored text and its
  // hash are of the redacted form.
  if (args) e.args_json = redact_secrets(*args);
  // Code 2 is OTLP's error status, and gives 1; unset and ok give 0. A span without a status
  // leaves exit_code empty, so "not reported" differs from success.
  if (span.has_status()) e.exit_code = span.status().code() == 2 ? 1 : 0;
  e.execution_ms = duration;
  return e;
}

std::expected<taluvo::otlp::ExportTraceServiceRequest, std::string> decode_protobuf(
    std::string_view body) {
  taluvo::otlp::ExportTraceServiceRequest req;
  // ParseFromArray takes its length as an int, so a larger body is refused before the cast could
  // turn it negative. An empty body is a valid message with no spans.
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !req.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return std::unexpected(
        std::string("protobuf decode error: failed to decode ExportTraceServiceRequest"));
  return req;
}

// Answers 429 and asks the client to wait one second, so a full channel delays a batch instead of
// losing it.
net::Response too_many() {
  auto r = net::Response::empty(net::status::too_many_requests);
  r.headers.set("retry-after", "1");
  return r;
}

net::Response channel_closed() {
  base::log::warn(kTarget, "OTLP receiver: observability channel closed");
  return net::Response::empty(net::status::internal_server_error);
}

// Takes state by value so the coroutine frame holds its own reference while suspended.
net::Awaitable<net::Response> handle_traces_impl(std::shared_ptr<const OtlpReceiverState> state,
                                                 net::Request& req) {
  // Put there by the bearer layer in build_router; without it no event could be given a silo, so
  // the request is refused.
  const auto* silo = req.extensions.get<AuthenticatedSilo>();
  if (!silo) co_return net::Response::empty(net::status::unauthorized);
  std::string content_type;
  // A header with other bytes is treated as absent, which leaves content_type empty and the body
  // handled as protobuf.
  if (auto ct = req.headers.get("content-type"); ct && base::text::is_visible_ascii_or_tab(*ct)) {
    content_type = std::string(*ct);
    std::transform(content_type.begin(), content_type.end(), content_type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  auto body = co_await req.body.read_all(kMaxBodyBytes);
  if (!body) co_return net::Response::empty(net::status::bad_request);

  std::expected<taluvo::otlp::ExportTraceServiceRequest, std::string> decoded;
  // Substring tests, so parameters after the media type do not matter.
  bool protobuf = content_type.find("application/x-protobuf") != std::string::npos ||
                  content_type.find("application/protobuf") != std::string::npos;
  // Just a JSON type is refused by name; a missing or unknown type is tried as protobuf, and fails
  // there if it is something else.
  if (!protobuf && content_type.find("application/json") != std::string::npos)
    decoded = std::unexpected(
        std::string("JSON-to-protobuf mapping not supported; use application/x-protobuf"));
  else
    decoded = decode_protobuf(*body);
  if (!decoded) {
    // The decoder's message goes to the debug log, while the client gets a fixed text.
    base::log::debug(kTarget, "OTLP receiver: malformed payload: {}", decoded.error());
    co_return net::Response::text(net::status::bad_request, "invalid payload");
  }

  // Taken once, so all spans in the batch without a usable start time share the same timestamp.
  std::string received_at = now_utc();
  std::vector<ObservabilityEvent> events;
  for (const auto& rs : decoded->resource_spans())
    for (const auto& ss : rs.scope_spans())
      for (const auto& span : ss.spans())
        events.push_back(span_to_event(span, silo->name, received_at));

  // All or nothing, so a retried batch is never recorded twice, and never into the room kept
  // for the other producers; a batch that cannot fit is refused at once rather than held open.
  const auto& sender = state->sender;
  // Checked even for an empty batch, so a client learns that the channel is closed although it has
  // nothing to send.
  if (sender.closed()) co_return channel_closed();
  if (!events.empty()) {
    auto sent = sender.try_send_all(events, reserved_for_other_producers(sender.capacity()));
    if (!sent) co_return sent.error() == SendError::full ? too_many() : channel_closed();
  }
  co_return net::Response::json(net::status::ok, "{}");
}

}  // namespace

// The map and its mutex sit behind a shared_ptr, so copies of that pointer see the same tokens,
// and the const methods can still change them.
SiloTokenRegistry::SiloTokenRegistry() : state_(std::make_shared<State>()) {}

// A silo has at most one valid token: older ones are erased under the same lock that adds the new
// one, so no lookup falls between the two steps. Registering a token already held by another silo
// reassigns it.
void SiloTokenRegistry::register_token(std::string token, std::string silo) const {
  std::unique_lock lock(state_->mutex);
  std::erase_if(state_->tokens, [&](const auto& kv) { return kv.second == silo; });
  state_->tokens[std::move(token)] = std::move(silo);
}

// A shared lock lets lookups run side by side. The name is returned as a copy, so it stays valid
// after a later registration.
std::optional<std::string> SiloTokenRegistry::authenticate(std::string_view token) const {
  std::shared_lock lock(state_->mutex);
  auto it = state_->tokens.find(std::string(token));
  if (it == state_->tokens.end()) return std::nullopt;
  return it->second;
}

// The result is an error message, so an empty optional means the body decodes.
std::optional<std::string> check_decodable(std::string_view body) {
  auto r = decode_protobuf(body);
  if (r) return std::nullopt;
  return r.error();
}

net::Router build_router(std::shared_ptr<const OtlpReceiverState> state) {
  net::Handler traces = [state](net::Request& req) { return handle_traces_impl(state, req); };
  net::Layer bearer = [state](net::Request& req, net::Next next) -> net::Awaitable<net::Response> {
    auto token = net::bearer_token(req.headers);
    if (token.empty()) co_return net::Response::empty(net::status::unauthorized);
    auto silo = state->registry.authenticate(token);
    if (!silo) co_return net::Response::empty(net::status::unauthorized);
    // Must happen before next is called, because the handler reads the silo from the request
    // extensions.
    req.extensions.insert(AuthenticatedSilo{std::move(*silo)});
    auto inner = next(req);
    co_return co_await std::move(inner);
  };
  net::Layer timeout = [](net::Request& req, net::Next next) -> net::Awaitable<net::Response> {
    auto inner = next(req);
    // No result means the ten seconds ran out, which is answered with 408.
    auto r = co_await base::with_timeout(std::move(inner), kRequestTimeout);
    if (!r) co_return net::Response::empty(net::status::request_timeout);
    co_return std::move(*r);
  };
  // Needs no token, since the layers are attached to the traces route alone.
  net::Handler health = [](net::Request&) -> net::Awaitable<net::Response> {
    co_return net::Response::json(net::status::ok, R"({"status":"ok"})");
  };
  net::Router router;
  router.route("/v1/traces", std::move(net::MethodRouter()
                                           .post(std::move(traces))
                                           .layer(std::move(bearer))
                                           .layer(std::move(timeout))
                                           .body_limit(kMaxBodyBytes)));
  router.route("/health", std::move(net::MethodRouter().get(std::move(health))));
  return router;
}

// Best effort: a failed write is logged and the receiver carries on. The atomic write keeps a
// reader from seeing a half-written number.
void persist_otlp_port(const std::filesystem::path& dir, std::uint16_t port) {
  auto path = dir / "otlp-port";
  auto r = base::files::write_file_atomic(path, std::to_string(port),
                                          base::files::secret_file_options());
  if (!r)
    base::log::warn("taluvo_core::token_manager", "failed to persist {} via atomic rename: {}",
                    path.string(), r.error().to_string());
}

namespace {
base::Awaitable<void> run_receiver_impl(std::filesystem::path data_dir, SiloTokenRegistry registry,
                                        EventSender sender, base::CancellationToken stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which is why the number has to be read back and
  // saved for clients.
  auto listener = net::Listener::bind_loopback(ex, 0);
  if (!listener) {
    base::log::error(kSetupTarget, "OTLP receiver failed to bind: {}", listener.error().message);
    co_return;
  }
  // Read now, since the listener is moved into serve further down.
  auto port = listener->port();
  persist_otlp_port(data_dir, port);
  base::log::info(kSetupTarget, "OTLP receiver bound to 127.0.0.1:{}", port);
  // Shared by the router's handler and layer, each of which captures the pointer and so keeps the
  // registry and sender alive.
  auto state = std::make_shared<OtlpReceiverState>(
      OtlpReceiverState{std::move(registry), std::move(sender)});
  auto router = build_router(state);
  base::log::info(kTarget, "OTLP receiver listening on {}", listener->address());
  auto handler = router.into_handler();
  net::ServerOptions options;
  auto served =
      co_await net::serve(std::move(*listener), std::move(handler), std::move(stop), options);
  if (!served) base::log::error(kSetupTarget, "OTLP receiver failed: {}", served.error().message);
}
}  // namespace

// The arguments are moved into the coroutine's own parameters, so the returned awaitable does not
// depend on the caller's variables.
base::Awaitable<void> run_otlp_receiver(std::filesystem::path data_dir, SiloTokenRegistry registry,
                                        EventSender sender, base::CancellationToken stop) {
  return run_receiver_impl(std::move(data_dir), std::move(registry), std::move(sender),
                           std::move(stop));
}

}  // namespace taluvo::observability::otlp_receiver
