/*
 * Runs the rewrite of a silo's openclaw.json in a temporary workspace and checks what is on disk
 * afterwards. A test writes the config, and where needed the port or metadata files, before it
 * calls resolve_openclaw_config_blocking, then reads the result back. The cases cover the pinned
 * update channel, env references, trace export with a registered token, and the provider entry of
 * a cloud-routed silo.
 */
#include "taluvo/silo_lifecycle/config_resolution.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = taluvo::silo_lifecycle;
namespace orch = taluvo::orchestrator;
namespace ap = taluvo::app_proxy;

// Creates the parent folders first, since ofstream does not. The temporary stream closes before
// the function returns, so a following read sees the full text.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class OpenClawConfig : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"occfg-"};
  taluvo::observability::otlp_receiver::SiloTokenRegistry otlp;
  sl::LifecycleContext ctx() {
    sl::LifecycleContext c;
    c.workspace_dir = tmp.path();
    c.data_dir = tmp / ".taluvo";
    // The assigned registry has to share state with the fixture's: tests authenticate through otlp
    // a token that was registered through the context.
    c.otlp_registry = otlp;
    return c;
  }
  fs::path config() const { return tmp / "silos" / "s" / ".home" / ".openclaw" / "openclaw.json"; }
  orch::InferencePath local{orch::InferencePath::Local{}};
};

TEST_F(OpenClawConfig, PinsChannelAndResolvesEnvReferencesInPlace) {
  // Provider a names a variable and b has the prefix with no name after it; both become objects.
  // Provider c lacks the colon, so it is a plain string and stays one.
  write(
      config(),
      R"({"models":{"providers":{"a":{"apiKey":"env:A_KEY","x":1},"b":{"apiKey":"env:"},"c":{"apiKey":"env"}}},"update":{"channel":"beta","keep":true}})");
  ASSERT_TRUE(sl::resolve_openclaw_config_blocking(ctx(), "s", std::nullopt, local));
  // Comparing the exact text also pins the key order and the two-space indent, and shows that the
  // neighbours x and keep survive.
  EXPECT_EQ(read(config()), R"({
  "models": {
    "providers": {
      "a": {
        "apiKey": {
          "source": "env",
          "provider": "default",
          "id": "A_KEY"
        },
        "x": 1
      },
      "b": {
        "apiKey": {
          "source": "env",
          "provider": "default",
          "id": ""
        }
      },
      "c": {
        "apiKey": "env"
      }
    }
  },
  "update": {
    "channel": "extended-stable",
    "keep": true
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: after a rewrite only the owner
  // may read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OpenClawConfig, InjectsTracesWithARegisteredTokenAndKeepsExistingPluginChoices) {
  // The blank, plus sign and newline around the number must be tolerated; the endpoint below ends
  // in plain 4318.
  write(tmp / ".taluvo" / "otlp-port", " +4318\n");
  // The channel is already the pinned one, so the rewrite is caused by the trace settings. The
  // disabled plugin must stay disabled, and its allow entry must not be added twice.
  write(
      config(),
      R"({"update":{"channel":"extended-stable"},"plugins":{"entries":{"diagnostics-otel":{"enabled":false}},"allow":["diagnostics-otel"]}})");
  ASSERT_TRUE(sl::resolve_openclaw_config_blocking(ctx(), "s", std::nullopt, local));
  auto doc = nlohmann::ordered_json::parse(read(config()));
  auto otel = doc["diagnostics"]["otel"];
  EXPECT_EQ(otel["endpoint"], "http://127.0.0.1:4318");
  EXPECT_EQ(otel["serviceName"], "s");
  std::string bearer = otel["headers"]["Authorization"];
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  // Skips the 7 characters of "Bearer " and looks the token up, which yields the silo it was
  // registered for.
  EXPECT_EQ(otlp.authenticate(bearer.substr(7)), "s");
  EXPECT_EQ(doc["plugins"]["entries"]["diagnostics-otel"]["enabled"], false);
  EXPECT_EQ(doc["plugins"]["allow"].size(), 1u);

  // A running silo keeps the token its agent was launched with.
  ASSERT_TRUE(sl::resolve_openclaw_config_blocking(ctx(), "s", std::nullopt, local, true));
  auto again = nlohmann::ordered_json::parse(read(config()));
  EXPECT_EQ(again["diagnostics"]["otel"]["headers"]["Authorization"], bearer);
  EXPECT_EQ(otlp.authenticate(bearer.substr(7)), "s");
}

TEST_F(OpenClawConfig, LeavesFilesAloneWhenNothingChanges) {
  const std::string same = R"({"update":{"channel":"extended-stable"}})";
  write(config(), same);
  // A rewrite leaves mode 0600, so a surviving 0644 shows that the file was not written again.
  fs::permissions(config(), fs::perms(0644));
  ASSERT_TRUE(sl::resolve_openclaw_config_blocking(ctx(), "s", std::nullopt, local));
  EXPECT_EQ(read(config()), same);
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms(0644));
  // Valid JSON that is not an object is left alone and counts as success, unlike the unparseable
  // text below.
  write(config(), "[1,2]");
  ASSERT_TRUE(sl::resolve_openclaw_config_blocking(ctx(), "s", std::nullopt, local));
  EXPECT_EQ(read(config()), "[1,2]");
  write(config(), "{oops");
  auto bad = sl::resolve_openclaw_config_blocking(ctx(), "s", std::nullopt, local);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("resolve_openclaw_config: unparseable config: "));
}

