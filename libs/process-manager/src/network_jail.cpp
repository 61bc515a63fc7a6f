#include "taluvo/process_manager/network_jail.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/url.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace taluvo::process_manager {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "process_manager::network_jail";

}  // namespace

struct NetworkJail::State {
  asio::any_io_executor executor;
  std::shared_ptr<base::process::NetworkNamespace> ns;
  std::mutex holder_mutex;  // one request at a time on the holder's control socket
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
};

namespace {

// Copies one direction until end of stream, then half-closes the other side.
base::Awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await from->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Both directions run on one strand: each socket is read by one pump and written (and shut
// down) by the other, and a socket is not safe to use from two threads at once.
void splice(const asio::any_io_executor& ex, std::shared_ptr<tcp::socket> a,
            std::shared_ptr<tcp::socket> b) {
  auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, pump(a, b), asio::detached);
  asio::co_spawn(strand, pump(b, a), asio::detached);
}

// Host side of the agent's own port: each connection is forwarded to the agent inside.
base::Awaitable<void> accept_inward(std::shared_ptr<NetworkJail::State> st,
                                    std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket outside =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto connect = [st, port] {
      std::lock_guard lock(st->holder_mutex);
      return st->ns->connect_inside(port);
    };
    auto inside_fd = co_await base::blocking(std::move(connect));
    if (!inside_fd) continue;  // the agent does not listen (yet): the caller sees a closed stream
    auto inside = std::make_shared<tcp::socket>(st->executor);
    inside->assign(tcp::v4(), inside_fd->release(), ec);
    if (ec) continue;
    splice(st->executor, std::make_shared<tcp::socket>(std::move(outside)), inside);
  }
}

// Inside side of one outward port: each connection the agent makes goes to the host's service.
base::Awaitable<void> accept_outward(std::shared_ptr<NetworkJail::State> st,
                                     std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket inside =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto outside = std::make_shared<tcp::socket>(st->executor);
    co_await outside->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    splice(st->executor, std::make_shared<tcp::socket>(std::move(inside)), outside);
  }
}

}  // namespace

std::expected<std::shared_ptr<NetworkJail>, std::string> NetworkJail::create(
    asio::any_io_executor executor, std::uint16_t inward_port,
    std::vector<std::uint16_t> outward_ports) {
  auto ns = base::process::NetworkNamespace::create();
  if (!ns) return std::unexpected(ns.error().to_string());
  auto jail = std::shared_ptr<NetworkJail>(new NetworkJail());
  jail->ns_ = std::make_shared<base::process::NetworkNamespace>(std::move(*ns));
  jail->outward_ = std::move(outward_ports);
  auto st = std::make_shared<State>();
  st->executor = executor;
  st->ns = jail->ns_;
  jail->state_ = st;

  boost::system::error_code ec;
  if (inward_port != 0) {
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), inward_port);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected(fmt::format("cannot relay port {} into the silo's network: {}",
                                         inward_port, ec.message()));
    st->acceptors.push_back(acceptor);
  }
  for (std::uint16_t port : jail->outward_) {
    auto fd = jail->ns_->listen_inside(port);
    if (!fd) return std::unexpected(fd.error().to_string());
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    acceptor->assign(tcp::v4(), fd->release(), ec);
    if (ec) return std::unexpected(fmt::format("cannot relay port {}: {}", port, ec.message()));
    st->acceptors.push_back(acceptor);
  }
  std::size_t i = 0;
  if (inward_port != 0)
    asio::co_spawn(executor, accept_inward(st, st->acceptors[i++], inward_port), asio::detached);
  for (std::uint16_t port : jail->outward_)
    asio::co_spawn(executor, accept_outward(st, st->acceptors[i++], port), asio::detached);
  base::log::info(kTarget, "network namespace (holder pid {}) relays port {} in and {} port(s) out",
                  jail->ns_->pid(), inward_port, jail->outward_.size());
  return jail;
}

NetworkJail::~NetworkJail() {
  if (!state_) return;
  // Closing the acceptors ends the accept loops; open connections end with their peers.
  asio::post(state_->executor, [st = state_] {
    for (auto& a : st->acceptors) {
      boost::system::error_code ignored;
      a->close(ignored);
    }
  });
}

std::vector<std::uint16_t> loopback_ports_in(const std::vector<EnvVar>& env, std::uint16_t except) {
  std::set<std::uint16_t> ports;
  for (const auto& var : env) {
    // Read as browsers read it: "http://127.0.0.1.evil.com/" names an outside host.
    auto parsed = base::url::parse(var.value);
    if (!parsed || parsed->host.empty() || !base::url::is_loopback(*parsed)) continue;
    const unsigned port = parsed->port ? *parsed->port : (parsed->scheme == "https" ? 443 : 80);
    if (port == 0 || port > 65535 || port == except) continue;
    ports.insert(static_cast<std::uint16_t>(port));
  }
  return {ports.begin(), ports.end()};
}

}  // namespace taluvo::process_manager
