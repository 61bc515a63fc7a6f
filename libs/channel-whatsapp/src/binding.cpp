/*
 * Reads the WhatsApp binding from a TOML file in the data directory and checks it key by key.
 * load_binding stops at the first failed check, so a binding that is returned has passed them all.
 * A file that does not exist gives an empty optional, not an error. Error texts name the file or
 * the key, but never the value found there.
 */
#include "taluvo/channel_whatsapp/binding.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::channel_whatsapp {
namespace {

constexpr std::array<std::string_view, 7> kKeys = {
    "account",      "owner_jid",           "silo",      "reply_marker",
    "webhook_port", "webhook_secret_path", "wacli_path"};

std::string missing(std::string_view key) {
  return "invalid or missing " + std::string(key);
}

bool blank(std::string_view s) {
  return base::text::trim_unicode(s).empty();
}

// A present, non-blank string; its text is kept as written.
std::expected<std::string, std::string> text_value(const toml::table& t, std::string_view key) {
  const auto* v = t.get(key);
  if (!v || !v->is_string()) return std::unexpected(missing(key));
  // Trimming serves the blank test alone: surrounding spaces stay in the returned text.
  std::string s = v->as_string()->get();
  if (blank(s)) return std::unexpected(missing(key));
  return s;
}

std::expected<std::filesystem::path, std::string> absolute_value(const toml::table& t,
                                                                 std::string_view key) {
  auto s = text_value(t, key);
  if (!s) return std::unexpected(s.error());
  // front() is valid because text_value never returns an empty string. A value such as " /opt/x"
  // fails here, since its leading space was kept.
  if (s->front() != '/') return std::unexpected("invalid " + std::string(key));
  return std::filesystem::path(*s);
}

}  // namespace

bool is_personal_jid(std::string_view jid) {
  // The length bounds include the suffix. The suffix must be tested before the subtraction below,
  // which would wrap for a shorter string. all_of accepts an empty range, so keeping out a bare
  // suffix rests on the minimum length.
  if (jid.size() < 21 || jid.size() > 30 || !jid.ends_with(kPersonalUserSuffix)) return false;
  auto digits = jid.substr(0, jid.size() - kPersonalUserSuffix.size());
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::optional<WhatsAppBinding>, std::string> load_binding(
    const std::filesystem::path& data_dir) {
  const std::string name(kBindingsFile);
  auto read = base::files::read_file(data_dir / kBindingsFile);
  if (!read) {
    if (read.error().is_not_found()) return std::optional<WhatsAppBinding>();
    return std::unexpected("cannot read " + name);
  }
  if (!base::text::is_valid_utf8(*read)) return std::unexpected("cannot read " + name);

  toml::table table;
  try {
    table = toml::parse(*read);
  } catch (const toml::parse_error&) {
    return std::unexpected("invalid TOML in " + name);
  }

  // Keys are checked before any value, so a misspelt optional key is reported and not silently
  // ignored. Sorting settles which one is named: with "zeta" and "beta" unknown, the error names
  // "beta".
  std::vector<std::string> keys;
  for (const auto& [k, v] : table) keys.emplace_back(k.str());
  std::ranges::sort(keys);
  for (const auto& k : keys)
    if (std::ranges::find(kKeys, k) == kKeys.end()) return std::unexpected("unknown key: " + k);

  WhatsAppBinding b;
  auto account = text_value(table, "account");
  if (!account) return std::unexpected(account.error());
  b.account = std::move(*account);
  auto owner = text_value(table, "owner_jid");
  if (!owner) return std::unexpected(owner.error());
  if (!is_personal_jid(*owner)) return std::unexpected("invalid owner_jid");
  b.owner_jid = std::move(*owner);
  auto silo = text_value(table, "silo");
  if (!silo) return std::unexpected(silo.error());
  b.silo = std::move(*silo);
  auto marker = text_value(table, "reply_marker");
  if (!marker) return std::unexpected(marker.error());
  b.reply_marker = std::move(*marker);

  const auto* port = table.get("webhook_port");
  if (!port || !port->is_integer()) return std::unexpected("invalid or missing webhook_port");
  const std::int64_t p = port->as_integer()->get();
  // The range is tested on the 64-bit value, before narrowing: 65537 would otherwise turn into
  // port 1.
  if (p < 1 || p > 65535) return std::unexpected("invalid or missing webhook_port");
  b.webhook_port = static_cast<std::uint16_t>(p);

  auto secret = absolute_value(table, "webhook_secret_path");
  if (!secret) return std::unexpected(secret.error());
  b.webhook_secret_path = std::move(*secret);
  // The only optional key. Once present it must be a valid absolute path; a bad value is an error
  // and does not fall back to the search path.
  if (table.contains("wacli_path")) {
    auto wacli = absolute_value(table, "wacli_path");
    if (!wacli) return std::unexpected(wacli.error());
    b.wacli_path = std::move(*wacli);
  }
  return b;
}

}  // namespace taluvo::channel_whatsapp
