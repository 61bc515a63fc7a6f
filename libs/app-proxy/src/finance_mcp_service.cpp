/*
 * Runs two child processes that speak MCP over their standard streams and republishes a filtered
 * set of their tools over HTTP on loopback. A POST passes guard_request, then the router, then a
 * FinanceHandler, whose call_tool forwards it through a StdioMcpClient; read_loop matches the
 * reply to the waiting request by id. The guard, the backends, the server and the watchdog of a
 * service share one cancellation token, so cancelling it ends open calls and the server together.
 * FinanceRegistry keeps one service per silo and takes order_ before mutex_ where it needs both.
 */
#include "taluvo/app_proxy/finance_mcp_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace taluvo::app_proxy {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kRegistryTarget = "app_proxy::finance_mcp_service::registry";
// 4 MiB, newline excluded. A longer line ends the connection, because read_loop gives up when its
// buffer is full without a newline in it.
constexpr std::size_t kMaxLine = 4194304;
// 64 KiB, applied to the request body in guard_request and again in FinanceHandler::handle.
constexpr std::size_t kMaxBody = 65536;
// Sessions one endpoint remembers at most.
constexpr std::size_t kSessionLimit = 256;
constexpr std::size_t kMaxPages = 8;
constexpr std::size_t kMaxPageTools = 256;
// Requests one service handles at a time, summed over both endpoints because they share one
// GuardState.
constexpr int kPermits = 4;
constexpr std::string_view kFailureText = "Finance backend failed; consult the host service.";
constexpr std::string_view kProtocolVersion = "2025-03-26";

FinanceError err(FinanceError::Kind k, std::string io = {}) {
  return FinanceError{k, std::move(io)};
}

// ---- MCP client over a child's standard input and output -------------------------------------

class StdioMcpClient : public std::enable_shared_from_this<StdioMcpClient> {
 public:
  using Reply = std::expected<Json, std::string>;

  // Takes ownership of both descriptors, which the stream members close. The names are the child's
  // view: in_fd is its standard input, so this side writes there, and out_fd is its standard
  // output, so this side reads there.
  StdioMcpClient(asio::any_io_executor ex, int in_fd, int out_fd)
      : ex_(ex), in_(ex, in_fd), out_(ex, out_fd) {}

