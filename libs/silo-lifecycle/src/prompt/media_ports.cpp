/*
 * Sends audio and images to a media service on this machine and returns the text it answers with.
 * A shared endpoint type checks the base URL once at creation, then posts bodies and hands back
 * parsed JSON; the transcriber and the describer each build their own body and take one string
 * from the reply. Opus, WebM and Ogg audio is first turned into WAV by an ffmpeg child process if
 * a program path has been set. Errors raised here carry a short fixed text, so the underlying
 * cause is not passed on.
 */
#include "taluvo/silo_lifecycle/prompt/media_ports.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <system_error>

#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/url.hpp"
#include "taluvo/base/uuid.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace fs = std::filesystem;
using channel_core::MediaError;

namespace {

MediaError failed(std::string text) {
  return MediaError{false, std::move(text)};
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "Audio/OGG; codecs=opus" becomes "audio/ogg". Without a semicolon, cut is npos and substr keeps
// the whole text.
std::string essence_of(std::string_view mime) {
  auto cut = mime.find(';');
  return ascii_lower(base::text::trim_unicode(mime.substr(0, cut)));
}

// type "/" subtype, each a run of token characters.
bool is_mime_type(std::string_view mime) {
  // The set leaves out spaces, quotes, line breaks and "/". An accepted type can therefore be
  // written straight into a form header, and "audio/ogg/x" fails because "ogg/x" is not a token.
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  auto slash = mime.find('/');
  return slash != std::string_view::npos && token(mime.substr(0, slash)) &&
         token(mime.substr(slash + 1));
}

// A private folder removed with everything in it when the conversion ends.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Converts the audio to 16 kHz mono WAV; none on any failure. Blocking.
std::optional<std::string> transcode(const fs::path& ffmpeg, const std::vector<std::uint8_t>& audio,
                                     std::string_view essence, std::chrono::milliseconds timeout) {
  // Declared before the folder exists so that each later return, early or not, removes the input
  // and output files with it.
  ScratchDir dir;
  std::error_code ec;
  dir.path = fs::temp_directory_path(ec) / ("taluvo-media-" + base::Uuid::new_v4().simple());
  // create_directory returns false without an error when the folder is already there, so the
  // result and ec are both tested.
  if (ec || !fs::create_directory(dir.path, ec) || ec) return std::nullopt;
  // create_directory leaves the mode to the umask; this narrows it to the owner before any audio
  // is written.
  if (::chmod(dir.path.c_str(), 0700) != 0) return std::nullopt;
  // The extension follows the type. "audio/opus" has no entry in audio_filename, so that input is
  // named audio.bin.
  auto input = dir.path / std::string(audio_filename(essence));
  auto output = dir.path / "transcoded.wav";
  std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
  base::files::AtomicWriteOptions options;
  options.mode = 0600;
  // The input is needed only while ffmpeg runs, so there is no point in paying for it to survive a
  // crash.
  options.sync_file = false;
  options.sync_dir = false;
  if (!base::files::write_file_atomic(input, bytes, options)) return std::nullopt;

  base::process::SpawnOptions spawn;
  // "-nostdin" and "-y" keep ffmpeg from waiting for an answer nobody will give, and "-f wav"
  // fixes the output format whatever the file name.
  spawn.program = ffmpeg;
  spawn.args = {"-nostdin", "-loglevel", "error", "-y", "-i",  input.string(), "-ac",
                "1",        "-ar",       "16000", "-f", "wav", output.string()};
  spawn.kill_on_drop = true;
  base::process::RunOptions run;
  run.timeout = timeout;
  run.on_timeout = base::process::KillMode::Kill;
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  auto ran = base::process::run(std::move(spawn), run);
  // Failing to run, running out of time and a nonzero exit all count the same. A clean exit is
  // still not enough: the output must also be readable and not empty.
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  auto wav = base::files::read_file(output);
  if (!wav || wav->empty()) return std::nullopt;
  return std::move(*wav);
}

}  // namespace

// Ignores case but matches the whole text, so parameters must be cut off first: "audio/ogg;
// codecs=opus" would give audio.bin.
std::string_view audio_filename(std::string_view mime_type) {
  auto type = ascii_lower(mime_type);
  if (type == "audio/wav" || type == "audio/x-wav") return "audio.wav";
  if (type == "audio/mpeg") return "audio.mp3";
  if (type == "audio/mp4" || type == "audio/x-m4a") return "audio.m4a";
  if (type == "audio/ogg") return "audio.ogg";
  if (type == "audio/webm") return "audio.webm";
  if (type == "audio/flac") return "audio.flac";
  return "audio.bin";
}

LoopbackEndpoint::LoopbackEndpoint(std::string url, std::chrono::seconds timeout)
    : url_(std::move(url)), timeout_(timeout) {
  net::HttpClientOptions options;
  options.total_timeout = timeout;
  client_ = std::make_shared<net::HttpClient>(options);
}

std::expected<LoopbackEndpoint, MediaError> LoopbackEndpoint::create(std::string_view base,
                                                                     std::string_view path,
                                                                     std::chrono::seconds timeout) {
  auto parsed = base::url::parse(base);
  if (!parsed) return std::unexpected(failed("invalid media service URL"));
  bool loopback = parsed->host == "127.0.0.1" || parsed->host == "localhost" ||
                  (parsed->host_kind == base::url::HostKind::ipv6 && parsed->host == "::1");
  if (parsed->scheme != "http" || !loopback || parsed->has_userinfo)
    return std::unexpected(failed("media service must use HTTP on loopback"));
  parsed->path = std::string(path);
  parsed->query.reset();
  parsed->fragment.reset();
  // The constructor builds the HTTP client, and an exception from it is turned into an error value
  // like the other failures.
  try {
    return LoopbackEndpoint(parsed->to_string(), timeout);
  } catch (...) {
    return std::unexpected(failed("could not build media HTTP client"));
  }
}

base::Awaitable<std::expected<base::json::Value, MediaError>> LoopbackEndpoint::post_for_json(
    std::string content_type, std::string body) const {
  net::HttpRequest request("POST", url_);
  request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  // This copy of the shared pointer keeps the client alive while the coroutine is suspended, even
  // if the endpoint goes away meanwhile.
  auto client = client_;
  auto op = client->fetch(std::move(request), 16 * 1024 * 1024);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(failed("media service request failed"));
  // Redirects count as failures too: a 302 ends here and its body is not parsed.
  if (reply->head.status < 200 || reply->head.status > 299)
    co_return std::unexpected(failed("media service returned an unsuccessful status"));
  try {
    co_return base::json::Value::parse(reply->body);
  } catch (...) {
    co_return std::unexpected(failed("media service returned invalid JSON"));
  }
}

std::expected<std::shared_ptr<LoopbackTranscriber>, MediaError> LoopbackTranscriber::create(
    std::string_view base) {
  auto endpoint =
      LoopbackEndpoint::create(base, "/v1/audio/transcriptions", std::chrono::seconds(120));
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::shared_ptr<LoopbackTranscriber>(new LoopbackTranscriber(std::move(*endpoint)));
}

// Without a path, prefers the Homebrew location if it exists and otherwise stores the bare name
// "ffmpeg". Either way ffmpeg_ is set afterwards, which is what switches conversion on in
// transcribe.
void LoopbackTranscriber::with_ffmpeg(std::optional<fs::path> path) {
  if (path) {
    ffmpeg_ = std::move(path);
    return;
  }
  std::error_code ec;
  ffmpeg_ = fs::exists("/opt/homebrew/bin/ffmpeg", ec) ? fs::path("/opt/homebrew/bin/ffmpeg")
                                                       : fs::path("ffmpeg");
}

base::Awaitable<std::expected<std::string, MediaError>> LoopbackTranscriber::transcribe(
    std::vector<std::uint8_t> audio, std::string mime_type) {
  auto essence = essence_of(mime_type);
  std::string type = essence;
  std::string bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
  // Other types, such as "audio/mpeg", are sent as they came, and so are these three when ffmpeg_
  // is not set.
  if (ffmpeg_ && (essence == "audio/opus" || essence == "audio/webm" || essence == "audio/ogg")) {
    // audio is captured by reference, so this coroutine's frame must outlive the conversion; the
    // co_await below waits for it.
    auto convert = [ffmpeg = *ffmpeg_, &audio, essence, timeout = transcode_timeout_] {
      return transcode(ffmpeg, audio, essence, timeout);
    };
    // transcode blocks on files and a child process, so it is handed to base::blocking instead of
    // holding up the thread that runs this coroutine.
    auto wav = co_await base::blocking(std::move(convert));
    if (!wav) co_return std::unexpected(failed("audio transcode failed"));
    // Bytes and type must change together, because the form's file name and Content-Type are both
    // derived from type.
    bytes = std::move(*wav);
    type = "audio/wav";
  }
  if (!is_mime_type(type)) co_return std::unexpected(failed("invalid audio MIME type"));

  // The boundary must not occur inside the audio; a fresh random UUID makes that practically
  // impossible without scanning the bytes.
  const std::string boundary = "taluvo-" + base::Uuid::new_v4().simple();
  std::string form;
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n";
  form += "taluvo-audio\r\n";
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  form += std::string(audio_filename(type)) + "\"\r\nContent-Type: " + type + "\r\n\r\n";
  form += bytes;
  // The line break before the closing boundary belongs to the delimiter, not to the audio, and the
  // two trailing dashes end the form.
  form += "\r\n--" + boundary + "--\r\n";
  auto op = endpoint_.post_for_json("multipart/form-data; boundary=" + boundary, std::move(form));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  // The type is checked before get, which would throw on a value that is not a string. An empty
  // string passes and is returned as the transcript.
  if (!reply->is_object() || !reply->contains("text") || !(*reply)["text"].is_string())
    co_return std::unexpected(failed("audio response has no text"));
  co_return (*reply)["text"].get<std::string>();
}

std::expected<std::shared_ptr<LoopbackDescriber>, MediaError> LoopbackDescriber::create(
    std::string_view base) {
  auto endpoint = LoopbackEndpoint::create(base, "/v1/chat/completions", std::chrono::seconds(60));
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::shared_ptr<LoopbackDescriber>(new LoopbackDescriber(std::move(*endpoint)));
}

base::Awaitable<std::expected<std::string, MediaError>> LoopbackDescriber::describe(
    std::vector<std::uint8_t> image, std::string mime_type, std::optional<std::string> caption) {
  std::string prompt = "Describe this image in a short description.";
  if (caption && !caption->empty()) prompt += "\nCaption: " + *caption;
  std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  // The image travels inside the JSON as a data URL. Base64 makes 4 characters of every 3 bytes,
  // so 300,000 bytes become 400,000 characters.
  base::json::Value image_part = {
      {"type", "image_url"},
      {"image_url",
       {{"url", "data:" + mime_type + ";base64," + base::encoding::base64_encode(bytes)}}}};
  base::json::Value text_part = {{"type", "text"}, {"text", prompt}};
  base::json::Value message = {{"role", "user"},
                               {"content", base::json::Value::array({image_part, text_part})}};
  base::json::Value body = {
      {"model", "taluvo"}, {"stream", false}, {"messages", base::json::Value::array({message})}};
  // The caption may hold invalid UTF-8, on which a default dump would throw; replace puts U+FFFD
  // there instead.
  auto text = body.dump(-1, ' ', false, base::json::Value::error_handler_t::replace);
  auto op = endpoint_.post_for_json("application/json", std::move(text));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  // One pointer lookup covers a missing "choices", an empty list and a missing message alike, so
  // none of them needs its own check.
  const auto pointer = base::json::Value::json_pointer("/choices/0/message/content");
  if (!reply->contains(pointer) || !(*reply)[pointer].is_string())
    co_return std::unexpected(failed("image response has no content"));
  co_return (*reply)[pointer].get<std::string>();
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
