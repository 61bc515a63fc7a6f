// Priming starts a proxy for each silo routed when it begins, with the silo's gateway token,
// and goes on past silos it cannot serve.
#include "taluvo/silo_lifecycle/proxy_priming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "taluvo/base/log.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::runtime_services {
namespace {

namespace fs = std::filesystem;

// Records the starts; "broken" fails, and the first start routes a silo that came too late.
class RecordingRegistry final : public app_proxy::ProxyRegistry {
 public:
  // Keeps the arguments of one start call, so the test can compare them after priming has ended.
  struct Start {
    std::string silo;
    std::string token;
    std::uint16_t port;
    bool has_orchestrator;
  };
  // The same table that the orchestrator handle reads, so a store here is visible to the code
  // under test while it runs.
  std::shared_ptr<core::SharedRouteTable> routes;
  std::vector<Start> starts;

  std::expected<std::uint16_t, core::AppError> start_silo_rt(const app_proxy::SiloProxySpec& spec,
                                                             std::uint16_t port) override {
    // Adds "late" in the middle of priming, during whichever start comes first. The table is
    // copied, extended and stored whole. Since "late" has a token file, only the moment of its
    // routing can keep it from being started.
    if (starts.empty()) {
      auto later = *routes->load();
      auto map = later.routes();
      map.emplace("late", core::SiloRoute{"127.0.0.1", 9});
      routes->store(core::RouteTable(std::move(map)));
    }
    // Recorded before the failure below, so "broken" counts as a start too.
    starts.push_back({spec.silo_name, spec.gateway_token, port, spec.orchestrator.has_value()});
    if (spec.silo_name == "broken") return std::unexpected(core::AppError("bind refused"));
    // The size already includes this start, so the first call yields 4101 and the second 4102.
    return static_cast<std::uint16_t>(4100 + starts.size());
  }
};

void write_token(const fs::path& data_dir, const std::string& silo, const std::string& token) {
  fs::create_directories(data_dir / "tokens");
  std::ofstream(data_dir / "tokens" / (silo + ".token")) << token;
}

TEST(ProxyPriming, StartsEveryRoutedSiloWithItsTokenAndPassesOverTheOthers) {
  testing::TempDir dir("priming");
  auto ws = dir.path() / "ws";
  auto data = dir.path() / "data";
  fs::create_directories(ws);
  write_token(data, "alpha", "tok-alpha");
  write_token(data, "broken", "tok-broken");
  write_token(data, "late", "tok-late");
  // "bare" has a route but no token.
  auto routes = std::make_shared<core::SharedRouteTable>();
  routes->store(core::RouteTable(
      std::unordered_map<std::string, core::SiloRoute>{{"alpha", {"127.0.0.1", 7001}},
                                                       {"bare", {"127.0.0.1", 7002}},
                                                       {"broken", {"127.0.0.1", 7003}}}));
  // Nothing reads rx here. It stays in scope so that the handle's sender keeps a receiver.
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(4);
  orchestrator::OrchestratorHandle handle(tx, routes);
  auto registry = std::make_shared<RecordingRegistry>();
  registry->routes = routes;

  // Set up before priming begins, so that its log lines are caught.
  base::log::testing::Capture capture;
  testing::StartedRuntime rt;
  testing::run(rt, prime_proxies(handle, ws, data, registry));

  auto sorted = registry->starts;
  // The routes sit in an unordered map, so the order of the starts is not fixed. Sorting by name
  // makes the indexes below stable.
  std::ranges::sort(sorted, {}, &RecordingRegistry::Start::silo);
  ASSERT_EQ(sorted.size(), 2u) << "no token, no proxy; routed too late, not primed";
  EXPECT_EQ(sorted[0].silo, "alpha");
  EXPECT_EQ(sorted[0].token, "tok-alpha");
  EXPECT_EQ(sorted[1].silo, "broken");
  EXPECT_EQ(sorted[1].token, "tok-broken");
  for (const auto& s : sorted) {
    EXPECT_EQ(s.port, 0) << "the system picks the port";
    EXPECT_TRUE(s.has_orchestrator) << "a failing upstream asks for a reconcile";
  }

  auto lines = capture.messages("silo_lifecycle::runtime_services::proxy_priming");
  // After sorting, "failed" comes before "primed", whichever silo was started first.
  std::ranges::sort(lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "failed to prime proxy for 'broken': bind refused");
  // Only the start of the port is checked, because "alpha" gets 4101 or 4102 depending on whether
  // it came before "broken".
  EXPECT_TRUE(lines[1].starts_with("primed proxy for silo 'alpha': port 41")) << lines[1];
  bool skipped = false;
  for (const auto& r : capture.records())
    skipped |= r.message == "no gateway token for silo 'bare', skipping proxy";
  EXPECT_TRUE(skipped);
}

}  // namespace
}  // namespace taluvo::silo_lifecycle::runtime_services
