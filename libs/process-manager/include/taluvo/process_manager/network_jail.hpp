#pragma once

// The network black hole of a silo: its agent runs in a network namespace of its own whose only
// ways in and out are relays of single loopback TCP ports — the agent's own port inward, the
// model, tool, trace and local model-server ports its recipe names outward. Nothing else is
// reachable: no other loopback port, no outside address, no UDP.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "taluvo/base/process.hpp"

namespace taluvo::process_manager {

struct EnvVar;

class NetworkJail {
 public:
  // Creates the namespace, listens on host 127.0.0.1:`inward_port` (forwarded inside) and
  // inside on 127.0.0.1:p for each outward p (forwarded to the host). Blocking.
  static std::expected<std::shared_ptr<NetworkJail>, std::string> create(
      boost::asio::any_io_executor executor, std::uint16_t inward_port,
      std::vector<std::uint16_t> outward_ports);
  ~NetworkJail();
  NetworkJail(const NetworkJail&) = delete;
  NetworkJail& operator=(const NetworkJail&) = delete;

  const base::process::NetworkNamespace& ns() const noexcept { return *ns_; }
  const std::vector<std::uint16_t>& outward_ports() const noexcept { return outward_; }

  struct State;

 private:
  NetworkJail() = default;
  std::shared_ptr<base::process::NetworkNamespace> ns_;
  std::vector<std::uint16_t> outward_;
  std::shared_ptr<State> state_;
};

// The loopback ports named by URL-valued variables of a recipe (model endpoints, MCP, OTLP,
// local model servers), sorted, without `except`.
std::vector<std::uint16_t> loopback_ports_in(const std::vector<EnvVar>& env, std::uint16_t except);

}  // namespace taluvo::process_manager