  // Must be called once the object is owned by a shared_ptr, since shared_from_this throws
  // otherwise; that rules out calling it from the constructor. The loop holds its own reference,
  // so the client lives at least until the child's output ends.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, read_loop(self), asio::detached);
  }

  bool ended() const { return ended_.is_cancelled(); }
  const base::CancellationToken& ended_token() const { return ended_; }

  // Registers a one-shot sender under a fresh id, writes the message and waits for read_loop to
  // send the answer. The error strings tell a dead connection, a failed write and a timeout apart.
  // The bound covers the wait for the answer, not the write before it.
  base::Awaitable<Reply> request(std::string method, Json params, std::chrono::milliseconds bound) {
    auto self = shared_from_this();
    std::int64_t id;
    auto [tx, rx] = base::one_shot<Reply>();
    {
      // The ended check and the insertion share one critical section with the end of read_loop.
      // Otherwise an entry could be added just after the loop emptied the map, and its waiter
      // would sit there until the timeout.
      std::lock_guard lock(mutex_);
      if (ended()) co_return std::unexpected(std::string("connection ended"));
      id = next_id_++;
      pending_.emplace(id, std::move(tx));
    }
    Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    // dump without an indent gives a single line and escapes newlines inside strings, which the
    // newline framing relies on.
    auto write = write_line(msg.dump());
    if (!co_await std::move(write)) {
      forget(id);
      co_return std::unexpected(std::string("write failed"));
    }
    auto wait = rx.receive();
    auto got = co_await base::with_timeout(std::move(wait), bound);
    if (!got) {
      // With the entry gone, an answer that arrives late finds no sender in read_loop and is
      // dropped.
      forget(id);
      co_return std::unexpected(std::string("timed out"));
    }
    // Two layers: an empty outer value is the timeout above, an empty inner one means the sender
    // was destroyed without sending.
    if (!*got) co_return std::unexpected(std::string("connection ended"));
    co_return std::move(**got);
  }

  // Carries no id, so nothing is registered in pending_ and the result tells only whether the
  // write succeeded.
  base::Awaitable<bool> notify(std::string method) {
    Json msg{{"jsonrpc", "2.0"}, {"method", method}};
    auto write = write_line(msg.dump());
    co_return co_await std::move(write);
  }

 private:
  void forget(std::int64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  }

  // Callers and read_loop's own answers can write at the same time. The lock is held for the whole
  // write so that two messages never interleave on the pipe; it is an asynchronous lock because it
  // stays held across a suspension. The line is a by-value parameter and so lives in the coroutine
  // frame while the buffer points at it.
  base::Awaitable<bool> write_line(std::string line) {
    line += '\n';
    auto lock = write_lock_;
    auto guard = co_await lock->write();
    auto [ec, n] =
        co_await asio::async_write(in_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // Runs until the stream ends, fails or delivers an oversized line. Lines that are not JSON
  // objects are skipped, so stray output from the child does not break the connection.
  static base::Awaitable<void> read_loop(std::shared_ptr<StdioMcpClient> self) {
    std::string buf;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(self->out_, asio::dynamic_buffer(buf, kMaxLine + 1), '\n',
                                          asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // n counts through the newline, and the buffer may already hold part of the next message.
      // With {"id":1} and a newline followed by {"i, n is 9: the line is the first 8 characters
      // and {"i stays for the next round.
      std::string line = buf.substr(0, n - 1);
      buf.erase(0, n);
      if (line.size() > kMaxLine) break;
      Json msg;
      try {
        msg = Json::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!msg.is_object()) continue;
      bool response = msg.contains("id") && (msg.contains("result") || msg.contains("error"));
      if (response && msg["id"].is_number_integer()) {
        // The sender is moved out under the mutex but used after it is released, so whatever send
        // sets off does not run with the mutex held.
        std::optional<base::OneShotSender<Reply>> tx;
        {
          std::lock_guard lock(self->mutex_);
          auto it = self->pending_.find(msg["id"].get<std::int64_t>());
          if (it != self->pending_.end()) {
            tx.emplace(std::move(it->second));
            self->pending_.erase(it);
          }
        }
        // No entry means the request has timed out, or the id was never issued here.
        if (!tx) continue;
        // The content of the backend's error is discarded; call_tool reports any error with the
        // same fixed text.
        if (msg.contains("error"))
          tx->send(std::unexpected(std::string("backend error")));
        else
          tx->send(std::move(msg["result"]));
      } else if (msg.contains("id") && msg.contains("method")) {
        // Requests from the server: only ping is answered in kind.
        Json answer{{"jsonrpc", "2.0"}, {"id", msg["id"]}};
        if (msg["method"] == "ping")
          answer["result"] = Json::object();
        else
          answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
        auto write = self->write_line(answer.dump());
        (void)co_await std::move(write);
      }
    }
    // Declared outside the locked block so that the senders are destroyed after the mutex is
    // released.
    std::map<std::int64_t, base::OneShotSender<Reply>> failed;
    {
      std::lock_guard lock(self->mutex_);
      // Set under the mutex, paired with the check in request: a request either sees the end or is
      // in the map that is swapped out here.
      self->ended_.cancel();
      failed.swap(self->pending_);
    }
    // Dropping the senders wakes every waiter with "connection ended".
  }

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  std::shared_ptr<base::AsyncRwLock> write_lock_ = std::make_shared<base::AsyncRwLock>();
  // Guards pending_ and next_id_, and orders the cancelling of ended_ against new requests.
  std::mutex mutex_;
  std::map<std::int64_t, base::OneShotSender<Reply>> pending_;
  std::int64_t next_id_ = 1;
  base::CancellationToken ended_;
};

// Kills the child's whole process group when the last holder lets go, then reaps it in the
// background, bounded, on a thread of its own so that the reaping outlives no runtime.
struct ChildGuard {
  std::shared_ptr<base::process::Child> child;
  ~ChildGuard() {
    if (!child) return;
    (void)child->send_signal_to_group(SIGKILL);
    try {
      std::thread([c = std::move(child)] { (void)c->wait_for(std::chrono::seconds(3)); }).detach();
    } catch (...) {
      // No thread: the handle's kill-on-release reaps it.
    }
  }
};

}  // namespace

// One running child with its client and the tools it may offer. The handler for its endpoint and
// the watchdog share it, and the child is killed when the last of them lets go.
struct FinanceBackend {
  std::string name;
  ChildGuard guard;
  std::shared_ptr<StdioMcpClient> client;
  // Filled during start_backend and only read afterwards, which is why the handlers use it without
  // a lock. Each entry is an object with a string name.
  Json catalogue = Json::array();
  base::CancellationToken token;
  SiloAudit audit;
  FinanceTimings timings;
  // The child's death (its guard kills the group) ends the client's read loop, which then lets
  // the client go.
};

