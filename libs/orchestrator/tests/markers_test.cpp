/*
 * Exercises the readers and writers of the small marker files that describe a silo, using real
 * files in a temporary workspace. A marker that cannot be used gives a fallback value, often with
 * a logged warning, so many tests check both. Some readers first ask a SettingsLookup passed in by
 * the caller and turn to the marker when it reports no active settings. Routes and ports can also
 * come from the OpenClaw config, and the bootstrap tests show how absent markers are filled in
 * from it.
 */
#include "taluvo/orchestrator/markers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/base/log.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = taluvo::orchestrator;
using taluvo::core::AgentRuntime;
using taluvo::core::SandboxPosture;
using taluvo::core::SiloRoutingMode;

// Truncates on open, so a test can write the same marker again to replace its value.
void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Holds a silo named alpha whose markers live in the metadata directory, and captures log output
// for the length of each test.
class Markers : public ::testing::Test {
 protected:
  // The paths below are initialised from the members declared before them, so this order must
  // stay: tmp, workspace, then the rest.
  taluvo::testing::TempDir tmp{"orch-markers-"};
  fs::path workspace = tmp.path();
  fs::path data = workspace / ".taluvo";
  fs::path folder = workspace / "silos" / "alpha";
  fs::path meta = data / "silo_metadata" / "alpha";

  void SetUp() override {
    fs::create_directories(folder);
    put(meta / "agent-runtime", "openclaw");  // an OpenClaw silo: markers in the metadata dir
  }
  // Messages pile up over the whole test. Tests that make several calls therefore look at the last
  // entry, not the whole list.
  std::vector<std::string> warnings() const { return capture.messages(orch::DISCOVERY_LOG_TARGET); }
  taluvo::base::log::testing::Capture capture;
};

// The reserved silo keeps its metadata dir as marker dir whatever the marker says, so it shows
// the reader's own spelling rules.
TEST_F(Markers, AgentRuntimeSpellings) {
  struct Case {
    std::string content;
    AgentRuntime want;
    std::vector<std::string> warnings;
  };
  // Surrounding whitespace is trimmed but case counts, so "Goose" falls back to OpenClaw with a
  // warning. The 129-character value falls back too, but without that warning.
  const Case cases[] = {
      {"goose\n", AgentRuntime::Goose, {}},
      {"  openclaw  ", AgentRuntime::OpenClaw, {}},
      {"Goose",
       AgentRuntime::OpenClaw,
       {"unrecognised agent-runtime marker value \"Goose\"; treating as \"openclaw\""}},
      {std::string(129, 'g'), AgentRuntime::OpenClaw, {}},
  };
  const fs::path system = workspace / "silos" / "system";
  fs::create_directories(system);
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the warnings of earlier rows out of the comparison.
    taluvo::base::log::testing::Capture cap;
    put(data / "silo_metadata" / "system" / "agent-runtime", c.content);
    EXPECT_EQ(orch::read_agent_runtime(data, system), c.want) << c.content;
    EXPECT_EQ(cap.messages(orch::DISCOVERY_LOG_TARGET), c.warnings) << c.content;
  }
  // Without any marker: OpenClaw, silently.
  fs::remove(data / "silo_metadata" / "system" / "agent-runtime");
  EXPECT_EQ(orch::read_agent_runtime(data, system), AgentRuntime::OpenClaw);
}

