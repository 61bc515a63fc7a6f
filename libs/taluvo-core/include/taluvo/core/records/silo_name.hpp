#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

inline constexpr std::size_t MAX_SILO_NAME_BYTES = 100;

// Why a silo name is invalid. Every kind carries the name exactly as given.
struct SiloNameError {
  enum class Kind { Empty, TooLong, LeadingDot, ForbiddenCharacter };
  Kind kind;
  std::string name;
  std::size_t length = 0;  // byte length, for TooLong

  std::string to_string() const;
  friend bool operator==(const SiloNameError&, const SiloNameError&) = default;
};

// Why a typed name could not be resolved to an existing silo.
struct SiloResolveError {
  enum class Kind { InvalidName, NotFound, Ambiguous, Inventory };
  Kind kind;
  std::optional<SiloNameError> name_error;  // InvalidName
  std::string input;                        // NotFound, Ambiguous
  std::string first;                        // Ambiguous: the first two matches, sorted
  std::string second;
  std::optional<IoError> io;  // Inventory

  static SiloResolveError invalid_name(SiloNameError e);
  static SiloResolveError not_found(std::string input);
  static SiloResolveError ambiguous(std::string input, std::string first, std::string second);
  static SiloResolveError inventory(IoError e);

  std::string to_string() const;
};

// Why a name may not be taken by a new silo, a rename or a restore.
struct SiloNewNameInvalidError {
  enum class Kind { InvalidName, Reserved, Conflict };
  Kind kind;
  std::optional<SiloNameError> name_error;  // InvalidName
  std::string requested;                    // Reserved, Conflict
  std::string existing;                     // Conflict

  static SiloNewNameInvalidError invalid_name(SiloNameError e);
  static SiloNewNameInvalidError reserved(std::string requested);
  static SiloNewNameInvalidError conflict(std::string requested, std::string existing);

  std::string to_string() const;
};

// The disk-reading new-name check can also fail to read the inventory.
struct ValidateNewSiloNameError {
  std::variant<SiloNewNameInvalidError, IoError> error;
  std::string to_string() const;
};

std::expected<void, SiloNameError> validate_silo_name(std::string_view name);
bool is_valid_silo_name(std::string_view name);

// Case-insensitive equality: full Unicode default lower-casing of both sides (not ASCII
// folding, not case folding), compared byte for byte.
bool silo_names_equal_ignoring_case(std::string_view a, std::string_view b);

// Resolution against a list of existing names.
std::vector<std::string> case_matches(std::span<const std::string> names, std::string_view query);
std::expected<std::string, SiloResolveError> resolve_silo_from_names(
    std::span<const std::string> names, std::string_view input);
std::expected<std::optional<std::string>, SiloNameError> check_silo_name_conflict_in(
    std::span<const std::string> names, std::string_view name);
std::expected<void, SiloNewNameInvalidError> validate_new_silo_name_in(
    std::span<const std::string> names, std::string_view name);
std::optional<std::string> case_only_sibling_in(std::span<const std::string> names,
                                                std::string_view name);

// Resolution against `<workspace>/silos`. Blocking.
std::expected<std::string, SiloResolveError> resolve_silo_name(
    const std::filesystem::path& workspace, std::string_view input);
std::expected<std::optional<std::string>, SiloResolveError> check_silo_name_conflict(
    const std::filesystem::path& workspace, std::string_view name);
std::expected<void, ValidateNewSiloNameError> validate_new_silo_name(
    const std::filesystem::path& workspace, std::string_view name);

// "session_" + the name with every byte outside A-Z a-z 0-9 '-' as %XX (upper-case hex).
std::string encode_silo_cookie_name(std::string_view name);
// The name with '%' as "%25" and ':' as "%3A", for keychain accounts "provider:{}:{}".
std::string encode_silo_keychain_segment(std::string_view name);

}  // namespace taluvo::core
