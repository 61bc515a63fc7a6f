/*
 * Validates MCP server definitions, stores them as JSON lists in the workspace, one file per silo
 * or profile, and works out which servers a silo ends up with. The same spec validation runs on
 * upsert requests, before a write and after a read, so an edited file has to meet the same rules
 * as a request. Storage goes from name check to path, to checks on the file, to a bounded read or
 * a write. The merge reads both lists, lets silo entries replace profile entries of the same name
 * and drops disabled ones.
 */
#include "taluvo/core/settings/mcp_servers.hpp"

#include <regex>

#include "detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/core/credentials/token_manager.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace taluvo::core::mcp_servers {

namespace fs = std::filesystem;
using namespace settings_detail;

// These words go into keychain account names, so changing one cuts off the secrets already stored
// under it.
std::string_view scope_kind(const McpSecretScope& s) noexcept {
  return std::holds_alternative<SiloScope>(s) ? "silo" : "profile";
}
const std::string& scope_name(const McpSecretScope& s) noexcept {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, s);
}

// A stdio server may declare several secrets, a remote one at most the key of its auth header.
// Upsert validation accepts values only for the keys returned here.
std::vector<std::string> McpServerSpec::secret_keys() const {
  if (auto* s = std::get_if<StdioTransport>(&transport)) return s->secret_env_keys;
  const auto& r = std::get<RemoteTransport>(transport);
  if (r.auth_header) return {r.auth_header->secret_key};
  return {};
}

// A secret, whether stored or merely declared, is enough for true, and so is the SSE transport. A
// stdio server without secrets gives false.
bool McpServerSpec::needs_gateway_when_off(bool stored) const {
  if (stored || !secret_keys().empty()) return true;
  auto* r = std::get_if<RemoteTransport>(&transport);
  return r && std::holds_alternative<Sse>(r->transport);
}

