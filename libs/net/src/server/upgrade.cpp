#include "taluvo/base/text.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/websocket.hpp"
#include "ws_frame_head.hpp"

namespace taluvo::net {

std::optional<Response> websocket_upgrade_rejection(const Request& req) {
  if (req.method != Method::get)
    return plain_rejection(status::method_not_allowed, "Request method must be `GET`");
  auto connection = req.headers.get("connection");
  if (!connection || !has_token(*connection, "upgrade"))
    return plain_rejection(status::bad_request, "Connection header did not include 'upgrade'");
  auto upgrade = req.headers.get("upgrade");
  if (!upgrade || !base::text::ascii_iequals(*upgrade, "websocket"))
    return plain_rejection(status::bad_request, "`Upgrade` header did not include 'websocket'");
  auto version = req.headers.get("sec-websocket-version");
  if (!version || *version != "13")
    return plain_rejection(status::bad_request,
                           "`Sec-WebSocket-Version` header did not include '13'");
  if (!req.headers.get("sec-websocket-key"))
    return plain_rejection(status::bad_request, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

void WsTextFrames::add(std::string_view a, std::string_view b, std::string_view c) {
  const auto head = detail::ws_frame_head(detail::kWsOpText, a.size() + b.size() + c.size());
  bytes_.append(head.view()).append(a).append(b).append(c);
  ++messages_;
}

Response upgrade(const Request& req, WebSocketHandler handler, WebSocketOptions options) {
  if (auto rejection = websocket_upgrade_rejection(req)) return std::move(*rejection);
  Response r = Response::empty(status::switching_protocols);
  r.upgrade =
      std::make_shared<WebSocketUpgrade>(WebSocketUpgrade{std::move(options), std::move(handler)});
  return r;
}

}  // namespace taluvo::net
