#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/core/credentials/minisign.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "taluvo/testing/minisign_signer.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::http_response;

std::string slurp(const fs::path& p) {
  return base::files::read_file(p).value();
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

using Signer = taluvo::testing::MinisignSigner;

class ArtifactsTest : public ::testing::Test {
 protected:
  ArtifactEntry entry_for(std::string_view data) {
    return {base::crypto::sha256_hex(data), signer_.sign(data), std::nullopt};
  }
  std::expected<fs::path, DownloadError> download(const std::string& name, ArtifactEntry entry,
                                                  std::string key = {}) {
    std::string key_arg = key.empty() ? signer_.public_key() : key;
    return testing::run_sync(download_artifact(
        data_dir(), name, "1.2.3",
        [this](std::uint64_t n, std::optional<std::uint64_t> total) {
          progress_.emplace_back(n, total);
        },
        std::move(key_arg), client_, std::move(entry), feed_.url()));
  }
  fs::path data_dir() const { return dir_.path() / ".taluvo"; }
  fs::path downloads() const { return data_dir() / "downloads"; }
  std::size_t artifact_requests() const { return feed_.artifact_requests(); }

  testing::TempDir dir_;
  Signer signer_{dir_.path() / "keys"};
  taluvo::testing::ReleaseFeed feed_;
  net::RemoteClient client_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress_;
};

const std::string kPayload(200 * 1024, 'g');

TEST_F(ArtifactsTest, SignedDownloadInstallsAndIsReusedFromTheCache) {
  feed_.set_file("/v1.2.3/goose",
                 http_response(200, "OK", kPayload, true, "application/octet-stream"));
  auto entry = entry_for(kPayload);
  // The published digest is compared without regard to case.
  for (auto& c : entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = download("goose", entry);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, downloads() / "goose");
  EXPECT_EQ(slurp(*r), kPayload);
  EXPECT_FALSE(fs::exists(downloads() / "goose.download"));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t(kPayload.size()),
                                             std::optional<std::uint64_t>(kPayload.size())));

  progress_.clear();
  auto again = download("goose", entry);
  ASSERT_TRUE(again);
  EXPECT_EQ(artifact_requests(), 1u);
  EXPECT_TRUE(progress_.empty());

  auto installed = install_goose_binary(data_dir(), *again);
  ASSERT_TRUE(installed);
  ASSERT_TRUE(install_goose_binary(data_dir(), *again));
  struct stat st {};
  ::stat(installed->c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(data_dir() / "runtime" / ".goose.installing"));
  EXPECT_TRUE(fs::exists(downloads() / "goose"));  // copied, not moved
}

TEST_F(ArtifactsTest, BodyWithoutLengthReportsNoTotalAndUsesTheEntryUrl) {
  feed_.set_file("/elsewhere/bin", http_response(200, "OK", kPayload, false));
  auto entry = entry_for(kPayload);
  entry.url = feed_.url() + "/elsewhere/bin";
  auto r = download("agentgateway", entry);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(progress_.back().second, std::nullopt);
}