namespace {

// Compiled once, at first use; a pattern that failed to compile matches nothing.
bool full_match(const std::optional<std::regex>& re, std::string_view s) {
  return re && std::regex_match(s.begin(), s.end(), *re);
}
// std::regex reports a bad pattern by throwing. Uncaught, that would leave the static initialisers
// below unfinished, and each later call would try and throw again.
std::optional<std::regex> compile(const char* pattern) {
  try {
    return std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}
const std::optional<std::regex>& server_name_re() {
  // The optional group has to end in a letter or digit, so hyphens can stand only inside: "a" and
  // "my-server" match, "-a" and "a-" don't. One character plus up to 61 plus one gives the limit
  // of 63.
  static const auto re = compile("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}
const std::optional<std::regex>& header_name_re() {
  static const auto re = compile("^[A-Za-z0-9!#%&'*+.^_`|~-]{1,128}$");
  return re;
}
const std::optional<std::regex>& variable_name_re() {
  static const auto re = compile("^[A-Za-z_][A-Za-z0-9_]{0,127}$");
  return re;
}

// Works on ASCII letters only, so the result doesn't depend on the locale as it would with
// std::toupper; other bytes pass through unchanged.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

McpResult<void> control_rule(std::string_view label, std::string_view text) {
  if (has_control_char(text))
    return std::unexpected(
        McpServerError::invalid(std::string(label) + " must not contain control characters"));
  return {};
}

// Shared by plain env names, secret env names and the secret key of an auth header. Case is folded
// before the protected names are compared, so "ld_preload" is refused just like "LD_PRELOAD". The
// last prefix belongs to the names built by gateway_secret_env_var, which a configured variable
// could otherwise collide with.
McpResult<void> variable_rule(std::string_view label, std::string_view name) {
  const std::string l(label), n(name);
  if (!full_match(variable_name_re(), name))
    return std::unexpected(
        McpServerError::invalid(l + " '" + n + "' is not a valid variable name"));
  const std::string up = upper_ascii(name);
  if (up == "TALUVO_GATEWAY_BACKEND_SECRET" || up.starts_with("DYLD_") || up.starts_with("LD_") ||
      up.starts_with("TALUVO_MCP_SECRET_"))
    return std::unexpected(McpServerError::invalid(l + " '" + n + "' is protected"));
  return {};
}

struct ParsedUrl {
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
};

// Enough of URL parsing to judge scheme, host and embedded credentials.
std::optional<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  for (char c : url)
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\') return std::nullopt;
  out.scheme = lower_ascii(scheme);
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return out;  // no authority: no host
  rest.remove_prefix(2);
  // Without a path, query or fragment the search yields npos, and substr then takes everything
  // that is left.
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (auto c = userinfo.find(':'); c != std::string_view::npos) {
      out.user = userinfo.substr(0, c);
      out.password = std::string(userinfo.substr(c + 1));
    } else {
      out.user = userinfo;
    }
  }
  // From here on the authority is narrowed to what follows the host: nothing, or a ':' and the
  // port. Bracketed hosts take their own branch because the colons of an IPv6 address would
  // mislead the search for the port; "[::1]:8080" gives host "[::1]" and ":8080".
  std::string_view host = authority;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    authority = after;
  } else {
    auto c = host.rfind(':');
    authority = c == std::string_view::npos ? std::string_view{} : host.substr(c);
    host = host.substr(0, c == std::string_view::npos ? host.size() : c);
  }
  if (!authority.empty()) {
    auto port = authority.substr(1);
    if (port.size() > 5) return std::nullopt;
    for (char ch : port)
      if (ch < '0' || ch > '9') return std::nullopt;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  out.host = host;
  if ((out.scheme == "http" || out.scheme == "https") && out.host.empty()) return std::nullopt;
  return out;
}

}  // namespace

McpResult<void> validate_mcp_server_name(std::string_view name) {
  if (!full_match(server_name_re(), name))
    return std::unexpected(McpServerError::invalid(
        "server name must be 1-63 lowercase letters, digits or inner hyphens"));
  // The comparison is exact, which is enough because the pattern above has already turned away
  // capitals: "Xero" fails there and never reaches this list.
  static constexpr std::string_view reserved[] = {"taluvo", "silos", "channel-files",
                                                  "xero",   "wise",  "gog-workspace"};
  for (auto r : reserved)
    if (name == r)
      return std::unexpected(
          McpServerError::invalid("server name '" + std::string(name) + "' is reserved"));
  return {};
}

// Stops at the first broken rule and returns it. The name rule holds for both transports; after
// that each transport has its own checks, and the stdio branch returns without reaching the remote
// ones.
McpResult<void> validate_mcp_server_spec(const McpServerSpec& spec) {
  if (auto r = validate_mcp_server_name(spec.name); !r) return r;
  if (auto* s = std::get_if<StdioTransport>(&spec.transport)) {
    if (base::text::trim_ascii(s->command).empty())
      return std::unexpected(McpServerError::invalid("command must not be empty"));
    if (auto r = control_rule("command", s->command); !r) return r;
    for (const auto& a : s->args)
      if (auto r = control_rule("argument", a); !r) return r;
    for (const auto& [k, v] : s->env) {
      if (auto r = variable_rule("env", k); !r) return r;
      if (auto r = control_rule("env value", v); !r) return r;
    }
    // A key may appear only once across env and the secret keys. Each key is compared with those
    // before it, so with "A", "B", "A" the error comes at index 2, when j is 0.
    for (std::size_t i = 0; i < s->secret_env_keys.size(); ++i) {
      const auto& k = s->secret_env_keys[i];
      if (auto r = variable_rule("secret env", k); !r) return r;
      bool twice = s->env.contains(k);
      for (std::size_t j = 0; j < i && !twice; ++j) twice = s->secret_env_keys[j] == k;
      if (twice)
        return std::unexpected(McpServerError::invalid("secret env '" + k + "' is set twice"));
    }
    return {};
  }
  // Relies on there being just two transport types; a third would make std::get throw here and in
  // secret_keys.
  const auto& r = std::get<RemoteTransport>(spec.transport);
  // This has to come before parse_url, which refuses a space and a few punctuation characters but
  // doesn't look for control characters.
  if (auto c = control_rule("url", r.url); !c) return c;
  auto url = parse_url(r.url);
  if (!url) return std::unexpected(McpServerError::invalid("url is not a valid URL"));
  // The host test is needed although parse_url has one: "http:foo" has no "//", so parse_url
  // returns early with an empty host.
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return std::unexpected(McpServerError::invalid("url must be an http or https URL with a host"));
  if (!url->user.empty() || url->password)
    return std::unexpected(
        McpServerError::invalid("url must not embed credentials; use a secret header"));
  if (!r.auth_header) return {};
  const auto& h = *r.auth_header;
  if (!full_match(header_name_re(), h.header_name))
    return std::unexpected(McpServerError::invalid("auth header name is not a valid header name"));
  // HTTP header names are case-insensitive, so the reserved ones are compared in lower case;
  // "Host" and "HOST" are both refused.
  const std::string lower = lower_ascii(h.header_name);
  if (lower == "x-taluvo-gateway-secret" || lower == "x-taluvo-caller" || lower == "host" ||
      lower == "content-length")
    return std::unexpected(
        McpServerError::invalid("auth header '" + h.header_name + "' is reserved"));
  if (h.prefix)
    if (auto c = control_rule("auth header prefix", *h.prefix); !c) return c;
  return variable_rule("secret key", h.secret_key);
}

// The error texts carry the name of the secret but not its value, which keeps the value out of
// whatever shows or logs them. The limit counts bytes, not characters: 4096 passes, 4097 fails,
// and multi-byte text gets there sooner.
McpResult<void> validate_mcp_secret_value(std::string_view name, std::string_view value) {
  const std::string n(name);
  if (value.empty()) return std::unexpected(McpServerError::invalid("secret '" + n + "' is empty"));
  if (value.size() > 4096)
    return std::unexpected(McpServerError::invalid("secret '" + n + "' exceeds 4096 bytes"));
  if (has_control_char(value))
    return std::unexpected(
        McpServerError::invalid("secret '" + n + "' contains a control character"));
  if (value.find('"') != std::string_view::npos)
    return std::unexpected(McpServerError::invalid("secret '" + n + "' contains a quote"));
  if (value.find('\\') != std::string_view::npos)
    return std::unexpected(McpServerError::invalid("secret '" + n + "' contains a backslash"));
  return {};
}

// A secret to be set must be one that the spec in the same request uses. A secret to be cleared
// needs only a well-formed name, so a key that has just been dropped from the spec can still have
// its old value removed.
McpResult<void> validate_mcp_server_upsert(const McpServerUpsertRequest& request) {
  if (auto r = validate_mcp_server_spec(request.spec); !r) return r;
  const auto keys = request.spec.secret_keys();
  for (const auto& [name, value] : request.secrets) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end())
      return std::unexpected(
          McpServerError::invalid("secret '" + name + "' is not used by this server"));
    if (auto r = validate_mcp_secret_value(name, value); !r) return r;
  }
  for (const auto& name : request.clear_secrets) {
    if (auto r = variable_rule("secret key", name); !r) return r;
    if (request.secrets.contains(name))
      return std::unexpected(
          McpServerError::invalid("secret '" + name + "' is both set and cleared"));
  }
  return {};
}

