/*
 * Checks the names that agents, terminals and outside sessions go by, and turns them into key file
 * paths and address text. The path builders validate first and pass the validator's error on, so a
 * rejected name never becomes part of a path. Outside session keys are filed under the name
 * itself, terminal keys and their modes under a hash of the id. The percent coding pair at the end
 * is independent of these checks and works on arbitrary bytes.
 */
#include "taluvo/core/records/agent_name.hpp"

#include "core_detail.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core {

namespace {
bool lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::expected<void, std::string> validate_name(std::string_view name) {
  if (is_valid_agent_name(name)) return {};
  return std::unexpected(std::string(AGENT_NAME_ERROR));
}

bool is_valid_agent_name(std::string_view name) {
  // The empty test has to come before front(), which is undefined on an empty view. With the loop
  // below, "a-b_1" passes, while "-a" and "Ab" fail.
  if (name.empty() || name.size() > 64 || !lower_or_digit(name.front())) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '-' && c != '_') return false;
  return true;
}

std::expected<void, std::string> validate_terminal_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '/' || c == '-');
  if (ok) return {};
  return std::unexpected(std::string(TERMINAL_ID_ERROR));
}

std::expected<void, std::string> validate_outside_session_name(std::string_view name) {
  // "unnamed" would pass validate_name, so it is refused here with its own error.
  if (name == "unnamed") return std::unexpected(std::string(UNNAMED_RESERVED_ERROR));
  return validate_name(name);
}

std::filesystem::path outside_keys_dir(const std::filesystem::path& root) {
  return root / "agent-keys" / "outside";
}

std::expected<std::filesystem::path, std::string> outside_key_path(
    const std::filesystem::path& root, std::string_view name) {
  if (auto v = validate_outside_session_name(name); !v) return std::unexpected(v.error());
  return outside_keys_dir(root) / std::string(name);
}

std::expected<std::string, std::string> terminal_key_filename(std::string_view terminal_id) {
  if (auto v = validate_terminal_id(terminal_id); !v) return std::unexpected(v.error());
  // A valid id may contain '/' and '.', so the id itself could span several path components; its
  // digest is one component of fixed length.
  return detail::sha256_hex(terminal_id);
}

std::expected<std::filesystem::path, std::string> terminal_key_path(
    const std::filesystem::path& root, std::string_view terminal_id) {
  auto f = terminal_key_filename(terminal_id);
  if (!f) return std::unexpected(f.error());
  return root / "agent-keys" / *f;
}

std::expected<std::filesystem::path, std::string> terminal_key_mode_path(
    const std::filesystem::path& root, std::string_view terminal_id) {
  auto f = terminal_key_filename(terminal_id);
  if (!f) return std::unexpected(f.error());
  return root / "agent-key-modes" / *f;
}

std::string chat_agent_address(std::string_view name) {
  return "chat/" + std::string(name);
}

std::string percent_encode_unreserved(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside the table.
    // The two bytes C3 A9 come out as "%C3%A9".
    auto b = static_cast<unsigned char>(ch);
    if (unreserved(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: "%4" stops here (0 + 2 >= 2), "%41" goes on and gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (unreserved(static_cast<unsigned char>(s[i]))) {
      out.push_back(s[i]);
    } else {
      return std::nullopt;
    }
  }
  // Checked on the whole result, since one character may be spread over several escapes.
  if (!base::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace taluvo::core
