/*
 * Sets up a ToolServices record over a temporary workspace and runs tool coroutines on the
 * fixture's runtime, holding the test until the answer is there. Tools reach the lifecycle fake
 * and the manual clock through shared pointers in that record, so a test scripts an answer or
 * moves time and afterwards reads what was recorded. Each call gets its own copy of the record, so
 * a later change to `services` counts from the next call on. Answers are compared as plain strings
 * made by text_of().
 */
#pragma once

// What the host tool tests share: a workspace with silo folders, a lifecycle fake that records
// what it was asked and answers what the test scripts, and a runner for tool bodies.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/mcp_server/tools/tool_env.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::mcp_server::tools::testing {

using taluvo::testing::write_file;

namespace fs = std::filesystem;
using core::silo_controller::GooseRepairOutcome;
using core::silo_controller::Result;

// A lifecycle whose silo operations record the silo they were given and answer from a script.
class ScriptedOps : public management_server::testing::RefusingOps {
 public:
  // Guards `calls`, `prompts` and `intents`, which coroutines on the runtime append to. The
  // scripted answers, the gate and the flags are read without it, so set them before the call
  // starts.
  std::mutex mutex;
  std::vector<std::string> calls;  // "start alpha", "stop alpha", "delete alpha", ...
  Result<void> lifecycle_answer{};
  // When set, start/stop/delete wait for this gate to open before answering.
  std::shared_ptr<base::WatchSender<bool>> gate;
  std::optional<std::string> config_error;
  // Starts as an error, as prompt_answer does, so a test that forgets to script it sees "unset"
  // instead of an invented success. lifecycle_answer starts as a success.
  Result<GooseRepairOutcome> repair_answer = std::unexpected(std::string("unset"));
  std::vector<core::SiloPromptRequest> prompts;
  Result<core::SiloPromptOutcome> prompt_answer = std::unexpected(std::string("unset"));
  std::vector<core::silo_creation::CreationIntent> intents;
  bool throw_on_lifecycle = false;

  void record(std::string call) {
    std::lock_guard g(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> recorded() {
    std::lock_guard g(mutex);
    return calls;
  }

  // Records twice, on entry and after the gate, so a held start shows "start alpha" without "start
  // done". A scripted throw comes between the two and leaves no "done" either.
  base::Awaitable<Result<void>> lifecycle(const char* what, const core::SiloId& silo) {
    record(std::string(what) + " " + silo.as_str());
    if (gate) {
      // The value is looked at before waiting, so a gate that is already open lets the call
      // through at once. It is read again after each change because a change need not be to true.
      auto rx = gate->subscribe();
      while (!rx.get()) co_await rx.changed();
    }
    if (throw_on_lifecycle) throw std::runtime_error("boom");
    record(std::string(what) + " done");
    co_return lifecycle_answer;
  }
  base::Awaitable<Result<void>> start_silo(const core::SiloId& s) override {
    co_return co_await lifecycle("start", s);
  }
  base::Awaitable<Result<void>> stop_silo(const core::SiloId& s) override {
    co_return co_await lifecycle("stop", s);
  }
  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const core::SiloId& s, std::vector<base::json::Value>) override {
    auto done = co_await lifecycle("delete", s);
    // The two results carry different value types, so the error has to be wrapped again to be
    // passed on.
    if (!done) co_return std::unexpected(done.error());
    co_return std::string("trash-1");
  }
  base::Awaitable<Result<void>> set_silo_config(const core::SiloId& s,
                                                std::optional<std::string_view>,
                                                std::optional<std::string_view>,
                                                std::optional<std::string_view>,
                                                std::optional<bool>) override {
    record("config " + s.as_str());
    if (config_error) co_return std::unexpected(*config_error);
    co_return Result<void>{};
  }
  base::Awaitable<Result<GooseRepairOutcome>> repair_goose_runtime() override {
    record("repair");
    co_return repair_answer;
  }
  base::Awaitable<Result<core::SiloPromptOutcome>> prompt_silo(
      const core::SiloId& s, core::SiloPromptRequest request) override {
    // Must stay outside the locked block below: record() takes the same mutex, which cannot be
    // locked twice by one thread.
    record("prompt " + s.as_str());
    {
      std::lock_guard g(mutex);
      prompts.push_back(request);
    }
    co_return prompt_answer;
  }
  // `calls` shows that a creation was asked for, `intents` that it got past the gate. A held
  // creation is in the first and not yet in the second.
  base::Awaitable<Result<core::silo_creation::CreationReceipt>> create_silo_intent(
      core::silo_creation::CreationIntent intent) override {
    record("create " + intent.request.name);
    if (gate) {
      auto rx = gate->subscribe();
      while (!rx.get()) co_await rx.changed();
    }
    core::silo_creation::CreationReceipt receipt;
    receipt.name = intent.request.name;
    // The caller must have filled in the id; the optional is dereferenced without a check.
    receipt.creation_id = *intent.request.creation_id;
    receipt.state = core::silo_creation::CreationState::Ready;
    // Copied here because the intent is moved into the list just below.
    receipt.agent = intent.agent;
    {
      std::lock_guard g(mutex);
      intents.push_back(std::move(intent));
    }
    co_return receipt;
  }
};

// A workspace with silo folders and the services the tools read.
class ToolsFixture : public ::testing::Test {
 protected:
  // Declared first, since the two paths below are built from it. It is also destroyed after every
  // other member here.
  taluvo::testing::TempDir tmp{"mcp-tools-"};
  fs::path workspace = tmp.path() / "work";
  fs::path data = tmp.path() / "data";
  std::shared_ptr<ScriptedOps> ops = std::make_shared<ScriptedOps>();
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  base::Runtime rt{2};
  ToolServices services;

