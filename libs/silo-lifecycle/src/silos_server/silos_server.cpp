/*
 * Serves silo tools over MCP on a loopback HTTP endpoint to agent turns that may delegate. grant
 * checks the silo's marker, starts the endpoint on first use and files a tool server under a fresh
 * token; the returned SilosTurnGrant removes that entry when it is released. Each request passes
 * authorize_request, which finds the entry by bearer token and attaches its server to the request,
 * and Handler then answers from that server. The shared SilosGrants map, guarded by its mutex,
 * links the two sides.
 */
#include "taluvo/silo_lifecycle/silos_server/silos_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/settings/trust_config.hpp"
#include "taluvo/mcp_server/stateless_http.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"

namespace taluvo::silo_lifecycle::silos_server {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
// The trailing space is part of the prefix, so "Bearer abc" gives the token "abc", cut at index 7.
// The match is case-sensitive.
constexpr std::string_view kBearer = "Bearer ";

net::Response empty(int status) {
  return net::Response::empty(status);
}

// Runs ahead of the MCP handler: a request gets through only with a known token whose silo still
// has the grant.
net::Awaitable<net::Response> authorize_request(std::shared_ptr<SilosGrants> grants,
                                                net::Request& request, net::Next next) {
  // Browsers add an Origin header to cross-site requests, while the turn's MCP client is given
  // just an Authorization header.
  if (request.headers.contains("origin")) co_return empty(net::status::forbidden);
  auto header = request.headers.get("authorization");
  if (!header || !base::text::is_visible_ascii_or_tab(*header) || header->size() < kBearer.size() ||
      !header->starts_with(kBearer))
    co_return empty(net::status::unauthorized);
  const std::string token(header->substr(kBearer.size()));
  // The entry is copied out under the lock, so the turn may end and erase it while this request
  // goes on with its own copy.
  std::optional<SilosGrantEntry> entry;
  {
    std::lock_guard lock(grants->mutex);
    if (auto it = grants->entries.find(token); it != grants->entries.end()) entry = it->second;
  }
  if (!entry) co_return empty(net::status::unauthorized);
  // A revoked may-delegate marker shuts a live turn out at its next request.
  auto check = [dir = entry->data_dir, silo = entry->silo] { return granted(dir, silo); };
  // The marker is read from disk, so the check runs as a blocking job and not on the executor's
  // thread.
  const bool still = co_await base::blocking(std::move(check));
  if (!still) co_return empty(net::status::unauthorized);
  // These two extensions are how identity and tools reach the handler: turn_server looks up the
  // server by its type, so without the second one the request fails with "missing turn grant".
  request.extensions.insert(core::McpCaller::named(entry->silo));
  request.extensions.insert(std::move(entry->server));
  co_return co_await next(request);
}

// The server `authorize` attached to the request.
std::expected<mcp_server::McpServer, mcp_server::RpcError> turn_server(
    const net::Request& request) {
  // Returns a copy, so the caller does not depend on the request's extensions staying unchanged.
  if (const auto* server = request.extensions.get<mcp_server::McpServer>()) return *server;
  return std::unexpected(
      mcp_server::RpcError{mcp_server::kInternalError, "missing turn grant", {}});
}

// Stateless: every request finds its turn's server in its own extensions.
class Handler final : public mcp_server::ToolHandler {
 public:
  // Builds the tool list for this request from its own server, so two turns can see different
  // tools through one handler.
  std::expected<Value, mcp_server::RpcError> try_list_tools_for(
      net::Request& request) const override {
    auto server = turn_server(request);
    if (!server) return std::unexpected(std::move(server.error()));
    Value tools = Value::array();
    for (const auto* record : server->list_tools(request)) {
      Value tool = Value::object();
      tool["name"] = record->name;
      tool["description"] = record->description;
      tool["inputSchema"] = record->input_schema;
      tools.push_back(std::move(tool));
    }
    return tools;
  }

