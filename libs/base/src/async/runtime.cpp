#include <algorithm>
#include <condition_variable>
#include <deque>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::base {

namespace detail {
namespace {
class BlockingPool;
BlockingPool& pool();
}  // namespace
}  // namespace detail

std::size_t Runtime::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      thread_count_(std::max<std::size_t>(threads, 1)) {
  // The blocking pool is a static made on first use: made before any runtime, it is destroyed
  // after every runtime that is itself static (a test binary's shared runtime), whose threads
  // could otherwise still submit to it while the process exits.
  (void)detail::pool();
  // Services shut down in the reverse order they were made. Made after the strands' service, the
  // book of blocking jobs waits for the jobs still running while strands still take what they
  // post; a strand that has shut down would destroy a late completion, and the caller's frame
  // with it, on the pool's thread while this context is torn down on another.
  (void)boost::asio::make_strand(context_);
  (void)boost::asio::use_service<detail::BlockingJobs>(context_);
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  std::lock_guard g(mutex_);
  if (!threads_.empty()) return;
  context_.restart();
  work_.emplace(context_.get_executor());
  for (std::size_t i = 0; i < thread_count_; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not take the whole runtime down with one thread.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

void Runtime::stop() {
  std::lock_guard g(mutex_);
  work_.reset();
  context_.stop();
}

void Runtime::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // join() called from a runtime thread: it will leave run() by itself
    } else {
      t.join();
    }
  }
}

namespace detail {
namespace {

class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 64;
  static constexpr auto idle_exit = std::chrono::seconds(10);

  ~BlockingPool() {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || live_ >= max_threads) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    reap_locked();
    ++live_;
    threads_.emplace_back([this] { work(); });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // destroy captures outside the lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_exit, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;
    }
    --live_;
    finished_.push_back(std::this_thread::get_id());
  }

  // Joins threads that left after idling: they released the lock for good, so this is quick.
  void reap_locked() {
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

BlockingPool& pool() {
  static BlockingPool instance;
  return instance;
}

}  // namespace

void submit_blocking(std::move_only_function<void()> job) {
  pool().submit(std::move(job));
}

}  // namespace detail
}  // namespace taluvo::base