// Covers only the keys the spec declares now. For a key taken out of a spec, the reference has to
// be built from the earlier spec.
std::vector<McpSecretRef> secret_refs_for_spec(const McpSecretScope& scope,
                                               const McpServerSpec& spec) {
  std::vector<McpSecretRef> out;
  for (auto& k : spec.secret_keys()) out.push_back(McpSecretRef{scope, spec.name, k});
  return out;
}

// In the Context7 entry one text serves as both header name and secret key. The key counts as
// declared although its label calls it optional, so needs_gateway_when_off is true for this preset
// even with nothing stored.
std::vector<McpServerPresetView> starter_mcp_servers() {
  std::vector<McpServerPresetView> out;
  out.push_back(
      {"context7", "Context7", "Up-to-date library documentation, served remotely by Context7.",
       false, "Context7 API key (optional)",
       McpServerSpec{"context7", false,
                     RemoteTransport{
                         "https://mcp.context7.com/mcp", StreamableHttp{},
                         RemoteAuthHeader{"CONTEXT7_API_KEY", std::nullopt, "CONTEXT7_API_KEY"}}}});
  out.push_back(
      {"fetch", "Fetch", "Fetches web pages for the agent.", true, std::nullopt,
       McpServerSpec{"fetch", false, StdioTransport{"uvx", {"mcp-server-fetch"}, {}, {}}}});
  out.push_back({"playwright", "Playwright", "Drives a browser on this Mac.", true, std::nullopt,
                 McpServerSpec{"playwright", false,
                               StdioTransport{"npx", {"-y", "@playwright/mcp@latest"}, {}, {}}}});
  return out;
}

