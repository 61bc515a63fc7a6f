// The servers bench/management_server_wrk.sh loads with wrk:
//   ours <threads> <ollama port> <dir>   the management handler on our server: 50 silo folders
//                                         in <dir>, a fake orchestrator reporting them all
//                                         running and routed, Ollama probed at <ollama port>
//   beast <threads> <ollama port> <dir>  the bare Beast peer answering the same three requests
//                                         (GET /api/status with and without the bearer, the
//                                         OPTIONS preflight) with the bytes ours answered them
//                                         with once, from the same set-up
//   plain <threads> <ollama port> <dir>  the bare Beast peer doing, for each GET /api/status with
//                                         the bearer, the reads ours does (the folder scan, each
//                                         silo's markers, the process records, the installation
//                                         identity, the Ollama probe) one after another in plain
//                                         blocking C++, then answering the bytes ours answered
//   ollama                                an instant fake Ollama (GET /api/version)
// Each prints "listening on <port>" and serves until killed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "net_wrk_beast_peer.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/records/chat_installation.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/orchestrator/commands.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/silo_scan.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace base = taluvo::base;
namespace net = taluvo::net;
namespace ms = taluvo::management_server;
namespace orch = taluvo::orchestrator;
namespace core = taluvo::core;
namespace http = bench_peer::http;

// The set-up state and bearer() both take the token from here, so the requests that are meant to
// authenticate match what the handler was given.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// Indices 0 to 49 become folders silo-100 to silo-149 with route ports 5000 to 5049. Starting at
// 100 keeps each name at three digits, so sorting by name matches sorting by number.
constexpr int kSilos = 50;

// Answers until receive() yields nothing. Commands other than ListStatuses are taken off the queue
// and dropped without a reply. The list is a by-value parameter, so it lives in the coroutine
// frame for as long as the loop runs.
base::Awaitable<void> answer_statuses(base::Receiver<orch::OrchestratorCommand> rx,
                                      orch::StatusList list) {
  while (auto c = co_await rx.receive())
    if (auto* ls = std::get_if<orch::cmd::ListStatuses>(&*c)) ls->reply.send(list);
}

// The state every mode serves from; the fake orchestrator runs on `rt`.
ms::ManagementState make_state(base::Runtime& rt, const fs::path& root, int ollama_port) {
  std::unordered_map<std::string, core::SiloRoute> routes;
  orch::StatusList statuses;
  for (int i = 0; i < kSilos; ++i) {
    auto name = "silo-" + std::to_string(100 + i);
    // create_directories accepts a folder that already exists, so a second run on the same
    // directory works.
    fs::create_directories(root / "ws/silos" / name);
    routes.emplace(name, core::SiloRoute{"127.0.0.1", static_cast<std::uint16_t>(5000 + i)});
    orch::SiloRuntime running;
    running.status = orch::SiloStatus{orch::SiloStatus::Running{}};
    running.silo = name;
    statuses.emplace_back(core::SiloId(name), std::move(running));
  }
  // data and home are created here, while dist is only named in the builder below.
  fs::create_directories(root / "data");
  fs::create_directories(root / "home");
  auto built = ms::without_terminal_daemon(ms::ManagementStateBuilder())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token(std::string(kToken))
                   .bootstrap_code("6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e")
                   .http_client(std::make_shared<net::HttpClient>())
                   .base_path(root / "ws")
                   .dist_dir(root / "dist")
                   .data_dir(root / "data")
                   .home_dir(root / "home")
                   .ollama_base_url("http://127.0.0.1:" + std::to_string(ollama_port))
                   .build();
  if (!built) {
    std::cerr << "state: " << built.error().to_string() << "\n";
    std::exit(1);
  }
  // The handle built below shares this table, so the routes go in before the handle is published
  // in the runtime state.
  auto table = std::make_shared<core::SharedRouteTable>();
  table->store(core::RouteTable(std::move(routes)));
  auto [tx, rx] = base::channel<orch::OrchestratorCommand>(orch::COMMAND_QUEUE_CAPACITY);
  // The coroutine runs on the runtime's threads, so status requests are answered only while rt is
  // running. Both callers start rt before calling this function, and keep it running while the
  // handler is in use.
  boost::asio::co_spawn(rt.context(), answer_statuses(std::move(rx), std::move(statuses)),
                        boost::asio::detached);
  {
    // The handle and the "ready" status are set under one lock, so a reader that takes the same
    // mutex cannot see one without the other.
    std::lock_guard lock(built->runtime_state->mutex);
    built->runtime_state->value.orchestrator = orch::OrchestratorHandle(tx, table);
    built->runtime_state->value.status = "ready";
  }
  return std::move(*built);
}

