/*
 * Models an MCP server as plain data and fixes the JSON shape of that data. A spec says how a
 * server is reached and names the secrets it needs, while secret values arrive beside it in an
 * upsert request and are addressed by scope, server and key. The storage functions handle lists of
 * specs for one silo or one profile, and effective_silo_servers combines the two into entries that
 * keep their scope. Failures come back as McpServerError inside McpResult. The Record and Sum
 * specializations describe the types to the JSON codec, so a new member reaches JSON only once its
 * fields tuple names it.
 */
#pragma once

// MCP servers that users attach to a silo or a goose configuration profile: the server record,
// its validation, the starter presets, the list files under W/mcp-servers and the list in effect
// for a silo.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::core::mcp_servers {

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Only names belong here, because this list goes into JSON with the rest of the spec. The same
  // holds for env above, which is written with its values in plain text.
  std::vector<std::string> secret_env_keys;
};

// Both types are empty because the choice of alternative is all they express. A
// default-constructed RemoteMcpTransport is StreamableHttp, its first alternative.
struct StreamableHttp {};
struct Sse {};
using RemoteMcpTransport = std::variant<StreamableHttp, Sse>;

struct RemoteAuthHeader {
  std::string header_name;
  // No prefix and an empty prefix are different values, also in JSON: the first is written as
  // null, the second as "".
  std::optional<std::string> prefix;
  std::string secret_key;
};

struct RemoteTransport {
  std::string url;
  RemoteMcpTransport transport;
  std::optional<RemoteAuthHeader> auth_header;
};

using McpTransportSpec = std::variant<StdioTransport, RemoteTransport>;

// A default-constructed spec is disabled and holds a StdioTransport with an empty command, the
// first alternative of McpTransportSpec. To describe a remote server, assign a RemoteTransport to
// transport before setting its url.
struct McpServerSpec {
  std::string name;
  bool enabled = false;
  McpTransportSpec transport;

  std::vector<std::string> secret_keys() const;
  bool needs_gateway_when_off(bool stored) const;
};

// Secret values stay outside spec, so writing the spec does not write them. The map holds at most
// one new value per key, while clear_secrets is a plain list of keys and can contain duplicates.
struct McpServerUpsertRequest {
  McpServerSpec spec;
  std::map<std::string, std::string> secrets;
  std::vector<std::string> clear_secrets;
};

// The two scopes have the same member but separate types, so a silo and a profile that share a
// name stay distinct. With the name "work" they are written as {"kind":"silo","name":"work"} and
// {"kind":"profile","name":"work"}.
struct SiloScope {
  std::string name;
};
struct ProfileScope {
  std::string name;
};
using McpSecretScope = std::variant<SiloScope, ProfileScope>;
std::string_view scope_kind(const McpSecretScope& s) noexcept;
// The result is a reference, so keep the scope alive for as long as it is used and do not hold on
// to the name of a temporary.
const std::string& scope_name(const McpSecretScope& s) noexcept;

// Addresses one secret without holding its value. By the format documented at
// KeychainMcpSecretStore::account_name, profile "work", server "fetch" and key "TOKEN" give
// "mcp:profile:work:fetch:TOKEN", so renaming a server makes its references point to another
// keychain item.
struct McpSecretRef {
  McpSecretScope scope;
  std::string server;
  std::string key;
};

// The members after spec are not part of the JSON of McpServerSpec, so whoever builds a summary
// has to supply them; left alone, they read as false or empty.
struct McpServerSummary {
  McpServerSpec spec;
  bool has_secret = false;
  std::vector<std::string> secret_keys_set;
  std::optional<std::string> inherited_from_profile;
  bool unsandboxed_host = false;
  bool needs_gateway = false;
};

struct McpServerPresetView {
  std::string id;
  std::string display_name;
  std::string description;
  bool unsandboxed_host = false;
  std::optional<std::string> secret_label;
  McpServerSpec spec;
};

struct McpServerListView {
  McpSecretScope scope;
  std::vector<McpServerSummary> servers;
  std::vector<McpServerPresetView> presets;
  std::string unsandboxed_stdio_notice;
};

// A string_view does not convert to std::string implicitly, so initializing
// unsandboxed_stdio_notice from this constant takes an explicit std::string, whereas plain
// assignment works.
inline constexpr std::string_view kUnsandboxedStdioNotice =
    "Host stdio servers run unsandboxed on this Mac with your user account's permissions (like "
    "finance). Secrets are held by the host and injected at the gateway.";

