/*
 * Checks the rules for MCP server settings: which specs, secret values and upserts are accepted,
 * how server lists are stored per silo and per profile, and how the two lists merge into what a
 * silo runs. It also covers the keychain names for MCP secrets, the settings for a folder's LLM
 * endpoint and the lookup of a silo's config profile. Storage tests work in a temporary directory
 * and compare exact error texts, so a reworded message fails here. The secrets test swaps a
 * process-wide store, while the others share no state.
 */
#include "taluvo/core/settings/mcp_servers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../test_support.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"

namespace ms = taluvo::core::mcp_servers;
namespace sec = taluvo::core::mcp_secrets;
namespace le = taluvo::core::llm_endpoint;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

namespace {
// The defaults give an enabled spec that passes validation, so a case has to state just the part
// it breaks.
ms::McpServerSpec stdio(std::string name, std::map<std::string, std::string> env = {},
                        std::vector<std::string> secrets = {}, bool enabled = true) {
  return {std::move(name), enabled,
          ms::StdioTransport{"npx", {}, std::move(env), std::move(secrets)}};
}
// The server name is fixed at "r", so a rejection in these cases comes from the URL or the header.
ms::McpServerSpec remote(std::string url, std::optional<ms::RemoteAuthHeader> h = std::nullopt) {
  return {"r", true, ms::RemoteTransport{std::move(url), ms::StreamableHttp{}, std::move(h)}};
}
// Success becomes the empty string, which lets one table hold accepted and rejected cases and
// still compare the whole message.
std::string err(const ms::McpResult<void>& r) {
  return r ? std::string() : r.error().to_string();
}
}  // namespace

