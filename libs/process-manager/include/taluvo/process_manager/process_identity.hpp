#pragma once

// Who a host process is (pid + start time + kernel boot time) and the checks that prove the
// process answering on a silo's port is the expected agent.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::process_manager {

// Kernel boot time in whole seconds since the epoch; 0 when it cannot be read.
std::uint64_t boot_time_secs() noexcept;
// A pid a supervised agent can have and a signal may name: 0 is the caller's own group, 1 is
// init, and from 2^31 on kill(-pid) means "every process the caller may signal".
bool is_signalable_pid(std::uint32_t pid) noexcept;
// A process with this pid (never 0, 1 or 2^31 and above) exists and its start time equals
// `birth_time` exactly.
bool verify_process(std::uint32_t pid, std::uint64_t birth_time) noexcept;
// A process with this pid exists and is not a zombie.
bool process_is_live(std::uint32_t pid) noexcept;
// A recorded identity denotes a live process of this boot: the recorded boot time is the
// current one (0 never matches) and the pid still has the recorded start time.
bool identity_matches(std::uint32_t pid, std::uint64_t birth_time,
                      std::uint64_t recorded_boot_time) noexcept;

struct HealthProbeError {
  enum class Kind { Timeout, ConnectionRefused, InvalidResponse };
  Kind kind = Kind::Timeout;
  std::string detail;  // InvalidResponse

  static HealthProbeError timeout() { return {Kind::Timeout, {}}; }
  static HealthProbeError connection_refused() { return {Kind::ConnectionRefused, {}}; }
  static HealthProbeError invalid_response(std::string d) {
    return {Kind::InvalidResponse, std::move(d)};
  }
  // "health probe timeout", "connection refused", "invalid gateway response: {}"
  std::string to_string() const;
  friend bool operator==(const HealthProbeError&, const HealthProbeError&) = default;
};

// The JSON body of the ACP initialize request, keys in protocol order.
std::string acp_initialize_request_body();

// Judges the reply to initialize: nothing when a goose agent speaking protocol 1 answered,
// else the refusal text.
std::optional<std::string> judge_initialise_reply(const nlohmann::ordered_json& reply,
                                                  std::uint16_t port);

// Posts initialize to http://127.0.0.1:{port}{path} with the per-silo secret until a reply
// passes the judgement or `budget_secs` run out: Timeout when only send failures happened,
// else InvalidResponse with the last refusal.
base::Awaitable<std::expected<void, HealthProbeError>> probe_acp_identity(
    std::uint16_t port, std::string path, std::string secret, std::uint64_t budget_secs,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

// GETs http://127.0.0.1:{port}{path} (each attempt bounded to 1 s) once a second until a 2xx JSON
// object with a "status" member answers: success. A 2xx JSON answer without one ends at once
// with InvalidResponse "no 'status' field in gateway response"; refusals, other statuses and
// bodies that are not JSON are retried until the budget is spent (Timeout).
base::Awaitable<std::expected<void, HealthProbeError>> wait_for_health_json(
    std::uint16_t port, std::string path, std::uint64_t budget_secs,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

}  // namespace taluvo::process_manager
