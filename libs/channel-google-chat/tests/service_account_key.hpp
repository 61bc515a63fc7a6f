/*
 * Generates an RSA key in memory, hands it out in the JSON form that a key file or credential
 * store holds, and later checks that a JWT was signed with it. The same TestKey object has to
 * serve both steps, because each one generates its own key. form_value takes the JWT out of a
 * recorded token request so that verified_claims can check it.
 */
#pragma once

// A throwaway RSA service-account key for tests, and a check of the assertions signed with it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "taluvo/base/encoding.hpp"

namespace taluvo::channel_google_chat::testing_keys {

class TestKey {
 public:
  TestKey() : key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {}

  std::string private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    // data points into memory that the BIO owns, so the bytes are copied into the string before
    // bio is freed.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  // The key file as the account's JSON key, with its token endpoint at `token_uri`.
  std::string json(const std::string& token_uri) const {
    return nlohmann::json{{"type", "service_account"},
                          {"client_email", "bot@example.iam.gserviceaccount.com"},
                          {"private_key_id", "kid-1"},
                          {"private_key", private_pem()},
                          {"token_uri", token_uri}}
        .dump();
  }

  // The claims of a JWT whose RS256 signature verifies with this key; null otherwise.
  nlohmann::json verified_claims(const std::string& jwt) const {
    auto first = jwt.find('.');
    auto second = jwt.find('.', first + 1);
    // Without any dot, first + 1 wraps to 0 and the second search does no harm, but this check
    // must stay ahead of the substr calls.
    if (first == std::string::npos || second == std::string::npos) return nullptr;
    auto signature = base::encoding::base64url_decode(jwt.substr(second + 1));
    auto claims = base::encoding::base64url_decode(jwt.substr(first + 1, second - first - 1));
    if (!signature || !claims) return nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    // The signature covers the encoded text of the first two parts, not the decoded claims: in
    // "aa.bbb.cc" the dots are at 2 and 6, and "aa.bbb" is verified.
    std::string signed_part = jwt.substr(0, second);
    if (EVP_DigestVerify(
            ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
            reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1)
      return nullptr;
    return nlohmann::json::parse(*claims);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The value of `name` in an application/x-www-form-urlencoded body (percent-decoded).
inline std::string form_value(const std::string& body, const std::string& name) {
  auto at = body.find(name + "=");
  if (at == std::string::npos) return {};
  auto end = body.find('&', at);
  std::string raw =
      body.substr(at + name.size() + 1,
                  end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // In "a%2Eb" the escape starts at index 1, "2E" becomes '.', and the result is "a.b". A '%'
    // without two characters after it is copied as it stands.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace taluvo::channel_google_chat::testing_keys