TEST_F(ArtifactsTest, TamperedArtifactsAreRefusedAndNothingIsInstalled) {
  Signer other(dir_.path() / "other-keys");
  auto good = entry_for(kPayload);
  const std::string sig_text = base::encoding::base64_decode(good.signature.value()).value();
  std::string tampered_comment = sig_text;
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 11, "timestamp:9");

  struct Case {
    const char* what;
    std::string response;
    ArtifactEntry entry;
    std::string error;  // prefix of the error text
  };
  const std::string ok = http_response(200, "OK", kPayload);
  auto with_sig = [&](std::optional<std::string> sig) {
    ArtifactEntry e = good;
    e.signature = std::move(sig);
    return e;
  };
  ArtifactEntry wrong_digest = good;
  wrong_digest.sha256 = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"wrong digest", ok, wrong_digest,
       "checksum mismatch for goose: expected " + std::string(64, 'a') + ", got " +
           base::crypto::sha256_hex(kPayload)},
      {"no signature", ok, with_sig(std::nullopt),
       "signature verification failed for goose: the release manifest carries no signature"},
      {"not base64", ok, with_sig("%%%"),
       "signature verification failed for goose: signature field is not valid base64: "},
      {"not utf-8", ok, with_sig(base::encoding::base64_encode("\xff\xfe")),
       "signature verification failed for goose: decoded signature is not valid UTF-8: "},
      {"not minisign", ok, with_sig(base::encoding::base64_encode("hello\n")),
       "signature verification failed for goose: signature is not a valid minisign signature: "},
      {"other key", ok, with_sig(other.sign(kPayload)),
       "signature verification failed for goose: cannot begin verification: "},
      {"legacy", ok, with_sig(signer_.sign(kPayload, true)),
       "signature verification failed for goose: cannot begin verification: legacy"},
      {"trusted comment", ok, with_sig(base::encoding::base64_encode(tampered_comment)),
       "signature verification failed for goose: signature does not match the release signing key"},
      {"other bytes", http_response(200, "OK", kPayload.substr(1) + "h"),
       ArtifactEntry{base::crypto::sha256_hex(kPayload.substr(1) + "h"), good.signature, {}},
       "signature verification failed for goose: signature does not match the release signing key"},
      {"truncated", http_response(200, "OK", kPayload).substr(0, 5000), good,
       "failed to download goose: "},
      {"not found", http_response(404, "Not Found", "x"), good,
       "failed to download goose: HTTP status 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed_.set_file("/v1.2.3/goose", c.response);
    fs::remove(downloads() / "goose.download");
    auto r = download("goose", c.entry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    EXPECT_FALSE(fs::exists(downloads() / "goose"));
    EXPECT_FALSE(fs::exists(downloads() / "goose.download") && std::string(c.what) != "truncated");
    EXPECT_FALSE(fs::exists(data_dir() / "runtime"));
  }
}

TEST_F(ArtifactsTest, TruncatedStreamWithDeclaredLengthFails) {
  std::string head = http_response(200, "OK", kPayload);
  feed_.set_file("/v1.2.3/goose", head.substr(0, head.size() - 1000));
  auto r = download("goose", entry_for(kPayload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DownloadError::Kind::Download);
  EXPECT_FALSE(fs::exists(downloads() / "goose"));
}

TEST_F(ArtifactsTest, ACachedFileFailingItsSignatureIsDiscarded) {
  fs::create_directories(downloads());
  spit(downloads() / "goose", kPayload);
  feed_.set_file("/v1.2.3/goose", http_response(200, "OK", kPayload));
  ArtifactEntry entry = entry_for(kPayload);
  entry.signature = Signer(dir_.path() / "k2").sign(kPayload);
  base::log::testing::Capture logs;
  auto r = download("goose", entry);
  ASSERT_FALSE(logs.messages("taluvo_core::runtime_artifacts").empty());
  EXPECT_TRUE(logs.messages("taluvo_core::runtime_artifacts")[0].starts_with(
      "cached goose failed signature verification, discarding: signature verification failed for "
      "goose: "));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DownloadError::Kind::Signature);
  EXPECT_FALSE(fs::exists(downloads() / "goose"));
  EXPECT_FALSE(fs::exists(downloads() / "goose.download"));

  // A stale cached file is kept when the fresh download fails its digest.
  spit(downloads() / "goose", "old");
  ArtifactEntry wrong = entry_for(kPayload);
  wrong.sha256 = std::string(64, 'b');
  EXPECT_FALSE(download("goose", wrong));
  EXPECT_EQ(slurp(downloads() / "goose"), "old");
  EXPECT_FALSE(probe_cached(data_dir(), "goose", wrong, signer_.public_key()));
  EXPECT_EQ(probe_cached(data_dir(), "goose"), downloads() / "goose");
  EXPECT_EQ(probe_cached(data_dir(), "nothing"), std::nullopt);
}