// Builds by hand what would otherwise come from parsing a connection, so each view of the target
// must be filled in here. The target is copied unchanged into path and nested_path, which fits
// callers that pass a plain path such as /api/status, with no query string.
net::Request request(net::Method m, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers) {
  net::Request r;
  r.method = m;
  r.method_token = std::string(net::to_string(m));
  r.target = target;
  r.path = target;
  r.nested_path = target;
  r.headers.set("host", "127.0.0.1");
  for (auto& [k, v] : headers) r.headers.set(k, v);
  r.body = net::RequestBody::from_string({});
  return r;
}

std::string bearer() {
  return "Bearer " + std::string(kToken);
}

// The runtime starts first because make_state spawns the fake orchestrator on it. The calling
// thread then only waits in join() while the runtime's threads serve.
int run_ours(int threads, int ollama_port, const fs::path& dir) {
  base::Runtime rt(static_cast<std::size_t>(threads));
  rt.start();
  auto state = make_state(rt, dir, ollama_port);
  // Port 0 lets the system choose a free port, which is why the real one is read back from the
  // listener below.
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::cerr << listener.error().to_string() << "\n";
    return 1;
  }
  // Stored before serving starts, so the first request already finds the bound port.
  state.bound_port->store(listener->port());
  // std::endl flushes, so a script reading this through a pipe gets the port at once, before
  // join() blocks.
  std::cout << "listening on " << listener->port() << std::endl;
  // Nothing cancels this token, so serving goes on until the process is killed.
  base::CancellationToken never;
  boost::asio::co_spawn(rt.context(),
                        net::serve(std::move(*listener), ms::management_handler(state), never),
                        boost::asio::detached);
  rt.join();
  return 0;
}

// One recorded answer. fill() is const and copies the headers and body, so the serving threads can
// replay the same record at the same time.
struct Canned {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void fill(http::response<http::string_body>& res) const {
    res.result(static_cast<unsigned>(status));
    // insert() adds a field where set() would replace one, so a header that was recorded twice is
    // also sent twice.
    for (const auto& [k, v] : headers) res.insert(k, v);
    res.body() = body;
  }
};

// Runs one request through the handler without a socket and records the result. Handler and
// request are by-value parameters, so they stay alive in the frame across the co_await. Headers
// are appended to out, so it should start empty, and it must outlive the coroutine.
base::Awaitable<void> ask(net::Handler h, net::Request req, Canned* out) {
  auto r = co_await h(req);
  out->status = r.status;
  for (const auto& [k, v] : r.headers) out->headers.emplace_back(k, v);
  out->body = std::move(r.body);
}

// What ours answered the three requests with, once, from the same set-up.
struct Answers {
  Canned status, unauthorized, preflight;
};

// Runs the real handler on a temporary one-thread runtime, asks it three requests in turn, and
// shuts the runtime down before returning. It also leaves the silo folders in dir, which the plain
// mode's reads then scan.
Answers answers_of_ours(int ollama_port, const fs::path& dir) {
  Answers a;
  base::Runtime rt(1);
  rt.start();
  auto handler = ms::management_handler(make_state(rt, dir, ollama_port));
  std::promise<void> done;
  auto answered = done.get_future();
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine copies
  // parameters into its frame while captures stay in the lambda object. The two pointers refer to
  // locals of the enclosing function, which waits for set_value() before it goes on.
  auto all = [](net::Handler h, Answers* out, std::promise<void>* d) -> base::Awaitable<void> {
    auto with_token = request(net::Method::get, "/api/status", {{"authorization", bearer()}});
    co_await ask(h, std::move(with_token), &out->status);
    auto without = request(net::Method::get, "/api/status", {});
    co_await ask(h, std::move(without), &out->unauthorized);
    auto options = request(net::Method::options, "/api/status",
                           {{"origin", "http://localhost:3333"},
                            {"access-control-request-method", "GET"},
                            {"access-control-request-headers", "authorization"}});
    co_await ask(h, std::move(options), &out->preflight);
    d->set_value();
  };
  rt.spawn(all(handler, &a, &done));
  // Waiting comes before stop(), so all three answers are complete and visible to this thread when
  // a is returned.
  answered.wait();
  rt.stop();
  rt.join();
  return a;
}