TEST(RoutingModeMarker, Spellings) {
  // Case is ignored, underscore and hyphen are equal, and quotes are stripped even when just the
  // opening one is there. A space is not a separator and "cloud" is not a short form. Unknown and
  // nullopt differ: the first is a word the parser accepts, the second means it did not recognise
  // the text.
  const std::pair<std::string_view, std::optional<SiloRoutingMode>> cases[] = {
      {"Direct_OpenAI", SiloRoutingMode::DirectOpenAI},
      {"\"DirectOpenAI\"", SiloRoutingMode::DirectOpenAI},
      {"direct-openai", SiloRoutingMode::DirectOpenAI},
      {"TALUVO_CLOUD", SiloRoutingMode::TaluvoCloud},
      {"\"ollama", SiloRoutingMode::Ollama},
      {"unknown", SiloRoutingMode::Unknown},
      {"\"Unknown\"", SiloRoutingMode::Unknown},
      {"direct openai", std::nullopt},
      {"cloud", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(orch::parse_routing_mode_marker(text), want) << text;
}

TEST(TrustedPort, Parsing) {
  // Accepts 1 to 65535 with an optional plus sign. "0000080" is refused although its value, 80, is
  // in range, so the written form matters as well as the number.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"+8080", 8080},           {"8080", 8080},       {"65535", 65535},
      {"0", std::nullopt},       {"-1", std::nullopt}, {"65536", std::nullopt},
      {"80 81", std::nullopt},   {"+", std::nullopt},  {"", std::nullopt},
      {"0000080", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(orch::parse_trusted_port(text), want) << text;
}

TEST_F(Markers, TrustedPortFromFile) {
  // The file reader copes with the newline after the number. A marker holding "0" then reads as no
  // port at all, just as an absent one would.
  put(meta / "trusted-port", "+8080\n");
  EXPECT_EQ(orch::read_trusted_port_marker(data, folder), 8080);
  put(meta / "trusted-port", "0");
  EXPECT_EQ(orch::read_trusted_port_marker(data, folder), std::nullopt);
}

TEST_F(Markers, SymlinkedSandboxPostureIsIgnoredAndNotReplaced) {
  // The link target holds a valid "off", so getting Enforce proves that the link was not followed.
  put(workspace / "elsewhere", "off");
  fs::create_symlink(workspace / "elsewhere", meta / "sandbox-posture");
  EXPECT_EQ(orch::read_sandbox_posture(data, folder), SandboxPosture::Enforce);
  // Seeding must not write through the link or replace it; the checks below look at both the link
  // and its target.
  orch::ensure_sandbox_posture_marker(data, folder);
  EXPECT_TRUE(fs::is_symlink(meta / "sandbox-posture"));
  EXPECT_EQ(taluvo::testing::read_file(workspace / "elsewhere"), "off");
  auto w = warnings();
  ASSERT_FALSE(w.empty());
  // The posture was read before the seeding call, so the last message is the one from seeding.
  EXPECT_EQ(w.back(), "refusing to seed sandbox-posture marker: " +
                          (meta / "sandbox-posture").string() + " is not a regular file");
}

TEST_F(Markers, SandboxPostureValues) {
  put(meta / "sandbox-posture", "off\n");
  EXPECT_EQ(orch::read_sandbox_posture(data, folder), SandboxPosture::Off);
  // Case matters here, and an unrecognised value falls back to the stricter posture, so a misspelt
  // "Off" leaves the sandbox enforced.
  put(meta / "sandbox-posture", "Off");
  EXPECT_EQ(orch::read_sandbox_posture(data, folder), SandboxPosture::Enforce);
  EXPECT_EQ(warnings().back(),
            "unrecognised sandbox-posture marker value \"Off\"; treating as 'enforce'");
}

TEST_F(Markers, SeedingKeepsNonEmptyAndFillsEmpty) {
  // A marker with content is a recorded choice and stays as it is; an empty one holds no choice
  // and is filled with "enforce".
  put(meta / "sandbox-posture", "off");
  orch::ensure_sandbox_posture_marker(data, folder);
  EXPECT_EQ(taluvo::testing::read_file(meta / "sandbox-posture"), "off");
  put(meta / "sandbox-posture", "");
  orch::ensure_sandbox_posture_marker(data, folder);
  EXPECT_EQ(taluvo::testing::read_file(meta / "sandbox-posture"), "enforce");
  // Seeding must leave no temporary file behind, so no name in the directory may contain the seed
  // prefix.
  for (const auto& e : fs::directory_iterator(meta))
    EXPECT_EQ(e.path().filename().string().find(".sandbox-posture.seed."), std::string::npos);
}

// An empty optional leaves the override unset, which the readers treat differently from an
// explicit false.
taluvo::core::agent_settings::ActiveSettings settings_with(std::optional<bool> delegate,
                                                           std::optional<bool> shell) {
  taluvo::core::agent_settings::ActiveSettings s;
  s.snapshot.overrides.may_delegate = delegate;
  s.snapshot.overrides.developer_shell = shell;
  return s;
}

// Builds a lookup that ignores its arguments and returns the same settings each time. The lambda
// holds its own copy, so it stays valid after the argument is gone.
orch::SettingsLookup fixed(taluvo::core::agent_settings::ActiveSettings s) {
  return [s](const fs::path&, std::string_view)
             -> std::expected<std::optional<taluvo::core::agent_settings::ActiveSettings>,
                              std::string> { return s; };
}

TEST_F(Markers, SettingsDecideDelegationAndShell) {
  // The markers say the opposite of what the settings lead to, so each result shows which source
  // was used.
  put(meta / "may-delegate", "true");
  put(meta / "developer-shell", "off");
  EXPECT_FALSE(orch::read_may_delegate_marker(data, folder, fixed(settings_with(false, {}))));
  // An unset developer-shell setting enables the shell; the "off" marker is not consulted.
  EXPECT_TRUE(orch::read_developer_shell_marker(data, folder, fixed(settings_with({}, {}))));
  // With no active settings the same two markers decide: "true" allows delegation and "off"
  // disables the shell.
  EXPECT_TRUE(orch::read_may_delegate_marker(data, folder, orch::no_active_settings()));
  EXPECT_FALSE(orch::read_developer_shell_marker(data, folder, orch::no_active_settings()));

  // A failing lookup is not the same as having no settings: delegation is refused even though the
  // marker still says "true".
  orch::SettingsLookup broken = [](const fs::path&, std::string_view)
      -> std::expected<std::optional<taluvo::core::agent_settings::ActiveSettings>, std::string> {
    return std::unexpected(std::string("bad digest"));
  };
  EXPECT_FALSE(orch::read_may_delegate_marker(data, folder, broken));
  EXPECT_EQ(warnings().back(), "invalid active agent settings: bad digest");
}

TEST_F(Markers, AgentActiveFileWithoutSettingsRefuses) {
  // Both markers would allow the action, but agent-active.json exists while the lookup finds no
  // settings. That contradiction refuses both instead of falling back to the markers.
  put(meta / "may-delegate", "true");
  put(meta / "developer-shell", "on");
  put(meta / "agent-active.json", "{}");
  EXPECT_FALSE(orch::read_may_delegate_marker(data, folder, orch::no_active_settings()));
  EXPECT_FALSE(orch::read_developer_shell_marker(data, folder, orch::no_active_settings()));
}

TEST_F(Markers, DeveloperShellMissingEnablesUnreadableDisables) {
  EXPECT_TRUE(orch::read_developer_shell_marker(data, folder, orch::no_active_settings()));
  // A directory in place of the marker exists but cannot be read as a file. That disables the
  // shell, whereas an absent marker enables it.
  fs::create_directories(meta / "developer-shell");
  EXPECT_FALSE(orch::read_developer_shell_marker(data, folder, orch::no_active_settings()));
  EXPECT_EQ(warnings().back(), "cannot read developer-shell marker " +
                                   (meta / "developer-shell").string() + "; disabling shell");
}

TEST_F(Markers, MayDelegateUnknownValueRefuses) {
  // The accepted word is lower-case "true"; any doubt about the value ends in a refusal, not in
  // permission.
  put(meta / "may-delegate", "True");
  EXPECT_FALSE(orch::read_may_delegate_marker(data, folder, orch::no_active_settings()));
  EXPECT_EQ(warnings().back(),
            "unrecognised may-delegate marker value \"True\"; refusing delegation");
}

TEST_F(Markers, HostToolsEmptyIsAbsentButStateInvalid) {
  EXPECT_EQ(orch::read_host_tools_marker_state(data, folder), orch::HostToolsMarkerState::Absent);
  // An empty file gives nullopt from the plain reader, as an absent one would. Callers that need
  // to tell the two apart use the state reader, which reports Invalid here and Absent above.
  put(meta / "host-tools", "");
  EXPECT_EQ(orch::read_host_tools_marker(data, folder), std::nullopt);
  EXPECT_EQ(orch::read_host_tools_marker_state(data, folder), orch::HostToolsMarkerState::Invalid);
  put(meta / "host-tools", "false\n");
  EXPECT_EQ(orch::read_host_tools_marker(data, folder), false);
  EXPECT_EQ(orch::read_host_tools_marker_state(data, folder), orch::HostToolsMarkerState::Disabled);
}

TEST_F(Markers, GoogleWorkspaceAndModel) {
  put(meta / "google-workspace", "true");
  put(meta / "google-workspace-account", " me@example.org\n");
  EXPECT_EQ(orch::read_google_workspace_marker(data, folder), true);
  EXPECT_EQ(orch::read_google_workspace_account_marker(data, folder), "me@example.org");
  // The newline is trimmed away and nothing remains, so the model counts as not recorded and is
  // not returned as an empty name.
  put(meta / "inference-model", "\n");
  EXPECT_EQ(orch::read_inference_model_marker(data, folder, orch::no_active_settings()),
            std::nullopt);
}

TEST_F(Markers, RouteDerivedFromOpenClawConfigOutsideSilos) {
  // This folder lies outside silos and has no markers, so the route has to be derived from the
  // provider URLs in its openclaw.json.
  fs::path loose = workspace / "projects" / "beta";
  // With both a local Ollama and an OpenAI provider listed, the OpenAI one decides the route. The
  // host is compared without regard to case, so "API.openai.com" matches.
  put(loose / "openclaw.json", R"({"models":{"providers":{
        "local":{"baseUrl":"http://127.0.0.1:11434/v1"},
        "oai":{"baseUrl":"https://API.openai.com/v1"}}}})");
  EXPECT_EQ(orch::silo_routing_mode(data, loose, orch::no_active_settings()),
            SiloRoutingMode::DirectOpenAI);
  // A loopback address alone is not enough: port 8080 is not the Ollama port 11434, so the route
  // stays Unknown.
  put(loose / "openclaw.json",
      R"({"models":{"providers":{"local":{"baseUrl":"http://localhost:8080"}}}})");
  EXPECT_EQ(orch::silo_routing_mode(data, loose, orch::no_active_settings()),
            SiloRoutingMode::Unknown);
  // Provider "b" is a number instead of an object. It is skipped, and "a" still determines the
  // route.
  put(loose / "openclaw.json",
      R"({"models":{"providers":{"a":{"baseUrl":"http://localhost:11434"},"b":7}}})");
  EXPECT_EQ(orch::silo_routing_mode(data, loose, orch::no_active_settings()),
            SiloRoutingMode::Ollama);
  // Three documents are valid JSON of the wrong shape and the last is cut short. Each must give
  // Unknown without an exception escaping.
  for (std::string_view doc : {R"({"models":[{"baseUrl":"https://api.openai.com"}]})",
                               R"({"models":{"providers":[1]}})", R"("text")", "{"}) {
    put(loose / "openclaw.json", doc);
    EXPECT_EQ(orch::silo_routing_mode(data, loose, orch::no_active_settings()),
              SiloRoutingMode::Unknown)
        << doc;
  }
}

TEST_F(Markers, LoopbackOllamaInEveryUrlForm) {
  fs::path loose = workspace / "projects" / "gamma";
  const std::pair<const char*, SiloRoutingMode> cases[] = {
      {"http://127.1:11434/v1", SiloRoutingMode::Ollama},
      {"http://127.0.0.2:11434", SiloRoutingMode::Ollama},
      {"http://[::1]:11434/api", SiloRoutingMode::Ollama},
      {"http://LOCALHOST:11434/a/../v1", SiloRoutingMode::Ollama},
      {"http://user@0x7f.1:11434", SiloRoutingMode::Ollama},
      {"http://127.0.0.1/v1", SiloRoutingMode::Unknown},  // port 80
      {"http://128.0.0.1:11434", SiloRoutingMode::Unknown},
      {"http://localhost.evil.example:11434", SiloRoutingMode::Unknown},
      {"not a url", SiloRoutingMode::Unknown},
  };
  for (const auto& [url, route] : cases) {
    put(loose / "openclaw.json",
        std::string(R"({"models":{"providers":{"p":{"baseUrl":")") + url + R"("}}}})");
    EXPECT_EQ(orch::silo_routing_mode(data, loose, orch::no_active_settings()), route) << url;
  }
}

TEST_F(Markers, RoutingModeSettingsThenMarker) {
  put(meta / "routing-mode", "ollama");
  EXPECT_EQ(orch::silo_routing_mode(data, folder, orch::no_active_settings()),
            SiloRoutingMode::Ollama);
  auto s = settings_with({}, {});
  // The marker still says "ollama", so DirectAnthropic shows that the route in the settings takes
  // precedence.
  s.snapshot.default_route = "direct-anthropic";
  EXPECT_EQ(orch::silo_routing_mode(data, folder, fixed(s)), SiloRoutingMode::DirectAnthropic);
  fs::remove(meta / "routing-mode");
  EXPECT_EQ(orch::silo_routing_mode(data, folder, orch::no_active_settings()),
            SiloRoutingMode::Unknown);
}

TEST_F(Markers, GatewayConfigLocation) {
  // Nothing anywhere: the host-process location.
  EXPECT_EQ(orch::gateway_config_path(folder), folder / ".home" / ".openclaw" / "openclaw.json");
  // With no file at the host-process location, the config directly in the silo folder is used.
  put(folder / "openclaw.json", R"({"gateway":{"port":18789}})");
  EXPECT_EQ(orch::gateway_config_path(folder), folder / "openclaw.json");
  EXPECT_EQ(orch::read_gateway_port(folder), 18789);
  // A linked .home makes the host-process location unsafe.
  fs::create_directories(workspace / "other");
  fs::create_directory_symlink(workspace / "other", folder / ".home");
  EXPECT_EQ(orch::host_process_gateway_config_path(folder), std::nullopt);
  // The linked location now holds a well-formed port 1. Still reading 18789 proves that the link
  // is not followed and the folder's own config is used.
  put(workspace / "other" / ".openclaw" / "openclaw.json", R"({"gateway":{"port":1}})");
  EXPECT_EQ(orch::read_gateway_port(folder), 18789);
}

TEST_F(Markers, GatewayPortRange) {
  // The port must be a JSON integer from 1 to 65535 inside an object. Even 8080.0 is refused,
  // because it is stored as a floating-point number.
  for (std::string_view doc :
       {R"({"gateway":{"port":0}})", R"({"gateway":{"port":70000}})",
        R"({"gateway":{"port":"80"}})", R"({"gateway":{"port":-5}})", R"({"gateway":[1, 2]})",
        R"({"gateway":"x"})", R"([1])", R"({"gateway":{"port":8080.0}})"}) {
    put(folder / "openclaw.json", doc);
    EXPECT_EQ(orch::read_gateway_port(folder), std::nullopt) << doc;
  }
}

TEST_F(Markers, ResolveSiloPath) {
  // The silo gamma has no folder yet and still resolves, so a path can be obtained before the silo
  // is created.
  EXPECT_EQ(orch::resolve_silo_path(workspace, "gamma").value(), workspace / "silos" / "gamma");
  EXPECT_EQ(orch::resolve_silo_path(workspace, "alpha").value(), folder);
  // The link leads to a real silo folder and is refused all the same, so a silo cannot be reached
  // under a second name.
  fs::create_directory_symlink(folder, workspace / "silos" / "linked");
  EXPECT_EQ(orch::resolve_silo_path(workspace, "linked").error().to_string(),
            "silo path must not be a symlink");
  // A dangling link is refused too, not treated as a silo still to be created.
  fs::create_directory_symlink(workspace / "nowhere", workspace / "silos" / "dangling");
  EXPECT_EQ(orch::resolve_silo_path(workspace, "dangling").error().to_string(),
            "silo path must not be a symlink");
  // The id is rejected before it can lead out of the silos directory, and the message quotes it as
  // given.
  auto bad = orch::resolve_silo_path(workspace, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid silo_id: \"../x\"");
}

TEST_F(Markers, BootstrapCompleteSiloWritesNothing) {
  put(meta / "engine-type", "host");
  put(meta / "routing-mode", "ollama");
  put(meta / "trusted-port", "4000");
  // Comparing the write time as well as the content would expose a rewrite that stores the same
  // text again.
  auto before = fs::last_write_time(meta / "routing-mode");
  ASSERT_TRUE(orch::bootstrap_silo_metadata_markers(data, folder));
  EXPECT_EQ(fs::last_write_time(meta / "routing-mode"), before);
  EXPECT_EQ(taluvo::testing::read_file(meta / "trusted-port"), "4000");
}

TEST_F(Markers, BootstrapTakesPortFromConfigOrLeavesItOut) {
  put(meta / "engine-type", "host");
  // A recognised spelling is rewritten in its canonical form, so "Direct_OpenAI" becomes
  // "direct-openai" on disk.
  put(meta / "routing-mode", "Direct_OpenAI");
  ASSERT_TRUE(orch::bootstrap_silo_metadata_markers(data, folder));
  // Neither config location offers a port yet. Bootstrap still succeeds and leaves the marker out
  // instead of inventing a number.
  EXPECT_FALSE(fs::exists(meta / "trusted-port"));
  EXPECT_EQ(taluvo::testing::read_file(meta / "routing-mode"), "direct-openai");

  put(folder / ".home" / ".openclaw" / "openclaw.json", R"({"gateway":{"port":18789}})");
  // A second run fills just the gap: the port now comes from the config, and the engine type keeps
  // its value.
  ASSERT_TRUE(orch::bootstrap_silo_metadata_markers(data, folder));
  EXPECT_EQ(taluvo::testing::read_file(meta / "trusted-port"), "18789");
  EXPECT_EQ(taluvo::testing::read_file(meta / "engine-type"), "host");
}

TEST_F(Markers, BootstrapSeedsRuntimeForPlainFolderWithConfig) {
  // Removing the marker from SetUp forces bootstrap to infer the runtime from the presence of an
  // OpenClaw config. The config is an empty object, so no route can be derived and "unknown" is
  // written, while the engine type defaults to "host".
  fs::remove(meta / "agent-runtime");
  put(folder / ".home" / ".openclaw" / "openclaw.json", "{}");
  ASSERT_TRUE(orch::bootstrap_silo_metadata_markers(data, folder));
  EXPECT_EQ(taluvo::testing::read_file(meta / "agent-runtime"), "openclaw");
  EXPECT_EQ(taluvo::testing::read_file(meta / "routing-mode"), "unknown");
  EXPECT_EQ(taluvo::testing::read_file(meta / "engine-type"), "host");
}

TEST_F(Markers, EngineType) {
  fs::path loose = workspace / "projects" / "beta";
  fs::create_directories(loose);
  // Neither folder has an engine-type marker. Outside silos that means no engine is known, while a
  // silo folder is taken to be a host process.
  EXPECT_EQ(orch::read_silo_engine_type(data, loose), std::nullopt);
  EXPECT_EQ(orch::read_silo_engine_type(data, folder), taluvo::core::EngineType::HostProcess);
}

}  // namespace
