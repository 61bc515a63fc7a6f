#pragma once

// Code signatures of executables the application runs from its runtime folder.
//
// On Linux there is no platform code signature: a requirement names the SHA-256 digest the
// executable must have ("=sha256 <64 hex>"), and entitlements cannot be read, so that question
// is always answered "cannot run". Both checks are interfaces so callers' tests can drive every
// outcome. Both are blocking (they read the whole file).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace taluvo::platform {

// The answer of one check, shaped like the run of a signature tool.
struct CodeSignatureRun {
  enum class Outcome {
    Passed,     // the check ran and succeeded; `output` holds what it printed
    Failed,     // the check ran and refused; `status` and `detail` say how
    CannotRun,  // the check could not be made at all; `detail` says why
  };
  Outcome outcome = Outcome::CannotRun;
  std::string output;
  std::string status;  // Failed: the exit status as the platform prints one ("exit status: 3")
  std::string detail;  // Failed: the diagnostic text; CannotRun: the error text
};

class CodeSignature {
 public:
  virtual ~CodeSignature() = default;
  // Passed with the entitlements of the executable as an XML property list.
  virtual CodeSignatureRun read_entitlements(const std::filesystem::path& executable) = 0;
  // Passed when the executable's signature satisfies `requirement`.
  virtual CodeSignatureRun check_requirement(const std::filesystem::path& executable,
                                             std::string_view requirement) = 0;
};

// The requirement text of a pinned digest: "=sha256 " followed by the lowercase digest.
std::string pinned_digest_requirement(std::string_view sha256_hex);

// The Linux layer: requirements are pinned SHA-256 digests; entitlements cannot be read.
class PinnedDigestCodeSignature final : public CodeSignature {
 public:
  CodeSignatureRun read_entitlements(const std::filesystem::path& executable) override;
  CodeSignatureRun check_requirement(const std::filesystem::path& executable,
                                     std::string_view requirement) override;
};

// The layer of this platform.
std::shared_ptr<CodeSignature> default_code_signature();

}  // namespace taluvo::platform
