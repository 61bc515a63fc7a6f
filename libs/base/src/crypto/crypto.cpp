/*
 * Computes SHA-256, HMAC-SHA256 and BLAKE3 digests, and supplies kernel randomness and a
 * constant-time comparison. Both streaming hashers work alike: update takes bytes in pieces, and
 * finish returns the digest and resets the state for the next message. Files go through one
 * chunked reader that feeds a hasher by callback, so memory use does not grow with file size. File
 * errors come back as values, while a failing crypto library or random generator ends the process,
 * since those functions have no way to report it.
 */
#include "taluvo/base/crypto.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::base::crypto {
namespace {

// SHA-256 of OpenSSL cannot fail for in-memory input short of allocation failure; treat that
// as the out-of-memory it is.
[[noreturn]] void fatal(const char* what) noexcept {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Calls update once per chunk read; an empty file makes no call and so yields the digest of empty
// input.
template <class Update>
std::expected<void, CryptoError> stream_file(const std::filesystem::path& path, Update update) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(CryptoError{path, errno, "open"});
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(CryptoError{path, err, "read"});
    }
    // Zero means end of file; a short read is merely a smaller chunk.
    if (n == 0) break;
    update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // The high half comes first: 0x3f becomes "3f".
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string CryptoError::to_string() const {
  return operation + " " + path.string() + ": " + files::os_error_text(error_number);
}

// --- SHA-256 -------------------------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() noexcept : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      fatal("SHA-256 initialisation failed");
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  // The context is freed by the destructor, so a copy would free it twice.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() noexcept : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) noexcept {
  // A moved-from hasher has no state; it gets a fresh one here and starts a new message.
  if (!state_) state_ = std::make_unique<State>();
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) fatal("SHA-256 update failed");
}

Sha256Digest Sha256::finish() noexcept {
  if (!state_) state_ = std::make_unique<State>();
  Sha256Digest out{};
  unsigned int len = 0;
  // After the final call the context takes no more data until it is initialised again, hence the
  // second call in the same condition.
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 finalisation failed");
  return out;
}

Sha256Digest sha256(std::string_view data) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 failed");
  return out;
}

std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}

std::expected<Sha256Digest, CryptoError> sha256_file(const std::filesystem::path& path) {
  Sha256 h;
  auto r = stream_file(path, [&](std::string_view chunk) { h.update(chunk); });
  // A read error halfway discards the partial digest.
  if (!r) return std::unexpected(r.error());
  return h.finish();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  // A null key pointer with length 0 is refused by some OpenSSL versions; point at a byte.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr)
    fatal("HMAC-SHA256 failed");
  return out;
}

// --- BLAKE3 --------------------------------------------------------------------------------

struct Blake3::State {
  // The hasher is a plain struct held by value, so unlike the OpenSSL context it needs no cleanup.
  blake3_hasher hasher;
  State() noexcept { blake3_hasher_init(&hasher); }
};

Blake3::Blake3() noexcept : state_(std::make_unique<State>()) {}
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::string_view data) noexcept {
  if (!state_) state_ = std::make_unique<State>();
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

Blake3Digest Blake3::finish() noexcept {
  if (!state_) state_ = std::make_unique<State>();
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  // Finalizing leaves the BLAKE3 hasher unchanged; without this, later updates would continue the
  // old message.
  blake3_hasher_init(&state_->hasher);
  return out;
}

Blake3Digest blake3(std::string_view data) noexcept {
  Blake3 h;
  h.update(data);
  return h.finish();
}

std::expected<Blake3Digest, CryptoError> blake3_file(const std::filesystem::path& path) {
  Blake3 h;
  auto r = stream_file(path, [&](std::string_view chunk) { h.update(chunk); });
  if (!r) return std::unexpected(r.error());
  return h.finish();
}

// --- randomness and comparison -------------------------------------------------------------

void fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel may deliver fewer bytes than asked for, so the loop goes on at done. Flags of 0
    // mean the call waits until the generator has been seeded.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the kernel random number generator failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string random_bytes(std::size_t count) {
  // The result is raw binary and may contain zero bytes, so its size counts, not a terminator.
  std::string out(count, '\0');
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  // CRYPTO_memcmp needs equal lengths, so sizes are compared openly; only the contents are
  // compared in a time that does not depend on where they differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace taluvo::base::crypto