namespace storage {
namespace {

// The name is checked before it becomes part of a path, and profile names follow the silo rules
// too. Silo "a" leads to mcp-servers/silos/a.json under the workspace.
McpResult<fs::path> list_path(const fs::path& w, std::string_view kind, std::string_view name) {
  if (auto v = validate_silo_name(name); !v)
    return std::unexpected(McpServerError::invalid("scope name: " + v.error().to_string()));
  return w / "mcp-servers" / std::string(kind) / (std::string(name) + ".json");
}

// A missing file passes, since reading then gives an empty list and writing creates the file. The
// path itself is examined, not what it links to, so a symbolic link fails as not regular.
McpResult<void> target_check(const fs::path& p) {
  auto st = lstat_path(p);
  if (st.absent()) return {};
  if (!st.exists()) return std::unexpected(McpServerError::io(base::files::os_error_text(st.err)));
  if (!S_ISREG(st.st.st_mode))
    return std::unexpected(McpServerError::corrupt(p.string() + " is not a regular file"));
  if (static_cast<std::uint64_t>(st.st.st_size) > kListLimit)
    return std::unexpected(McpServerError::corrupt(p.string() + " exceeds 65536 bytes"));
  return {};
}

McpResult<std::vector<McpServerSpec>> read_list(const fs::path& w, std::string_view kind,
                                                std::string_view name) {
  auto p = list_path(w, kind, name);
  if (!p) return std::unexpected(p.error());
  if (auto r = target_check(*p); !r) return std::unexpected(r.error());
  // The file can change between the check above and this open, so the type is tested again on the
  // open descriptor and the size on the bytes read. A file removed in that gap reads as an empty
  // list, just as if it had never been there.
  auto fd = open_read_nofollow(*p);
  if (!fd && fd.error() == ENOENT) return std::vector<McpServerSpec>{};
  if (!fd) return std::unexpected(McpServerError::io(base::files::os_error_text(fd.error())));
  auto st = fstat_fd(fd->get());
  if (!st) return std::unexpected(McpServerError::io(base::files::os_error_text(st.error())));
  if (!S_ISREG(st->st_mode))
    return std::unexpected(McpServerError::corrupt(p->string() + " is not a regular file"));
  // Asking for one byte more than allowed tells a file that is too large from one that exactly
  // fills the limit; a plain cap would cut the text off unnoticed.
  auto bytes = read_at_most(fd->get(), kListLimit + 1);
  if (!bytes) return std::unexpected(McpServerError::io(base::files::os_error_text(bytes.error())));
  if (bytes->size() > kListLimit)
    return std::unexpected(McpServerError::corrupt(p->string() + " exceeds 65536 bytes"));
  auto list = base::json::read<std::vector<McpServerSpec>>(*bytes);
  if (!list)
    return std::unexpected(McpServerError::corrupt(p->string() + ": " + list.error().to_string()));
  // One bad entry fails the whole list. The validation error is turned into a corrupt one, so
  // callers can tell a bad file from a bad request.
  for (const auto& s : *list)
    if (auto v = validate_mcp_server_spec(s); !v)
      return std::unexpected(McpServerError::corrupt(p->string() + ": " + v.error().to_string()));
  return std::move(*list);
}

// Does all the checking that needs no change on disk. check_list throws the text away and so acts
// as a dry run, while write_list goes on to store it; both therefore refuse the same lists.
McpResult<std::string> serialise(const fs::path& p, const std::vector<McpServerSpec>& servers) {
  for (const auto& s : servers)
    if (auto v = validate_mcp_server_spec(s); !v) return std::unexpected(v.error());
  auto text = base::json::try_write(servers, true);
  if (!text)
    return std::unexpected(
        McpServerError::invalid("servers do not serialise: " + text.error().message));
  // Keeps the writer within what read_list accepts, as a larger file could be written but not read
  // back.
  if (text->size() > kListLimit)
    return std::unexpected(McpServerError::invalid("server list exceeds 65536 bytes"));
  if (auto r = target_check(p); !r) return std::unexpected(r.error());
  return std::move(*text);
}

// Mode 0700 is set on existing directories as well as new ones, so looser permissions are
// tightened again at each write. A symbolic link is refused even if it points to a directory.
McpResult<void> prepare_dir(const fs::path& dir) {
  auto st = lstat_path(dir);
  if (st.absent()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(McpServerError::io(base::files::os_error_text(ec.value())));
  } else if (!st.exists()) {
    return std::unexpected(McpServerError::io(base::files::os_error_text(st.err)));
  } else if (!S_ISDIR(st.st.st_mode)) {
    return std::unexpected(McpServerError::corrupt(dir.string() + " is not a directory"));
  }
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(McpServerError::io(base::files::os_error_text(errno)));
  return {};
}

McpResult<void> check_list(const fs::path& w, std::string_view kind, std::string_view name,
                           const std::vector<McpServerSpec>& servers) {
  auto p = list_path(w, kind, name);
  if (!p) return std::unexpected(p.error());
  auto text = serialise(*p, servers);
  if (!text) return std::unexpected(text.error());
  return {};
}

McpResult<void> write_list(const fs::path& w, std::string_view kind, std::string_view name,
                           const std::vector<McpServerSpec>& servers) {
  auto p = list_path(w, kind, name);
  if (!p) return std::unexpected(p.error());
  auto text = serialise(*p, servers);
  if (!text) return std::unexpected(text.error());
  if (!p->has_parent_path())
    return std::unexpected(McpServerError::invalid("server file has no directory"));
  // The outer directory comes first, so it has been checked and closed to other users before the
  // inner one is created inside it.
  if (auto r = prepare_dir(w / "mcp-servers"); !r) return r;
  if (auto r = prepare_dir(p->parent_path()); !r) return r;
  auto wr = atomic_write_file(*p, *text);
  if (!wr) return std::unexpected(McpServerError::io(wr.error().message()));
  return {};
}

}  // namespace

// The folder words are plural, unlike the singular ones from scope_kind that go into account
// names; the two sets can't be swapped.
McpResult<std::vector<McpServerSpec>> read_silo_servers(const fs::path& w, std::string_view silo) {
  return read_list(w, "silos", silo);
}
McpResult<std::vector<McpServerSpec>> read_profile_servers(const fs::path& w,
                                                           std::string_view profile) {
  return read_list(w, "profiles", profile);
}
McpResult<void> check_silo_servers(const fs::path& w, std::string_view silo,
                                   const std::vector<McpServerSpec>& servers) {
  return check_list(w, "silos", silo, servers);
}
McpResult<void> check_profile_servers(const fs::path& w, std::string_view profile,
                                      const std::vector<McpServerSpec>& servers) {
  return check_list(w, "profiles", profile, servers);
}
McpResult<void> write_silo_servers(const fs::path& w, std::string_view silo,
                                   const std::vector<McpServerSpec>& servers) {
  return write_list(w, "silos", silo, servers);
}
McpResult<void> write_profile_servers(const fs::path& w, std::string_view profile,
                                      const std::vector<McpServerSpec>& servers) {
  return write_list(w, "profiles", profile, servers);
}
// A file that is already gone counts as success, so the call can be repeated. Keychain values are
// left alone: to clear them too, collect their references from the list before removing it.
McpResult<void> remove_silo_servers(const fs::path& w, std::string_view silo) {
  auto p = list_path(w, "silos", silo);
  if (!p) return std::unexpected(p.error());
  if (::unlink(p->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(McpServerError::io(base::files::os_error_text(errno)));
  return {};
}

}  // namespace storage

// Takes the profile from the agent settings if there are any, then from the marker file, then
// falls back to "taluvo". Only absence leads on to the next source; something present but
// unreadable or malformed is an error, so damage doesn't quietly move the silo to the default
// profile.
McpResult<std::string> silo_config_profile(const fs::path& workspace, std::string_view silo) {
  if (auto v = validate_silo_name(silo); !v)
    return std::unexpected(McpServerError::invalid("silo name: " + v.error().to_string()));
  auto rt = resolve_folder_runtime(workspace, silo);
  if (!rt) return std::unexpected(McpServerError::corrupt(rt.error().to_string()));
  fs::path folder;
  if (auto* s = std::get_if<FolderRuntime::System>(&rt->value)) {
    folder = s->metadata_dir;
  } else if (auto* o = std::get_if<FolderRuntime::OpenClaw>(&rt->value)) {
    folder = o->metadata_dir;
  } else if (auto* l = std::get_if<FolderRuntime::Local>(&rt->value)) {
    folder = l->state_dir;
  } else {
    // Other runtime kinds have no folder to search here, so they get the default at once.
    return std::string("taluvo");
  }
  auto env = agent_settings::read_optional(folder);
  if (!env) return std::unexpected(McpServerError::corrupt(env.error()));
  // Settings that exist have the last word, and the marker is then not looked at.
  if (*env) return (*env)->config_profile;
  const fs::path marker = folder / "config-profile";
  auto st = lstat_path(marker);
  if (st.absent()) return std::string("taluvo");
  if (!st.exists()) return std::unexpected(McpServerError::io(base::files::os_error_text(st.err)));
  if (!S_ISREG(st.st.st_mode) || st.st.st_size > 256)
    return std::unexpected(McpServerError::corrupt("config-profile marker is not a small file"));
  // Unlike in read_list, a file that vanishes between the check and the open is an error here.
  auto fd = open_read_nofollow(marker);
  if (!fd) return std::unexpected(McpServerError::io(base::files::os_error_text(fd.error())));
  auto bytes = read_at_most(fd->get(), 257);
  if (!bytes) return std::unexpected(McpServerError::io(base::files::os_error_text(bytes.error())));
  if (bytes->size() > 256)
    return std::unexpected(McpServerError::corrupt("config-profile marker is not a small file"));
  std::string name(base::text::trim_ascii(*bytes));
  // An empty or blank marker counts as no marker, not as a bad name.
  if (name.empty()) return std::string("taluvo");
  if (auto v = validate_silo_name(name); !v)
    return std::unexpected(
        McpServerError::corrupt("config-profile marker: " + v.error().to_string()));
  return name;
}

// Profile servers come first, then the silo's own, each in file order. A silo entry hides its
// profile namesake even when disabled: with "fetch" enabled in the profile and disabled in the
// silo, the first loop skips it as overridden and the second as disabled, so it is gone. Each
// result keeps the scope it came from, which is also part of its secrets' account names.
McpResult<std::vector<EffectiveMcpServer>> effective_silo_servers(const fs::path& w,
                                                                  std::string_view silo,
                                                                  std::string_view profile) {
  auto own = storage::read_silo_servers(w, silo);
  if (!own) return std::unexpected(own.error());
  auto prof = storage::read_profile_servers(w, profile);
  if (!prof) return std::unexpected(prof.error());
  std::vector<EffectiveMcpServer> out;
  // The silo list has to stay whole during this loop because its names are compared; its entries
  // are moved out only in the next one.
  for (auto& s : *prof) {
    bool overridden = std::any_of(own->begin(), own->end(),
                                  [&](const McpServerSpec& o) { return o.name == s.name; });
    if (!overridden && s.enabled) out.push_back({ProfileScope{std::string(profile)}, std::move(s)});
  }
  for (auto& s : *own)
    if (s.enabled) out.push_back({SiloScope{std::string(silo)}, std::move(s)});
  return out;
}

}  // namespace taluvo::core::mcp_servers
