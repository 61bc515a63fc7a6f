#pragma once

// Our own OSC sequence scanner. libvterm drops a window title whose sequence arrives split
// over several writes, so titles and notifications are taken from here, byte by byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::agent_detect {

class OscScanner {
 public:
  static constexpr std::size_t kMaxPayload = 4096;

  // Takes one byte; true when it ended an OSC sequence whose payload is now in payload().
  // Payloads over kMaxPayload bytes, and sequences cut by CAN, SUB or a stray ESC, are dropped.
  bool feed(unsigned char b) {
    if (b == 0x18 || b == 0x1A) {
      buffer_.reset();
      escape_pending_ = false;
      overflow_ = false;
      return false;
    }
    if (buffer_) {
      if (b == 0x07 || (b == '\\' && escape_pending_)) {
        escape_pending_ = false;
        const bool overflowed = overflow_;
        overflow_ = false;
        payload_ = std::move(*buffer_);
        buffer_.reset();
        return !overflowed;
      }
      if (escape_pending_) {
        buffer_.reset();
        overflow_ = false;
        // Falls through: b is handled as outside a sequence.
      } else if (b == 0x1B) {
        escape_pending_ = true;
        return false;
      } else {
        if (buffer_->size() >= kMaxPayload) {
          overflow_ = true;
        } else {
          buffer_->push_back(static_cast<char>(b));
        }
        return false;
      }
    }
    if (b == ']' && escape_pending_) buffer_.emplace();
    escape_pending_ = b == 0x1B;
    return false;
  }

  // Takes every byte of `bytes`, calling on_payload (payload) for each OSC sequence ended.
  template <class F>
  void feed_all(std::string_view bytes, F&& on_payload) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!buffer_ && !escape_pending_) {
        // Outside a sequence every byte but ESC leaves the scanner as it is.
        i = bytes.find('\x1b', i);
        if (i == std::string_view::npos) return;
      }
      if (feed(static_cast<unsigned char>(bytes[i]))) on_payload(std::string_view(payload_));
    }
  }

  const std::string& payload() const noexcept { return payload_; }

  void reset() {
    buffer_.reset();
    escape_pending_ = false;
    overflow_ = false;
  }

 private:
  std::optional<std::string> buffer_;
  std::string payload_;
  bool escape_pending_ = false;
  bool overflow_ = false;
};

// An OSC payload split into its command (up to the first ';') and the rest.
struct OscCommand {
  std::string_view command;
  std::optional<std::string_view> rest;
};

inline OscCommand split_osc(std::string_view payload) {
  const std::size_t semi = payload.find(';');
  if (semi == std::string_view::npos) return {payload, std::nullopt};
  return {payload.substr(0, semi), payload.substr(semi + 1)};
}

}  // namespace taluvo::agent_detect
