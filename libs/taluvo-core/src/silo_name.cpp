/*
 * Holds the rules for silo names: which are valid, how typed input finds an existing silo, when a
 * new name clashes, and how a name is encoded for cookies and keychain entries. Names are compared
 * without regard to case, but results carry the stored spelling. The functions that take a list of
 * names do the deciding; those that take a workspace check the name first, read the inventory
 * strictly and pass the list on, so an unreadable folder is an error and not an empty workspace.
 */
#include "taluvo/core/records/silo_name.hpp"

#include <algorithm>

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_inventory.hpp"

namespace taluvo::core {

std::string SiloNameError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "invalid silo name '" + name + "': must not be empty";
    case Kind::TooLong:
      return "invalid silo name '" + name + "': exceeds " + std::to_string(MAX_SILO_NAME_BYTES) +
             " bytes (" + std::to_string(length) + " bytes)";
    case Kind::LeadingDot:
      return "invalid silo name '" + name + "': must not start with '.'";
    case Kind::ForbiddenCharacter:
      return "invalid silo name '" + name + "': must not contain '/', '\\', or control characters";
  }
  return {};
}

// These factories fill just the fields that to_string reads for their kind. The initialisers are
// positional, so reordering the struct's fields would put values in the wrong place.
SiloResolveError SiloResolveError::invalid_name(SiloNameError e) {
  return {Kind::InvalidName, std::move(e), {}, {}, {}, std::nullopt};
}
SiloResolveError SiloResolveError::not_found(std::string input) {
  return {Kind::NotFound, std::nullopt, std::move(input), {}, {}, std::nullopt};
}
SiloResolveError SiloResolveError::ambiguous(std::string input, std::string first,
                                             std::string second) {
  return {Kind::Ambiguous,  std::nullopt,      std::move(input),
          std::move(first), std::move(second), std::nullopt};
}
SiloResolveError SiloResolveError::inventory(IoError e) {
  return {Kind::Inventory, std::nullopt, {}, {}, {}, std::move(e)};
}

std::string SiloResolveError::to_string() const {
  switch (kind) {
    case Kind::InvalidName:
      // name_error is set only for this kind and io only for Inventory, so an error built by hand
      // must keep kind and fields in step.
      return name_error->to_string();
    case Kind::NotFound:
      return "silo '" + input + "' not found";
    case Kind::Ambiguous:
      return "ambiguous silo name '" + input + "': matches both '" + first + "' and '" + second +
             "'";
    case Kind::Inventory:
      return "failed to read silo inventory: " + io->to_string();
  }
  return {};
}

SiloNewNameInvalidError SiloNewNameInvalidError::invalid_name(SiloNameError e) {
  return {Kind::InvalidName, std::move(e), {}, {}};
}
SiloNewNameInvalidError SiloNewNameInvalidError::reserved(std::string requested) {
  return {Kind::Reserved, std::nullopt, std::move(requested), {}};
}
SiloNewNameInvalidError SiloNewNameInvalidError::conflict(std::string requested,
                                                          std::string existing) {
  return {Kind::Conflict, std::nullopt, std::move(requested), std::move(existing)};
}

std::string SiloNewNameInvalidError::to_string() const {
  switch (kind) {
    case Kind::InvalidName:
      return name_error->to_string();
    case Kind::Reserved:
      return "Silo name '" + requested + "' is reserved";
    case Kind::Conflict:
      return "silo name '" + requested + "' conflicts with existing silo '" + existing + "'";
  }
  return {};
}

std::string ValidateNewSiloNameError::to_string() const {
  // Works for any alternative that has a to_string of its own; a new one in the variant needs it
  // as well.
  return std::visit([](const auto& e) { return e.to_string(); }, error);
}