namespace {

// Splits at the first equals sign, so A=b=c becomes the name A and the value b=c. Entries without
// one are skipped.
std::vector<std::pair<std::string, std::string>> inherited_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Spawns the child, performs the MCP handshake and collects the permitted tools. It returns a
// backend only if all of that succeeds.
base::Awaitable<std::expected<std::shared_ptr<FinanceBackend>, FinanceError>> start_backend(
    std::string name, BackendConfig config, base::CancellationToken token, SiloAudit audit,
    FinanceTimings timings) {
  using K = FinanceError::Kind;
  // Repeats the checks made when the file is loaded, since a BackendConfig can also be filled in
  // directly.
  if (config.command.empty() || config.command.front() != '/' || config.args.size() > 64)
    co_return std::unexpected(err(K::Configuration));
  // A write to a backend that has just died must fail with EPIPE, not end the application.
  // Children are spawned with default signal dispositions, so they are unaffected.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto ex = co_await asio::this_coro::executor;
  base::process::SpawnOptions options;
  options.program = config.command;
  options.args = config.args;
  options.env = inherited_environment();
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Null;
  // A session of its own makes the child a group leader, which the group kill in ChildGuard
  // depends on.
  options.new_session = true;
  options.kill_on_drop = true;
  auto spawned = base::process::spawn(options);
  if (!spawned) co_return std::unexpected(err(K::HostIo, spawned.error().to_string()));

  auto backend = std::make_shared<FinanceBackend>();
  backend->name = name;
  backend->token = token;
  backend->audit = std::move(audit);
  backend->timings = timings;
  // From here on the guard owns the child, so each early return below also kills it when backend
  // goes out of scope.
  backend->guard.child = std::make_shared<base::process::Child>(std::move(*spawned));
  auto in = backend->guard.child->take_stdin();
  auto out = backend->guard.child->take_stdout();
  if (!in.valid() || !out.valid()) co_return std::unexpected(err(K::Backend));
  // release hands the descriptors over; the client's streams now close them.
  backend->client = std::make_shared<StdioMcpClient>(ex, in.release(), out.release());
  backend->client->start();

  Json init{{"protocolVersion", kProtocolVersion},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "taluvo-os"}, {"version", "1"}}}};
  auto hello_op = backend->client->request("initialize", std::move(init), timings.handshake);
  auto hello = co_await std::move(hello_op);
  if (!hello) co_return std::unexpected(err(K::Backend));
  // MCP expects this notification after the answer to initialize and before ordinary requests such
  // as tools/list.
  auto initialized = backend->client->notify("notifications/initialized");
  if (!co_await std::move(initialized)) co_return std::unexpected(err(K::Backend));

  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Pages 0 to 7 are fetched. If page 7 still names a next cursor, page becomes 8 and the start
    // fails instead of serving a catalogue cut short. With at most 256 tools a page, no more than
    // 2048 are looked at.
    if (page == kMaxPages) co_return std::unexpected(err(K::Backend));
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto list_op = backend->client->request("tools/list", std::move(params), timings.list_page);
    auto listed = co_await std::move(list_op);
    if (!listed || !listed->is_object() || !listed->contains("tools") ||
        !(*listed)["tools"].is_array())
      co_return std::unexpected(err(K::Backend));
    const auto& tools = (*listed)["tools"];
    if (tools.size() > kMaxPageTools) co_return std::unexpected(err(K::Backend));
    // The only place where permitted is applied. Tools dropped here are neither listed nor
    // callable, because call_tool looks names up in this catalogue.
    for (const auto& tool : tools)
      if (tool.is_object() && tool.contains("name") && tool["name"].is_string() &&
          permitted(name, tool["name"].get<std::string>()))
        backend->catalogue.push_back(tool);
    auto next = listed->find("nextCursor");
    if (next == listed->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  // A backend without a single permitted tool counts as failed, so the service does not start.
  if (backend->catalogue.empty()) co_return std::unexpected(err(K::Backend));
  co_return backend;
}

// Recognises failures that a tool reports as ordinary text. Leading white space is trimmed and
// ASCII letters are lowered before the prefixes are compared: "  Error: expired" becomes "error:
// expired" and matches, while "No error found" does not.
bool is_failure_text(std::string_view text) {
  std::string t = base::text::decode_utf8_lossy(base::text::trim_unicode_start(text));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view p : {"error", "failed to", "access denied", "could not"})
    if (t.starts_with(p)) return true;
  return false;
}

// A failed tool call is a normal JSON-RPC result marked isError, not a protocol error. Json::array
// is spelt out because a bare list of key and value pairs would be read as an object.
Json failure_result() {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", kFailureText}}})},
              {"isError", true}};
}

// One MCP endpoint: JSON-RPC over POST, JSON answers, sessions made at initialize.
class FinanceHandler {
 public:
  explicit FinanceHandler(std::shared_ptr<FinanceBackend> backend) : backend_(std::move(backend)) {}