TEST_F(ArtifactsTest, Manifest) {
  auto fetch = [&] { return testing::run_sync(fetch_release_manifest(client_, feed_.url())); };
  auto only_version = fetch();
  ASSERT_TRUE(only_version);
  EXPECT_EQ(only_version->version, "1.2.3");
  EXPECT_FALSE(only_version->korvo_core);
  EXPECT_EQ(DownloadError::missing_entry("korvo_core").to_string(),
            "release manifest is missing an entry for 'korvo_core'");

  feed_.set_manifest(
      R"({"version":"2","goose_binary":{"sha256":"ab","url":"u"},"korvo_core":null,"x":1})");
  auto full = fetch();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->goose_binary->url, "u");
  EXPECT_FALSE(full->korvo_core);

  feed_.set_manifest(R"({"goose_binary":null})");
  EXPECT_TRUE(fetch().error().to_string().starts_with(
      "failed to fetch release manifest: missing field `version`"));
  feed_.set_manifest(R"({"version":"1"})", 404);
  EXPECT_EQ(fetch().error().to_string(),
            "failed to fetch release manifest: HTTP status 404 Not Found");
  feed_.set_manifest(R"({"version":")" + std::string(kManifestLimit, 'v') + "\"}");
  EXPECT_FALSE(fetch());

  feed_.set_manifest(R"({"version":"1"})");
  (void)testing::run_sync(fetch_release_manifest(client_, feed_.url() + "/"));
  EXPECT_EQ(feed_.requests().back().path, "//latest.json");
}

TEST_F(ArtifactsTest, ALocalFeedFolderPassesTheSameChecksAsTheReleaseFeed) {
  const fs::path feed = dir_.path() / "feed";
  const std::string base = "file://" + feed.string();
  fs::create_directories(feed / "v1.2.3");
  spit(feed / "latest.json", R"({"version":"1.2.3"})");
  auto manifest = testing::run_sync(fetch_release_manifest(client_, base));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->version, "1.2.3");
  auto fetch_local = [&](std::string b) {
    return testing::run_sync(download_artifact(
        data_dir(), "runtime-bundle.tar.gz", "1.2.3",
        [this](std::uint64_t n, std::optional<std::uint64_t> total) {
          progress_.emplace_back(n, total);
        },
        signer_.public_key(), client_, entry_for(kPayload), std::move(b)));
  };

  spit(feed / "v1.2.3/runtime-bundle.tar.gz", kPayload + "x");
  auto tampered = fetch_local(base);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().to_string().starts_with("checksum mismatch for runtime-bundle"));
  EXPECT_FALSE(fs::exists(downloads() / "runtime-bundle.tar.gz.download"));

  Signer other(dir_.path() / "other-keys");
  spit(feed / "v1.2.3/runtime-bundle.tar.gz", kPayload);
  auto foreign =
      testing::run_sync(download_artifact(data_dir(), "runtime-bundle.tar.gz", "1.2.3", {},
                                          other.public_key(), client_, entry_for(kPayload), base));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().to_string().starts_with("signature verification failed"));
  EXPECT_FALSE(fs::exists(downloads() / "runtime-bundle.tar.gz"));

  auto missing = fetch_local("file://" + (dir_.path() / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to download runtime-bundle.tar.gz"));

  progress_.clear();
  auto got = fetch_local(base);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(slurp(*got), kPayload);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().second, std::optional<std::uint64_t>(kPayload.size()));
  EXPECT_FALSE(testing::run_sync(
      fetch_release_manifest(client_, "file://" + (dir_.path() / "nowhere").string())));
}

TEST_F(ArtifactsTest, TheMachineKeyIsTrustedBesideTheReleaseKeyOnlyWhenItsFileHoldsOne) {
  Signer machine(dir_.path() / "machine-keys");
  const std::string release = signer_.public_key();
  auto keys = runtime_bundle_signing_keys(release, machine.public_key_file());
  ASSERT_EQ(keys, (std::vector<std::string>{release, machine.public_key()}));
  // The signature names its key: each signer's key is picked for its own signature.
  EXPECT_EQ(signing_key_for(keys, machine.sign(kPayload)), machine.public_key());
  EXPECT_EQ(signing_key_for(keys, signer_.sign(kPayload)), release);
  EXPECT_EQ(signing_key_for(keys, "not base64"), release);

  const fs::path junk = dir_.path() / "junk.pub";
  spit(junk, "untrusted comment: minisign public key\nnot a key\n");
  for (const auto& file :
       std::vector<std::optional<fs::path>>{std::nullopt, dir_.path() / "missing.pub", junk})
    EXPECT_EQ(runtime_bundle_signing_keys(release, file), std::vector<std::string>{release});
}

