/*
 * Accepts wacli's webhook posts and queues the owner's prompts in the ledger's inbox.
 * handle_webhook reads the whole body, checks its signature with the shared secret, and only then
 * parses, filters and stores it. The sender gets 200 once the row is stored or when there is
 * nothing to store, and 500 when the clock or the insert fails.
 */
#include "taluvo/channel_whatsapp/ingress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_whatsapp/message.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/net/extract.hpp"

namespace taluvo::channel_whatsapp {
namespace {

constexpr std::string_view kSignaturePrefix = "sha256=";

bool secret_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::expected<std::string, std::string> read_secret(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::files::os_error_text(errno));
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they apply to the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::files::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("secret must be a regular file");
  // Any permission bit for group or others is refused: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & 077) != 0) return std::unexpected("secret file must have private permissions");
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed without taking data, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(base::files::os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Only the ends are trimmed; whitespace inside the secret stays. A final newline left by an
  // editor would otherwise become part of the HMAC key and no signature would match.
  std::size_t b = 0, e = data.size();
  while (b < e && secret_space(data[b])) ++b;
  while (e > b && secret_space(data[e - 1])) --e;
  if (b == e) return std::unexpected("secret file must not be empty");
  return data.substr(b, e - b);
}

bool verify_signature(std::string_view secret, std::string_view body,
                      std::optional<std::string_view> header) {
  if (!header || !base::text::is_visible_ascii_or_tab(*header)) return false;
  // The prefix has 7 characters and a SHA-256 digest 64 hex digits, so a valid header is exactly
  // 71 long.
  if (header->size() != kSignaturePrefix.size() + 64 || !header->starts_with(kSignaturePrefix))
    return false;
  auto given = base::encoding::hex_decode(header->substr(kSignaturePrefix.size()));
  if (!given || given->size() != 32) return false;
  const auto mac = base::crypto::hmac_sha256(secret, body);
  // The comparison takes constant time, so its duration does not tell how many leading bytes were
  // right.
  return base::crypto::constant_time_equals(
      *given, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

net::Awaitable<net::Response> handle_webhook(std::shared_ptr<const IngressState> state,
                                             net::Request& req) {
  auto body = co_await net::read_body(req);
  if (!body) co_return std::move(body.error());
  if (!verify_signature(*state->secret, *body, req.headers.get(kSignatureHeader)))
    co_return net::Response::empty(net::status::unauthorized);
  auto parsed = parse_payload(*body);
  if (!parsed) co_return net::Response::empty(net::status::bad_request);
  auto* message = std::get_if<WacliMessage>(&*parsed);
  if (!message || !prefilter(*message, state->owner_jid))
    co_return net::Response::empty(net::status::ok);
  auto now = unix_seconds_checked(state->clock->now());
  if (!now) co_return net::Response::empty(net::status::internal_server_error);

  // The payload kept is the body as received, not a rewritten message. It is moved away here, so
  // the signature check and the parse must come before. The cast keeps the value, because a time
  // before 1970 has already ended in an error.
  channel_core::InboxRow row{row_key(*message), state->account, state->owner_jid, std::move(*body),
                             static_cast<std::uint64_t>(*now)};
  // The closure owns the row and a share of the state, so it depends on nothing in the request
  // while it runs on a blocking thread.
  auto insert = [state, row = std::move(row)] {
    return state->ledger.insert_inbox_with_status(row, "queued", std::nullopt).has_value();
  };
  bool stored = false;
  try {
    stored = co_await base::blocking(std::move(insert));
  } catch (...) {
    // An exception counts as a failed insert, so the sender sees 500 and never a false 200.
    stored = false;
  }
  co_return net::Response::empty(stored ? net::status::ok : net::status::internal_server_error);
}

net::Router router(std::shared_ptr<const IngressState> state) {
  net::Router r;
  r.route("/wacli",
          std::move(net::MethodRouter()
                        .post([state](net::Request& req) { return handle_webhook(state, req); })
                        .body_limit(kWebhookBodyLimit)));
  return r;
}

}  // namespace taluvo::channel_whatsapp
