/*
 * Gives creation tests a base that runs a whole creation on real directories with only the
 * scaffolding step faked. An intent builder fills in request, authority and context, and
 * CreationTest::create passes the intent with the shared FakeScaffold to a transaction and
 * publishes it. The scaffold writes into the stage directories it is given, and what it writes
 * depends on the intent: a folder gets workspace files only, a Goose silo also gets metadata.
 */
#pragma once

// A workspace root and a metadata root in a fresh temporary folder, a fake scaffold of the
// process manager, and intents for the shapes of silo that tests create.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../test_support.hpp"
#include "taluvo/core/creation/creation_ports.hpp"
#include "taluvo/core/creation/silo_creation.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::core::testing {

namespace sc = silo_creation;

// Writes what the process manager would: markers, a workspace file and, for an intent that
// selects an agent, the first agent settings.
class FakeScaffold final : public CreationScaffold {
 public:
  // The call is counted even when it is refused, and a refusal returns before anything is written.
  // README.md records the final workspace path, not the stage path, so its text can still be
  // checked once the stage has been moved.
  std::expected<void, std::string> prepare_creation(const std::filesystem::path& ws_stage,
                                                    const std::filesystem::path& final_ws,
                                                    const std::filesystem::path& md_stage,
                                                    const sc::CreationIntent& intent,
                                                    const std::optional<std::string>&) override {
    ++calls;
    if (!refusal.empty()) return std::unexpected(refusal);
    write_file(ws_stage / "README.md", "workspace " + final_ws.string());
    write_file(ws_stage / "notes" / "first.txt", "hello");
    // An empty runtime marks a folder intent, which must end up without markers or settings.
    if (intent.context.runtime.empty()) return {};
    write_file(md_stage / "engine-type", intent.context.engine);
    write_file(md_stage / "agent-runtime", intent.context.runtime);
    write_file(md_stage / "routing-mode", "ollama");
    write_file(md_stage / "trusted-port", "1234");
    write_file(md_stage / "config.yaml", "model: x\n");
    if (intent.agent) {
      agent_settings::SettingsEnvelope env;
      env.generation = 1;
      env.config_profile = "taluvo";
      env.default_route = "ollama";
      env.default_models = {{"ollama", "qwen3:8b"}};
      (void)agent_settings::apply_identity(env, agent_settings::SelectIdentity{*intent.agent});
      write_file(md_stage / "agent-selection.json", base::json::write(env));
    }
    return {};
  }
  int calls = 0;
  std::string refusal;
};

// The context keeps its empty engine and runtime, which is what makes this a folder.
inline sc::CreationIntent folder_intent(std::string name) {
  sc::CreationIntent i;
  i.request.name = std::move(name);
  i.request.creation_id = sc::CreationId::generate();
  i.authority = sc::CreationAuthority::Operator;
  return i;
}

// Without an agent the authority is Legacy, because resolve_agent hands an Operator the default
// identity in this context and a Legacy caller none.
inline sc::CreationIntent goose_intent(std::string name, bool with_agent) {
  sc::CreationIntent i;
  i.request.name = std::move(name);
  i.request.engine = "host";
  i.request.creation_id = sc::CreationId::generate();
  i.authority = with_agent ? sc::CreationAuthority::Operator : sc::CreationAuthority::Legacy;
  i.context =
      *sc::CreationContext::resolve(i.request.engine, std::nullopt, SiloRoutingMode::Ollama);
  if (with_agent) i.agent = agent_settings::vexa_identity();
  return i;
}

class CreationTest : public ::testing::Test {
 protected:
  std::filesystem::path W() const { return dir_.path() / "work"; }
  std::filesystem::path M() const { return dir_.path() / "data"; }
  std::shared_ptr<FakeScaffold> scaffold = std::make_shared<FakeScaffold>();

  // Passing the same intent again repeats the same creation ID, so a second call is a retry and
  // not a rival creation.
  std::expected<sc::CreationReceipt, std::string> create(const sc::CreationIntent& intent) {
    auto tx = sc::CreationTransaction::begin(W(), M(), intent, scaffold);
    if (!tx) return std::unexpected(tx.error());
    return tx->publish(std::nullopt);
  }

  TempDir dir_;
};

}  // namespace taluvo::core::testing
