/*
 * Finds out whether a node binary's signature carries the entitlement named by
 * kAllowJitEntitlement. The path must name a regular file, then the signature reader runs, and its
 * output is searched as plist text. Trouble at the file or codesign stage gives Indeterminate, so
 * Missing is kept for output that was read and grants nothing.
 */
#include "taluvo/core/credentials/runtime_entitlements.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "detail.hpp"

namespace taluvo::core {

// Matches text and does not parse XML. A key with another value, such as false, does not end the
// search, so a later copy of the same key can still grant.
bool plist_grants(std::string_view xml, std::string_view key) {
  const std::string wanted = "<key>" + std::string(key) + "</key>";
  for (std::size_t at = xml.find(wanted); at != std::string_view::npos;
       at = xml.find(wanted, at + 1)) {
    std::string_view rest = base::text::trim_ascii(xml.substr(at + wanted.size()));
    // The value is the next element; only <true/> grants.
    if (rest.starts_with("<true/>") || rest.starts_with("<true />")) return true;
  }
  return false;
}

EntitlementCheck check_node_entitlements(const std::filesystem::path& node,
                                         platform::CodeSignature& signatures) {
  using E = EntitlementCheck;
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a directory is reported as
  // missing.
  if (::stat(node.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {E::Indeterminate{fmt::format("node binary missing at {}", node.string())}};
  auto run = signatures.read_entitlements(node);
  using O = platform::CodeSignatureRun::Outcome;
  if (run.outcome == O::CannotRun)
    return {E::Indeterminate{"codesign invocation failed: " + run.detail}};
  if (run.outcome == O::Failed)
    return {E::Indeterminate{
        fmt::format("codesign exited {}: {}", run.status, base::text::trim_ascii(run.detail))}};
  if (plist_grants(base::text::decode_utf8_lossy(run.output), kAllowJitEntitlement))
    return {E::Entitled{}};
  return {
      E::Missing{fmt::format("runtime/node is missing {} — the bundle must be reinstalled. See "
                             "scripts/runtime-node.entitlements.plist.",
                             kAllowJitEntitlement)}};
}

}  // namespace taluvo::core
