#pragma once

// The OTLP/HTTP trace receiver: POST /v1/traces on the loopback interface, Protocol Buffers
// bodies, one bearer token per silo. Every span becomes one ledger event.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "taluvo/base/async.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/observability/writer.hpp"

namespace taluvo::observability::otlp_receiver {

inline constexpr std::size_t kMaxBodyBytes = 4194304;

// Slots of the ledger channel the receiver leaves to the other producers (the tool audit, the
// egress proxies' inference records), which queue without waiting: a trace flood may fill the
// channel only up to the rest.
inline std::size_t reserved_for_other_producers(std::size_t capacity) {
  return capacity / 4;
}

// Bearer token -> silo; a silo has at most one valid token. Copies share the map.
class SiloTokenRegistry {
 public:
  SiloTokenRegistry();
  // Afterwards `token` authenticates as `silo` and no earlier token of that silo does.
  void register_token(std::string token, std::string silo) const;
  std::optional<std::string> authenticate(std::string_view token) const;

 private:
  struct State {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> tokens;
  };
  std::shared_ptr<State> state_;
};

// Attached to a request by the bearer check.
struct AuthenticatedSilo {
  std::string name;
};

struct OtlpReceiverState {
  SiloTokenRegistry registry;
  EventSender sender;
};

// The routes (trace route behind the bearer check and a 10 s timeout, plus /health), for the
// server and for tests without a socket.
net::Router build_router(std::shared_ptr<const OtlpReceiverState> state);

// "protobuf decode error: ..." on failure. The result type is opaque to callers outside this
// library; tests use the generated message directly.
std::optional<std::string> check_decodable(std::string_view body);

// Writes the port to `otlp-port` in `dir` (atomic replace, 0600); failures are only logged.
void persist_otlp_port(const std::filesystem::path& dir, std::uint16_t port);

// Binds 127.0.0.1 on a free port, writes the port file and serves until `stop` fires. Every
// outcome is logged.
base::Awaitable<void> run_otlp_receiver(std::filesystem::path data_dir, SiloTokenRegistry registry,
                                        EventSender sender, base::CancellationToken stop);

}  // namespace taluvo::observability::otlp_receiver
