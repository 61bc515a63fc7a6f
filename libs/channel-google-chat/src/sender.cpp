// The Chat REST sender and its rate-limit retry rule.

#include "taluvo/channel_google_chat/sender.hpp"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "detached.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/net/remote_client.hpp"

namespace taluvo::channel_google_chat {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Sends, edits and deletes Chat messages over REST. Each public call checks the resource name,
// builds one immutable request description and passes it to a shared retry routine, which repeats
// it only after HTTP 429. Two limits apply: one per attempt and one over the whole operation,
// waits included. Attempts may outlive the caller that stopped waiting for them, so they share
// ownership of the sender, the request and the last rejection.
constexpr milliseconds kMinimumLeft{50};

// Durations the way the operator's messages show them: "30s", "250ms".
std::string duration_text(milliseconds d) {
  // Whole seconds lose the unit of milliseconds: 30000 gives "30s", while 1500 stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

OutboundError transport(std::string target, std::string text) {
  OutboundError e;
  e.kind = OutboundError::Kind::Transport;
  e.target = std::move(target);
  e.text = std::move(text);
  return e;
}

// Resource names become URL paths: only plain segments of unreserved characters may pass, so a
// name carried by an event can never point a request elsewhere.
bool is_safe_resource_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing slash is seen as an empty last segment: for
  // "spaces/" the second pass starts at 7, finds nothing and refuses the name. For "spaces/AAA"
  // start becomes 11 after the last segment and the loop ends.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      // Percent signs, question marks and hashes fail here too, so an accepted name goes into the
      // URL without escaping.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

// What one HTTP request needs, fixed before the first attempt and shared by all retries.
// wants_name is set for sends alone, where the reply must carry the new message's name.
struct ChatRestSender::Attempt {
  std::string operation;  // "send", "update", "delete"
  std::string method;
  std::string url;
  std::string body;
  std::string target;
  bool wants_name = false;
};

std::string ChatTokenError::to_string() const {
  return kind == Kind::Build ? "could not build a Chat token provider: " + message
                             : "could not mint a Chat bearer token: " + message;
}

std::string OutboundError::to_string() const {
  switch (kind) {
    case Kind::Token:
      // The token provider's own error is preferred; text is the fallback when none was stored.
      return "could not obtain a Chat bearer token for send to '" + target +
             "': " + (token ? token->to_string() : text);
    case Kind::Transport:
      return "Chat REST send to '" + target + "' failed: " + text;
    case Kind::Rejected:
      return "Chat REST send to '" + target + "' was rejected: HTTP " + std::to_string(status);
    case Kind::Client:
      return "could not build the Chat REST HTTP client: " + text;
  }
  return text;
}

// Accepts a count of seconds, with optional surrounding whitespace and one leading plus. Anything
// else, including the date form of the header, gives nullopt, and the caller falls back to jitter.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // Read as unsigned char so that bytes above 0x7e compare as large values and are refused, not as
  // negative ones.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  auto t = base::text::trim_ascii(*value);
  if (t.empty()) return std::nullopt;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying so that v * 10 + digit cannot wrap. With v at 1844674407370955161,
    // a digit of 5 still fits and gives the 64-bit maximum, while a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Upper bound of the wait before a retry: 500, 1000, 2000, 4000 and then 8000 ms for n from 0 to
// 4, and 8000 from there on.
milliseconds full_jitter_ceiling(std::uint64_t n) {
  constexpr std::int64_t cap = 8000;
  if (n >= 64) return milliseconds(cap);
  std::int64_t v = 500;
  for (std::uint64_t i = 0; i < n && v < cap; ++i) v *= 2;
  return milliseconds(std::min(v, cap));
}

milliseconds full_jitter_delay(std::uint64_t n, const UniformDraw& draw) {
  auto ceiling = static_cast<std::uint64_t>(full_jitter_ceiling(n).count());
  // The draw is supplied from outside, so its result is clamped to the ceiling. A draw of 0 is
  // valid and means retrying without a pause.
  return milliseconds(static_cast<std::int64_t>(std::min(draw(ceiling), ceiling)));
}

UniformDraw random_draw() {
  return [](std::uint64_t max) {
    // One engine per thread, seeded on first use, so concurrent callers need no lock. The
    // distribution includes both 0 and max.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::uint64_t>(0, max)(engine);
  };
}

// ---------------------------------------------------------------------------------------------

ChatRestSender::ChatRestSender(std::shared_ptr<ChatTokenProvider> tokens,
                               ChatRestSenderOptions options,
                               std::shared_ptr<net::RemoteClient> client)
    : tokens_(std::move(tokens)), options_(std::move(options)), client_(std::move(client)) {}

// Turns an exception while building the client into a Client error. The sender must be owned by a
// shared_ptr, as it is here, because the retry routine calls shared_from_this().
std::expected<std::shared_ptr<ChatRestSender>, OutboundError> ChatRestSender::create(
    std::shared_ptr<ChatTokenProvider> tokens, ChatRestSenderOptions options) {
  try {
    auto client = std::make_shared<net::RemoteClient>();
    return std::make_shared<ChatRestSender>(std::move(tokens), std::move(options),
                                            std::move(client));
  } catch (const std::exception& e) {
    OutboundError err;
    err.kind = OutboundError::Kind::Client;
    err.text = e.what();
    return std::unexpected(err);
  }
}

// Performs a single request with no retry. The arguments are shared pointers because the attempt
// can go on after its waiter timed out; retry_after is an out value written only on a 429.
base::Awaitable<std::expected<std::string, OutboundError>> ChatRestSender::attempt_once(
    std::shared_ptr<ChatRestSender> self, std::shared_ptr<const Attempt> attempt,
    std::shared_ptr<std::optional<std::uint64_t>> retry_after) {
  // Asked for on each attempt, so a retry after a long wait does not depend on a token obtained
  // earlier.
  auto token = co_await self->tokens_->get_token();
  if (!token) {
    OutboundError e;
    e.kind = OutboundError::Kind::Token;
    e.target = attempt->target;
    e.token = token.error();
    co_return std::unexpected(e);
  }
  net::RemoteRequest request(attempt->method, attempt->url);
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  // A delete has no body and so gets no Content-Type header.
  if (!attempt->body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = attempt->body;
  }
  request.total_timeout = self->options_.attempt_timeout;
  auto response = co_await self->client_->request(std::move(request));
  if (!response)
    co_return std::unexpected(transport(attempt->target, response.error().to_string()));
  if (response->status >= 200 && response->status <= 299) {
    // Updates and deletes succeed on the status alone; their response body is not read.
    if (!attempt->wants_name) co_return std::string();
    std::string name;
    // Malformed JSON and a missing or non-string name end in the same Transport error. Chat has
    // already accepted the message by then, and since the kind is not a 429 rejection it is not
    // sent again.
    try {
      auto body = Json::parse(response->body);
      if (!body.is_object() || !body.contains("name"))
        throw std::runtime_error("missing field `name`");
      if (!body["name"].is_string())
        throw std::runtime_error("invalid type for `name`, expected a string");
      name = body["name"].get<std::string>();
    } catch (const std::exception& e) {
      co_return std::unexpected(
          transport(attempt->target,
                    std::string("could not parse the Chat REST response body: ") + e.what()));
    }
    if (name.empty())
      co_return std::unexpected(
          transport(attempt->target, "Chat REST response carried an empty message name"));
    co_return name;
  }
  // Every status outside 200 to 299 becomes Rejected, redirects included.
  OutboundError e;
  e.kind = OutboundError::Kind::Rejected;
  e.target = attempt->target;
  e.status = static_cast<std::uint16_t>(response->status);
  if (response->status == 429)
    *retry_after = parse_retry_after(net::find_header(response->headers, "Retry-After"));
  co_return std::unexpected(e);
}

namespace {

// The latest rejection of an operation: the retry loop, which can outlive the ceiling's wait,
// writes it on its thread while the caller reads it on its own.
class LastRejection {
 public:
  void set(const OutboundError& e) {
    std::lock_guard lock(mutex_);
    value_ = e;
  }
  // Returns a copy, so the caller can use the value after the lock is gone.
  std::optional<OutboundError> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<OutboundError> value_;
};

}  // namespace

// Runs the retry loop as a separate coroutine and waits for it no longer than the retry ceiling.
// The result is the loop's own if it finishes in time, otherwise the last 429, or a Transport
// error if there was none.
base::Awaitable<std::expected<std::string, OutboundError>> ChatRestSender::with_retries(
    std::shared_ptr<const Attempt> attempt) {
  auto& clock = *options_.clock;
  const auto start = clock.steady_now();
  auto last = std::make_shared<LastRejection>();

  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine frame, while captures would live in this local object, which is gone if the loop
  // outlasts the function.
  auto loop = [](std::shared_ptr<ChatRestSender> self, std::shared_ptr<const Attempt> a,
                 std::shared_ptr<LastRejection> last_rejection, base::time::SteadyTime began,
                 base::CancellationToken stop)
      -> base::Awaitable<std::expected<std::string, OutboundError>> {
    auto& c = *self->options_.clock;
    const auto ceiling = self->options_.retry_ceiling;
    auto left = [&] {
      // Measured from the start of the operation, so attempts and waits both use it up; it turns
      // negative once the ceiling has passed.
      return std::chrono::duration_cast<milliseconds>(ceiling - (c.steady_now() - began));
    };
    std::uint64_t retry = 0;
    for (;;) {
      // A new slot for each attempt; otherwise a 429 without the header would reuse the delay of
      // an earlier one.
      auto retry_after = std::make_shared<std::optional<std::uint64_t>>();
      if (auto e = last_rejection->get(); stop.is_cancelled() && e) co_return std::unexpected(*e);
      auto one = attempt_once(self, a, retry_after);
      // This limit covers fetching the token as well as the HTTP request, which has its own
      // timeout of the same length.
      auto timed =
          co_await detail::detached_with_timeout(c, std::move(one), self->options_.attempt_timeout);
      std::expected<std::string, OutboundError> result =
          timed ? std::move(*timed)
                : std::unexpected(
                      transport(a->target, a->operation + " did not complete within " +
                                               duration_text(self->options_.attempt_timeout)));
      // Only a 429 is retried. After a timeout or a transport error Chat may already have acted,
      // and repeating a send could post the message twice.
      if (result || result.error().kind != OutboundError::Kind::Rejected ||
          result.error().status != 429)
        co_return result;
      last_rejection->set(result.error());
      if (left() < kMinimumLeft) co_return result;
      // A Retry-After value replaces the jitter delay. The clamp to 1,000,000,000 seconds keeps
      // the conversion to milliseconds within range. A delay beyond the ceiling is not shortened:
      // the ceiling ends the wait and the caller gets the 429.
      milliseconds delay = *retry_after
                               ? std::chrono::duration_cast<milliseconds>(std::chrono::seconds(
                                     std::min<std::uint64_t>(**retry_after, 1'000'000'000)))
                               : full_jitter_delay(retry, self->options_.draw);
      ++retry;
      // Once the ceiling gave up on this operation, no further attempt may be posted.
      auto wait = c.sleep_for(delay);
      // The stored rejection is certain to exist here, since it was set earlier in this same pass.
      if (!co_await base::until_cancelled(stop, std::move(wait)) || left() < kMinimumLeft)
        co_return std::unexpected(*last_rejection->get());
    }
  };
  base::CancellationToken stop;
  auto run = loop(shared_from_this(), attempt, last, start, stop);
  auto r = co_await detail::detached_with_timeout(clock, std::move(run), options_.retry_ceiling);
  if (r) co_return std::move(*r);
  // The timeout only stops the waiting. This token wakes a loop that is sleeping between attempts
  // and makes it return without posting again.
  stop.cancel();
  if (auto e = last->get()) co_return std::unexpected(*e);
  co_return std::unexpected(
      transport(attempt->target, "retry ceiling (" + duration_text(options_.retry_ceiling) +
                                     ") elapsed with no confirmed rejection from Chat"));
}

// Returns the name of the created message, which update and delete_message take as their argument.
base::Awaitable<std::expected<std::string, OutboundError>> ChatRestSender::send(
    std::string space, std::string text, std::optional<std::string> thread) {
  if (!is_safe_resource_name(space))
    co_return std::unexpected(transport(space, "refusing an unsafe Chat resource name"));
  auto a = std::make_shared<Attempt>();
  a->operation = "send";
  a->method = "POST";
  a->target = space;
  a->url = options_.base_url + "/" + space + "/messages";
  Json body = Json::object();
  body["text"] = text;
  body["markupSyntax"] = "MARKUP_SYNTAX_MARKDOWN";
  // The thread name goes into the JSON body and not into the path, so the resource name check is
  // not applied to it.
  if (thread) {
    a->url += "?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD";
    body["thread"] = Json{{"name", *thread}};
  }
  // Serialized once, so each retry sends the same bytes.
  a->body = body.dump();
  a->wants_name = true;
  std::shared_ptr<const Attempt> attempt = a;
  co_return co_await with_retries(std::move(attempt));
}

base::Awaitable<std::expected<void, OutboundError>> ChatRestSender::update(std::string message_name,
                                                                           std::string text) {
  if (!is_safe_resource_name(message_name))
    co_return std::unexpected(transport(message_name, "refusing an unsafe Chat resource name"));
  auto a = std::make_shared<Attempt>();
  a->operation = "update";
  a->method = "PATCH";
  a->target = message_name;
  // The mask limits the change to the text field; other fields of the message are left as they
  // are.
  a->url = options_.base_url + "/" + message_name + "?updateMask=text";
  Json body = Json::object();
  body["text"] = text;
  a->body = body.dump();
  std::shared_ptr<const Attempt> attempt = a;
  auto r = co_await with_retries(std::move(attempt));
  // The retry routine yields a string for every operation; here it is empty and is dropped.
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, OutboundError>{};
}

// Uses the same name check and retry rule as the other calls. A status such as 404 is returned as
// Rejected and is not taken to mean that the message is already gone.
base::Awaitable<std::expected<void, OutboundError>> ChatRestSender::delete_message(
    std::string message_name) {
  if (!is_safe_resource_name(message_name))
    co_return std::unexpected(transport(message_name, "refusing an unsafe Chat resource name"));
  auto a = std::make_shared<Attempt>();
  a->operation = "delete";
  a->method = "DELETE";
  a->target = message_name;
  a->url = options_.base_url + "/" + message_name;
  std::shared_ptr<const Attempt> attempt = a;
  auto r = co_await with_retries(std::move(attempt));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, OutboundError>{};
}

}  // namespace taluvo::channel_google_chat