  net::Awaitable<std::expected<mcp_server::ToolResult, mcp_server::RpcError>> call_tool(
      std::string name, Value arguments, net::Request& request) override {
    auto found = turn_server(request);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The local copy lives in this coroutine's frame and so outlasts the awaited call that uses
    // it.
    const mcp_server::McpServer server = std::move(*found);
    std::optional<Value> args;
    // A call without arguments is kept apart from one with an empty object: the marker makes
    // `args` nullopt instead of an empty value.
    if (!request.extensions.get<mcp_server::CallWithoutArguments>()) args = std::move(arguments);
    auto call = server.call_tool(std::move(name), std::move(args), request);
    auto outcome = co_await std::move(call);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    mcp_server::ToolResult result;
    result.is_error = outcome->is_error;
    // Content with no items still yields an empty text, so the result is not left without any.
    // Otherwise each item becomes one entry of `texts`, in order.
    if (outcome->content.empty()) result.text = std::string();
    for (auto& item : outcome->content) result.texts.push_back(std::move(item.text));
    co_return result;
  }
};

// Runs until `stop` is cancelled or serving fails. It shares ownership of the grants, so it does
// not depend on the runtime object that started it.
base::Awaitable<void> serve_endpoint(net::Listener listener, std::shared_ptr<SilosGrants> grants,
                                     base::CancellationToken stop) {
  const net::Router router = silos_router(std::move(grants));
  auto served = net::serve(std::move(listener), router, std::move(stop));
  auto outcome = co_await std::move(served);
  if (!outcome)
    base::log::error(kLogTarget, "silos MCP service failed: {}", outcome.error().to_string());
}

// Rust-like parent: none for a root or empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  // std::filesystem gives "/" as the parent of "/", which would hide that the top was reached.
  // Here "/" and "" give none, while "/a" gives "/".
  if (p.relative_path().empty()) return std::nullopt;
  return p.parent_path();
}

// The turn's host tool server: the silo tools on a lifecycle object of their own, with an
// orchestrator handle that only looks routes up.
mcp_server::McpServer turn_host_server(const fs::path& data_dir, const fs::path& silo_workdir,
                                       std::shared_ptr<core::SharedRouteTable> routes) {
  // The root is two levels above the silo's folder: "/w/silos/x" gives "/w". When there are not
  // two levels, as with "/x", the data directory is used instead.
  fs::path root = data_dir;
  if (auto parent = parent_of(silo_workdir))
    if (auto grand = parent_of(*parent)) root = *grand;
  auto handle = orchestrator::OrchestratorHandle::from_route_table(std::move(routes));
  mcp_server::McpServer server(root, data_dir);
  server.cloud_enabled = core::cloud_switch::cloud_enabled_from_process_env();
  LifecycleContext ctx;
  ctx.workspace_dir = root;
  ctx.data_dir = data_dir;
  ctx.orchestrator = handle;
  auto ops = std::make_shared<SiloLifecycleOpsImpl>(std::move(ctx));
  // The with_ calls take the server as an rvalue and return it, so the result has to be assigned
  // back.
  server = std::move(server).with_orchestrator(std::move(handle)).with_silo_lifecycle_ops(ops);

  return server;
}

}  // namespace

// Gives up the grant held so far before taking the other one, as its token would otherwise stay in
// the map with no owner. The moved-from grant is left with a null `grants_`, so its own release
// does nothing.
SilosTurnGrant& SilosTurnGrant::operator=(SilosTurnGrant&& other) noexcept {
  if (this != &other) {
    release();
    token_ = std::move(other.token_);
    grants_ = std::move(other.grants_);
  }
  return *this;
}

SilosTurnGrant::~SilosTurnGrant() {
  release();
}

void SilosTurnGrant::release() noexcept {
  if (!grants_) return;
  std::lock_guard lock(grants_->mutex);
  // The removed entry dies under the lock, so no request copies it half-gone.
  grants_->entries.erase(token_);
  grants_.reset();
}

// The marker is looked up again on each call, so a change to the grant shows at the next check. It
// reads files, so coroutines here run it through base::blocking.
bool granted(const fs::path& data_dir, std::string_view silo) {
  // The same reading the turn runner makes: a silo whose running agent has stored settings
  // carries the grant in them.
  return orchestrator::read_may_delegate_marker(data_dir, data_dir / "silos" / fs::path(silo),
                                                orchestrator::effective_agent_settings);
}

// A random UUID in hyphenated form is plain visible ASCII, so it passes the header check in
// authorize_request.
std::string new_token() {
  return base::Uuid::new_v4().hyphenated();
}

