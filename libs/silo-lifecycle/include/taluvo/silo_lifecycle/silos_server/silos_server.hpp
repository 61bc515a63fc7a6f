#pragma once

// The silos MCP endpoint: a loopback MCP service through which the agent of a silo that may
// delegate hands work to other silos while it runs a prompt turn. Each turn registers a random
// bearer token bound to its silo and a delegation-only host tool server; the token works only
// while the turn holds its grant and the silo keeps its may-delegate marker.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/mcp_server/server.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/silo_lifecycle/prompt/client.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"

namespace taluvo::silo_lifecycle::silos_server {

inline constexpr std::string_view kLogTarget = "silo_lifecycle::silo_prompt::silos_server";

using silo_prompt::PromptError;

inline constexpr std::string_view kMissingMayDelegate = "its may-delegate grant";
inline constexpr std::string_view kMissingEndpoint = "the silos MCP endpoint";

// One live grant, copied whole into each request it authorizes.
struct SilosGrantEntry {
  std::string silo;
  std::filesystem::path data_dir;
  mcp_server::McpServer server;  // delegation-only; copies share their handles
};

// Token -> grant. Shared by the runtime, every turn grant and the authorization layer.
struct SilosGrants {
  std::mutex mutex;
  std::unordered_map<std::string, SilosGrantEntry> entries;
};

struct SilosEndpoint {
  std::string url;  // http://127.0.0.1:<port>/mcp
  base::CancellationToken shutdown;
};

// The turn runner's hold on one grant; dropping it revokes the token at once.
class SilosTurnGrant {
 public:
  SilosTurnGrant(std::string token, std::shared_ptr<SilosGrants> grants)
      : token_(std::move(token)), grants_(std::move(grants)) {}
  SilosTurnGrant(SilosTurnGrant&& other) noexcept = default;
  SilosTurnGrant& operator=(SilosTurnGrant&& other) noexcept;
  SilosTurnGrant(const SilosTurnGrant&) = delete;
  SilosTurnGrant& operator=(const SilosTurnGrant&) = delete;
  ~SilosTurnGrant();

  const std::string& token() const noexcept { return token_; }

 private:
  void release() noexcept;
  std::string token_;
  std::shared_ptr<SilosGrants> grants_;
};

// Whether the silo may delegate: its may-delegate marker (or active settings) below the data
// directory; anything unreadable or unknown is false. Reads files.
bool granted(const std::filesystem::path& data_dir, std::string_view silo);

// A version-4 UUID from the system's secure random source, hyphenated lower case.
std::string new_token();

// The layer in front of the MCP service: refuses browser requests (any Origin) with 403 and
// every request without a live, still-granted bearer token with 401; stamps accepted requests
// with the grant's silo as caller and its delegation-only server.
net::Layer authorize(std::shared_ptr<SilosGrants> grants);

// The MCP service of the endpoint (stateless streamable HTTP, Host exactly 127.0.0.1), each
// request served by the server `authorize` attached to it.
net::Handler mcp_service();

// The endpoint's router: `mcp_service` at "/mcp" behind `authorize`.
net::Router silos_router(std::shared_ptr<SilosGrants> grants);

class SilosServerRuntime {
 public:
  // Binds the endpoint's listener; tests substitute one that fails.
  using Binder =
      std::function<std::expected<net::Listener, net::ServerError>(boost::asio::any_io_executor)>;
  static std::expected<net::Listener, net::ServerError> bind_loopback_any(
      boost::asio::any_io_executor executor);

  explicit SilosServerRuntime(Binder binder = bind_loopback_any);
  // Stops the endpoint's server task (the process-wide runtime is never destroyed).
  ~SilosServerRuntime();
  SilosServerRuntime(const SilosServerRuntime&) = delete;
  SilosServerRuntime& operator=(const SilosServerRuntime&) = delete;

  // The endpoint URL once started; empty before the first start and after a failed one.
  std::string url() const;
  // The token of a live grant of `silo` that is still granted, visiting grants in map order.
  // Reads marker files under the grants lock.
  std::optional<std::string> token_for(std::string_view silo) const;
  // Registers a grant for one turn. Starts the endpoint on first need.
  base::Awaitable<std::expected<SilosTurnGrant, PromptError>> grant(std::filesystem::path data_dir,
                                                                    std::string silo,
                                                                    mcp_server::McpServer server);
  // The endpoint, or the text of its start failure. The first call starts it; the outcome is
  // kept for the life of the runtime and never retried.
  base::Awaitable<std::expected<SilosEndpoint, std::string>> endpoint();

  const std::shared_ptr<SilosGrants>& grants() const noexcept { return grants_; }

 private:
  std::expected<SilosEndpoint, std::string> start(boost::asio::any_io_executor executor);

  Binder binder_;
  std::shared_ptr<SilosGrants> grants_ = std::make_shared<SilosGrants>();
  mutable std::mutex endpoint_mutex_;
  std::optional<std::expected<SilosEndpoint, std::string>> endpoint_;
};

// The process-wide runtime, created on first use and never destroyed.
SilosServerRuntime& registry();

// The turn runner's call at the start of every turn: no grant for delegated turns or silos
// that may not delegate; otherwise a grant on `registry()` with a delegation-only host tool
// server for the silo (root directory: the grandparent of the working directory).
base::Awaitable<std::expected<std::optional<SilosTurnGrant>, PromptError>> turn_grant(
    std::filesystem::path data_dir, std::filesystem::path silo_workdir, std::string silo,
    std::shared_ptr<core::SharedRouteTable> routes, core::TurnOrigin origin);

// The same on a given runtime (tests).
base::Awaitable<std::expected<std::optional<SilosTurnGrant>, PromptError>> turn_grant_on(
    SilosServerRuntime& runtime, std::filesystem::path data_dir, std::filesystem::path silo_workdir,
    std::string silo, std::shared_ptr<core::SharedRouteTable> routes, core::TurnOrigin origin);

// The prompt client's silos grant: a grant on `runtime` (the caller has already checked the
// origin and the may-delegate marker) and the "silos" entry handed to the agent, with the
// bearer token of the silo's live grants and the grant held for the turn.
base::Awaitable<std::expected<silo_prompt::SilosGrant, PromptError>> prompt_silos_grant(
    SilosServerRuntime& runtime, std::filesystem::path data_dir, std::filesystem::path silo_workdir,
    std::string silo, std::shared_ptr<core::SharedRouteTable> routes);

}  // namespace taluvo::silo_lifecycle::silos_server
