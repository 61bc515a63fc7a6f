/*
 * Checks that an executable's bytes have the SHA-256 digest named in a requirement string.
 * pinned_digest_requirement builds that string; check_requirement parses it, hashes the file in
 * chunks and compares the two digests as hex text. Both use kPrefix, so the format has one
 * definition. The result comes back as a CodeSignatureRun, whose detail gives the reason when the
 * check does not pass.
 */
#include "taluvo/platform/code_signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"

namespace taluvo::platform {
namespace {

constexpr std::string_view kPrefix = "=sha256 ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// SHA-256 gives 32 bytes, so 64 hex digits; with the 8 characters of kPrefix a usable requirement
// is 72 characters long.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

CodeSignatureRun failed(std::string detail) {
  CodeSignatureRun r;
  r.outcome = CodeSignatureRun::Outcome::Failed;
  // The status a signature tool gives for a requirement that is not met.
  r.status = "exit status: 3";
  r.detail = std::move(detail);
  return r;
}

}  // namespace

// The digest is not validated here: a malformed one is refused later, by check_requirement.
std::string pinned_digest_requirement(std::string_view sha256_hex) {
  return std::string(kPrefix) + lower(sha256_hex);
}

CodeSignatureRun PinnedDigestCodeSignature::read_entitlements(const std::filesystem::path&) {
  CodeSignatureRun r;
  r.outcome = CodeSignatureRun::Outcome::CannotRun;
  r.detail = "code-signing entitlements do not exist on this platform";
  return r;
}

CodeSignatureRun PinnedDigestCodeSignature::check_requirement(
    const std::filesystem::path& executable, std::string_view requirement) {
  if (!requirement.starts_with(kPrefix) || !is_hex64(requirement.substr(kPrefix.size())))
    return failed("unsupported requirement (expected \"=sha256 <digest>\")");
  const std::string wanted = lower(requirement.substr(kPrefix.size()));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(executable.string() + ": " + std::strerror(errno));
  base::UniqueFd file(fd);
  base::crypto::Sha256 sum;
  char buf[64 * 1024];
  bool read_failed = false;
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      // Saved at once, because later calls may change errno before the message is built.
      err = errno;
      break;
    }
    if (n == 0) break;
    sum.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  const auto digest = sum.finish();
  const std::string actual = base::crypto::to_hex(digest);
  // Comes before the comparison: after a read error the digest covers just part of the file.
  if (read_failed) return failed(executable.string() + ": " + std::strerror(err));
  if (actual != wanted)
    return failed(executable.string() + ": SHA-256 " + actual +
                  " does not match the pinned digest");
  CodeSignatureRun r;
  r.outcome = CodeSignatureRun::Outcome::Passed;
  r.output = executable.string() + ": valid on disk\n";
  return r;
}

std::shared_ptr<CodeSignature> default_code_signature() {
  return std::make_shared<PinnedDigestCodeSignature>();
}

}  // namespace taluvo::platform
