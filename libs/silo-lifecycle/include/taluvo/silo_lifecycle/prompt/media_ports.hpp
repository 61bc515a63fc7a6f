#pragma once

// Voice notes and pictures of chat messages as text, through a media service on the loopback
// interface: audio to "/v1/audio/transcriptions" (Opus, WebM and Ogg converted to 16 kHz mono
// WAV with ffmpeg first), images as data URLs to "/v1/chat/completions".

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/net/http_client.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

// The file name an upload of this audio type carries.
std::string_view audio_filename(std::string_view mime_type);

// A loopback service URL (the base with its path replaced) and the client that posts to it.
class LoopbackEndpoint {
 public:
  static std::expected<LoopbackEndpoint, channel_core::MediaError> create(
      std::string_view base, std::string_view path, std::chrono::seconds timeout);
  const std::string& url() const noexcept { return url_; }
  // The reply's JSON, or the media error of a failed exchange.
  base::Awaitable<std::expected<base::json::Value, channel_core::MediaError>> post_for_json(
      std::string content_type, std::string body) const;

 private:
  LoopbackEndpoint(std::string url, std::chrono::seconds timeout);
  std::string url_;
  std::chrono::seconds timeout_;
  std::shared_ptr<net::HttpClient> client_;
};

class LoopbackTranscriber final : public channel_core::Transcriber {
 public:
  static std::expected<std::shared_ptr<LoopbackTranscriber>, channel_core::MediaError> create(
      std::string_view base);
  // The given program; none: "/opt/homebrew/bin/ffmpeg" when it exists, else "ffmpeg" from
  // the search path.
  void with_ffmpeg(std::optional<std::filesystem::path> path);
  void set_transcode_timeout(std::chrono::milliseconds timeout) { transcode_timeout_ = timeout; }

  base::Awaitable<std::expected<std::string, channel_core::MediaError>> transcribe(
      std::vector<std::uint8_t> audio, std::string mime_type) override;

 private:
  explicit LoopbackTranscriber(LoopbackEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  LoopbackEndpoint endpoint_;
  std::optional<std::filesystem::path> ffmpeg_;
  std::chrono::milliseconds transcode_timeout_{std::chrono::seconds(30)};
};

class LoopbackDescriber final : public channel_core::ImageDescriber {
 public:
  static std::expected<std::shared_ptr<LoopbackDescriber>, channel_core::MediaError> create(
      std::string_view base);
  base::Awaitable<std::expected<std::string, channel_core::MediaError>> describe(
      std::vector<std::uint8_t> image, std::string mime_type,
      std::optional<std::string> caption) override;

 private:
  explicit LoopbackDescriber(LoopbackEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  LoopbackEndpoint endpoint_;
};

}  // namespace taluvo::silo_lifecycle::silo_prompt
