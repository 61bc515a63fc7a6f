// The voice-note and picture ports against a scripted loopback media service, with a stand-in
// for ffmpeg.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "taluvo/silo_lifecycle/prompt/media_ports.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/scripted_http.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace sp = taluvo::silo_lifecycle::silo_prompt;
namespace fs = std::filesystem;
using taluvo::testing::ScriptedHttpServer;
using taluvo::testing::ScriptedPeer;
using taluvo::testing::TempDir;

namespace {

// Answers every request with `status` and `body`, keeping what it received.
struct MediaService {
  // `server` is declared last, so the mutex and the request list exist before it can take a
  // request and are still there while it shuts down. The handler holds `this`, so the object must
  // stay where it was built.
  explicit MediaService(std::string body, int status = 200)
      : server([this, body, status](ScriptedPeer& peer) {
          auto request = peer.read_request();
          {
            // The request is stored before the reply goes out, so a test that has its answer finds
            // the request in last().
            std::lock_guard lock(mutex);
            requests.push_back(request);
          }
          std::string reason = status == 200 ? "OK" : "Error";
          peer.send("HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        }) {}
  std::string last() {
    std::lock_guard lock(mutex);
    return requests.empty() ? std::string() : requests.back();
  }
  std::mutex mutex;
  std::vector<std::string> requests;
  ScriptedHttpServer server;
};

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// The working script walks through its arguments to find the last one, where ffmpeg takes its
// output file, and writes WAVDATA there without a newline. The other just exits with 1. Both use
// the same path, so a second call on a folder replaces the first script.
fs::path fake_ffmpeg(const TempDir& dir, bool ok) {
  auto path = dir / "ffmpeg";
  std::ofstream(path)
      << (ok ? "#!/bin/sh\nfor a; do last=\"$a\"; done\nprintf WAVDATA > \"$last\"\n"
             : "#!/bin/sh\nexit 1\n");
  // A file written through a stream has no execute bit, and without it the script could not be
  // launched.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace

TEST(MediaPorts, OnlyLoopbackHttpServices) {
  struct Case {
    std::string base;
    std::string error;
  } cases[] = {{"https://127.0.0.1:8020", "media service must use HTTP on loopback"},
               {"http://10.0.0.5:8020", "media service must use HTTP on loopback"},
               {"not a url", "invalid media service URL"}};
  for (const auto& c : cases) {
    auto made = sp::LoopbackTranscriber::create(c.base);
    ASSERT_FALSE(made) << c.base;
    // to_string() puts "media processing failed: " before the message; the tests below that read
    // .text get the message alone.
    EXPECT_EQ(made.error().to_string(), "media processing failed: " + c.error);
  }
  // IPv6 loopback and the name localhost pass too, and a path, query or fragment is no ground for
  // refusal.
  EXPECT_TRUE(sp::LoopbackDescriber::create("http://[::1]:8000"));
  EXPECT_TRUE(sp::LoopbackDescriber::create("http://localhost:8000/x?y#z"));
}

TEST(MediaPorts, UploadNames) {
  // Matching ignores case, so Audio/MPEG gives audio.mp3. A type without a name of its own, such
  // as audio/opus, falls back to audio.bin.
  struct Case {
    std::string type;
    std::string name;
  } cases[] = {{"audio/x-wav", "audio.wav"}, {"Audio/MPEG", "audio.mp3"},
               {"audio/x-m4a", "audio.m4a"}, {"audio/ogg", "audio.ogg"},
               {"audio/opus", "audio.bin"},  {"", "audio.bin"}};
  for (const auto& c : cases) EXPECT_EQ(sp::audio_filename(c.type), c.name) << c.type;
}

TEST(MediaPorts, TranscribesThroughTheServicePath) {
  MediaService service(R"({"text":"hello there"})");
  // The /api in the base is dropped: the request line checked below starts at /v1, not at /api/v1.
  auto port = sp::LoopbackTranscriber::create(service.server.url("/api"));
  ASSERT_TRUE(port);
  auto text = taluvo::testing::run((*port)->transcribe(bytes("MP3DATA"), "audio/mpeg"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "hello there");
  auto request = service.last();
  EXPECT_EQ(request.rfind("POST /v1/audio/transcriptions HTTP/1.1", 0), 0u) << request;
  EXPECT_NE(request.find("name=\"model\"\r\n\r\ntaluvo-audio"), std::string::npos);
  EXPECT_NE(request.find("filename=\"audio.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\nMP3DATA"),
            std::string::npos);
}

TEST(MediaPorts, OggIsConvertedToWavFirst) {
  TempDir dir("media-ffmpeg-");
  MediaService service(R"({"text":"converted"})");
  auto port = sp::LoopbackTranscriber::create(service.server.url());
  ASSERT_TRUE(port);
  (*port)->with_ffmpeg(fake_ffmpeg(dir, true));
  // The type is recognised as Ogg despite its capitals and its codecs parameter.
  auto text = taluvo::testing::run((*port)->transcribe(bytes("OGGDATA"), "Audio/OGG; codecs=opus"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_NE(service.last().find("filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\nWAVDATA"),
            std::string::npos);

  (*port)->with_ffmpeg(fake_ffmpeg(dir, false));
  auto failed = taluvo::testing::run((*port)->transcribe(bytes("OGGDATA"), "audio/ogg"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "audio transcode failed");
}

TEST(MediaPorts, ServiceRepliesThatCarryNoAnswer) {
  // The 500 case carries a body that would be a good answer with status 200, so the status alone
  // has to cause its refusal.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {{R"({"text":5})", 200, "audio response has no text"},
               {R"({"text":"x"})", 500, "media service returned an unsuccessful status"},
               {"not json", 200, "media service returned invalid JSON"}};
  for (const auto& c : cases) {
    MediaService service(c.body, c.status);
    auto port = sp::LoopbackTranscriber::create(service.server.url());
    ASSERT_TRUE(port);
    auto text = taluvo::testing::run((*port)->transcribe(bytes("x"), "audio/wav"));
    ASSERT_FALSE(text) << c.body;
    EXPECT_EQ(text.error().text, c.error);
  }
}

TEST(MediaPorts, DescribesAnImageSentAsADataUrl) {
  MediaService service(R"({"choices":[{"message":{"content":"a cat"}}]})");
  auto port = sp::LoopbackDescriber::create(service.server.url());
  ASSERT_TRUE(port);
  auto text = taluvo::testing::run((*port)->describe(bytes("PNG"), "image/png", std::string()));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "a cat");
  auto request = service.last();
  auto body = taluvo::base::json::Value::parse(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["model"], "taluvo");
  EXPECT_EQ(body["stream"], false);
  const auto& content = body["messages"][0]["content"];
  // The three bytes of PNG are 50 4E 47 in hex, which split into the six-bit groups 20, 4, 57 and
  // 7; base64 writes these as UE5H, with no padding.
  EXPECT_EQ(content[0]["image_url"]["url"], "data:image/png;base64,UE5H");
  EXPECT_EQ(content[1]["text"], "Describe this image in a short description.");

  MediaService empty(R"({"choices":[{"message":{}}]})");
  auto other = sp::LoopbackDescriber::create(empty.server.url());
  ASSERT_TRUE(other);
  auto missing = taluvo::testing::run((*other)->describe(bytes("PNG"), "image/png", "caption"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "image response has no content");
  // The search runs over the raw request, where JSON writes a newline as a backslash and an n,
  // hence the doubled backslash. The request is there although describe failed, because the
  // service records it before answering.
  EXPECT_NE(empty.last().find("\\nCaption: caption"), std::string::npos);
}
