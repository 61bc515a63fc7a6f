#pragma once

// Hashes, MACs and random bytes. Inputs are byte strings (std::string_view); digests are
// fixed-size arrays, turned into text with encoding::hex_encode / to_hex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace taluvo::base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake3Digest = std::array<std::uint8_t, 32>;

// Lower-case hex of a digest.
std::string to_hex(std::span<const std::uint8_t> digest);

// A failure to read a file being hashed.
struct CryptoError {
  std::filesystem::path path;
  int error_number = 0;
  std::string operation;  // "open", "read"
  // "<operation> <path>: <strerror> (os error N)"
  std::string to_string() const;
};

Sha256Digest sha256(std::string_view data) noexcept;
// Lower-case hex of sha256(data).
std::string sha256_hex(std::string_view data);

class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data) noexcept;
  // The digest of everything given so far; the hasher starts over afterwards.
  Sha256Digest finish() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Streams the file (following symbolic links) through SHA-256.
std::expected<Sha256Digest, CryptoError> sha256_file(const std::filesystem::path& path);

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) noexcept;

Blake3Digest blake3(std::string_view data) noexcept;

class Blake3 {
 public:
  Blake3() noexcept;
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  void update(std::string_view data) noexcept;
  Blake3Digest finish() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::expected<Blake3Digest, CryptoError> blake3_file(const std::filesystem::path& path);

// Bytes from the kernel's CSPRNG (getrandom). The kernel generator does not fail once seeded;
// if it ever does, the process aborts rather than hand out predictable keys.
void fill_random(std::span<std::uint8_t> out) noexcept;
std::string random_bytes(std::size_t count);

// Compares in time that depends only on the lengths (a length mismatch returns false at once).
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace taluvo::base::crypto
