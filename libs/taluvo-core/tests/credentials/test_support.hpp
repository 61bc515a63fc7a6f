#pragma once

// Shared helpers of the credential tests: the loopback HTTP peer, a temp folder and a synchronous
// coroutine run.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::core::testing {

using taluvo::testing::FakeHttpServer;
using taluvo::testing::FakeRequest;
using taluvo::testing::http_response;

// Gives the owner its rights on the folder back before the removal, so that a test that locked
// the folder still leaves nothing behind.
class TempDir : public taluvo::testing::TempDir {
 public:
  TempDir() : taluvo::testing::TempDir("taluvo-cred-") {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
};

// Runs a coroutine to completion on a small runtime.
template <class T>
T run_sync(boost::asio::awaitable<T> a) {
  return taluvo::testing::run(std::move(a));
}

}  // namespace taluvo::core::testing