// New errors come from the three factories, since the constructor is private. Each factory puts
// the word for its kind in front, so invalid("empty name") yields "invalid: empty name"; pass the
// bare message or the prefix appears twice.
class McpServerError {
 public:
  enum class Kind { Invalid, Io, Corrupt };
  static McpServerError invalid(std::string t) { return {Kind::Invalid, "invalid: " + t}; }
  static McpServerError io(std::string os_text) { return {Kind::Io, "io: " + os_text}; }
  static McpServerError corrupt(std::string t) { return {Kind::Corrupt, "corrupt: " + t}; }
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const { return text_; }

 private:
  // Has to stay non-explicit: the factories return a braced list, which would not compile with an
  // explicit constructor.
  McpServerError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using McpResult = std::expected<T, McpServerError>;

McpResult<void> validate_mcp_server_name(std::string_view name);
McpResult<void> validate_mcp_server_spec(const McpServerSpec& spec);
McpResult<void> validate_mcp_secret_value(std::string_view name, std::string_view value);
McpResult<void> validate_mcp_server_upsert(const McpServerUpsertRequest& request);
std::vector<McpSecretRef> secret_refs_for_spec(const McpSecretScope& scope,
                                               const McpServerSpec& spec);
// The three presets, all disabled. Fetch and Playwright run packages that their launchers
// fetch at run time; they are offered switched off for the user to judge.
std::vector<McpServerPresetView> starter_mcp_servers();

// The scope stays with the spec because the merged vector mixes servers of a profile and of a
// silo, and secret_refs_for_spec needs both to build its references.
struct EffectiveMcpServer {
  McpSecretScope scope;
  McpServerSpec spec;
};

// The goose configuration profile of a silo ("taluvo" for a plain folder). Blocking.
McpResult<std::string> silo_config_profile(const std::filesystem::path& workspace,
                                           std::string_view silo);
// The profile's servers not overridden by the silo's, then the silo's; disabled ones left out.
McpResult<std::vector<EffectiveMcpServer>> effective_silo_servers(
    const std::filesystem::path& workspace, std::string_view silo, std::string_view profile);

namespace storage {
inline constexpr std::size_t kListLimit = 65536;
// An empty vector is a successful result and differs from an error. Test the result first, since
// dereferencing a std::expected that holds an error is undefined behaviour.
McpResult<std::vector<McpServerSpec>> read_silo_servers(const std::filesystem::path& workspace,
                                                        std::string_view silo);
McpResult<std::vector<McpServerSpec>> read_profile_servers(const std::filesystem::path& workspace,
                                                           std::string_view profile);
McpResult<void> check_silo_servers(const std::filesystem::path& workspace, std::string_view silo,
                                   const std::vector<McpServerSpec>& servers);
McpResult<void> check_profile_servers(const std::filesystem::path& workspace,
                                      std::string_view profile,
                                      const std::vector<McpServerSpec>& servers);
McpResult<void> write_silo_servers(const std::filesystem::path& workspace, std::string_view silo,
                                   const std::vector<McpServerSpec>& servers);
McpResult<void> write_profile_servers(const std::filesystem::path& workspace,
                                      std::string_view profile,
                                      const std::vector<McpServerSpec>& servers);
McpResult<void> remove_silo_servers(const std::filesystem::path& workspace, std::string_view silo);
}  // namespace storage

}  // namespace taluvo::core::mcp_servers

