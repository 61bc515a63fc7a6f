#pragma once

// Pieces shared by the silo route groups: name resolution on the blocking pool, and operations
// that run as tasks of their own so a client that goes away never cuts them short.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/management_server/state.hpp"

namespace taluvo::management_server::routes::silo_support {

// The value of a detached task, or the text of the failure that ended it without one.
template <class T>
using TaskOutcome = std::expected<T, std::string>;

namespace detail {
template <class T>
base::Awaitable<void> run_and_send(base::Awaitable<T> task,
                                   base::OneShotSender<TaskOutcome<T>> tx) {
  try {
    T value = co_await std::move(task);
    tx.send(TaskOutcome<T>(std::move(value)));
  } catch (const std::exception& e) {
    tx.send(TaskOutcome<T>(std::unexpect, e.what()));
  } catch (...) {
    tx.send(TaskOutcome<T>(std::unexpect, "unknown failure"));
  }
}
}  // namespace detail

// Starts `task` on the caller's executor outside the caller's cancellation; the receiver
// yields its outcome (nothing if the runtime dropped it).
template <class T>
base::Awaitable<base::OneShotReceiver<TaskOutcome<T>>> spawn_detached(base::Awaitable<T> task) {
  auto [tx, rx] = base::one_shot<TaskOutcome<T>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, detail::run_and_send<T>(std::move(task), std::move(tx)),
                        boost::asio::detached);
  co_return std::move(rx);
}

// Runs `task` detached and waits for its end.
template <class T>
base::Awaitable<TaskOutcome<T>> run_detached(base::Awaitable<T> task) {
  auto rx = co_await spawn_detached<T>(std::move(task));
  auto got = co_await rx.receive();
  if (!got) co_return TaskOutcome<T>(std::unexpect, "task dropped");
  co_return std::move(*got);
}

inline base::Awaitable<std::expected<std::string, ManagementError>> resolve_name(
    const ManagementState& s, std::string name) {
  auto ws = s.base_path;
  auto job = [ws, name] { return resolve_existing_or_requested(ws, name); };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        ManagementError::internal("task join error: " + std::string(e.what())));
  }
}

// The root under which `silo_metadata` (journals, trash halves) lies: the data directory.
inline std::filesystem::path metadata_root(const ManagementState& s) {
  return s.data_dir;
}

}  // namespace taluvo::management_server::routes::silo_support