  // Handles the session first and the method second. Problems with the message or its session use
  // HTTP 400 or 404; an unknown method or tool in a valid session gets a JSON-RPC error with HTTP
  // 200.
  base::Awaitable<net::Response> handle(net::Request& req) {
    if (req.method == net::Method::delete_) {
      if (auto id = req.headers.get("mcp-session-id")) {
        std::lock_guard lock(mutex_);
        forget(std::string(*id));
      }
      // Answers 200 whether or not the session existed, so ending it twice does no harm.
      co_return net::Response::empty(200);
    }
    if (req.method != net::Method::post) {
      net::Response r = net::Response::empty(net::status::method_not_allowed);
      r.headers.set("allow", "POST, DELETE");
      co_return r;
    }
    auto body = co_await req.body.read_all(kMaxBody);
    Json msg;
    try {
      // A body that could not be read is parsed as empty text, which fails and gives the same
      // parse error.
      msg = Json::parse(body ? *body : std::string());
    } catch (const std::exception&) {
      co_return rpc_error(Json(nullptr), -32700, "Parse error", 400);
    }
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string())
      co_return rpc_error(msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr), -32600,
                          "Invalid Request", 400);
    std::string method = msg["method"].get<std::string>();
    Json params = msg.contains("params") ? msg["params"] : Json::object();
    bool is_request = msg.contains("id");
    Json id = is_request ? msg["id"] : Json(nullptr);

    std::optional<std::string> new_session;
    if (method == "initialize") {
      new_session = base::Uuid::new_v4().hyphenated();
      std::lock_guard lock(mutex_);
      sessions_.insert(*new_session);
      order_.push_back(*new_session);
      // Clients that never end their sessions must not grow the table for the service's life:
      // past the bound the oldest session is forgotten (its client initialises anew).
      while (sessions_.size() > kSessionLimit) forget(std::string(order_.front()));
    } else {
      auto sid = req.headers.get("mcp-session-id");
      if (!sid)
        co_return rpc_error(id, -32000, "Bad Request: Mcp-Session-Id header is required", 400);
      std::lock_guard lock(mutex_);
      if (!sessions_.contains(std::string(*sid)))
        co_return rpc_error(id, -32001, "Session not found", 404);
    }
    // A message without an id is a notification: it gets 202 and no JSON-RPC answer, whatever its
    // method.
    if (!is_request) co_return net::Response::empty(net::status::accepted);

    Json answer{{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "initialize") {
      // The client's version is echoed if it is a string; a request for "2024-11-05" gets that
      // back. Otherwise the default is used.
      std::string version(kProtocolVersion);
      if (params.is_object() && params.contains("protocolVersion") &&
          params["protocolVersion"].is_string())
        version = params["protocolVersion"].get<std::string>();
      answer["result"] = {{"protocolVersion", version},
                          {"capabilities", {{"tools", Json::object()}}},
                          {"serverInfo", {{"name", "taluvo-finance"}, {"version", "1"}}}};
    } else if (method == "ping") {
      answer["result"] = Json::object();
    } else if (method == "tools/list") {
      answer["result"] = {{"tools", backend_->catalogue}};
    } else if (method == "tools/call") {
      auto called = co_await call_tool(std::move(params));
      if (!called) co_return rpc_error(id, -32602, "tool is not granted", 200);
      answer["result"] = std::move(*called);
    } else {
      co_return rpc_error(id, -32601, "Method not found", 200);
    }
    net::Response r = net::Response::json(200, answer.dump());
    if (new_session) r.headers.set("mcp-session-id", *new_session);
    co_return r;
  }

 private:
  // The backend's answer or the failure result; none when the tool is not in the catalogue.
  base::Awaitable<std::optional<Json>> call_tool(Json params) {
    std::string tool;
    if (params.is_object() && params.contains("name") && params["name"].is_string())
      tool = params["name"].get<std::string>();
    bool listed = false;
    // The lookup by name relies on start_backend having kept only tools with a string name, as
    // operator[] on a const Json needs the key to exist.
    for (const auto& t : backend_->catalogue) listed |= t["name"] == tool;
    if (!listed) co_return std::nullopt;

    auto client = backend_->client;
    auto call = client->request("tools/call", std::move(params), backend_->timings.call);
    // Stopping the service ends the wait at once. An empty raced means it was stopped, an error
    // inside it means the client failed; both end as the failure result.
    auto raced = co_await base::until_cancelled(backend_->token, std::move(call));
    bool failed = !raced || !*raced;
    Json result;
    if (!failed) {
      result = std::move(**raced);
      if (!result.is_object()) failed = true;
    }
    if (!failed) {
      // Either sign is enough: the isError flag, or one text item that reads like a failure. The
      // backend's own content is then replaced as a whole by the fixed text.
      if (result.contains("isError") && result["isError"] == true) failed = true;
      if (result.contains("content") && result["content"].is_array())
        for (const auto& item : result["content"])
          if (item.is_object() && item.value("type", "") == "text" && item.contains("text") &&
              item["text"].is_string() && is_failure_text(item["text"].get<std::string>()))
            failed = true;
    }
    // Reached for each listed tool once its outcome is known, with success already corrected for
    // failure texts. An unlisted tool returns earlier and is not audited.
    if (backend_->audit) backend_->audit(backend_->name, tool, !failed);
    if (failed) co_return failure_result();
    co_return result;
  }

  static net::Response rpc_error(const Json& id, int code, std::string_view message, int status) {
    Json j{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    return net::Response::json(status, j.dump());
  }

  // With the mutex held.
  void forget(const std::string& id) {
    if (sessions_.erase(id) == 0) return;
    // order_ and sessions_ must hold the same ids, since the eviction loop takes its candidates
    // from order_ and measures sessions_.
    if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
  }

  std::shared_ptr<FinanceBackend> backend_;
  std::mutex mutex_;
  std::set<std::string> sessions_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace

// An exact, case-sensitive allowlist: a tool missing from it is refused even if the backend offers
// it, and an unknown backend name permits nothing.
bool permitted(std::string_view backend, std::string_view tool) {
  // The size has to follow the list: one entry too many does not compile, and one too few leaves
  // an empty name at the end.
  static constexpr std::array<std::string_view, 25> xero = {"list-accounts",
                                                            "list-aged-payables-by-contact",
                                                            "list-aged-receivables-by-contact",
                                                            "list-bank-transactions",
                                                            "list-contact-groups",
                                                            "list-contacts",
                                                            "list-credit-notes",
                                                            "list-invoices",
                                                            "list-items",
                                                            "list-manual-journals",
                                                            "list-organisation-details",
                                                            "list-payments",
                                                            "list-payroll-employee-leave",
                                                            "list-payroll-employee-leave-balances",
                                                            "list-payroll-employee-leave-types",
                                                            "list-payroll-employees",
                                                            "list-payroll-leave-periods",
                                                            "list-payroll-leave-types",
                                                            "list-profit-and-loss",
                                                            "list-quotes",
                                                            "list-report-balance-sheet",
                                                            "list-tax-rates",
                                                            "list-timesheets",
                                                            "list-tracking-categories",
                                                            "list-trial-balance"};
  if (backend == "xero") return std::find(xero.begin(), xero.end(), tool) != xero.end();
  if (backend == "wise") return tool == "get_balances" || tool == "list_profiles";
  return false;
}

// ---- the running service ---------------------------------------------------------------------

struct RunningFinanceService::Impl {
  std::vector<FinanceEndpoint> endpoints;
  // The request to stop; finished below says that stopping is complete. shutdown cancels the first
  // and waits for the second.
  base::CancellationToken token;
  base::CancellationToken finished;  // fired when the serving task has ended
  // Runs the serving task and the abort signal. A cancellation_signal is not thread-safe, so emit
  // must not overlap with the task using its slot.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> abort = std::make_shared<asio::cancellation_signal>();
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  void abort_task() {
    // Captures the signal by shared_ptr, so the posted call stays valid even if Impl is gone by
    // the time it runs.
    asio::post(strand, [signal = abort] { signal->emit(asio::cancellation_type::terminal); });
  }
};

// A destructor cannot wait, so it asks for the stop and aborts a task that is still running.
// Callers that need the service to have ended must await shutdown first.
RunningFinanceService::~RunningFinanceService() {
  if (!impl_) return;
  impl_->token.cancel();
  if (!impl_->finished.is_cancelled()) impl_->abort_task();
}

const std::vector<FinanceEndpoint>& RunningFinanceService::endpoints() const {
  return impl_->endpoints;
}

bool RunningFinanceService::alive() const {
  return !impl_->token.is_cancelled() && !impl_->finished.is_cancelled();
}

base::Awaitable<void> RunningFinanceService::shutdown() {
  // A local copy keeps the state alive across the waits, even if the service object is destroyed
  // meanwhile.
  auto impl = impl_;
  impl->token.cancel();
  auto wait = impl->finished.cancelled();
  auto done = co_await base::with_timeout(std::move(wait), std::chrono::seconds(5));
  // After 5 seconds without a clean end the task is aborted, and the second wait has no time limit
  // of its own.
  if (!done) {
    impl->abort_task();
    auto again = impl->finished.cancelled();
    co_await std::move(again);
  }
}

namespace {

// The check reads the grants file and processes.db: never on an io thread.
base::Awaitable<bool> still_authorised(FinanceAuthorisation authorised) {
  auto check = [authorised] { return authorised(); };
  co_return co_await base::blocking(std::move(check));
}

// Shared by the requests of both endpoints, so they have one bearer token, one Host value and one
// pool of permits.
struct GuardState {
  std::string token;
  std::string host;
  FinanceAuthorisation authorised;
  base::CancellationToken service;
  std::shared_ptr<std::atomic<int>> permits = std::make_shared<std::atomic<int>>(kPermits);
  FinanceTimings timings;
};

// Admits or refuses a request before the handler sees it. The header checks come first because
// they are cheap; the authorisation check, which reads from disk, runs only for callers that hold
// the token.
base::Awaitable<net::Response> guard_request(std::shared_ptr<GuardState> g, net::Handler inner,
                                             net::Request& req) {
  auto token = net::bearer_token(req.headers);
  if (token.empty() || token.size() != g->token.size() ||
      !base::crypto::constant_time_equals(token, g->token))
    co_return net::Response::empty(net::status::unauthorized);
  if (g->service.is_cancelled()) co_return net::Response::empty(net::status::unauthorized);
  // Browsers add Origin to cross-site requests; a request that carries the header is refused
  // whatever its value.
  if (req.headers.contains("origin")) co_return net::Response::empty(net::status::forbidden);
  auto host = req.headers.get("host");
  if (!host || !base::text::is_visible_ascii_or_tab(*host) || *host != g->host)
    co_return net::Response::empty(net::status::forbidden);
  // Asked anew for each request, so a withdrawn grant takes effect before the watchdog's next
  // round.
  if (!co_await still_authorised(g->authorised))
    co_return net::Response::empty(net::status::forbidden);
  int free = g->permits->load();
  do {
    if (free <= 0) co_return net::Response::empty(net::status::too_many_requests);
  } while (!g->permits->compare_exchange_weak(free, free - 1));
  // Gives the permit back on every way out, including the early returns below and the destruction
  // of a cancelled coroutine.
  struct Release {
    std::shared_ptr<std::atomic<int>> p;
    ~Release() { p->fetch_add(1); }
  } release{g->permits};

  auto read = req.body.read_all(kMaxBody);
  auto body = co_await base::with_timeout(std::move(read), g->timings.body_read);
  if (!body) co_return net::Response::empty(net::status::request_timeout);
  if (!*body) co_return net::Response::empty(net::status::payload_too_large);
  // The stream has been consumed, so the buffered text takes its place for the handler's own
  // read_all.
  req.body = net::RequestBody::from_string(std::move(**body));

  auto handled = inner(req);
  auto bounded = base::with_timeout(std::move(handled), g->timings.request);
  // An empty raced means the service was stopped, which gives 401; an empty value inside it means
  // the request limit ran out, which gives 504.
  auto raced = co_await base::until_cancelled(g->service, std::move(bounded));
  if (!raced) co_return net::Response::empty(net::status::unauthorized);
  if (!*raced) co_return net::Response::empty(net::status::gateway_timeout);
  co_return std::move(**raced);
}

// Cancels the service token when the authorisation is gone, either child's connection has ended or
// someone else has cancelled it. Trouble with one backend therefore stops both.
base::Awaitable<void> watchdog(base::CancellationToken token, FinanceAuthorisation authorised,
                               std::shared_ptr<FinanceBackend> xero,
                               std::shared_ptr<FinanceBackend> wise, FinanceTimings timings) {
  for (;;) {
    co_await base::sleep(timings.watchdog);
    bool ok = co_await still_authorised(authorised) && xero->client && !xero->client->ended() &&
              wise->client && !wise->client->ended();
    if (!ok || token.is_cancelled()) break;
  }
  token.cancel();
  // The server normally finishes first; this bounds how long it may take.
  co_await base::sleep(std::chrono::seconds(5));
}

}  // namespace

base::Awaitable<std::expected<std::shared_ptr<RunningFinanceService>, FinanceError>>
start_finance_service(FinanceConfig config, FinanceAuthorisation authorised, SiloAudit audit,
                      FinanceTimings timings) {
  using K = FinanceError::Kind;
  // Checked before anything is spawned, so an unauthorised caller starts no process.
  if (!co_await still_authorised(authorised)) co_return std::unexpected(err(K::Configuration));
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<RunningFinanceService::Impl>(ex);

  auto xero_op = start_backend("xero", config.xero, impl->token, audit, timings);
  auto xero = co_await std::move(xero_op);
  if (!xero) co_return std::unexpected(xero.error());
  // The backends start one after the other. If this one fails, returning drops the first as well,
  // and its guard kills that child.
  auto wise_op = start_backend("wise", config.wise, impl->token, audit, timings);
  auto wise = co_await std::move(wise_op);
  if (!wise) co_return std::unexpected(wise.error());

  // Port 0 lets the system pick a free port, which must be read back before the Host value and the
  // endpoint URLs can be built.
  auto listener = net::Listener::bind_loopback(ex, 0);
  if (!listener) co_return std::unexpected(err(K::HostIo, listener.error().to_string()));
  std::uint16_t port = listener->port();

  auto guard = std::make_shared<GuardState>();
  // Made anew for each start, so a token from an earlier run of the service is no longer accepted.
  guard->token = base::Uuid::new_v4().hyphenated();
  guard->host = "127.0.0.1:" + std::to_string(port);
  guard->authorised = authorised;
  guard->service = impl->token;
  guard->timings = timings;

  net::Router inner;
  for (const auto& backend : {*xero, *wise}) {
    // One handler per backend means separate sessions: an id issued at /xero gets "Session not
    // found" at /wise.
    auto handler = std::make_shared<FinanceHandler>(backend);
    net::Handler h = [handler](net::Request& req) { return handler->handle(req); };
    inner.route("/" + backend->name, net::MethodRouter().fallback(h));
  }
  net::Handler routed = inner.into_handler();
  net::Handler guarded = [guard, routed](net::Request& req) {
    return guard_request(guard, routed, req);
  };

  for (const auto& name : {"xero", "wise"})
    impl->endpoints.push_back(FinanceEndpoint{
        name, "http://127.0.0.1:" + std::to_string(port) + "/" + name, guard->token});

  // Takes everything as parameters and captures nothing. Parameters are moved into the coroutine
  // frame, whereas captures would stay in this local closure, which is gone while the task still
  // runs.
  auto serving = [](net::Listener l, net::Handler h, base::CancellationToken token,
                    FinanceAuthorisation auth, std::shared_ptr<FinanceBackend> x,
                    std::shared_ptr<FinanceBackend> w, FinanceTimings t,
                    base::CancellationToken finished) -> base::Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    net::ServerOptions options;
    options.shutdown_grace = std::chrono::seconds(5);
    auto srv = [](net::Listener l2, net::Handler h2, base::CancellationToken tk,
                  net::ServerOptions o) -> base::Awaitable<void> {
      (void)co_await net::serve(std::move(l2), std::move(h2), std::move(tk), o);
    };
    try {
      auto serving_op = srv(std::move(l), std::move(h), token, options);
      auto dog = watchdog(token, std::move(auth), std::move(x), std::move(w), t);
      // The first side to finish cancels the other: a stopped server ends the watchdog, and a
      // watchdog past its 5 seconds ends a server that is still draining.
      auto both = std::move(serving_op) || std::move(dog);
      co_await std::move(both);
    } catch (...) {
    }
    // Also cancelled when the server ended by itself, so that open calls stop and alive turns
    // false before finished is announced.
    token.cancel();
    finished.cancel();
  };
  asio::co_spawn(impl->strand,
                 serving(std::move(*listener), std::move(guarded), impl->token, authorised, *xero,
                         *wise, timings, impl->finished),
                 asio::bind_cancellation_slot(
                     impl->abort->slot(),
                     [finished = impl->finished](std::exception_ptr) { finished.cancel(); }));
  co_return std::make_shared<RunningFinanceService>(std::move(impl));
}

