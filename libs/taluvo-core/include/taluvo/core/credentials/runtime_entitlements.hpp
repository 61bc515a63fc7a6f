#pragma once

// Whether the unpacked JavaScript runtime may compile code at run time.

#include <filesystem>
#include <string>
#include <variant>

#include "taluvo/platform/code_signature.hpp"

namespace taluvo::core {

inline constexpr std::string_view kAllowJitEntitlement = "com.apple.security.cs.allow-jit";

struct EntitlementCheck {
  struct Entitled {
    friend bool operator==(const Entitled&, const Entitled&) = default;
  };
  struct Missing {
    std::string message;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Indeterminate {
    std::string message;
    friend bool operator==(const Indeterminate&, const Indeterminate&) = default;
  };
  std::variant<Entitled, Missing, Indeterminate> value;
  friend bool operator==(const EntitlementCheck&, const EntitlementCheck&) = default;
};

// True when the property list grants `key` the value true.
bool plist_grants(std::string_view plist_xml, std::string_view key);

// Blocking.
EntitlementCheck check_node_entitlements(
    const std::filesystem::path& node,
    platform::CodeSignature& signatures = *platform::default_code_signature());

}  // namespace taluvo::core