namespace taluvo::base::json {
namespace ms = core::mcp_servers;
// An explicit specialization must be declared before the first use that would instantiate the
// primary template. Keeping these in the header of the types they describe means that code which
// sees a type sees its JSON description too.
template <>
struct Record<ms::StreamableHttp> {
  static constexpr std::string_view expecting = "unit variant RemoteMcpTransport::StreamableHttp";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ms::Sse> {
  static constexpr std::string_view expecting = "unit variant RemoteMcpTransport::Sse";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Sum<ms::RemoteMcpTransport> {
  static constexpr std::string_view expecting = "internally tagged enum RemoteMcpTransport";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{variant<ms::StreamableHttp>("streamable_http"), variant<ms::Sse>("sse")};
};
template <>
struct Record<ms::RemoteAuthHeader> {
  using T = ms::RemoteAuthHeader;
  static constexpr std::string_view expecting = "struct RemoteAuthHeader";
  // With write_null an empty optional keeps its key, so a header without a prefix has
  // "prefix":null instead of lacking the key.
  static constexpr auto fields =
      std::tuple{field("header_name", &T::header_name), field("prefix", &T::prefix, write_null),
                 field("secret_key", &T::secret_key)};
};
template <>
struct Record<ms::StdioTransport> {
  using T = ms::StdioTransport;
  static constexpr std::string_view expecting = "struct variant McpTransportSpec::Stdio";
  static constexpr auto fields =
      std::tuple{field("command", &T::command), field("args", &T::args), field("env", &T::env),
                 field("secret_env_keys", &T::secret_env_keys)};
};
template <>
struct Record<ms::RemoteTransport> {
  using T = ms::RemoteTransport;
  static constexpr std::string_view expecting = "struct variant McpTransportSpec::Remote";
  static constexpr auto fields =
      std::tuple{field("url", &T::url), field("transport", &T::transport),
                 field("auth_header", &T::auth_header, write_null)};
};
// A remote server carries the tag on two levels, as in
// {"kind":"remote","url":"...","transport":{"kind":"sse"},"auth_header":null}. They do not clash
// because the inner tag belongs to the nested object, but no alternative may itself have a field
// called "kind".
template <>
struct Sum<ms::McpTransportSpec> {
  static constexpr std::string_view expecting = "internally tagged enum McpTransportSpec";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{variant<ms::StdioTransport>("stdio"), variant<ms::RemoteTransport>("remote")};
};
template <>
struct Record<ms::McpServerSpec> {
  using T = ms::McpServerSpec;
  static constexpr std::string_view expecting = "struct McpServerSpec";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("enabled", &T::enabled),
                                            field("transport", &T::transport)};
};
template <>
struct Record<ms::McpServerUpsertRequest> {
  using T = ms::McpServerUpsertRequest;
  static constexpr std::string_view expecting = "struct McpServerUpsertRequest";
  static constexpr auto fields =
      std::tuple{field("spec", &T::spec), field("secrets", &T::secrets, default_init),
                 field("clear_secrets", &T::clear_secrets, default_init)};
};
template <>
struct Record<ms::SiloScope> {
  static constexpr std::string_view expecting = "struct variant McpSecretScope::Silo";
  static constexpr auto fields = std::tuple{field("name", &ms::SiloScope::name)};
};
template <>
struct Record<ms::ProfileScope> {
  static constexpr std::string_view expecting = "struct variant McpSecretScope::Profile";
  static constexpr auto fields = std::tuple{field("name", &ms::ProfileScope::name)};
};
// Both alternatives have the single field "name", so on reading only the tag can tell a silo from
// a profile.
template <>
struct Sum<ms::McpSecretScope> {
  static constexpr std::string_view expecting = "internally tagged enum McpSecretScope";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{variant<ms::SiloScope>("silo"), variant<ms::ProfileScope>("profile")};
};
template <>
struct Record<ms::McpServerSummary> {
  using T = ms::McpServerSummary;
  static constexpr std::string_view expecting = "struct McpServerSummary";
  // The quoted names are the JSON contract and do not depend on the C++ members: renaming a member
  // leaves the output as it was, changing a literal breaks its readers.
  static constexpr auto fields =
      std::tuple{field("spec", &T::spec),
                 field("has_secret", &T::has_secret),
                 field("secret_keys_set", &T::secret_keys_set),
                 field("inherited_from_profile", &T::inherited_from_profile, write_null),
                 field("unsandboxed_host", &T::unsandboxed_host),
                 field("needs_gateway", &T::needs_gateway)};
};
template <>
struct Record<ms::McpServerPresetView> {
  using T = ms::McpServerPresetView;
  static constexpr std::string_view expecting = "struct McpServerPresetView";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("display_name", &T::display_name),
                                            field("description", &T::description),
                                            field("unsandboxed_host", &T::unsandboxed_host),
                                            field("secret_label", &T::secret_label, write_null),
                                            field("spec", &T::spec)};
};
template <>
struct Record<ms::McpServerListView> {
  using T = ms::McpServerListView;
  static constexpr std::string_view expecting = "struct McpServerListView";
  // Servers and presets are lists of different records, but in both the server's own settings sit
  // one level down, under "spec".
  static constexpr auto fields = std::tuple{
      field("scope", &T::scope), field("servers", &T::servers), field("presets", &T::presets),
      field("unsandboxed_stdio_notice", &T::unsandboxed_stdio_notice)};
};
}  // namespace taluvo::base::json