namespace {

// Decodes one UTF-8 scalar at the front of `s`; nothing for an invalid sequence.
std::optional<char32_t> next_scalar(std::string_view& s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  // s must not be empty. A stray continuation byte such as 0x80 gets length 2 here and is then
  // rejected by the UTF-8 check.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (len > s.size() || !base::text::is_valid_utf8(s.substr(0, len))) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each following byte adds six bits: C3 A9 starts as 3, and 3 shifted by six plus 0x29 gives
  // U+00E9.
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  s.remove_prefix(len);
  return c;
}

// Covers both control ranges, 0 to 0x1F and 0x7F to 0x9F, plus the two path separators. A space is
// allowed.
bool forbidden(char32_t c) {
  return c <= 0x1F || c == U'/' || c == U'\\' || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// The first broken rule decides the error. The empty test must come first because front() needs a
// character.
std::expected<void, SiloNameError> validate_silo_name(std::string_view name) {
  using K = SiloNameError::Kind;
  if (name.empty()) return std::unexpected(SiloNameError{K::Empty, std::string(name)});
  // The limit counts bytes, not characters, so an accented letter in UTF-8 uses two or more.
  if (name.size() > MAX_SILO_NAME_BYTES)
    return std::unexpected(SiloNameError{K::TooLong, std::string(name), name.size()});
  if (name.front() == '.') return std::unexpected(SiloNameError{K::LeadingDot, std::string(name)});
  for (std::string_view rest = name; !rest.empty();) {
    // Bytes that are not UTF-8 cannot name a folder we could list back; refuse them with
    // the character rule rather than letting them through.
    auto c = next_scalar(rest);
    if (!c || forbidden(*c))
      return std::unexpected(SiloNameError{K::ForbiddenCharacter, std::string(name)});
  }
  return {};
}

bool is_valid_silo_name(std::string_view name) {
  return validate_silo_name(name).has_value();
}

bool silo_names_equal_ignoring_case(std::string_view a, std::string_view b) {
  return base::text::to_lower(a) == base::text::to_lower(b);
}

// Returns the distinct spellings that equal the query apart from case, in byte order. From beta,
// Beta and beta, the query BETA gives [Beta, beta]: a repeated entry does not count as a second
// match.
std::vector<std::string> case_matches(std::span<const std::string> names, std::string_view query) {
  const std::string lowered = base::text::to_lower(query);
  std::vector<std::string> out;
  for (const auto& n : names)
    if (base::text::to_lower(n) == lowered) out.push_back(n);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::string, SiloResolveError> resolve_silo_from_names(
    std::span<const std::string> names, std::string_view input) {
  if (auto v = validate_silo_name(input); !v)
    return std::unexpected(SiloResolveError::invalid_name(std::move(v.error())));
  auto matches = case_matches(names, input);
  if (matches.empty()) return std::unexpected(SiloResolveError::not_found(std::string(input)));
  // An exact spelling does not settle it: with Beta and beta both present, the input beta is still
  // ambiguous. The error names the first two in sorted order.
  if (matches.size() > 1)
    return std::unexpected(SiloResolveError::ambiguous(std::string(input), std::move(matches[0]),
                                                       std::move(matches[1])));
  return std::move(matches[0]);
}

// Returns the existing name that clashes, or an empty optional. An exact match counts as a clash,
// unlike in case_only_sibling_in.
std::expected<std::optional<std::string>, SiloNameError> check_silo_name_conflict_in(
    std::span<const std::string> names, std::string_view name) {
  if (auto v = validate_silo_name(name); !v) return std::unexpected(std::move(v.error()));
  auto matches = case_matches(names, name);
  if (matches.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(matches[0])};
}

std::expected<void, SiloNewNameInvalidError> validate_new_silo_name_in(
    std::span<const std::string> names, std::string_view name) {
  if (auto v = validate_silo_name(name); !v)
    return std::unexpected(SiloNewNameInvalidError::invalid_name(std::move(v.error())));
  // Reserved names are refused before the list is searched, so a name that is both reserved and
  // taken is reported as reserved.
  if (is_reserved_silo_name(name))
    return std::unexpected(SiloNewNameInvalidError::reserved(std::string(name)));
  auto matches = case_matches(names, name);
  if (!matches.empty())
    return std::unexpected(
        SiloNewNameInvalidError::conflict(std::string(name), std::move(matches[0])));
  return {};
}

// Finds a silo that differs from name only in case. With Alpha and alpha in the list, asking for
// alpha gives Alpha; with alpha alone it gives nothing.
std::optional<std::string> case_only_sibling_in(std::span<const std::string> names,
                                                std::string_view name) {
  for (auto& m : case_matches(names, name))
    if (m != name) return std::move(m);
  return std::nullopt;
}

std::expected<std::string, SiloResolveError> resolve_silo_name(
    const std::filesystem::path& workspace, std::string_view input) {
  // Checked here too, so that a bad name is reported as such even when the inventory cannot be
  // read, and costs no directory scan.
  if (auto v = validate_silo_name(input); !v)
    return std::unexpected(SiloResolveError::invalid_name(std::move(v.error())));
  auto names = try_silo_names(workspace);
  if (!names) return std::unexpected(SiloResolveError::inventory(std::move(names.error())));
  return resolve_silo_from_names(*names, input);
}

std::expected<std::optional<std::string>, SiloResolveError> check_silo_name_conflict(
    const std::filesystem::path& workspace, std::string_view name) {
  if (auto v = validate_silo_name(name); !v)
    return std::unexpected(SiloResolveError::invalid_name(std::move(v.error())));
  auto names = try_silo_names(workspace);
  if (!names) return std::unexpected(SiloResolveError::inventory(std::move(names.error())));
  auto r = check_silo_name_conflict_in(*names, name);
  // r holds a value at this point: an invalid name is the only error of the call above, and the
  // name has already passed that check.
  return std::move(*r);
}

// Runs the checks that need no disk access first. validate_new_silo_name_in repeats them, so what
// it adds here is the clash with existing silos.
std::expected<void, ValidateNewSiloNameError> validate_new_silo_name(
    const std::filesystem::path& workspace, std::string_view name) {
  if (auto v = validate_silo_name(name); !v)
    return std::unexpected(
        ValidateNewSiloNameError{SiloNewNameInvalidError::invalid_name(std::move(v.error()))});
  if (is_reserved_silo_name(name))
    return std::unexpected(
        ValidateNewSiloNameError{SiloNewNameInvalidError::reserved(std::string(name))});
  auto names = try_silo_names(workspace);
  // The error type carries either a naming error or an I/O error, letting callers tell a bad name
  // from an unreadable workspace.
  if (!names) return std::unexpected(ValidateNewSiloNameError{std::move(names.error())});
  if (auto r = validate_new_silo_name_in(*names, name); !r)
    return std::unexpected(ValidateNewSiloNameError{std::move(r.error())});
  return {};
}

// Works byte by byte, so a letter outside ASCII becomes several codes. "my silo" gives
// session_my%20silo, and an underscore in the name becomes %5F. The percent sign is itself
// encoded, so different names give different cookies.
std::string encode_silo_cookie_name(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "session_";
  for (char ch : name) {
    auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

// Escapes only the colon and the percent sign. The percent sign has to be included, or "a:" and
// "a%3A" would give the same segment; they become a%3A and a%253A. Each input character is handled
// once, so the inserted percent signs are not escaped again.
std::string encode_silo_keychain_segment(std::string_view name) {
  std::string out;
  for (char ch : name) {
    if (ch == '%')
      out += "%25";
    else if (ch == ':')
      out += "%3A";
    else
      out.push_back(ch);
  }
  return out;
}

}  // namespace taluvo::core
