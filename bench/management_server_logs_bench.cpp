// The silo log tail on a large log: GET /api/silos/{name}/logs?tail=50 through the handler the
// listener serves (Host check, router, bearer check, name resolution, the blocking pool) against
// `tail -n 50` on the same file, in the same run.
//
// Usage: management_server_logs_bench [size in MiB = 1024] [rounds = 20]
// Prints the mean time per answer of each and the ours/tail ratio.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "taluvo/base/async.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/state.hpp"

namespace {

namespace fs = std::filesystem;
namespace base = taluvo::base;
namespace ms = taluvo::management_server;
using Clock = std::chrono::steady_clock;

// Builds one block of at least 8 MiB from whole lines whose turn numbers differ, then writes it
// repeatedly, so memory use stays the same whatever the log's size. Only whole blocks are written,
// so the file can pass the requested size by less than one block: 1024 MiB takes 128 blocks, 1 MiB
// still takes one, and 0 leaves an empty file.
void write_log(const fs::path& file, std::size_t mib) {
  std::ofstream out(file, std::ios::binary);
  std::string block;
  std::size_t n = 0;
  while (block.size() < (8u << 20)) {
    block += "2026-12-27T03:00:00Z goose[42] turn " + std::to_string(n++) +
             " streamed a reply chunk of ordinary log text\n";
  }
  for (std::size_t written = 0; written < (mib << 20); written += block.size()) out << block;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  // The process id keeps the trees of simultaneous runs apart.
  fs::path root = fs::temp_directory_path() / ("taluvo-logs-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "ws/silos/Helper");
  fs::create_directories(root / "data/logs/Helper");
  const fs::path log = root / "data/logs/Helper/stdout.log";
  write_log(log, mib);

  const std::string token = "0123456789abcdef0123456789abcdef";
  auto state = ms::without_terminal_daemon(ms::ManagementStateBuilder())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token(token)
                   .bootstrap_code("6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e")
                   .http_client(std::make_shared<taluvo::net::HttpClient>())
                   .base_path(root / "ws")
                   .dist_dir(root / "dist")
                   .data_dir(root / "data")
                   .home_dir(root)
                   .build();
  if (!state) {
    std::fprintf(stderr, "state: %s\n", state.error().to_string().c_str());
    return 1;
  }
  // The state is moved into the handler, so it must not be used after this line.
  auto handler = ms::management_handler(std::move(*state));
  base::Runtime rt(2);
  rt.start();

  // Sends one request through the handler and blocks until it is answered. Returns the body's
  // size, or 0 for a status other than 200; an empty 200 body also gives 0.
  auto one = [&]() -> std::size_t {
    std::promise<std::size_t> done;
    auto fut = done.get_future();
    // The lambda captures nothing: the coroutine can outlive the closure, but its by-value
    // parameters live in its own frame. The promise stays on the caller's stack, which the wait on
    // the future holds in place.
    rt.spawn([](taluvo::net::Handler h, std::string bearer,
                std::promise<std::size_t>* answered) -> base::Awaitable<void> {
      taluvo::net::Request r;
      r.method = taluvo::net::Method::get;
      r.method_token = "GET";
      // The request is filled in by hand, with no socket or HTTP parsing, so target, path and
      // query must agree. It asks for helper while the directories are named Helper.
      r.target = "/api/silos/helper/logs?tail=50";
      r.path = "/api/silos/helper/logs";
      r.nested_path = r.path;
      r.query = "tail=50";
      r.has_query = true;
      r.headers.set("host", "127.0.0.1:3333");
      r.headers.set("authorization", "Bearer " + bearer);
      auto resp = co_await h(r);
      answered->set_value(resp.status == 200 ? resp.body.size() : 0);
    }(handler, token, &done));
    return fut.get();
  };

  // This untimed call checks the route once, since the timed loop ignores its results.
  if (one() == 0) {
    std::fprintf(stderr, "the route did not answer 200\n");
    return 1;
  }
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) one();
  double ours = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;

  const std::string cmd = "tail -n 50 '" + log.string() + "' > /dev/null";
  t0 = Clock::now();
  // Each round starts a shell through std::system, and that cost is part of the figure.
  for (int i = 0; i < rounds; ++i)
    if (std::system(cmd.c_str()) != 0) return 1;
  double tail = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;

  std::printf("log of %zu MiB, %d rounds\n", mib, rounds);
  std::printf("ours  GET /logs?tail=50: %10.1f us per answer\n", ours);
  std::printf("peer  tail -n 50:        %10.1f us per answer (a process start included)\n", tail);
  // Below 1 the handler is faster: 250 us against 1000 us prints 0.25.
  std::printf("ratio ours/tail: %.2f\n", ours / tail);
  // Stop and join come before the removal, so the runtime's work has ended when the log is
  // deleted.
  rt.stop();
  rt.join();
  fs::remove_all(root);
  return 0;
}