// ---- registry --------------------------------------------------------------------------------

FinanceRegistry::FinanceRegistry(FinanceTimings timings) : timings_(timings) {}

// Running services keep the sink they were started with; the new one applies to services started
// later. The old sink is moved out so that its destructor runs after the mutex is released.
std::expected<void, FinanceError> FinanceRegistry::set_audit(std::optional<FinanceAuditSink> sink) {
  std::optional<FinanceAuditSink> old;
  {
    std::lock_guard lock(audit_mutex_);
    old = std::exchange(audit_, std::move(sink));
  }
  return {};
}

// Only lifts the ban on starting; no service comes back until the next ensure.
void FinanceRegistry::reopen() {
  closed_.store(false);
}

// Returns the endpoints of the silo's running service if its fingerprint matches and it is alive;
// otherwise shuts that one down and starts another. order_ is held throughout, so starts run one
// at a time across all silos.
base::Awaitable<std::expected<std::vector<FinanceEndpoint>, FinanceError>> FinanceRegistry::ensure(
    std::string silo, std::string fingerprint, FinanceConfig config,
    FinanceAuthorisation authorised) {
  using K = FinanceError::Kind;
  auto order = order_;
  auto held = co_await order->write();
  // Tested after the wait for the lock, because the registry may have closed or the grant may have
  // gone in the meantime.
  if (closed_.load(std::memory_order_acquire) || !co_await still_authorised(authorised))
    co_return std::unexpected(err(K::Configuration));

  std::shared_ptr<FinanceService> replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = services_.find(silo);
    if (it != services_.end()) {
      auto running = std::dynamic_pointer_cast<RunningFinanceService>(it->second.service);
      if (running && it->second.fingerprint == fingerprint && running->alive())
        co_return running->endpoints();
      replaced = std::move(it->second.service);
      services_.erase(it);
    }
  }
  // Awaited before the new start, so the old service has ended first. mutex_ is already released
  // here, since a std::mutex must not be held across a suspension.
  if (replaced) co_await replaced->shutdown();

  std::optional<FinanceAuditSink> sink;
  {
    std::lock_guard lock(audit_mutex_);
    sink = audit_;
  }
  // Captures the silo and a copy of the sink, so a call needs neither the registry nor its audit
  // mutex. The log line is written even without a sink.
  SiloAudit audit = [silo, sink](const std::string& server, const std::string& tool, bool ok) {
    base::log::info(kRegistryTarget, "finance_mcp silo={} server={} tool={} success={}", silo,
                    server, tool, ok ? "true" : "false");
    if (sink) (*sink)(silo, server, tool, ok);
  };
  auto start = start_finance_service(std::move(config), authorised, std::move(audit), timings_);
  // One limit covers the whole start, both handshakes and tool listings included.
  auto started = co_await base::with_timeout(std::move(start), timings_.start);
  if (!started) co_return std::unexpected(err(K::Backend));
  if (!*started) co_return std::unexpected(started->error());
  auto service = std::move(**started);
  // close_and_take_all sets closed_ without waiting for order_, so it can happen during the start.
  // A service finished too late is shut down here and never reaches the map.
  if (closed_.load(std::memory_order_acquire) || !co_await still_authorised(authorised)) {
    co_await service->shutdown();
    co_return std::unexpected(err(K::Configuration));
  }
  // Copied before the service is moved into the map.
  auto endpoints = service->endpoints();
  {
    std::lock_guard lock(mutex_);
    services_[silo] = Entry{std::move(fingerprint), std::move(service)};
  }
  co_return endpoints;
}

