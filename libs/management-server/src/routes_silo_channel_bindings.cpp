// Whether a chat channel delivers to a silo, read straight from the channel files. A file that
// cannot be read or understood fails the check: it never counts as "not bound".

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "routes_silo_trash.hpp"
#include "taluvo/base/sqlite.hpp"

namespace taluvo::management_server::routes {

namespace fs = std::filesystem;

namespace {

// Only A to Z are folded; other bytes must match exactly, so two names that differ in the case of
// a non-ASCII letter are different silos here. SQLite's built-in lower() folds the same range by
// default, which keeps the override query below in step with the TOML checks.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Accepts a space and the range from tab to carriage return. An empty string is blank too, because
// the loop finds nothing to reject.
bool blank(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  return true;
}

// The file's text; nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // An empty file comes back as present but empty text, which differs from a missing file: for
  // WhatsApp the missing keys then make it an error, while for Google Chat it simply holds no
  // bindings.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return std::optional<std::string>(ss.str());
}

// A missing key and a value of another type both give nothing, so callers refuse the two cases
// alike.
std::optional<std::string> text_key(const toml::table& t, std::string_view key) {
  auto v = t.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string()->get();
}

// A WhatsApp user id: 6 to 15 digits and the user server suffix.
bool whatsapp_user_jid(std::string_view jid) {
  constexpr std::string_view suffix = "@s.whatsapp.net";
  if (!jid.ends_with(suffix)) return false;
  // The suffix has 15 characters, so a 21-character id leaves 21 - 15 = 6 digits, the shortest
  // accepted, and a 20-character one leaves 5 and is refused.
  auto digits = jid.substr(0, jid.size() - suffix.size());
  if (digits.size() < 6 || digits.size() > 15) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// The toml++ build setting decides whether a syntax error is thrown or returned. Both branches
// reduce it to nothing, and the caller supplies its own message without the parser's details.
std::optional<toml::table> parse_toml(std::string_view t) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(t);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
#else
  auto r = toml::parse(t);
  if (!r) return std::nullopt;
  return std::move(r).table();
#endif
}

}  // namespace

// The result has three states: an error means the answer is unknown, an empty optional means not
// bound, and a string names the source that binds the silo. The first match returns at once, so
// later sources are then not read.
std::expected<std::optional<std::string>, std::string> check_folder_bound(const fs::path& data_dir,
                                                                          std::string_view silo) {
  const fs::path overrides = data_dir / "google-chat-silo-overrides.sqlite";
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as present and goes on to the
  // open instead of passing as "no overrides".
  if (::lstat(overrides.c_str(), &st) == 0) {
    auto db = base::sqlite::Connection::open_read_only(overrides);
    if (!db) return std::unexpected(db.error().to_string());
    auto stmt = db->prepare("SELECT 1 FROM silo_overrides WHERE lower(silo) = lower(?1) LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error().to_string());
    if (auto b = stmt->bind(1, silo); !b) return std::unexpected(b.error().to_string());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().to_string());
    if (*row) return std::optional<std::string>("google_chat_override");
  } else if (errno != ENOENT) {
    return std::unexpected(std::string(std::strerror(errno)));
  }

  auto google = read_text(data_dir / "google-chat-bindings.toml");
  if (!google) return std::unexpected(google.error());
  if (*google) {
    auto doc = parse_toml(**google);
    if (!doc) return std::unexpected(std::string("invalid Google Chat bindings"));
    const toml::table& root = *doc;
    // A file without this key has no bindings. A key of the wrong shape is an error, since a
    // binding could be hidden in it.
    if (auto node = root.get("binding")) {
      auto arr = node->as_array();
      if (!arr) return std::unexpected(std::string("invalid Google Chat bindings"));
      // Entries are checked in file order: a malformed one before the match turns the answer into
      // an error, one after it is not reached.
      for (const auto& item : *arr) {
        auto t = item.as_table();
        if (!t) return std::unexpected(std::string("invalid Google Chat bindings"));
        auto space = text_key(*t, "space");
        auto bound = text_key(*t, "silo");
        auto sub = text_key(*t, "subscription");
        if (!space || !bound || !sub)
          return std::unexpected(std::string("invalid Google Chat bindings"));
        if (blank(*space) || blank(*bound) || blank(*sub))
          return std::unexpected(std::string("invalid Google Chat binding fields"));
        if (ascii_iequal(*bound, silo)) return std::optional<std::string>("google_chat_binding");
      }
    }
  }

  auto whatsapp = read_text(data_dir / "whatsapp-bindings.toml");
  if (!whatsapp) return std::unexpected(whatsapp.error());
  if (!*whatsapp) return std::optional<std::string>{};
  auto doc = parse_toml(**whatsapp);
  const std::string invalid = "invalid WhatsApp binding";
  if (!doc) return std::unexpected(invalid);
  const toml::table& t = *doc;
  static constexpr std::string_view keys[] = {"account",      "owner_jid",    "silo",
                                              "reply_marker", "webhook_port", "webhook_secret_path",
                                              "wacli_path"};
  // One unknown key, such as a misspelt one, rejects the whole file.
  for (const auto& [k, v] : t) {
    if (std::find(std::begin(keys), std::end(keys), k.str()) == std::end(keys))
      return std::unexpected(invalid);
  }
  auto account = text_key(t, "account");
  auto jid = text_key(t, "owner_jid");
  auto bound = text_key(t, "silo");
  auto marker = text_key(t, "reply_marker");
  auto secret = text_key(t, "webhook_secret_path");
  auto port = t.get("webhook_port");
  if (!account || !jid || !bound || !marker || !secret || !port || !port->is_integer())
    return std::unexpected(invalid);
  auto port_value = port->as_integer()->get();
  // Both ends are accepted, so 0 passes and 65536 does not.
  if (port_value < 0 || port_value > 65535) return std::unexpected(invalid);
  std::optional<std::string> wacli;
  // This is the one optional key, but when present it must be a string holding an absolute path.
  if (auto w = t.get("wacli_path")) {
    if (!w->is_string()) return std::unexpected(invalid);
    wacli = w->as_string()->get();
  }
  const std::string fields = "invalid WhatsApp binding fields";
  if (blank(*account) || blank(*bound) || blank(*marker)) return std::unexpected(fields);
  if (!whatsapp_user_jid(*jid)) return std::unexpected(fields);
  // The emptiness test must come first, because front() on an empty string is undefined.
  if (secret->empty() || secret->front() != '/') return std::unexpected(fields);
  if (wacli && (wacli->empty() || wacli->front() != '/')) return std::unexpected(fields);
  // The silo is compared last, so a faulty file gives an error even when it names another silo.
  if (ascii_iequal(*bound, silo)) return std::optional<std::string>("whatsapp_binding");
  return std::optional<std::string>{};
}

}  // namespace taluvo::management_server::routes
