#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

inline constexpr std::size_t MAX_GRANTS_FILE_BYTES = 1024;

struct GrantError {
  enum class Kind { Invalid, Unreadable };
  Kind kind;
  std::optional<IoError> io;  // Unreadable

  static GrantError invalid() { return {Kind::Invalid, std::nullopt}; }
  static GrantError unreadable(IoError e) { return {Kind::Unreadable, std::move(e)}; }
  std::string to_string() const {
    return kind == Kind::Invalid ? "invalid silo capability grants"
                                 : "silo capability metadata could not be read";
  }
};

// The only grant lists that exist: [] and ["finance"].
std::expected<void, GrantError> validate_grants(std::span<const std::string> grants);

// Whether `silo_metadata/<silo>/grants` holds the finance grant. Fail-closed: a file in the
// wrong shape is Invalid, never a grant. Blocking.
std::expected<bool, GrantError> finance_granted(const std::filesystem::path& workspace,
                                                std::string_view silo);

}  // namespace taluvo::core
