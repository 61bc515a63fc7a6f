/*
 * Fetches the cloud's model list over HTTP and turns it into a checked routing table with one
 * default model. fetch_routing_table times a single attempt by fetch_once, which sends the
 * request, maps a transport error or a bad status to a FetchError, and hands the parsed body to
 * validate_payload. The outcome is reported through emit_success or emit_failure and then returned
 * to the caller. Nothing is kept between fetches, and a failed one is not repeated here.
 */
#include "taluvo/app_proxy/cloud_routing_table.hpp"

#include "taluvo/base/json.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <limits>

#include "taluvo/base/log.hpp"
#include "taluvo/net/http_client.hpp"

namespace taluvo::app_proxy {
namespace log = base::log;

namespace {

constexpr std::string_view TARGET = "app_proxy::cloud_routing_table";
constexpr std::size_t MAX_BODY = 8 * 1024 * 1024;

FetchError make(FetchError::Kind kind, std::string message = {}, std::uint16_t status = 0) {
  return FetchError{kind, std::move(message), status};
}

// Reads one entry of "data"; the text says what was wrong, as the record reader would.
std::expected<ModelEntry, std::string> read_entry(const nlohmann::ordered_json& v,
                                                  std::size_t index) {
  auto where = " at data[" + std::to_string(index) + "]";
  if (!v.is_object()) return std::unexpected("invalid type: expected struct ModelEntry" + where);
  ModelEntry e;
  auto id = v.find("id");
  if (id == v.end()) return std::unexpected("missing field `id`" + where);
  if (!id->is_string()) return std::unexpected("invalid type for `id`, expected a string" + where);
  e.id = id->get<std::string>();
  auto opt_string = [&](const char* name,
                        std::optional<std::string>& out) -> std::expected<void, std::string> {
    // A missing key and an explicit null both leave the field unset; a value of another type fails
    // the entry.
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string())
      return std::unexpected(std::string("invalid type for `") + name + "`, expected a string" +
                             where);
    out = it->get<std::string>();
    return {};
  };
  if (auto r = opt_string("object", e.object); !r) return std::unexpected(r.error());
  if (auto r = opt_string("owned_by", e.owned_by); !r) return std::unexpected(r.error());
  if (auto it = v.find("created"); it != v.end() && !it->is_null()) {
    // Takes a JSON integer without a sign: 1700000000 passes, while -5 and 1.5 are errors.
    if (!it->is_number_unsigned())
      return std::unexpected("invalid type for `created`, expected u64" + where);
    e.created = it->get<std::uint64_t>();
  }
  // Unlike the optional fields above, an explicit null is an error here, since null is not a
  // boolean.
  if (auto it = v.find("default"); it != v.end()) {
    if (!it->is_boolean())
      return std::unexpected("invalid type for `default`, expected a boolean" + where);
    e.is_default = it->get<bool>();
  }
  return e;
}

// Needs text on both sides of the first slash. "a/b" passes (slash at 1, and 2 < 3); "/b" fails
// because the slash is at 0, and "a/" because 2 < 2 is false.
bool has_provider_prefix(std::string_view id) {
  auto slash = id.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < id.size();
}

}  // namespace

// What message holds depends on the kind: the cause for Unreachable and Malformed, the offending
// id for MissingProviderPrefix. status is shown for the two HTTP kinds.
std::string FetchError::user_message() const {
  switch (kind) {
    case Kind::Unreachable:
      return "taluvo cloud routing table unreachable: " + message;
    case Kind::Unauthorized:
      return "taluvo cloud session invalid; reauthenticate";
    case Kind::HttpRejected:
      return "taluvo cloud routing table fetch rejected: " + std::to_string(status);
    case Kind::HttpFailed:
      return "taluvo cloud routing table fetch failed: " + std::to_string(status);
    case Kind::Malformed:
      return "taluvo cloud routing table malformed: " + message;
    case Kind::NoModels:
      return "taluvo cloud advertised no models";
    case Kind::MissingProviderPrefix:
      return "taluvo cloud routing table malformed: id '" + message + "' missing provider prefix";
    case Kind::NoDefault:
      return "taluvo cloud advertised no default model";
  }
  return {};
}

