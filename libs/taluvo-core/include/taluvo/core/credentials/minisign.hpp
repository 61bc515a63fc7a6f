#pragma once

// Verification of minisign signatures (Ed25519 over the BLAKE2b-512 digest of the file, plus the
// global signature over the signature and its trusted comment). Legacy signatures, which sign
// the file directly, are refused.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace taluvo::core::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The base64 text of a minisign public key (56 characters, 42 bytes).
  static std::expected<PublicKey, std::string> from_base64(std::string_view text);
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // The four lines of a .minisig file.
  static std::expected<Signature, std::string> parse(std::string_view text);
};

// A streaming verification of one file.
class Verifier {
 public:
  // Refuses a key id other than the key's and a legacy signature.
  static std::expected<Verifier, std::string> begin(const PublicKey& key, const Signature& sig);

  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  void update(std::string_view bytes) noexcept;
  // Both signatures must verify.
  std::expected<void, std::string> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace taluvo::core::minisign
