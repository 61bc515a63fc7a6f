// The strict record reader and writer against RapidJSON doing the same work on the same
// document: parse, check each member's type and fill the same records; write the records back
// out. A ratio near or below 1 means strictness costs nothing over a fast library.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <string>

#include "taluvo/base/json.hpp"

namespace json = taluvo::base::json;

namespace {

// Generates one roster of 500 agents as JSON text and runs both libraries over it. The strict side
// is driven by the Record specialisations, which map JSON member names to struct members; the
// RapidJSON side does the same mapping by hand in rapidjson_read and rapidjson_write. The strict
// writer makes the text once and each benchmark starts from it, the write benchmarks by first
// reading it back into a Roster. RatioReporter keeps the CPU times for main to divide. A new
// member has to be added to the struct, its Record and both RapidJSON functions, or the two sides
// no longer do equal work.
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
// A specialisation has to sit in the namespace of its template, which is why the unnamed namespace
// is closed and reopened around it. The strings are the member names in the text and must match
// those spelled out in the RapidJSON functions.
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
    // The quotes force escaping and é takes two bytes in UTF-8, so string handling is not limited
    // to plain ASCII. Agent 20 gets silo "3" é, quotes included.
    a.silo = "silo \"" + std::to_string(i % 17) + "\" é";
    // Agents whose index divides by 3 have no model, 167 of the 500, so both the present and the
    // absent case are exercised.
    if (i % 3) a.model = "model/large-" + std::to_string(i);
    a.generation = static_cast<std::uint32_t>(i * 7);
    // Too large for 32 bits, so the readers need their 64-bit path.
    a.created_at_ms = 1700000000000LL + i;
    a.enabled = i % 2;
    // Multiples of 0.125 are exact in binary: agent 3 scores 0.375, and agent 8 scores the whole
    // number 1.
    a.score = i * 0.125;
    // From none to four tools, 1,000 over the whole roster.
    for (int t = 0; t < i % 5; ++t) a.tools.push_back("calendar__tool_" + std::to_string(t));
    r.agents.push_back(std::move(a));
  }
  // Indented output, so both readers also have whitespace to skip.
  return json::write_pretty(r);
}

// Built on the first call and then shared. main asks for its size before the benchmarks start,
// which keeps the building out of the timings.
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

// RapidJSON's tree, read into the records with the checks a careful user would make: every
// member of the right type, unknown members ignored, missing optional members left empty.
std::optional<Roster> rapidjson_read(const std::string& doc) {
  rapidjson::Document d;
  // This overload copies strings into the tree and leaves the input unchanged, so the same text
  // can be parsed again in the next iteration.
  d.Parse(doc.data(), doc.size());
  // FindMember may be called only on an object, so the type is tested first; the same holds for
  // each agent below.
  if (d.HasParseError() || !d.IsObject()) return std::nullopt;
  Roster r;
  auto rev = d.FindMember("revision");
  // The end test comes first because the end iterator must not be dereferenced.
  if (rev == d.MemberEnd() || !rev->value.IsUint64()) return std::nullopt;
  r.revision = rev->value.GetUint64();
  auto agents = d.FindMember("agents");
  if (agents == d.MemberEnd() || !agents->value.IsArray()) return std::nullopt;
  r.agents.reserve(agents->value.Size());
  for (const auto& v : agents->value.GetArray()) {
    if (!v.IsObject()) return std::nullopt;
    Agent a;
    // For required strings: false when the member is missing or of another type. The explicit
    // length keeps any NUL characters inside the text.
    auto text = [&](const char* name, std::string& out) {
      auto m = v.FindMember(name);
      if (m == v.MemberEnd() || !m->value.IsString()) return false;
      out.assign(m->value.GetString(), m->value.GetStringLength());
      return true;
    };
    if (!text("name", a.name) || !text("silo", a.silo)) return std::nullopt;
    // A missing model and an explicit null both leave the optional empty; any other type that is
    // not a string rejects the document.
    if (auto m = v.FindMember("model"); m != v.MemberEnd() && !m->value.IsNull()) {
      if (!m->value.IsString()) return std::nullopt;
      a.model.emplace(m->value.GetString(), m->value.GetStringLength());
    }
    auto gen = v.FindMember("generation");
    // IsUint holds only for values that fit 32 unsigned bits, so -1 and 4294967296 are rejected.
    if (gen == v.MemberEnd() || !gen->value.IsUint()) return std::nullopt;
    a.generation = gen->value.GetUint();
    auto created = v.FindMember("created_at_ms");
    if (created == v.MemberEnd() || !created->value.IsInt64()) return std::nullopt;
    a.created_at_ms = created->value.GetInt64();
    // When missing, the struct's default false stays. Unlike model, an explicit null is refused
    // here, and for tools as well.
    if (auto m = v.FindMember("enabled"); m != v.MemberEnd()) {
      if (!m->value.IsBool()) return std::nullopt;
      a.enabled = m->value.GetBool();
    }
    auto score = v.FindMember("score");
    // IsNumber accepts integers too, so a score of 1 written without a fraction still passes.
    if (score == v.MemberEnd() || !score->value.IsNumber()) return std::nullopt;
    a.score = score->value.GetDouble();
    if (auto m = v.FindMember("tools"); m != v.MemberEnd()) {
      if (!m->value.IsArray()) return std::nullopt;
      for (const auto& t : m->value.GetArray()) {
        if (!t.IsString()) return std::nullopt;
        a.tools.emplace_back(t.GetString(), t.GetStringLength());
      }
    }
    r.agents.push_back(std::move(a));
  }
  return r;
}