// Waiting for order_ lets an ensure in progress finish first, so the service it adds is stopped
// too. The lock is released before the shutdown, which other silos need not wait for. An unknown
// silo is a no-op.
base::Awaitable<void> FinanceRegistry::stop_silo(std::string silo) {
  std::shared_ptr<FinanceService> service;
  {
    auto order = order_;
    auto held = co_await order->write();
    std::lock_guard lock(mutex_);
    auto it = services_.find(silo);
    if (it == services_.end()) co_return;
    service = std::move(it->second.service);
    services_.erase(it);
  }
  co_await service->shutdown();
}

// Stops the services one after another, so the time adds up over the silos.
base::Awaitable<void> FinanceRegistry::shutdown_all() {
  auto taking = close_and_take_all();
  auto all = co_await std::move(taking);
  for (auto& service : all) co_await service->shutdown();
}

// Leaves the registry closed and empty and hands the services to the caller, who has to shut them
// down.
base::Awaitable<std::vector<std::shared_ptr<FinanceService>>>
FinanceRegistry::close_and_take_all() {
  // Closed before the lock is taken: an ensure waiting for it fails instead of adding one.
  closed_.store(true);
  std::map<std::string, Entry> all;
  {
    auto order = order_;
    auto held = co_await order->write();
    std::lock_guard lock(mutex_);
    all.swap(services_);
  }
  std::vector<std::shared_ptr<FinanceService>> out;
  out.reserve(all.size());
  for (auto& [name, entry] : all) out.push_back(std::move(entry.service));
  co_return out;
}

// Takes mutex_ but not order_. The empty fingerprint means that an ensure with a non-empty one
// replaces this service.
void FinanceRegistry::insert(const std::string& silo, std::shared_ptr<FinanceService> service) {
  std::lock_guard lock(mutex_);
  services_[silo] = Entry{{}, std::move(service)};
}

bool FinanceRegistry::contains(const std::string& silo) const {
  std::lock_guard lock(mutex_);
  return services_.contains(silo);
}

FinanceRegistry& registry() {
  static FinanceRegistry* r = new FinanceRegistry();  // never destroyed: outlives every task
  return *r;
}

}  // namespace taluvo::app_proxy
