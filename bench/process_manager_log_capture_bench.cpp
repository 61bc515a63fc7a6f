// Log capture throughput: a child floods stdout through our capture (pipe reader on the async
// runtime, writer thread, size-rotated files) against `cat` copying the same flood into a file,
// measured in the same run. Prints MB/s of both and the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/process_manager/log_capture.hpp"

namespace fs = std::filesystem;
namespace proc = taluvo::base::process;
namespace pm = taluvo::process_manager;

namespace {

// Times two ways of moving 256 MiB of zeros out of a child process and into files: one through the
// log capture, one through a shell pipeline ending in cat. An iteration runs both in turn under
// one scratch directory, and the benchmark sums the seconds of each side before turning the totals
// into rates. A spawn that fails adds zero seconds to its side.
constexpr std::size_t kFloodBytes = 256u << 20;

fs::path scratch() {
  auto dir = fs::temp_directory_path() / ("taluvo-logbench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

double seconds_for_capture(taluvo::base::Runtime& rt, const fs::path& dir) {
  // Clearing the previous iteration's logs comes before the clock starts, so its cost is not
  // measured.
  fs::remove_all(dir / "logs");
  proc::SpawnOptions o;
  o.program = "/usr/bin/head";
  o.args = {"-c", std::to_string(kFloodBytes), "/dev/zero"};
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Pipe;
  const auto start = std::chrono::steady_clock::now();
  auto child = proc::spawn(o);
  if (!child) return 0;
  // Capture has to be attached before the wait: head blocks once its pipe is full, so waiting
  // first would never return.
  pm::start_log_capture(rt.executor(), "bench", child->take_stdout(), child->take_stderr(),
                        dir / "logs");
  (void)child->wait();
  pm::join_log_writers();  // every byte is in the files
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double seconds_for_cat(const fs::path& dir) {
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  // The shell binds the argument after the script to $0, so the path needs no quoting inside the
  // script text.
  o.args = {"-c", "head -c " + std::to_string(kFloodBytes) + " /dev/zero | cat > \"$0\"",
            (dir / "cat.out").string()};
  const auto start = std::chrono::steady_clock::now();
  auto child = proc::spawn(o);
  if (!child) return 0;
  (void)child->wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LogCaptureAgainstCat(benchmark::State& state) {
  taluvo::base::Runtime rt(2);
  rt.start();
  const fs::path dir = scratch();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    ours += seconds_for_capture(rt, dir);
    peer += seconds_for_cat(dir);
  }
  // With three iterations this is 256 * 3 = 768, so 1.5 s in total gives 512 MB/s.
  const double mb = static_cast<double>(kFloodBytes) * static_cast<double>(state.iterations()) /
                    (1024.0 * 1024.0);
  state.counters["capture_MBps"] = ours > 0 ? mb / ours : 0;
  state.counters["cat_MBps"] = peer > 0 ? mb / peer : 0;
  // Seconds of cat over seconds of capture: 3 s against 4 s gives 0.75, and above 1 the capture
  // was faster.
  state.counters["capture_vs_cat"] = ours > 0 ? peer / ours : 0;
  rt.stop();
  rt.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_LogCaptureAgainstCat)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
