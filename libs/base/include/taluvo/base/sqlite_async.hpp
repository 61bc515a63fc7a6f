#pragma once

// A connection shared by coroutines: its work runs on the blocking pool, one call at a time.

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/sqlite.hpp"

namespace taluvo::base::sqlite {

class SharedConnection {
 public:
  SharedConnection() = default;
  explicit SharedConnection(Connection connection)
      : state_(std::make_shared<State>(std::move(connection))) {}

  // Opens the database on the blocking pool.
  static Awaitable<SqliteResult<SharedConnection>> open(std::filesystem::path path,
                                                        OpenOptions options = {});

  bool valid() const noexcept { return state_ != nullptr; }

  // Runs fn(Connection&) on the blocking pool and resumes the caller with its result. Calls
  // on one connection are serialised; the connection stays alive until fn returns even when
  // the caller is abandoned meanwhile.
  template <class F>
  Awaitable<std::invoke_result_t<F&, Connection&>> run(F fn) const {
    // Named, then moved: GCC 12 destroys a prvalue argument of a coroutine twice.
    auto job = [state = state_, fn = std::move(fn)]() mutable {
      std::lock_guard lock(state->mutex);
      return fn(state->connection);
    };
    return blocking(std::move(job));
  }

 private:
  struct State {
    explicit State(Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    Connection connection;
  };
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::base::sqlite