// The layer keeps a share of the grants for as long as the router that holds it exists.
net::Layer authorize(std::shared_ptr<SilosGrants> grants) {
  return [grants = std::move(grants)](net::Request& request, net::Next next) {
    return authorize_request(grants, request, std::move(next));
  };
}

net::Handler mcp_service() {
  mcp_server::StatelessHttpOptions options;
  // This must agree with the host in the URL handed to clients, which comes from the bound
  // address. A binder for another address would need its host listed here.
  options.allowed_hosts = {"127.0.0.1"};
  options.instructions.reset();
  return mcp_server::stateless_http_transport(std::make_shared<Handler>(), std::move(options));
}

net::Router silos_router(std::shared_ptr<SilosGrants> grants) {
  net::Router router;
  // The authorization wraps the whole service, so Handler can count on the extensions it sets.
  router.nest_service("/mcp", net::with_layer(mcp_service(), authorize(std::move(grants))));
  return router;
}

std::expected<net::Listener, net::ServerError> SilosServerRuntime::bind_loopback_any(
    boost::asio::any_io_executor executor) {
  // Port 0 lets the system choose a free port, which is why the URL is built from the listener's
  // address after binding.
  return net::Listener::bind(std::move(executor), "127.0.0.1", 0);
}

// Construction stores the binder and opens nothing; the first call of endpoint() does the binding.
SilosServerRuntime::SilosServerRuntime(Binder binder) : binder_(std::move(binder)) {}

SilosServerRuntime::~SilosServerRuntime() {
  std::lock_guard lock(endpoint_mutex_);
  // `endpoint_` has two layers: it is unset before the first start and holds an error after a
  // failed one. Only a started endpoint has a token to cancel.
  if (endpoint_ && *endpoint_) (*endpoint_)->shutdown.cancel();
}

// Empty until the endpoint has started, and also when its start failed.
std::string SilosServerRuntime::url() const {
  std::lock_guard lock(endpoint_mutex_);
  if (endpoint_ && *endpoint_) return (*endpoint_)->url;
  return {};
}

// A silo can have several tokens, one for each running turn. The first match in the map's order is
// returned, and it stops working when its own turn ends.
std::optional<std::string> SilosServerRuntime::token_for(std::string_view silo) const {
  std::lock_guard lock(grants_->mutex);
  for (const auto& [token, entry] : grants_->entries)
    if (entry.silo == silo && granted(entry.data_dir, entry.silo)) return token;
  return std::nullopt;
}

