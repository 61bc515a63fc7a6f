/*
 * Serves two agent tools over loopback HTTP, one that reads attachment text and one that sends a
 * file into the chat. A request first passes the layer from require_grant, which checks the token,
 * buffers the body and stores the grant in the request's extensions; the transport then reaches
 * AttachmentTools::call_tool, which takes the grant out again and runs read_attachment or
 * share_file. Arguments are decoded through the Record specialisations, while hand-written JSON
 * schemas describe the same shapes to clients, so the two must change together. The grant's
 * cancellation token is the state they share: the layer races the body and the handler against it,
 * and share_file races the send.
 */
#include "taluvo/channel_files/attachment_mcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "taluvo/base/async.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::base::json {
// These specialisations must be declared before the first read_value of their type further down,
// as the language requires.
template <>
struct Record<channel_files::ReadArgs> {
  static constexpr std::string_view expecting = "struct ReadArgs";
  // Only offset has a default, so {"path": "shared/a.txt"} is complete and starts at byte 0.
  // read_schema states the same default.
  static constexpr auto fields = std::tuple{
      field("path", &channel_files::ReadArgs::path),
      field("offset", &channel_files::ReadArgs::offset, default_value<std::uint64_t>(0))};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<channel_files::ContentArgs> {
  static constexpr std::string_view expecting = "struct ContentArgs";
  static constexpr auto fields = std::tuple{field("name", &channel_files::ContentArgs::name),
                                            field("content", &channel_files::ContentArgs::content)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<channel_files::PathArgs> {
  static constexpr std::string_view expecting = "struct PathArgs";
  static constexpr auto fields = std::tuple{field("path", &channel_files::PathArgs::path)};
  static constexpr auto unknown = Unknown::refuse;
};
}  // namespace taluvo::base::json

namespace taluvo::channel_files {
namespace {

using base::json::Value;
using mcp_server::RpcError;
using mcp_server::ToolResult;

constexpr std::string_view kSchemaId = "https://json-schema.org/draft/2020-12/schema";
// The figures in both descriptions are typed by hand: 40,000 matches kPageCharacters, 16 MiB
// matches kRequestBodyLimit and 2 GB matches kSizeLimit. A change to a constant does not reach the
// text.
constexpr std::string_view kReadDescription =
    "Read text from attachments/ or shared/. Returns at most 40,000 Unicode scalars; use "
    "next_offset as the next byte offset.";
constexpr std::string_view kShareDescription =
    "Use for answers longer than about three chat messages; reply in one line naming what was "
    "sent. Supply name and content in one request (16 MiB HTTP limit); the practical ceiling is "
    "the model's output-token limit. The 2 GB file limit is reachable only through path, "
    "forwarding an existing attachment or shared file.";
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ShareArgs";

Value string_schema() {
  return Value{{"type", "string"}};
}

Value read_schema() {
  Value offset = Value::object();
  offset["type"] = "integer";
  offset["format"] = "uint64";
  offset["minimum"] = 0;
  offset["default"] = 0;
  Value s = Value::object();
  s["type"] = "object";
  s["additionalProperties"] = false;
  s["properties"] = Value{{"path", string_schema()}, {"offset", std::move(offset)}};
  s["required"] = Value::array({"path"});
  s["title"] = "ReadArgs";
  s["$schema"] = kSchemaId;
  return s;
}

// Closed object whose named members are all strings and all required; an optional member would
// need a schema of its own.
Value object_schema(std::initializer_list<std::string_view> names) {
  Value s = Value::object();
  s["type"] = "object";
  s["additionalProperties"] = false;
  Value props = Value::object();
  Value required = Value::array();
  for (auto n : names) {
    props[std::string(n)] = string_schema();
    required.push_back(n);
  }
  s["properties"] = std::move(props);
  s["required"] = std::move(required);
  return s;
}

// Both alternatives refuse additional properties, so an object holding name, content and path
// together matches neither. The $ref strings must stay equal to the keys put under $defs.
Value share_schema() {
  Value s = Value::object();
  s["anyOf"] =
      Value::array({Value{{"$ref", "#/$defs/ContentArgs"}}, Value{{"$ref", "#/$defs/PathArgs"}}});
  s["title"] = "ShareArgs";
  s["$schema"] = kSchemaId;
  Value defs = Value::object();
  defs["ContentArgs"] = object_schema({"name", "content"});
  defs["PathArgs"] = object_schema({"path"});
  s["$defs"] = std::move(defs);
  return s;
}

Value tool(std::string_view name, std::string_view description, Value schema) {
  Value t = Value::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

// Failures of a tool go back as a tool result with the error flag set, not as an RpcError;
// call_tool keeps RpcError for a missing or closed grant.
ToolResult failed(const Failure& f) {
  return ToolResult{Value{{"error", f.kind}, {"message", f.message}}, true};
}

// Rethrows to recover the type; anything not derived from std::exception has no text to offer and
// gets a fixed one.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "the worker failed";
  }
}

// Runs `fn` on the blocking pool; a thrown worker comes back as its text.
template <class F>
net::Awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_worker(F fn) {
  using R = std::invoke_result_t<F&>;
  // Catches on the worker itself, so the caller sees two levels: the outer error is exception
  // text, the inner value is whatever fn returned, which may be an expected with its own Failure.
  // fn must return a value, not void.
  auto guarded = [fn = std::move(fn)]() mutable -> std::expected<R, std::string> {
    try {
      return fn();
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  };
  auto job = base::blocking(std::move(guarded));
  co_return co_await std::move(job);
}

net::Awaitable<ToolResult> read_attachment(std::shared_ptr<GrantEntry> grant, Value arguments,
                                           std::shared_ptr<base::time::Clock> clock,
                                           std::shared_ptr<const DocumentConverters> converters) {
  auto args = base::json::read_value<ReadArgs>(arguments);
  if (!args) co_return failed({"invalid_arguments", args.error().to_string()});
  // No on_worker here, because read moves its blocking steps to the pool itself.
  auto reading = read(grant, std::move(*args), std::move(converters), std::move(clock));
  auto outcome = co_await std::move(reading);
  if (!outcome) co_return failed(outcome.error());
  auto structured = base::json::parse(outcome->to_json());
  ToolResult result{structured ? std::move(*structured) : Value::object(), false};
  // A failed conversion is not flagged as an error: the result keeps its structured part and the
  // note says why there is no text.
  if (outcome->text_unavailable) result.note = std::string(kConversionFailed);
  co_return result;
}

// Tries the shapes in turn: {"path": "shared/a.txt"} lacks name and content, fails as ContentArgs
// and is taken as PathArgs. The separate decoding errors are dropped, and the caller reports
// kNoVariant when neither fits.
std::optional<ShareArgs> share_args(const Value& arguments) {
  if (auto c = base::json::read_value<ContentArgs>(arguments)) return ShareArgs{std::move(*c)};
  if (auto p = base::json::read_value<PathArgs>(arguments)) return ShareArgs{std::move(*p)};
  return std::nullopt;
}

net::Awaitable<ToolResult> share_file(std::shared_ptr<GrantEntry> grant, Value arguments) {
  auto args = share_args(arguments);
  if (!args) co_return failed({"invalid_arguments", std::string(kNoVariant)});
  // The lambda holds its own reference to the grant, so the entry outlives the worker even if the
  // registry lets go of it meanwhile.
  auto work = [grant, a = std::move(*args)] { return prepare_share(*grant, a); };
  auto job = on_worker(std::move(work));
  auto outcome = co_await std::move(job);
  if (!outcome) co_return failed({"send_failed", outcome.error()});
  if (!*outcome) co_return failed(outcome->error());
  // Must live until the send has ended: destroying the SendLink deletes the staged link whose path
  // the sender is given.
  PreparedShare share = std::move(**outcome);

  // "shared/2026-01-31/report.pdf" is shown as "report.pdf"; a path ending in a slash has an empty
  // filename and is refused below.
  const auto display = std::filesystem::path(share.workspace_path).filename().string();
  if (display.empty() || !base::text::is_valid_utf8(display))
    co_return failed({"unsafe_path", "file has no UTF-8 display name"});

  // The grant may have closed while the worker ran, so this is checked before the sender is
  // called.
  if (grant->cancellation.is_cancelled()) co_return failed({"send_failed", "turn grant closed"});
  auto send = grant->sender ? grant->sender->send(share.link.path(), display)
                            : []() -> net::Awaitable<SendOutcome> {
    // Captures nothing, so the coroutine does not depend on the lambda object, which is gone
    // before it is awaited.
    co_return SendOutcome{SendOutcome::Kind::Failed, 0, "no file sender for this turn"};
  }();
  auto watched = base::until_cancelled(grant->cancellation, std::move(send));
  auto sent = co_await std::move(watched);
  // The second test also covers a grant that closed just as the send finished: that is reported as
  // failed whatever the sender answered.
  if (!sent || grant->cancellation.is_cancelled())
    co_return failed({"send_failed", "turn grant closed"});
  switch (sent->kind) {
    case SendOutcome::Kind::Sent: {
      Value result = Value::object();
      result["path"] = share.workspace_path;
      result["display_name"] = display;
      co_return ToolResult{std::move(result), false};
    }
    case SendOutcome::Kind::BudgetExhausted: {
      Value result = Value::object();
      result["error"] = "budget_exhausted";
      result["message"] = "send budget exhausted";
      // Clamped before the cast, since -1 would otherwise turn into 18446744073709551615.
      result["retry_at_unix_secs"] =
          static_cast<std::uint64_t>(sent->retry_at_unix_secs < 0 ? 0 : sent->retry_at_unix_secs);
      co_return ToolResult{std::move(result), true};
    }
    case SendOutcome::Kind::Failed:
      break;
  }
  co_return failed({"send_failed", sent->text});
}

}  // namespace

Value AttachmentTools::list_tools() const {
  return Value::array({tool("read_attachment", kReadDescription, read_schema()),
                       tool("share_file", kShareDescription, share_schema())});
}

net::Awaitable<std::expected<ToolResult, RpcError>> AttachmentTools::call_tool(
    std::string name, Value arguments, net::Request& request) {
  // The lookup is by type, so it must name exactly the shared_ptr<GrantEntry> that require_grant
  // inserts.
  const auto* attached = request.extensions.get<std::shared_ptr<GrantEntry>>();
  if (!attached || !*attached)
    co_return std::unexpected(RpcError{mcp_server::kInvalidRequest, "missing turn grant"});
  // An own copy keeps the entry alive across the suspensions below, independent of the request's
  // extensions.
  std::shared_ptr<GrantEntry> grant = *attached;
  if (grant->cancellation.is_cancelled())
    co_return std::unexpected(RpcError{mcp_server::kInvalidRequest, "turn grant closed"});
  if (name == "share_file") {
    auto share = share_file(grant, std::move(arguments));
    co_return co_await std::move(share);
  }
  if (name == "read_attachment") {
    auto read = read_attachment(grant, std::move(arguments), clock_, converters_);
    co_return co_await std::move(read);
  }
  co_return failed({"invalid_arguments", "unknown tool"});
}

net::Layer require_grant(std::shared_ptr<GrantRegistry> registry,
                         std::shared_ptr<base::time::Clock> clock) {
  return [registry = std::move(registry), clock = std::move(clock)](
             net::Request& request, net::Next next) -> net::Awaitable<net::Response> {
    const std::string token(net::bearer_token(request.headers));
    // The token is judged before the Origin header, so a request failing both gets 401, not 403.
    auto grant = token.empty() ? nullptr : registry->authorise(token);
    if (!grant) co_return net::Response::empty(net::status::unauthorized);
    if (request.headers.contains("origin")) co_return net::Response::empty(net::status::forbidden);

    auto read = request.body.read_all(kRequestBodyLimit);
    auto timed = base::time::with_timeout(*clock, std::move(read), kRequestBodyTime);
    // The nesting order fixes how the result is unpacked: the outermost level is empty when the
    // grant closed (401), the next when time ran out (408), the third when the body passed
    // 16,777,216 bytes (413). Only then does ***body hold the text. Wrapping these in another
    // order would swap the status codes.
    auto reading = base::until_cancelled(grant->cancellation, std::move(timed));
    auto body = co_await std::move(reading);
    if (!body || grant->cancellation.is_cancelled())
      co_return net::Response::empty(net::status::unauthorized);
    if (!*body) co_return net::Response::empty(net::status::request_timeout);
    if (!**body) co_return net::Response::empty(net::status::payload_too_large);

    // Puts the bytes just read back, so what runs after this layer finds a complete body in
    // memory.
    request.body = net::RequestBody::from_string(std::move(***body));
    request.extensions.insert(grant);
    auto handled = next(request);
    auto handling = base::until_cancelled(grant->cancellation, std::move(handled));
    auto answer = co_await std::move(handling);
    // An answer that was ready when the grant closed is discarded too.
    if (!answer || grant->cancellation.is_cancelled())
      co_return net::Response::empty(net::status::unauthorized);
    co_return std::move(*answer);
  };
}

net::Router attachment_router(std::shared_ptr<GrantRegistry> registry,
                              std::shared_ptr<base::time::Clock> clock,
                              std::shared_ptr<const DocumentConverters> converters) {
  net::Router router;
  // The clock is copied here and moved only at its last use, in the require_grant call.
  auto transport = mcp_server::stateless_http_transport(
      std::make_shared<AttachmentTools>(clock, std::move(converters)));
  router.route("/mcp", net::MethodRouter().fallback(transport));
  router.layer(require_grant(std::move(registry), std::move(clock)));
  return router;
}

std::expected<std::unique_ptr<ChannelFilesService>, net::ServerError> ChannelFilesService::start(
    boost::asio::any_io_executor executor, std::shared_ptr<GrantRegistry> registry,
    std::shared_ptr<base::time::Clock> clock,
    std::shared_ptr<const DocumentConverters> converters) {
  // Port 0 lets the system pick a free port, so the URL can only be built after binding, and
  // before the listener is moved into net::serve.
  auto listener = net::Listener::bind_loopback(executor, 0);
  if (!listener) return std::unexpected(listener.error());
  std::string url = "http://" + listener->address() + "/mcp";
  base::CancellationToken shutdown;

  auto router = attachment_router(std::move(registry), std::move(clock), std::move(converters));
  net::ServerOptions options;
  options.shutdown_grace = std::chrono::milliseconds(0);
  auto serving = net::serve(std::move(*listener), router, shutdown, options);
  // Only queues the server: nothing is answered until the caller runs the executor. Being
  // detached, its outcome is not reported to anyone.
  boost::asio::co_spawn(executor, std::move(serving), boost::asio::detached);
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ChannelFilesService>(
      new ChannelFilesService(std::move(url), std::move(shutdown)));
}

ChannelFilesService::~ChannelFilesService() {
  // Reaches the server through the token passed to net::serve in start; the destructor does not
  // await the detached coroutine.
  shutdown_.cancel();
}

}  // namespace taluvo::channel_files