TEST_F(OpenClawConfig, CloudSiloGetsItsEgressProviderAndRoutingTable) {
  // These two metadata files make the silo cloud-routed; the other tests omit them and may use the
  // local path.
  write(tmp / ".taluvo" / "silo_metadata" / "s" / "agent-runtime", "openclaw");
  write(tmp / ".taluvo" / "silo_metadata" / "s" / "routing-mode", "taluvo-cloud");
  write(
      config(),
      R"({"models":{"providers":{"taluvo-cloud":{"baseUrl":"x","api":"openai"}}},"update":{"channel":"extended-stable"}})");
  ap::RoutingTable table{{{"anthropic/b", {}, {}, {}, true}, {"openai/a", {}, {}, {}, false}},
                         "anthropic/b"};
  orch::InferencePath egress{orch::InferencePath::CloudEgress{"key-1", "anthropic/b", 5001}};
  // A routing mode that disagrees with the inference path is an error, with no fallback to the
  // local path.
  auto refused = sl::resolve_openclaw_config_blocking(ctx(), "s", table, local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "cloud-routed silo given a local inference path — refusing to resolve");
  ASSERT_TRUE(sl::resolve_openclaw_config_blocking(ctx(), "s", table, egress));
  auto doc = nlohmann::ordered_json::parse(read(config()));
  auto cloud = doc["models"]["providers"]["taluvo-cloud"];
  // The dump keeps insertion order: baseUrl is replaced in place with the egress port 5001, api is
  // kept, and apiKey and models are appended, the models in table order.
  EXPECT_EQ(
      cloud.dump(),
      R"({"baseUrl":"http://127.0.0.1:5001/v1","api":"openai","apiKey":"key-1","models":[{"id":"anthropic/b","name":"anthropic/b"},{"id":"openai/a","name":"openai/a"}]})");
  // The provider name is put before the full model id, so the result has two slashes.
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "taluvo-cloud/anthropic/b");

  // A missing provider entry is refused and not created.
  write(config(), R"({"models":{"providers":{}}})");
  auto missing = sl::resolve_openclaw_config_blocking(ctx(), "s", table, egress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cloud-routed silo 's' has no 'taluvo-cloud' provider in openclaw.json — refusing to "
            "resolve");
}

}  // namespace