  // Derived fixtures call this before their own setup, which may need the folders, the filled
  // `services` or the running runtime.
  void SetUp() override {
    fs::create_directories(workspace / "silos");
    fs::create_directories(data);
    services.workspace_dir = workspace;
    services.data_dir = data;
    services.silo_lifecycle_ops = ops;
    services.clock = clock;
    rt.start();
  }
  // Makes the folder and nothing else: no metadata and no runtime marker.
  void folder(const std::string& name) { fs::create_directories(workspace / "silos" / name); }

  // The defaults go into a copy, so `services` keeps just what the test put there.
  ToolServices ready() { return ToolServices(services).with_defaults(); }

  // Runs a tool body with its parameter record, which lives as long as the call.
  template <class P, class F>
  ToolAnswer call_p(F body, P params, CallContext context = {}) {
    ToolServices s = ready();
    // The body takes locals of this function by reference. That holds because run() returns only
    // with the finished answer.
    return taluvo::testing::run(
        rt, [&]() -> base::Awaitable<ToolAnswer> { co_return co_await body(s, context, params); });
  }

  template <class F>
  ToolAnswer call(F body, CallContext context = {}) {
    ToolServices s = ready();
    return taluvo::testing::run(
        rt, [&]() -> base::Awaitable<ToolAnswer> { co_return co_await body(s, context); });
  }
};

// Tests mostly vary the origin. The caller then counts as agent "worker" of silo "alpha" unless
// told otherwise.
inline CallContext agent_caller(core::CallerOrigin origin, std::string agent = "worker",
                                std::string silo = "alpha") {
  CallContext c;
  c.caller = core::McpCaller::stamped(std::move(agent), std::move(silo), origin);
  return c;
}
// Known by a name alone, with no agent and no origin stamped on it.
inline CallContext silo_caller(std::string name) {
  CallContext c;
  c.caller = core::McpCaller::named(std::move(name));
  return c;
}

// Tells three outcomes apart by prefix: "rpc <code>: " for a protocol error, "error: " for a tool
// error and "ok: " for a success. Texts are joined with nothing between them, so an answer with
// two texts reads as one run.
inline std::string text_of(const ToolAnswer& a) {
  if (!a) return "rpc " + std::to_string(a.error().code) + ": " + a.error().message;
  std::string out;
  for (const auto& t : a->texts) out += t;
  return (a->is_error ? "error: " : "ok: ") + out;
}

}  // namespace taluvo::mcp_server::tools::testing