std::string rapidjson_write(const Roster& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  // Passes the length along, since a string_view need not end in a NUL.
  auto key = [&](std::string_view k) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
  };
  auto str = [&](const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  key("revision");
  w.Uint64(r.revision);
  key("agents");
  w.StartArray();
  for (const auto& a : r.agents) {
    w.StartObject();
    key("name");
    str(a.name);
    key("silo");
    str(a.silo);
    // An empty model is left out entirely, key included; rapidjson_read takes that as no model.
    if (a.model) {
      key("model");
      str(*a.model);
    }
    key("generation");
    w.Uint(a.generation);
    key("created_at_ms");
    w.Int64(a.created_at_ms);
    key("enabled");
    w.Bool(a.enabled);
    key("score");
    w.Double(a.score);
    key("tools");
    w.StartArray();
    for (const auto& t : a.tools) str(t);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Copied out because the buffer ends with this function; the result is an owned string.
  return std::string(buf.GetString(), buf.GetSize());
}

void BM_RapidJsonRead(benchmark::State& state) {
  const std::string& doc = document();
  // A reader that gave up early would look very fast, so one untimed read checks that the document
  // is accepted in full.
  if (!rapidjson_read(doc)) {
    state.SkipWithError("RapidJSON peer rejected the document");
    return;
  }
  for (auto _ : state) {
    auto r = rapidjson_read(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RapidJsonRead);

void BM_StrictWrite(benchmark::State& state) {
  // Read once outside the loop so that only writing is timed. BM_RapidJsonWrite gets its roster
  // the same way, so both writers start from equal records.
  auto r = json::read<Roster>(document());
  for (auto _ : state) {
    auto s = json::write(*r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StrictWrite);

void BM_RapidJsonWrite(benchmark::State& state) {
  auto r = json::read<Roster>(document());
  for (auto _ : state) {
    auto s = rapidjson_write(*r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RapidJsonWrite);

// Keeps the CPU time per iteration of each benchmark so the ratios can be printed at the end
// (CPU rather than wall time: on a busy machine the wall time is mostly waiting for a core).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Skipped runs have no iterations and aggregate rows are of another type, so neither is
      // stored.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  // Prints nothing if either benchmark was filtered out. The names are the bare function names,
  // because these benchmarks are registered without arguments or UseRealTime. Times of 3 and 2
  // print as 1.50.
  void ratio(const char* label, const std::string& ours, const std::string& peer) const {
    auto a = times_.find(ours);
    auto b = times_.find(peer);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: %.2f (%s / %s, lower is better)\n", label, a->second / b->second, ours.c_str(),
                peer.c_str());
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
  reporter.ratio("read time, strict records / RapidJSON records", "BM_StrictRecordRead",
                 "BM_RapidJsonRead");
  reporter.ratio("write time, strict records / RapidJSON writer", "BM_StrictWrite",
                 "BM_RapidJsonWrite");
  benchmark::Shutdown();
  return 0;
}
