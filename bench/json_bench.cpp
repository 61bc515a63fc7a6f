// The strict record reader against a plain nlohmann parse of the same document. The reader
// checks every member against its table and builds the records; nlohmann only builds a tree,
// so a ratio near or below 1 means strictness costs nothing over the usual library.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "taluvo/base/json.hpp"

namespace json = taluvo::base::json;

namespace {

struct Agent {
  std::string name;
  std::string silo;
  std::optional<std::string> model;
  std::uint32_t generation = 0;
  std::int64_t created_at_ms = 0;
  bool enabled = false;
  double score = 0;
  std::vector<std::string> tools;
};

struct Roster {
  std::uint64_t revision = 0;
  std::vector<Agent> agents;
};

}  // namespace

namespace taluvo::base::json {
template <>
struct Record<Agent> {
  static constexpr std::string_view expecting = "struct Agent";
  static constexpr auto fields = std::tuple{field("name", &Agent::name),
                                            field("silo", &Agent::silo),
                                            field("model", &Agent::model),
                                            field("generation", &Agent::generation),
                                            field("created_at_ms", &Agent::created_at_ms),
                                            field("enabled", &Agent::enabled, default_value(false)),
                                            field("score", &Agent::score),
                                            field("tools", &Agent::tools, default_init)};
};
template <>
struct Record<Roster> {
  static constexpr std::string_view expecting = "struct Roster";
  static constexpr auto fields =
      std::tuple{field("revision", &Roster::revision), field("agents", &Roster::agents)};
};
}  // namespace taluvo::base::json

namespace {

std::string make_document() {
  Roster r;
  r.revision = 42;
  for (int i = 0; i < 500; ++i) {
    Agent a;
    a.name = "agent-" + std::to_string(i);
    a.silo = "silo \"" + std::to_string(i % 17) + "\" é";
    if (i % 3) a.model = "model/large-" + std::to_string(i);
    a.generation = static_cast<std::uint32_t>(i * 7);
    a.created_at_ms = 1700000000000LL + i;
    a.enabled = i % 2;
    a.score = i * 0.125;
    for (int t = 0; t < i % 5; ++t) a.tools.push_back("calendar__tool_" + std::to_string(t));
    r.agents.push_back(std::move(a));
  }
  return json::write_pretty(r);
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_StrictRecordRead(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = json::read<Roster>(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictRecordRead);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_StrictWrite(benchmark::State& state) {
  auto r = json::read<Roster>(document());
  for (auto _ : state) {
    auto s = json::write(*r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StrictWrite);

void BM_NlohmannDump(benchmark::State& state) {
  auto v = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto s = v.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NlohmannDump);

// Keeps the mean time per iteration of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void ratio(const char* label, const std::string& ours, const std::string& peer) const {
    auto a = times_.find(ours);
    auto b = times_.find(peer);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: %.2f (%s / %s)\n", label, a->second / b->second, ours.c_str(), peer.c_str());
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("strict read / nlohmann parse", "BM_StrictRecordRead", "BM_NlohmannParse");
  reporter.ratio("strict write / nlohmann dump", "BM_StrictWrite", "BM_NlohmannDump");
  benchmark::Shutdown();
  return 0;
}