// The views refer to string literals, so they stay valid after the error object is gone.
// emit_failure writes them into the event detail, so changing one changes the telemetry.
std::string_view FetchError::telemetry_name() const noexcept {
  switch (kind) {
    case Kind::Unreachable:
      return "unreachable";
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::HttpRejected:
      return "http_rejected";
    case Kind::HttpFailed:
      return "http_failed";
    case Kind::Malformed:
      return "malformed";
    case Kind::NoModels:
      return "no_models";
    case Kind::MissingProviderPrefix:
      return "missing_provider_prefix";
    case Kind::NoDefault:
      return "no_default";
  }
  return {};
}

// The checks run in a fixed order and the first failure is returned: list shape, entries, empty
// list, provider prefixes, default. One bad entry rejects the whole payload, so a returned table
// is never a partial one.
std::expected<RoutingTable, FetchError> validate_payload(const nlohmann::ordered_json& value) {
  using K = FetchError::Kind;
  // contains has to come before the subscript, because operator[] on a const object must not be
  // used with a missing key.
  if (!value.is_object() || !value.contains("object") || value["object"] != "list")
    return std::unexpected(make(K::Malformed, "expected object='list'"));
  auto data = value.find("data");
  if (data == value.end() || !data->is_array())
    return std::unexpected(make(K::Malformed, "data field missing or not an array"));
  RoutingTable table;
  for (std::size_t i = 0; i < data->size(); ++i) {
    auto entry = read_entry((*data)[i], i);
    if (!entry)
      return std::unexpected(make(K::Malformed, "data entry parse error: " + entry.error()));
    table.models.push_back(std::move(*entry));
  }
  if (table.models.empty()) return std::unexpected(make(K::NoModels));
  for (const auto& m : table.models) {
    if (!has_provider_prefix(m.id)) return std::unexpected(make(K::MissingProviderPrefix, m.id));
  }
  // Sorting before the default is picked makes the choice independent of the payload's order. If
  // b/x and a/y are both marked, a/y comes first and becomes default_id, and defaults ends at 2,
  // which logs the warning. Entries with equal ids are all kept, in payload order.
  std::stable_sort(table.models.begin(), table.models.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
  std::size_t defaults = 0;
  for (const auto& m : table.models) {
    if (!m.is_default) continue;
    if (defaults++ == 0) table.default_id = m.id;
  }
  if (defaults == 0) return std::unexpected(make(K::NoDefault));
  if (defaults > 1) {
    log::warn(TARGET,
              "taluvo cloud routing table has {} default models; selecting '{}' alphabetically. "
              "Cloud should flag exactly one default.",
              defaults, table.default_id);
  }
  return table;
}

// Client errors become Unreachable whatever their kind; the difference survives only as a prefix
// in the message.
FetchError map_http_client_error(const net::ClientError& error) {
  using EK = net::ClientErrorKind;
  std::string prefix = "transport: ";
  if (error.kind == EK::Timeout)
    prefix = "timeout: ";
  else if (error.kind == EK::Connect)
    prefix = "connect: ";
  else if (error.kind == EK::InvalidRequest)
    prefix = "request: ";
  return make(FetchError::Kind::Unreachable, prefix + error.to_string());
}

// Without a writer nothing is sent. The result of try_send is dropped on purpose, so a lost event
// does not change the outcome of the fetch.
void emit_success(const std::optional<core::TelemetryWriter>& tx, std::string_view silo,
                  std::string_view engine_type, std::uint64_t duration_ms,
                  const RoutingTable& table) {
  if (!tx) return;
  nlohmann::ordered_json detail{{"duration_ms", duration_ms},
                                {"model_count", table.models.size()},
                                {"default_id", table.default_id}};
  (void)tx->try_send(core::LifecycleEvent{std::string(silo), std::string(engine_type),
                                          "routing_table_fetch_ok", detail.dump()});
}

void emit_failure(const std::optional<core::TelemetryWriter>& tx, std::string_view silo,
                  std::string_view engine_type, std::uint64_t duration_ms,
                  const FetchError& error) {
  if (!tx) return;
  nlohmann::ordered_json detail{{"duration_ms", duration_ms},
                                {"error_variant", error.telemetry_name()}};
  (void)tx->try_send(core::LifecycleEvent{std::string(silo), std::string(engine_type),
                                          "routing_table_fetch_err", detail.dump()});
  // A 401 gives two events: the fetch failure with its detail, then cloud_session_revoked with
  // none.
  if (error.kind == FetchError::Kind::Unauthorized) {
    (void)tx->try_send(core::LifecycleEvent{std::string(silo), std::string(engine_type),
                                            "cloud_session_revoked", std::nullopt});
  }
}

namespace {

// The arguments are references, so they must outlive the awaitable; fetch_routing_table holds them
// in its own frame while it waits.
base::Awaitable<std::expected<RoutingTable, FetchError>> fetch_once(const std::string& base_url,
                                                                    const std::string& bearer) {
  using K = FetchError::Kind;
  // Trailing slashes are removed so that adding the path does not double them: bases ending in
  // "/", "//" or no slash give the same URL.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(15);
  // The client serves this one request, so an idle connection kept open would have no later use.
  options.max_idle_per_host = 0;
  net::HttpClient client(options);
  net::HttpRequest request("GET", base + "/v1/models");
  request.headers.emplace_back("authorization", "Bearer " + bearer);
  request.headers.emplace_back("accept", "application/json");
  auto op84 = client.send(std::move(request));
  auto response = co_await std::move(op84);
  if (!response) co_return std::unexpected(map_http_client_error(response.error()));
  unsigned status = response->status();
  // 401 is tested before the 4xx range that contains it, because it alone stands for an invalid
  // session. A 404 then gives HttpRejected and a 500 HttpFailed; a 3xx that reaches this point is
  // HttpFailed too.
  if (status == 401) co_return std::unexpected(make(K::Unauthorized));
  if (status >= 400 && status <= 499)
    co_return std::unexpected(make(K::HttpRejected, {}, static_cast<std::uint16_t>(status)));
  if (status < 200 || status > 299)
    co_return std::unexpected(make(K::HttpFailed, {}, static_cast<std::uint16_t>(status)));
  auto op85 = response->read_all(MAX_BODY);
  auto body = co_await std::move(op85);
  // A failed body read counts as Unreachable; Malformed is kept for content that arrived but could
  // not be used.
  if (!body)
    co_return std::unexpected(make(K::Unreachable, "body read: " + body.error().to_string()));
  auto parsed = base::json::parse(*body);
  if (!parsed)
    co_return std::unexpected(make(K::Malformed, "body parse: " + parsed.error().to_string()));
  co_return validate_payload(*parsed);
}

}  // namespace

// Takes its strings by value because the caller's may be gone by the time the coroutine resumes.
// The measured time covers the request, the body read and the validation.
base::Awaitable<std::expected<RoutingTable, FetchError>> fetch_routing_table(
    std::string base_url, std::string bearer, std::string silo, std::string engine_type,
    std::optional<core::TelemetryWriter> tx) {
  auto started = std::chrono::steady_clock::now();
  auto op86 = fetch_once(base_url, bearer);
  auto outcome = co_await std::move(op86);
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Clamped before the cast, since a negative count would turn into a huge unsigned number.
  std::uint64_t duration = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  if (outcome)
    emit_success(tx, silo, engine_type, duration, *outcome);
  else
    emit_failure(tx, silo, engine_type, duration, outcome.error());
  co_return outcome;
}

}  // namespace taluvo::app_proxy
