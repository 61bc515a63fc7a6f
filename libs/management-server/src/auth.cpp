/*
 * Protects routes with a bearer token and gives that token out in exchange for a bootstrap code.
 * auth_redirect checks the code from the query but leaves it stored, passing it to the chat page
 * in the URL fragment; auth_exchange then consumes it and answers with the token. Both hold the
 * code's mutex only while reading or taking it, not while comparing.
 */
#include "taluvo/management_server/auth.hpp"

#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/query.hpp"

namespace taluvo::management_server {

namespace {

struct ExchangeRequest {
  std::string code;
};

}  // namespace
}  // namespace taluvo::management_server

namespace taluvo::base::json {
template <>
struct Record<management_server::ExchangeRequest> {
  static constexpr std::string_view expecting = "struct ExchangeRequest";
  static constexpr auto fields =
      std::tuple{field("code", &management_server::ExchangeRequest::code)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server {

// An empty configured token matches nothing. The scheme word is compared without regard to case,
// the token exactly; the minimum of 8 is the 7 characters of "bearer " plus at least one of token.
bool bearer_matches(const net::Request& req, std::string_view token) {
  if (token.empty()) return false;
  auto value = req.headers.get("authorization");
  if (!value) return false;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  if (value->size() < 8) return false;
  constexpr std::string_view word = "bearer ";
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*value)[i])) != word[i]) return false;
  return secret_equals(value->substr(word.size()), token);
}

// The token is copied when the layer is made, and all copies of the handler share that one string.
net::Layer require_bearer(ManagementState state) {
  auto token = std::make_shared<const std::string>(state.token);
  return [token](net::Request& req, net::Next next) -> base::Awaitable<net::Response> {
    if (!bearer_matches(req, *token)) co_return net::Response::empty(401);
    co_return co_await next(req);
  };
}

base::Awaitable<net::Response> auth_redirect(ManagementState state, net::Request& req) {
  auto code = net::QueryReader(req).optional_text("code");
  if (!code) co_return net::query_rejection(code.error());
  std::optional<std::string> stored;
  {
    std::lock_guard lock(state.bootstrap_code->mutex);
    stored = state.bootstrap_code->value;
  }
  // A missing or wrong code is no error here: the browser still reaches the chat page, just
  // without a fragment.
  if (stored && *code && secret_equals(*stored, **code))
    co_return net::Response::redirect(303, "/chat/#bootstrap=" + **code);
  co_return net::Response::redirect(303, "/chat/");
}

base::Awaitable<net::Response> auth_exchange(ManagementState state, net::Request& req) {
  auto body = co_await net::read_json<ExchangeRequest>(req);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> stored;
  {
    std::lock_guard lock(state.bootstrap_code->mutex);
    stored = std::move(state.bootstrap_code->value);
    // Moving the string out leaves the optional engaged, so the reset is what makes a second
    // exchange find no code. It happens before the comparison, so a wrong code uses up the stored
    // one too.
    state.bootstrap_code->value.reset();
  }
  if (stored && secret_equals(*stored, body->code)) {
    base::json::Value out = base::json::Value::object();
    out["token"] = state.token;
    co_return net::Response::json(200, base::json::write_value(out));
  }
  co_return net::Response::empty(401);
}

}  // namespace taluvo::management_server
