#pragma once

// The endpoint of a silo's agent server and the redaction of its token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/acp/error.hpp"
#include "taluvo/acp/model_policy.hpp"

namespace taluvo::acp::transport::http {

// What a connection needs to reach the agent: the URL (without the token), its query with the
// form-encoded token, and the token itself for redaction.
struct Connector {
  std::string endpoint;
};

struct HttpTransport {
  std::string endpoint;  // complete WebSocket URL, token query included
  std::string token;
  std::optional<ModelPolicy> model_policy;

  static HttpTransport loopback(std::uint16_t port, std::string token);
  HttpTransport with_model_policy(ModelPolicy policy) &&;
  std::expected<Connector, TurnError> connector() const;
};

// application/x-www-form-urlencoded: space as '+', everything but ALPHA DIGIT * - . _ escaped.
std::string form_urlencode(std::string_view text);

// Every occurrence of the credential, raw or in its form-encoded spelling, becomes
// "[redacted]"; an empty credential changes nothing.
std::string without_credential(std::string_view text, std::string_view credential);

}  // namespace taluvo::acp::transport::http

namespace taluvo::acp {
using transport::http::HttpTransport;
}
