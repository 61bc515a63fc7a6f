/*
 * Parses minisign public keys and signature files and checks signed data that arrives in pieces.
 * PublicKey::from_base64 and Signature::parse turn text into fixed-size fields, and
 * Verifier::begin accepts the pair only if their key ids match and the signature is the prehashed
 * kind. The caller then feeds the data through update in order and calls finish once. The data
 * counts as verified only when finish returns success, because update reports nothing.
 */
#include "taluvo/core/credentials/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "detail.hpp"
#include "taluvo/base/encoding.hpp"

namespace taluvo::core::minisign {
namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The result is cached for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Files with CRLF line ends parse like those with LF. A final newline adds no empty line:
    // "a\r\nb\n" gives "a" and "b".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::from_base64(std::string_view text) {
  auto raw = base::encoding::base64_decode(base::text::trim_ascii(text));
  if (!raw) return std::unexpected("invalid base64: " + raw.error().to_string());
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key, which
  // gives the copy offsets 2 and 10. The length check must come before those copies.
  if (raw->size() != 42) return std::unexpected(std::string("invalid public key length"));
  if (raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("unsupported key algorithm"));
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::expected<Signature, std::string> Signature::parse(std::string_view text) {
  const auto lines = split_lines(text);
  // Four lines are required: untrusted comment, signature, trusted comment and global signature.
  // Further lines are ignored, and the text of the first comment is not kept.
  if (lines.size() < 4) return std::unexpected(std::string("incomplete signature file"));
  if (!lines[0].starts_with("untrusted comment: "))
    return std::unexpected(std::string("missing untrusted comment"));
  auto sig = base::encoding::base64_decode(base::text::trim_ascii(lines[1]));
  if (!sig) return std::unexpected("invalid signature encoding: " + sig.error().to_string());
  // 2 tag bytes, 8 key id bytes and 64 signature bytes make 74.
  if (sig->size() != 74) return std::unexpected(std::string("invalid signature length"));
  Signature s;
  // "ED" marks a signature over the BLAKE2b hash of the data, "Ed" one over the data itself. Both
  // parse here, and begin turns the second kind away.
  if (sig->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("unsupported signature algorithm"));
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("missing trusted comment"));
  // The comment is kept without trimming, since its exact bytes are part of what the global
  // signature covers.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::encoding::base64_decode(base::text::trim_ascii(lines[3]));
  if (!global)
    return std::unexpected("invalid global signature encoding: " + global.error().to_string());
  if (global->size() != 64) return std::unexpected(std::string("invalid global signature length"));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// This type is complete only in this source file, which is why the move operations and the
// destructor are defaulted here: unique_ptr needs the full type to delete it.
struct Verifier::State {
  PublicKey key;
  Signature sig;
  crypto_generichash_blake2b_state hash;
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

std::expected<Verifier, std::string> Verifier::begin(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  // The id is only a quick check that the right key was chosen. The proof comes from the signature
  // checks in finish.
  if (sig.key_id != key.key_id)
    return std::unexpected(std::string("signature key id does not match the public key"));
  if (!sig.prehashed)
    return std::unexpected(std::string("legacy (non-prehashed) signatures are not accepted"));
  auto state = std::make_unique<State>();
  state->key = key;
  state->sig = sig;
  // An unkeyed hash with the full 64-byte output. The length given here must match the digest size
  // used in finish, or the hash would differ.
  crypto_generichash_blake2b_init(&state->hash, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  return Verifier(std::move(state));
}

void Verifier::update(std::string_view bytes) noexcept {
  crypto_generichash_blake2b_update(
      &state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::expected<void, std::string> Verifier::finish() {
  std::array<unsigned char, crypto_generichash_blake2b_BYTES_MAX> digest{};
  // Finalising uses up the hash state, so neither update nor finish may follow on this object.
  crypto_generichash_blake2b_final(&state_->hash, digest.data(), digest.size());
  if (crypto_sign_verify_detached(state_->sig.signature.data(), digest.data(), digest.size(),
                                  state_->key.key.data()) != 0)
    return std::unexpected(std::string("signature verification failed"));
  // The global signature is made over the 64 raw signature bytes followed by the trusted comment.
  // This ties the comment to this signature, so one taken from another file fails the check.
  std::string global(reinterpret_cast<const char*>(state_->sig.signature.data()), 64);
  global += state_->sig.trusted_comment;
  if (crypto_sign_verify_detached(state_->sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), state_->key.key.data()) != 0)
    return std::unexpected(std::string("trusted comment signature verification failed"));
  return {};
}

}  // namespace taluvo::core::minisign
