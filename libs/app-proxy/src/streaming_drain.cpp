/*
 * Extracts token usage and reply text from model responses and queues an inference record for
 * each. For a streamed response, StreamWrapper buffers raw chunks, cuts them into server-sent
 * events and gathers usage and text as events complete; its destructor builds and queues the
 * record, so the wrapper must live as long as the stream. A buffered response goes through
 * account_buffered, which parses the whole body at once. Both paths share base_record and queue,
 * and a record that cannot be queued raises the dropped-events counter if there is one.
 */
#include <nlohmann/json.hpp>

#include "taluvo/app_proxy/cloud_egress_proxy.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::app_proxy {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "app_proxy::cloud_egress_proxy";

std::optional<std::int64_t> int64_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The cast truncates towards zero: 1999 microseconds become 1 ms.
std::int64_t millis(base::time::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The characters of `text` that begin before byte `room`.
std::string_view chars_before(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text;
  // A character that starts inside the room is kept whole, so the result can exceed it by up to
  // three bytes: "aé" is 61 C3 A9, and with room 2 the cut moves past A9 to 3.
  std::size_t end = room;
  if (end == 0) return {};
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

// Handles the joined data of one event. Blank payloads, the [DONE] marker, malformed JSON and
// documents that are not objects are skipped without an error, so one bad event does not end the
// accounting.
void take_event(std::string data, bool chat, std::string& response_text, bool& capped,
                UsageFields& usage) {
  auto trimmed = base::text::trim_unicode(data);
  if (trimmed.empty() || trimmed == "[DONE]") return;
  Json doc;
  try {
    doc = Json::parse(trimmed);
  } catch (const std::exception&) {
    return;
  }
  if (!doc.is_object()) return;
  // Read before the cap check, so counts that arrive after the text is full are still taken. A
  // later value replaces an earlier one, field by field.
  if (auto u = doc.find("usage"); u != doc.end() && u->is_object()) {
    if (auto v = int64_member(*u, "prompt_tokens")) usage.input_tokens = v;
    if (auto v = int64_member(*u, "completion_tokens")) usage.output_tokens = v;
  }
  if (capped) return;
  const Json* text = nullptr;
  // Chat completions carry the text in choices[0].delta.content; in the other form the top-level
  // delta is itself the string.
  if (chat) {
    auto choices = doc.find("choices");
    if (choices != doc.end() && choices->is_array() && !choices->empty() &&
        (*choices)[0].is_object()) {
      const auto& c0 = (*choices)[0];
      auto delta = c0.find("delta");
      if (delta != c0.end() && delta->is_object()) {
        auto content = delta->find("content");
        if (content != delta->end()) text = &*content;
      }
    }
  } else if (auto d = doc.find("delta"); d != doc.end()) {
    text = &*d;
  }
  if (!text || !text->is_string()) return;
  const auto& t = text->get_ref<const std::string&>();
  if (t.empty()) return;
  // Guards the unsigned subtraction, since the text may stand past the cap by the tail of a
  // character. Text exactly at the cap gives room 0, so the next non-empty piece adds nothing and
  // sets capped.
  std::size_t room =
      response_text.size() >= kResponseTextCap ? 0 : kResponseTextCap - response_text.size();
  if (t.size() <= room) {
    response_text += t;
  } else {
    response_text += chars_before(t, room);
    capped = true;
  }
}

}  // namespace

void parse_sse_incremental(std::string& line_buf, std::string& event_data, bool is_chat_completions,
                           std::string& response_text, bool& text_capped, UsageFields& usage) {
  // Keeps a stream without line breaks from growing the buffer without limit. The whole buffer
  // goes, and parsing resumes with the next chunk.
  if (line_buf.size() > kSseLineBufCap) {
    base::log::warn(kTarget, "cloud egress proxy: sse_line_buf exceeded {}B cap, discarding",
                    kSseLineBufCap);
    line_buf.clear();
    return;
  }
  // Only complete lines are decoded; the rest waits for the next chunk. A newline byte cannot
  // occur inside a multibyte UTF-8 character, so a character split between two chunks is not
  // damaged by the lossy decoding.
  auto last = line_buf.rfind('\n');
  if (last == std::string::npos) return;
  std::string taken = base::text::decode_utf8_lossy(std::string_view(line_buf).substr(0, last + 1));
  line_buf.erase(0, last + 1);

  std::size_t at = 0;
  while (at < taken.size()) {
    // The taken text ends in a newline, so this search succeeds on each pass.
    auto nl = taken.find('\n', at);
    std::string_view line(taken.data() + at, nl - at);
    at = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line closes the event. Data lines before it were joined by a newline, so "data: a"
    // and "data: b" are delivered as one payload of two lines.
    if (line.empty()) {
      if (!event_data.empty())
        take_event(std::exchange(event_data, std::string()), is_chat_completions, response_text,
                   text_capped, usage);
      continue;
    }
    if (line.size() >= 6 && line.starts_with("data: ")) {
      auto payload = line.substr(6);
      if (event_data.size() + payload.size() <= kEventDataCap) {
        if (!event_data.empty()) event_data += '\n';
        event_data += payload;
      } else {
        base::log::warn(kTarget,
                        "cloud egress proxy: event_data exceeded {}B cap, discarding event",
                        kEventDataCap);
        event_data.clear();
      }
    }
  }
}

// Malformed JSON gives an empty result, and a part that is absent or of another type leaves just
// its own field empty.
JsonUsage extract_json_usage(std::string_view body) {
  JsonUsage out;
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  if (auto u = doc.find("usage"); u != doc.end() && u->is_object()) {
    out.input_tokens = int64_member(*u, "prompt_tokens");
    out.output_tokens = int64_member(*u, "completion_tokens");
  }
  auto choices = doc.find("choices");
  if (choices != doc.end() && choices->is_array() && !choices->empty() &&
      (*choices)[0].is_object()) {
    const auto& c0 = (*choices)[0];
    auto msg = c0.find("message");
    if (msg != c0.end() && msg->is_object()) {
      auto content = msg->find("content");
      if (content != msg->end() && content->is_string())
        out.response_text = content->get<std::string>();
    }
  }
  return out;
}

bool try_send_event_counted(const observability::ObservabilitySink& sink,
                            observability::ObservabilityEvent event) {
  return sink.send(std::move(event)).has_value();
}

namespace {
// A missing sink counts as a drop, just like a sink that refuses the event.
void queue(const AccountingInputs& in, observability::InferenceEvent record) {
  bool queued = in.observability &&
                try_send_event_counted(*in.observability,
                                       observability::ObservabilityEvent{std::move(record)});
  if (!queued && in.dropped_events) in.dropped_events->fetch_add(1);
}

// Call it when the response is over: the timestamp and total_ms are both taken at the moment of
// the call.
observability::InferenceEvent base_record(const AccountingInputs& in) {
  observability::InferenceEvent r;
  r.timestamp = observability::now_utc();
  r.session_id = in.session_id;
  r.silo_name = in.silo_name;
  r.model_version = in.model;
  r.prompt_hash = in.prompt_hash;
  r.prompt_text = in.prompt_text;
  r.total_ms = millis(in.clock->steady_now() - in.started_at);
  return r;
}
}  // namespace

StreamWrapper::StreamWrapper(AccountingInputs inputs) : in_(std::move(inputs)) {
  if (in_.in_flight_streams) in_.in_flight_streams->fetch_add(1);
  if (in_.is_chat_completions && in_.relayed_completions) in_.relayed_completions->fetch_add(1);
}

void StreamWrapper::on_chunk(std::string_view chunk) {
  if (chunk.empty()) return;
  // Set once, by the first non-empty chunk, whether or not that chunk carries text.
  if (!first_byte_after_) first_byte_after_ = in_.clock->steady_now() - in_.started_at;
  sse_line_buf_ += chunk;
  parse_sse_incremental(sse_line_buf_, event_data_, in_.is_chat_completions, response_text_,
                        text_capped_, usage_);
}

StreamWrapper::~StreamWrapper() {
  // Counted out first, so whoever sees the record sees the stream closed.
  if (in_.in_flight_streams) in_.in_flight_streams->fetch_sub(1);
  // An exception leaving a destructor would terminate the process, so a failure here becomes a
  // dropped record.
  try {
    auto r = base_record(in_);
    r.input_tokens = usage_.input_tokens;
    r.output_tokens = usage_.output_tokens;
    // Without gathered text, ttft_ms stays unset even if the first byte's time is known.
    if (!response_text_.empty()) {
      if (first_byte_after_) r.ttft_ms = millis(*first_byte_after_);
      r.response_text = std::move(response_text_);
    }
    queue(in_, std::move(r));
  } catch (...) {
    if (in_.dropped_events) in_.dropped_events->fetch_add(1);
  }
}

void account_buffered(const AccountingInputs& in, std::string_view body) {
  auto usage = extract_json_usage(body);
  auto r = base_record(in);
  r.input_tokens = usage.input_tokens;
  r.output_tokens = usage.output_tokens;
  r.response_text = std::move(usage.response_text);
  queue(in, std::move(r));
}

}  // namespace taluvo::app_proxy