TEST(McpServerValidation, Names) {
  // The long name is 26 + 26 + 11 = 63 letters, the longest allowed.
  for (auto ok :
       {"a", "taluvo-extra", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk"})
    EXPECT_EQ(err(ms::validate_mcp_server_name(ok)), "") << ok;
  // The last name has one letter more than the accepted one, 64 in all. The others break one rule
  // apiece: empty, hyphen at the start or end, upper case, underscore.
  for (auto bad : {"", "-a", "a-", "Ab", "a_b",
                   "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"})
    EXPECT_EQ(err(ms::validate_mcp_server_name(bad)),
              "invalid: server name must be 1-63 lowercase letters, digits or inner hyphens")
        << bad;
  // This name is well formed, so the refusal must come from the separate check for reserved names.
  EXPECT_EQ(err(ms::validate_mcp_server_name("gog-workspace")),
            "invalid: server name 'gog-workspace' is reserved");
}

TEST(McpServerValidation, Specs) {
  struct Case {
    ms::McpServerSpec spec;
    std::string error;
  };
  // The command is three spaces rather than an empty string, so the check has to ignore white
  // space before it decides that nothing is there.
  auto blank = stdio("s");
  std::get<ms::StdioTransport>(blank.transport).command = "   ";
  const std::vector<Case> cases = {
      {blank, "invalid: command must not be empty"},
      {stdio("s", {{"PATH", "/bin"}}), ""},
      {stdio("s", {{"1X", "v"}}), "invalid: env '1X' is not a valid variable name"},
      {stdio("s", {{"dyld_x", "v"}}), "invalid: env 'dyld_x' is protected"},
      {stdio("s", {{"Taluvo_Mcp_Secret_A", "v"}}),
       "invalid: env 'Taluvo_Mcp_Secret_A' is protected"},
      {stdio("s", {}, {"K", "K"}), "invalid: secret env 'K' is set twice"},
      {stdio("s", {{"K", "v"}}, {"K"}), "invalid: secret env 'K' is set twice"},
      {remote("ftp://h/mcp"), "invalid: url must be an http or https URL with a host"},
      {remote("http:///mcp"), "invalid: url is not a valid URL"},
      {remote("https://user@h/mcp"),
       "invalid: url must not embed credentials; use a secret header"},
      {remote("https://:pw@h/mcp"), "invalid: url must not embed credentials; use a secret header"},
      {remote("http://127.0.0.1:8080/mcp"), ""},
      {remote("https://h/mcp", ms::RemoteAuthHeader{"X-Taluvo-Caller", std::nullopt, "K"}),
       "invalid: auth header 'X-Taluvo-Caller' is reserved"},
      {remote("https://h/mcp", ms::RemoteAuthHeader{"Authorization", "Bearer ", "API_TOKEN"}), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(ms::validate_mcp_server_spec(c.spec)), c.error) << c.error;
}

TEST(McpServerValidation, SecretsAndUpserts) {
  EXPECT_EQ(err(ms::validate_mcp_secret_value("K", "")), "invalid: secret 'K' is empty");
  // The limit is inclusive: 4096 bytes pass and 4097 fail.
  EXPECT_EQ(err(ms::validate_mcp_secret_value("K", std::string(4096, 'x'))), "");
  EXPECT_EQ(err(ms::validate_mcp_secret_value("K", std::string(4097, 'x'))),
            "invalid: secret 'K' exceeds 4096 bytes");
  EXPECT_EQ(err(ms::validate_mcp_secret_value("K", "a\tb")),
            "invalid: secret 'K' contains a control character");
  // The spec declares K as its one secret key, so a value for OTHER would belong to nothing and
  // the upsert is refused.
  ms::McpServerUpsertRequest up{stdio("s", {}, {"K"}), {{"OTHER", "v"}}, {}};
  EXPECT_EQ(err(ms::validate_mcp_server_upsert(up)),
            "invalid: secret 'OTHER' is not used by this server");
  up.secrets = {{"K", "v"}};
  up.clear_secrets = {"K"};
  EXPECT_EQ(err(ms::validate_mcp_server_upsert(up)), "invalid: secret 'K' is both set and cleared");
  // GONE is not declared by the spec either, yet clearing it is allowed. That differs from setting
  // an undeclared key, and lets an edit drop a key and its stored value together.
  up.clear_secrets = {"GONE"};
  EXPECT_EQ(err(ms::validate_mcp_server_upsert(up)), "");

  // For a stdio server the answer follows the argument. An SSE server needs the gateway even when
  // the argument is false.
  EXPECT_FALSE(stdio("s").needs_gateway_when_off(false));
  EXPECT_TRUE(stdio("s").needs_gateway_when_off(true));
  ms::McpServerSpec sse{"r", true, ms::RemoteTransport{"https://h", ms::Sse{}, std::nullopt}};
  EXPECT_TRUE(sse.needs_gateway_when_off(false));
}

TEST(McpServerValidation, PresetsAreValidAndDisabled) {
  auto presets = ms::starter_mcp_servers();
  ASSERT_EQ(presets.size(), 3u);
  // Presets must pass the same validation as user input, and must start disabled so that adding
  // one does not run it.
  for (const auto& p : presets) {
    EXPECT_FALSE(p.spec.enabled) << p.id;
    EXPECT_EQ(err(ms::validate_mcp_server_spec(p.spec)), "") << p.id;
  }
  // The exact text pins the field order and shows that an empty env and an empty secret list are
  // written out, not left off.
  EXPECT_EQ(
      taluvo::base::json::write(presets[1].spec),
      R"({"name":"fetch","enabled":false,"transport":{"kind":"stdio","command":"uvx","args":["mcp-server-fetch"],"env":{},"secret_env_keys":[]}})");
  // The closing brace straight after the kind means this inner object carries no other field.
  EXPECT_NE(
      taluvo::base::json::write(presets[0].spec).find(R"("transport":{"kind":"streamable_http"})"),
      std::string::npos);
}

TEST(McpServerStorage, ListFiles) {
  TempDir w;
  // Reading a list that was not saved yet yields an empty list and must not create the folder as a
  // side effect.
  EXPECT_TRUE(ms::storage::read_silo_servers(w.path(), "s1")->empty());
  EXPECT_FALSE(fs::exists(w.path() / "mcp-servers"));
  // Saving an empty list writes "[]" and keeps the file, so it does not act as a delete.
  ASSERT_TRUE(ms::storage::write_silo_servers(w.path(), "s1", {}));
  const fs::path file = w.path() / "mcp-servers" / "silos" / "s1.json";
  EXPECT_EQ(read_file(file), "[]");
  ASSERT_TRUE(ms::storage::write_silo_servers(w.path(), "s1", {stdio("a")}));
  EXPECT_TRUE(read_file(file).starts_with(
      "[\n  {\n    \"name\": \"a\",\n    \"enabled\": true,\n    \"transport\": {"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ms::storage::read_silo_servers(w.path(), "s1")->at(0).name, "a");

  // One byte over the limit. Blanks are not valid JSON either, so the size message shows that the
  // size is tested before parsing.
  write_file(file, std::string(65537, ' '));
  EXPECT_EQ(ms::storage::read_silo_servers(w.path(), "s1").error().to_string(),
            "corrupt: " + file.string() + " exceeds 65536 bytes");
  // This JSON has the right shape and fails on the reserved name, so specs are validated again
  // when read, not just when saved. The inner "invalid" error is wrapped as "corrupt" because it
  // comes from a file.
  write_file(
      file,
      R"([{"name":"silos","enabled":true,"transport":{"kind":"stdio","command":"x","args":[],"env":{},"secret_env_keys":[]}}])");
  EXPECT_EQ(ms::storage::read_silo_servers(w.path(), "s1").error().to_string(),
            "corrupt: " + file.string() + ": invalid: server name 'silos' is reserved");
  fs::remove(file);
  // The link points at a file that does not exist. The write must report it instead of following
  // the link and creating x.json, or replacing the link.
  fs::create_symlink(w.path() / "x.json", file);
  EXPECT_EQ(ms::storage::write_silo_servers(w.path(), "s1", {}).error().to_string(),
            "corrupt: " + file.string() + " is not a regular file");
  EXPECT_TRUE(ms::storage::read_silo_servers(w.path(), ".hidden")
                  .error()
                  .to_string()
                  .starts_with("invalid: scope name: "));
  std::vector<ms::McpServerSpec> huge(1, stdio("a"));
  // 4000 arguments of 20 bytes are 80000 bytes before quotes and commas, well over 65536. The
  // error kind is "invalid", not "corrupt", since the oversized list is the caller's input.
  std::get<ms::StdioTransport>(huge[0].transport).args.assign(4000, std::string(20, 'x'));
  EXPECT_EQ(ms::storage::check_profile_servers(w.path(), "taluvo", huge).error().to_string(),
            "invalid: server list exceeds 65536 bytes");
}

TEST(McpServerStorage, EffectiveServersPreferTheSilo) {
  TempDir w;
  // Both lists define b, and this overlap decides the test: the silo's entry has to replace the
  // profile's.
  ASSERT_TRUE(ms::storage::write_profile_servers(w.path(), "taluvo", {stdio("a"), stdio("b")}));
  ASSERT_TRUE(ms::storage::write_silo_servers(w.path(), "s1", {stdio("b"), stdio("c")}));
  // Reads from disk on each call, so the second use sees the list written in between. The scope
  // prefix shows which list an entry came from.
  auto names = [&] {
    std::vector<std::string> out;
    // Named: a range-for over a temporary's value() would outlive the temporary.
    auto servers = ms::effective_silo_servers(w.path(), "s1", "taluvo");
    for (const auto& e : servers.value())
      out.push_back(std::string(ms::scope_kind(e.scope)) + ":" + e.spec.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"profile:a", "silo:b", "silo:c"}));
  // Turning b off in the silo also hides the profile's enabled b. Names must therefore be merged
  // before disabled entries are dropped; in the opposite order profile:b would come back.
  ASSERT_TRUE(
      ms::storage::write_silo_servers(w.path(), "s1", {stdio("b", {}, {}, false), stdio("c")}));
  EXPECT_EQ(names(), (std::vector<std::string>{"profile:a", "silo:c"}));
}

TEST(McpSecrets, AccountsAndStore) {
  auto store = std::make_shared<taluvo::platform::MemorySecretStore>();
  // The store is set for the whole process, which is how ks below reaches it without being handed
  // it.
  taluvo::core::set_keychain_secret_store(store);
  // The two references differ in scope kind alone, so any name derived from them has to include
  // the kind or a silo and a profile would share a secret.
  ms::McpSecretRef silo{ms::SiloScope{"My Silo"}, "fetch", "API_KEY"};
  ms::McpSecretRef prof{ms::ProfileScope{"My Silo"}, "fetch", "API_KEY"};
  EXPECT_EQ(sec::KeychainMcpSecretStore::account_name(silo), "mcp:silo:My%20Silo:fetch:API_KEY");
  EXPECT_EQ(sec::KeychainMcpSecretStore::account_name(prof), "mcp:profile:My%20Silo:fetch:API_KEY");
  const auto var = sec::gateway_secret_env_var(silo);
  // The prefix takes 18 characters, which leaves 24 for the part that tells secrets apart.
  EXPECT_EQ(var.size(), 42u);
  EXPECT_TRUE(var.starts_with("TALUVO_MCP_SECRET_"));
  EXPECT_NE(var, sec::gateway_secret_env_var(prof));

  sec::KeychainMcpSecretStore ks("unused");
  // A secret that was not stored is an empty optional inside a successful result, and clearing it
  // succeeds too.
  EXPECT_EQ(ks.get(silo).value(), std::nullopt);
  EXPECT_TRUE(ks.clear(silo));
  ASSERT_TRUE(ks.store(silo, "s3cret"));
  EXPECT_EQ(ks.get(silo).value(), "s3cret");
  EXPECT_EQ(ks.get(prof).value(), std::nullopt);
  // Detaches the memory store so that later tests in this process do not read from it.
  taluvo::core::set_keychain_secret_store(nullptr);
}

TEST(LlmEndpoint, UpsertViewAndStorage) {
  TempDir d;
  // The blanks around the address must be gone from the validated config.
  le::FolderLlmEndpointUpsertRequest up{"  http://127.0.0.1:8000  ", std::nullopt, std::nullopt,
                                        false};
  auto cfg = le::validate_endpoint_upsert(up);
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_EQ(cfg->address, "http://127.0.0.1:8000");
  auto view = le::build_llm_endpoint_view(*cfg, false).value();
  EXPECT_TRUE(view.is_loopback);
  EXPECT_EQ(view.data_label, le::EndpointDataLabel::ThisMac);

  up.locality_override = le::EndpointLocalityOverride::AnotherMac;
  EXPECT_EQ(le::validate_endpoint_upsert(up).error().to_string(),
            "invalid override: an address on this Mac can only be marked remote");
  // The address is unusable as well, yet the secret error is the one reported, so that check runs
  // first.
  le::FolderLlmEndpointUpsertRequest both{"not even a url", std::nullopt, "k", true};
  EXPECT_EQ(le::validate_endpoint_upsert(both).error().to_string(),
            "invalid secret: a key cannot be set and cleared at once");

  // Written as b then a, and expected back as a then b, so the listing sorts. The hidden file and
  // the one without a .json ending must be skipped.
  ASSERT_TRUE(le::storage::write_silo_llm_endpoint(d.path(), "b", *cfg));
  ASSERT_TRUE(le::storage::write_silo_llm_endpoint(d.path(), "a", *cfg));
  write_file(d.path() / "llm-endpoints" / ".x.json", "{}");
  write_file(d.path() / "llm-endpoints" / "notes.txt", "");
  EXPECT_EQ(le::storage::list_configured_llm_endpoint_silos(d.path()).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(le::storage::read_silo_llm_endpoint(d.path(), "a").value()->address,
            "http://127.0.0.1:8000");
  // One unknown key makes the whole setting corrupt instead of being ignored.
  write_file(d.path() / "llm-endpoints" / "a.json",
             R"({"address":"http://127.0.0.1:8000","locality_override":null,"x":1})");
  EXPECT_TRUE(le::storage::read_silo_llm_endpoint(d.path(), "a")
                  .error()
                  .to_string()
                  .starts_with("corrupt endpoint setting: "));
  write_file(d.path() / "llm-endpoints" / "a.json", std::string(16385, ' '));
  EXPECT_TRUE(le::storage::read_silo_llm_endpoint(d.path(), "a")
                  .error()
                  .to_string()
                  .ends_with(": exceeds 16384 bytes"));
  // Deleting a setting that was not written counts as success.
  EXPECT_TRUE(le::storage::delete_silo_llm_endpoint(d.path(), "zz"));
  auto def = le::default_llm_endpoint_view();
  EXPECT_FALSE(def.configured);
  EXPECT_TRUE(def.applies);
}

TEST(McpServerStorage, SiloConfigProfile) {
  TempDir w;
  const fs::path meta = w.path() / "silo_metadata" / "oc";
  fs::create_directories(w.path() / "silos" / "oc");
  fs::create_directories(w.path() / "silos" / "plain");
  // This silo has no metadata folder at all and gets the default profile.
  EXPECT_EQ(ms::silo_config_profile(w.path(), "plain").value(), "taluvo");
  // The agent-runtime marker does not affect the profile, which stays at the default until
  // config-profile exists.
  write_file(meta / "agent-runtime", "openclaw");
  EXPECT_EQ(ms::silo_config_profile(w.path(), "oc").value(), "taluvo");
  write_file(meta / "config-profile", "  vexa-silo\n");
  EXPECT_EQ(ms::silo_config_profile(w.path(), "oc").value(), "vexa-silo");
  // An oversized marker is an error and must not fall back to the default, which would hide the
  // damage.
  write_file(meta / "config-profile", std::string(300, 'a'));
  EXPECT_EQ(ms::silo_config_profile(w.path(), "oc").error().to_string(),
            "corrupt: config-profile marker is not a small file");
  fs::remove(meta / "config-profile");
  // The link target is a small regular file, so the refusal is about the link itself.
  fs::create_symlink(meta / "agent-runtime", meta / "config-profile");
  EXPECT_EQ(ms::silo_config_profile(w.path(), "oc").error().to_string(),
            "corrupt: config-profile marker is not a small file");
  EXPECT_TRUE(ms::silo_config_profile(w.path(), "a/b")
                  .error()
                  .to_string()
                  .starts_with("invalid: silo name: "));
}
