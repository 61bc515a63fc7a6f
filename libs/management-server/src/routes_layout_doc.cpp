/*
 * Reads and replaces a versioned layout document through the layout store held in the management
 * state. A write is parsed, measured in compact form and handed to the store with the client's
 * version; the store answers with the new version or an error. Store errors from both routes pass
 * through one mapping to HTTP statuses.
 */
#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {

namespace {

constexpr std::string_view kTarget = "management_server::management_server::routes_layout_doc";
constexpr std::size_t kLayoutValueLimit = 1048576;

net::Response payload_too_large() {
  return error_response(
      413, "payload_too_large",
      "layout document exceeds " + std::to_string(kLayoutValueLimit) + " bytes of JSON");
}

// A conflict returns 409 with the stored value and version, so the client can rebase without
// another read. Other kinds are logged and become 500.
net::Response store_error(LayoutDocError e) {
  if (e.kind == LayoutDocError::Kind::Conflict) {
    core::LayoutDocConflictResponse r;
    r.message = e.to_string();
    r.value = std::move(e.stored_value);
    r.version = e.stored_version;
    return json_response(409, r);
  }
  std::string text = e.to_string();
  base::log::error(kTarget, "{}", text);
  return error_response(
      500,
      e.kind == LayoutDocError::Kind::Corrupt ? "layout_doc_corrupt" : "layout_doc_storage_error",
      text);
}

}  // namespace

H layout_get(ManagementState s, net::Request&) {
  auto doc = co_await s.layout_store->read();
  if (!doc) co_return store_error(std::move(doc.error()));
  co_return json_response(200, core::LayoutDocResponse{std::move(doc->value), doc->version});
}

H layout_put(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<core::LayoutDocPutRequest>(req);
  if (!body) {
    if (body.error().status == 413) co_return payload_too_large();
    co_return error_response(400, "invalid_request", body.error().body);
  }
  std::string compact;
  try {
    compact = base::json::write_value(body->value);
  } catch (const std::exception& e) {
    co_return error_response(400, "invalid_request", e.what());
  }
  // Measures the compact form, so whitespace in the request does not count. A value of exactly
  // 1048576 bytes passes; 1048577 gets 413.
  if (compact.size() > kLayoutValueLimit) co_return payload_too_large();
  auto v = co_await s.layout_store->put(std::move(body->value), body->version);
  if (!v) co_return store_error(std::move(v.error()));
  co_return json_response(200, core::LayoutDocPutResponse{*v});
}

}  // namespace taluvo::management_server::routes
