#pragma once

// The client's queues are base's unbounded channel (kept under these names for its code).

#include "taluvo/base/unbounded_channel.hpp"

namespace taluvo::kc_client::detail {

template <class T>
using QueueState = base::UnboundedQueue<T>;
template <class T>
using Sender = base::UnboundedSender<T>;
template <class T>
using Receiver = base::UnboundedReceiver<T>;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  return base::unbounded_channel<T>();
}

}  // namespace taluvo::kc_client::detail
