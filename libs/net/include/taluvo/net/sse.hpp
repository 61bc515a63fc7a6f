#pragma once

// Server-sent event streams.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "taluvo/base/channel.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::net {

struct SseEvent {
  std::string data;  // several lines become several "data:" lines
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::chrono::milliseconds> retry;
};

// The wire form: "event: x\n", "data: line\n" per line, "id: y\n", "retry: n\n", then "\n".
// Line breaks (CRLF, CR or LF) in event and id are replaced by spaces: they would end the field.
std::string format_sse_event(const SseEvent& e);
// Appends the wire form to `out`.
void append_sse_event(std::string& out, const SseEvent& e);

// An event in its wire form, formatted once and shared: a stream fanned out to many clients
// writes the same bytes to each of them instead of formatting the event once per client.
using SseFrame = std::shared_ptr<const std::string>;
SseFrame sse_frame(const SseEvent& e);

struct SseOptions {
  // A comment is written after this long without an event (zero: never).
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  std::string keep_alive_text;  // ":" + text + "\n\n"
};

// Produces the next event; an empty optional ends the stream.
using SseProducer = std::function<Awaitable<std::optional<SseEvent>>()>;
// Produces the next formatted event; a null frame ends the stream.
using SseFrameProducer = std::function<Awaitable<SseFrame>()>;
// Appends formatted events to `out`: the next one, waiting for it, and whatever else is ready
// without waiting, each whole; false ends the stream.
using SseBatchProducer = std::function<Awaitable<bool>(std::string& out)>;

// 200 text/event-stream, cache-control no-cache. The stream ends when the producer ends or the
// client goes away; then the producer is cancelled (Asio cancellation) and dropped. Events the
// producer hands over while the previous write is under way go out together in one write; the
// producer is held back while a bounded amount (64 KiB) waits for a slow client.
Response sse_response(SseProducer producer, SseOptions options = {});
Response sse_frames_response(SseFrameProducer producer, SseOptions options = {});
// The same for a producer that hands over every event it has ready in one call.
Response sse_batches_response(SseBatchProducer producer, SseOptions options = {});
// Convenience: events from a channel until it closes.
Response sse_response(base::Receiver<SseEvent> events, SseOptions options = {});

}  // namespace taluvo::net
