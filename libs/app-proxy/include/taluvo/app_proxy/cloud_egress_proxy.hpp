#pragma once

// One cloud egress proxy's request path and its usage accounting: the agent's model calls,
// authenticated with the per-start proxy token, reach the cloud on four routes with a few
// harmless headers and the user's session token; chat and responses answers are accounted as
// inference events without ever holding up or altering the relayed bytes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/writer.hpp"

namespace taluvo::app_proxy {

// Shared, read-only state of one running proxy.
struct EgressProxyState {
  std::string upstream_base;  // the request path is appended as it is
  std::string proxy_token;
  std::string silo_name;
  // Streams on the proxy's own runtime; keeps up to 4 idle connections to the cloud.
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<CloudTokenProvider> token_provider;
  std::shared_ptr<observability::ObservabilitySink> observability;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_streams;
  // Streamed chat completions relayed since start; never counted down.
  std::shared_ptr<std::atomic<std::uint64_t>> relayed_completions;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_events;
  SessionRevokedCallback on_session_revoked;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

bool is_allowed_route(std::string_view path);
// Keeps only content-type, accept, accept-encoding and user-agent.
void strip_forbidden_headers(net::ClientHeaders& headers);
bool is_safe_response_header(std::string_view name);

struct InspectedRequest {
  std::optional<std::string> model;
  std::optional<std::string> prompt_hash;  // SHA-256 of prompt_text, lowercase hex
  std::optional<std::string> prompt_text;
  std::string body;
};
InspectedRequest inspect_and_inject_request(std::string_view body);

// Whether an upstream 401 is the cloud rejecting the session (rather than, say, a captive
// portal's login page).
bool is_taluvo_cloud_401(std::string_view body);
net::Response structured_503();
// `extra_ca_file`: certificate authorities trusted besides the system store (a test seam).
net::HttpClientOptions build_proxy_client(
    std::optional<std::filesystem::path> extra_ca_file = std::nullopt);

// The proxy's only route: every method and path.
net::Awaitable<net::Response> handle_egress_request(std::shared_ptr<const EgressProxyState> state,
                                                    net::Request& req);

// ---- accounting ------------------------------------------------------------------------------

inline constexpr std::size_t kSseLineBufCap = 4194304;
inline constexpr std::size_t kEventDataCap = 2097152;
inline constexpr std::size_t kResponseTextCap = 2097152;
inline constexpr std::size_t kNonStreamingCap = 20971520;

struct UsageFields {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
};

// Consumes the complete lines of `line_buf`, keeping a partial last line for the next chunk.
void parse_sse_incremental(std::string& line_buf, std::string& event_data, bool is_chat_completions,
                           std::string& response_text, bool& text_capped, UsageFields& usage);

struct JsonUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::string> response_text;
  std::optional<std::int64_t> output_tokens;
};
JsonUsage extract_json_usage(std::string_view body);

// True only when the record was queued.
bool try_send_event_counted(const observability::ObservabilitySink& sink,
                            observability::ObservabilityEvent event);

// What one accounted request hands to its accounting.
struct AccountingInputs {
  base::time::SteadyTime started_at;
  std::string silo_name;
  std::string session_id;
  std::optional<std::string> model;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt_text;
  bool is_chat_completions = false;
  std::shared_ptr<observability::ObservabilitySink> observability;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_streams;
  // Streamed chat completions relayed since start; never counted down.
  std::shared_ptr<std::atomic<std::uint64_t>> relayed_completions;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_events;
  std::shared_ptr<base::time::Clock> clock;
};

// Accounts a streamed answer while its bytes pass through unchanged; the record is built once,
// when the wrapper goes (normal end, agent gone, upstream error or proxy torn down).
class StreamWrapper {
 public:
  // Counts itself into in_flight_streams.
  explicit StreamWrapper(AccountingInputs inputs);
  ~StreamWrapper();
  StreamWrapper(const StreamWrapper&) = delete;
  StreamWrapper& operator=(const StreamWrapper&) = delete;

  // Called with every data chunk relayed.
  void on_chunk(std::string_view chunk);

 private:
  AccountingInputs in_;
  UsageFields usage_;
  std::string sse_line_buf_;
  std::string event_data_;
  std::string response_text_;
  std::optional<base::time::Duration> first_byte_after_;
  bool text_capped_ = false;
};

// Records a buffered (non-streaming) answer.
void account_buffered(const AccountingInputs& in, std::string_view body);

}  // namespace taluvo::app_proxy
