#pragma once

// The result of an operation a test started in the background.

#include <mutex>
#include <optional>
#include <utility>

namespace taluvo::testing {

// Set once on the runtime's thread, polled (`eventually(...has_value())`) and then read on the
// test's. The lock orders the read after the write; once set, the value never changes, so
// references to it stay valid.
template <class T>
class Outcome {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }
  bool has_value() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const {
    std::lock_guard lock(mutex_);
    return *value_;
  }
  const T* operator->() const { return &**this; }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace taluvo::testing
