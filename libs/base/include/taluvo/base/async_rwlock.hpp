#pragma once

// An asynchronous read-write lock guarding no data of its own. Write-preferring: once a writer
// waits, new readers wait behind it, so a steady stream of readers cannot starve the writer. A
// holder must never take the read side a second time while it holds it: behind a waiting writer
// that second wait never ends. Waits honour Asio cancellation; a cancelled writer lets the
// readers it held back go.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "taluvo/base/async_wait.hpp"

namespace taluvo::base {

class AsyncRwLock {
  struct State;

 public:
  // Releases its side when destroyed.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }
    void release();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }
    void release();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncRwLock();

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Without waiting: none while a writer holds or waits.
  std::optional<ReadGuard> try_read();

  std::size_t readers() const;
  std::size_t waiting_writers() const;

 private:
  static boost::asio::awaitable<ReadGuard> read_impl(std::shared_ptr<State> s);
  static boost::asio::awaitable<WriteGuard> write_impl(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::base
