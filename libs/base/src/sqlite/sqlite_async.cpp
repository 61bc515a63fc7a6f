#include "taluvo/base/sqlite_async.hpp"

namespace taluvo::base::sqlite {

namespace {

// GCC 12 destroys a prvalue argument of a coroutine twice: open() is a plain function that
// hands its arguments on as xvalues, and the job is named before it is moved into blocking().
Awaitable<SqliteResult<SharedConnection>> open_job(std::filesystem::path path,
                                                   OpenOptions options) {
  auto job = [path = std::move(path), options]() -> SqliteResult<SharedConnection> {
    auto c = Connection::open(path, options);
    if (!c) return std::unexpected(std::move(c.error()));
    return SharedConnection(std::move(*c));
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace

Awaitable<SqliteResult<SharedConnection>> SharedConnection::open(std::filesystem::path path,
                                                                 OpenOptions options) {
  return open_job(std::move(path), options);
}

}  // namespace taluvo::base::sqlite