class FakeSignatures : public platform::CodeSignature {
 public:
  platform::CodeSignatureRun answer;
  platform::CodeSignatureRun read_entitlements(const fs::path&) override { return answer; }
  platform::CodeSignatureRun check_requirement(const fs::path&, std::string_view) override {
    return answer;
  }
};

TEST_F(ArtifactsTest, ProvisionKorvoCore) {
  auto signatures = std::make_shared<FakeSignatures>();
  const auto e = entry_for(kPayload);
  std::string pin = e.sha256;
  auto provision = [&]() {
    return testing::run_sync(provision_korvo_core(data_dir(), {}, client_, signatures, feed_.url(),
                                                  signer_.public_key(), pin));
  };
  EXPECT_EQ(provision().error().to_string(),
            "release manifest is missing an entry for 'korvo_core'");
  EXPECT_EQ(artifact_requests(), 0u);

  feed_.set_manifest(
      fmt::format(R"({{"version":"1.2.3","korvo_core":{{"sha256":"{}","signature":"{}"}}}})",
                  e.sha256, *e.signature));
  feed_.set_file("/v1.2.3/korvo-core", http_response(200, "OK", kPayload));

  // A correctly signed release that is not this build's pin is never downloaded or installed.
  signatures->answer = {platform::CodeSignatureRun::Outcome::Passed, "", "", ""};
  pin = std::string(64, 'c');
  EXPECT_EQ(provision().error().to_string(),
            "checksum mismatch for korvo-core: expected " + pin + ", got " + e.sha256);
  EXPECT_EQ(artifact_requests(), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "runtime" / "korvo-core"));
  pin = e.sha256;
  for (auto& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  signatures->answer = {platform::CodeSignatureRun::Outcome::Failed, "", "exit status: 3",
                        " other team \n"};
  auto refused = provision();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "signature verification failed for korvo-core: code signature of '" +
                (downloads() / "korvo-core").string() + "' does not satisfy " +
                platform::pinned_digest_requirement(e.sha256) + " (exit status: 3): other team");
  EXPECT_FALSE(fs::exists(downloads() / "korvo-core"));
  EXPECT_FALSE(fs::exists(data_dir() / "runtime" / "korvo-core"));

  signatures->answer = {platform::CodeSignatureRun::Outcome::Passed, "", "", ""};
  auto installed = provision();
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, data_dir() / "runtime" / "korvo-core");
  EXPECT_EQ(slurp(*installed), kPayload);

  signatures->answer = {platform::CodeSignatureRun::Outcome::CannotRun, "", "", "no tool"};
  EXPECT_EQ(
      verify_korvo_core_code_signature(*installed, *signatures).error().to_string(),
      "signature verification failed for korvo-core: failed to run /usr/bin/codesign: no tool");
}

TEST_F(ArtifactsTest, InstallFailureKeepsThePreviousBinary) {
  fs::create_directories(data_dir() / "runtime" / "goose" / "occupied");
  spit(dir_.path() / "verified", "bin");
  auto r = install_goose_binary(data_dir(), dir_.path() / "verified");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "failed to write goose to cache: installing the binary failed: "))
      << r.error().to_string();
  EXPECT_FALSE(fs::exists(data_dir() / "runtime" / ".goose.installing"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "runtime" / "goose"));
  auto missing = install_agentgateway_binary(data_dir(), dir_.path() / "nope");
  EXPECT_TRUE(missing.error().to_string().starts_with(
      "failed to write agentgateway to cache: staging the binary failed: "));
}

TEST(MinisignTest, PublicKeyAndSignatureForms) {
  EXPECT_FALSE(minisign::PublicKey::from_base64("short"));
  EXPECT_TRUE(minisign::PublicKey::from_base64(std::string(release_signing_key())));
  EXPECT_FALSE(minisign::Signature::parse("untrusted comment: x\n"));
}

}  // namespace
}  // namespace taluvo::core