std::expected<SilosEndpoint, std::string> SilosServerRuntime::start(
    boost::asio::any_io_executor executor) {
  auto listener = binder_(executor);
  if (!listener) return std::unexpected(listener.error().to_string());
  std::string address;
  // Reading the address can throw, and the exception is turned into the same kind of error as a
  // failed bind.
  try {
    address = listener->address();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The endpoint keeps the root token and the server task gets a child of it, so cancelling
  // `shutdown` stops the server.
  base::CancellationToken root;
  boost::asio::co_spawn(executor, serve_endpoint(std::move(*listener), grants_, root.child()),
                        boost::asio::detached);
  return SilosEndpoint{fmt::format("http://{}/mcp", address), root};
}

base::Awaitable<std::expected<SilosEndpoint, std::string>> SilosServerRuntime::endpoint() {
  auto executor = co_await boost::asio::this_coro::executor;
  // Binding does not suspend, so holding the lock makes concurrent first callers share the
  // one start.
  std::lock_guard lock(endpoint_mutex_);
  // The outcome is stored whether it is an endpoint or an error, and later callers get that same
  // outcome.
  if (!endpoint_) endpoint_ = start(executor);
  co_return *endpoint_;
}

// Checks the marker first, so a silo without permission does not cause the endpoint to start. The
// token is filed last, once nothing further can refuse the grant.
base::Awaitable<std::expected<SilosTurnGrant, PromptError>> SilosServerRuntime::grant(
    fs::path data_dir, std::string silo, mcp_server::McpServer server) {
  auto check = [dir = data_dir, name = silo] { return granted(dir, name); };
  const bool still = co_await base::blocking(std::move(check));
  if (!still)
    co_return std::unexpected(
        PromptError::host_tools_unresolved(silo, std::string(kMissingMayDelegate)));
  auto started = co_await endpoint();
  if (!started)
    co_return std::unexpected(
        PromptError::host_tools_unresolved(silo, std::string(kMissingEndpoint)));
  std::string token = new_token();
  {
    // The entry is built before the lock is taken, which keeps the locked part down to the
    // insertion. Its server is cut down with delegation_only.
    SilosGrantEntry entry{silo, data_dir, std::move(server).delegation_only()};
    std::lock_guard lock(grants_->mutex);
    grants_->entries.insert_or_assign(token, std::move(entry));
  }
  // From here the returned object owns the entry, and the token stops working once that object is
  // released.
  co_return SilosTurnGrant(std::move(token), grants_);
}

SilosServerRuntime& registry() {
  // The function-local static is initialized once, even with concurrent first callers. The object
  // is not deleted, so its destructor does not run at process exit.
  static auto* runtime = new SilosServerRuntime();
  return *runtime;
}

// An empty optional means that the turn runs without silo tools and is not a failure. An error
// means that the silo may delegate but the grant could not be made.
base::Awaitable<std::expected<std::optional<SilosTurnGrant>, PromptError>> turn_grant_on(
    SilosServerRuntime& runtime, fs::path data_dir, fs::path silo_workdir, std::string silo,
    std::shared_ptr<core::SharedRouteTable> routes, core::TurnOrigin origin) {
  using Out = std::expected<std::optional<SilosTurnGrant>, PromptError>;
  // A turn that was itself started by delegation gets no grant, so it cannot delegate further
  // through this server.
  if (origin == core::TurnOrigin::Delegate) co_return Out(std::nullopt);
  // grant() checks the marker again and treats its absence as an error. Checking here first turns
  // the ordinary case of a silo without the marker into an empty result.
  auto check = [dir = data_dir, name = silo] { return granted(dir, name); };
  const bool may = co_await base::blocking(std::move(check));
  if (!may) co_return Out(std::nullopt);

  // The server is built before the next line moves `data_dir` away.
  auto server = turn_host_server(data_dir, silo_workdir, std::move(routes));
  auto granting = runtime.grant(std::move(data_dir), std::move(silo), std::move(server));
  auto granted_turn = co_await std::move(granting);
  if (!granted_turn) co_return std::unexpected(std::move(granted_turn.error()));
  co_return Out(std::optional<SilosTurnGrant>(std::move(*granted_turn)));
}

// The same as turn_grant_on, on the process-wide runtime.
base::Awaitable<std::expected<std::optional<SilosTurnGrant>, PromptError>> turn_grant(
    fs::path data_dir, fs::path silo_workdir, std::string silo,
    std::shared_ptr<core::SharedRouteTable> routes, core::TurnOrigin origin) {
  auto granting = turn_grant_on(registry(), std::move(data_dir), std::move(silo_workdir),
                                std::move(silo), std::move(routes), origin);
  co_return co_await std::move(granting);
}

// Makes the grant together with the MCP server entry that an agent session needs to reach it.
// There is no check ahead of grant(), so a silo without the marker gets an error here and not an
// empty result.
base::Awaitable<std::expected<silo_prompt::SilosGrant, PromptError>> prompt_silos_grant(
    SilosServerRuntime& runtime, fs::path data_dir, fs::path silo_workdir, std::string silo,
    std::shared_ptr<core::SharedRouteTable> routes) {
  auto server = turn_host_server(data_dir, silo_workdir, std::move(routes));
  auto granting = runtime.grant(data_dir, silo, std::move(server));
  auto turn = co_await std::move(granting);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // The grant is shared so that it can travel with the entry: the token works until the last
  // holder lets go.
  auto hold = std::make_shared<SilosTurnGrant>(std::move(*turn));
  // The turn's own token: another turn's stops working when that turn ends.
  auto entry = acp::HttpMcpServer::new_("silos", runtime.url())
                   .header("Authorization", "Bearer " + hold->token());
  co_return silo_prompt::SilosGrant{std::move(entry), std::move(hold)};
}

}  // namespace taluvo::silo_lifecycle::silos_server
