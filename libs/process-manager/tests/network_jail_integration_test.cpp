// A black-holed agent reaches exactly the relayed loopback ports: the host can reach its own
// port, it can reach the services its recipe names, and nothing else — no other loopback port,
// no outside address, no UDP.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/process_manager/network_jail.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/process_manager/spawn.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host service answering every connection with its name.
struct Service {
  explicit Service(std::string name) : name_(std::move(name)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        asio::write(s, asio::buffer(name_), ec);
      }
    });
  }
  ~Service() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr const char* kAgent = R"py(
import socket, sys, time
out, relayed, other, udp_port, own = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
res = []
def tcp(host, port):
    try:
        s = socket.create_connection((host, port), timeout=3)
        data = s.recv(100).decode()
        s.close()
        return "ok:" + data
    except OSError as e:
        return "refused"
res.append(tcp("127.0.0.1", relayed))
res.append(tcp("127.0.0.1", other))
res.append(tcp("192.0.2.1", 80))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    u.sendto(b"leak", ("127.0.0.1", udp_port))
except OSError:
    pass
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", own))
listener.listen(4)
open(out, "w").write("\n".join(res) + "\n")
conn, _ = listener.accept()
conn.sendall(b"agent")
conn.close()
time.sleep(1)
)py";

TEST(NetworkJail, OnlyRelayedLoopbackPortsGetThrough) {
  if (!pm::sandbox::network_namespace_available())
    GTEST_SKIP() << "this kernel allows no user and network namespace for this user";
  taluvo::testing::TempDir tmp("pm-jail");
  taluvo::testing::StartedRuntime rt(2);
  Service relayed("model"), other("not-for-you");
  asio::io_context io;
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp.non_blocking(true);
  const auto own = pm::allocate_ephemeral_port();
  ASSERT_TRUE(own);

  pm::SessionLaunchConfig c;
  c.binary_path = "/usr/bin/python3";
  c.env_vars = {{"OPENAI_HOST", "http://127.0.0.1:" + std::to_string(relayed.port)},
                {"HOME", "/nonexistent"}};
  EXPECT_EQ(pm::loopback_ports_in(c.env_vars, *own), (std::vector<std::uint16_t>{relayed.port}));
  const fs::path out = tmp.path() / "result";
  c.args = {"-c",
            kAgent,
            out.string(),
            std::to_string(relayed.port),
            std::to_string(other.port),
            std::to_string(udp.local_endpoint().port()),
            std::to_string(*own)};
  c.silo_path = tmp.path();
  c.silo_id = "sealed";
  c.port = *own;
  auto jail = pm::NetworkJail::create(rt.executor(), *own, pm::loopback_ports_in(c.env_vars, *own));
  ASSERT_TRUE(jail) << jail.error();
  c.network = *jail;

  auto spawned = pm::spawn_from_config(c);
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 30s));
  EXPECT_EQ(slurp(out), "ok:model\nrefused\nrefused\n");

  // Inward: the host reaches the agent's own port through the relay.
  std::string greeting;
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        boost::system::error_code ec;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), *own), ec);
        if (ec) return false;
        char buf[16];
        const auto n = s.read_some(asio::buffer(buf), ec);
        greeting.assign(buf, n);
        return greeting == "agent";
      },
      30s));

  char buf[16];
  boost::system::error_code ec;
  asio::ip::udp::endpoint from;
  udp.receive_from(asio::buffer(buf), from, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);  // the datagram never left the namespace
  (void)spawned->child->wait();
}

// CI runs as root, where a namespace is always allowed: the jail must hold for the desktop's
// ordinary user too, so the case above runs again as nobody.
TEST(NetworkJail, HoldsForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the case above is this one";
  namespace bp = taluvo::base::process;
  const auto self = fs::read_symlink("/proc/self/exe").string();
  auto as_nobody = [&](std::vector<std::string> args) {
    bp::SpawnOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"PATH", "/usr/bin:/bin"}};
    bp::RunOptions r;
    r.timeout = 90s;
    return bp::run(o, r);
  };
  auto reachable = as_nobody({"/usr/bin/test", "-x", self});
  ASSERT_TRUE(reachable) << reachable.error().to_string();
  if (!reachable->status.success()) GTEST_SKIP() << "nobody cannot run " << self;
  auto ran = as_nobody({self, "--gtest_filter=NetworkJail.OnlyRelayedLoopbackPortsGetThrough"});
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->status.success()) << ran->stdout_data << ran->stderr_data;
  if (ran->stdout_data.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << "this kernel allows no user and network namespace for nobody";
  EXPECT_NE(ran->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_data;
}

}  // namespace