// The reads of GET /api/status, done the plain way: one after another on the serving thread.
struct PlainReads {
  fs::path base_path, data_dir;
  int ollama_port = 0;
  std::size_t bytes = 0;  // what was read, so none of it is optimised away

  void run() {
    // The folder list is read afresh on every run, and the per-silo reads below follow from it.
    auto names = orch::scan_silo_directories_with_migrate(base_path, data_dir, false);
    for (const auto& n : names) {
      auto folder = base_path / "silos" / n;
      bool goose = orch::read_agent_runtime(data_dir, folder) == core::AgentRuntime::Goose;
      bytes += orch::silo_has_runtime(data_dir, folder);
      // The developer shell marker is read only for silos whose agent runtime is Goose, so the
      // number of reads per silo depends on its markers.
      if (goose)
        bytes += orch::read_developer_shell_marker(data_dir, folder, orch::no_active_settings());
    }
    // The error_code overload keeps exists() from throwing. If the database is absent, cannot be
    // opened or cannot be loaded, the step adds nothing and the run continues.
    std::error_code ec;
    if (fs::exists(data_dir / "processes.db", ec)) {
      if (auto conn = base::sqlite::Connection::open_read_only(data_dir / "processes.db"))
        if (auto records = taluvo::process_manager::load_process_records(*conn))
          bytes += records->size();
    }
    if (auto id = core::read_installation_id(data_dir)) bytes += id->size();
    bytes += probe_ollama();
  }

  // Opens a new connection for each call and blocks the serving thread until the reply is in. A
  // failed connect or write returns 0, so the caller still answers its request. With the fake
  // Ollama's {"version":"0.6.4"} the result is 19.
  std::size_t probe_ollama() const {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(2));
    stream.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(ollama_port)}, ec);
    if (ec) return 0;
    http::request<http::empty_body> req{http::verb::get, "/api/version", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    if (ec) return 0;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return res.body().size();
  }
};

int run_plain(int threads, int ollama_port, const fs::path& dir) {
  // Recorded before serving begins and never changed afterwards. The callback captures both locals
  // by reference, so they have to stay in scope while run_beast serves.
  const Answers a = answers_of_ours(ollama_port, dir);
  const std::string expected = bearer();
  return bench_peer::run_beast(threads, [&](const http::request<http::string_body>& req,
                                            http::response<http::string_body>& res) {
    // The preflight is matched first because it carries no authorization header. Tested later, it
    // would fall through to the unauthorized answer.
    if (req.method() == http::verb::options) {
      a.preflight.fill(res);
    } else if (req[http::field::authorization] == expected) {
      // A fresh object per request keeps the bytes counter private to one thread. The reads only
      // add their cost, since the reply is the recorded one whatever they return.
      PlainReads reads{dir / "ws", dir / "data", ollama_port};
      reads.run();
      a.status.fill(res);
    } else {
      a.unauthorized.fill(res);
    }
  });
}

// Chooses among the answers as the plain mode does but performs no reads, so comparing the two
// modes shows what the reads cost.
int run_beast(int threads, int ollama_port, const fs::path& dir) {
  const Answers a = answers_of_ours(ollama_port, dir);
  const std::string expected = bearer();
  return bench_peer::run_beast(threads, [&](const http::request<http::string_body>& req,
                                            http::response<http::string_body>& res) {
    if (req.method() == http::verb::options)
      a.preflight.fill(res);
    else if (req[http::field::authorization] == expected)
      a.status.fill(res);
    else
      a.unauthorized.fill(res);
  });
}

// The status is left alone because a Beast response starts as 200 OK. One thread is enough for a
// constant body.
int run_ollama() {
  return bench_peer::run_beast(
      1, [](const http::request<http::string_body>&, http::response<http::string_body>& res) {
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"version":"0.6.4"})";
      });
}

}  // namespace

// ollama is accepted with no further arguments, while the other modes need exactly three, which
// makes argc 5. Anything else prints the usage and returns 2.
int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "ollama") return run_ollama();
  if ((mode == "ours" || mode == "beast" || mode == "plain") && argc == 5) {
    int threads = std::atoi(argv[2]);
    int ollama = std::atoi(argv[3]);
    fs::path dir = argv[4];
    if (mode == "plain") return run_plain(threads, ollama, dir);
    return mode == "ours" ? run_ours(threads, ollama, dir) : run_beast(threads, ollama, dir);
  }
  std::cerr << "usage: management_server_wrk_peers_bench ours|beast|plain <threads> <ollama port>"
               " <dir> | ollama\n";
  return 2;
}
