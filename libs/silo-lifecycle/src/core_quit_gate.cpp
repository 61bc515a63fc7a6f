#include "taluvo/silo_lifecycle/core_quit_gate.hpp"

namespace taluvo::silo_lifecycle {

std::shared_ptr<CoreQuitGate> CoreQuitGate::process() {
  static const std::shared_ptr<CoreQuitGate> gate = std::make_shared<CoreQuitGate>();
  return gate;
}

boost::asio::awaitable<std::optional<CoreQuitGate::Guard>> CoreQuitGate::enter() {
  auto guard = co_await lock_.read();
  if (quitting_.load(std::memory_order_acquire)) co_return std::nullopt;  // guard released
  co_return std::optional<Guard>(std::move(guard));
}

boost::asio::awaitable<void> CoreQuitGate::close() {
  // The flag goes first: a start that gets the read side after this sees it and gives up.
  quitting_.store(true, std::memory_order_seq_cst);
  auto writer = co_await lock_.write();
  writer.release();
}

}  // namespace taluvo::silo_lifecycle
