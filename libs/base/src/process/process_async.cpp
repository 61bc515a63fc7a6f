#include "taluvo/base/process_async.hpp"

namespace taluvo::base::process {

// GCC 12 destroys a prvalue argument of a coroutine twice. The public functions are plain
// functions that hand their (now named) arguments on as xvalues, and the jobs for blocking() are
// named before they are moved in.

namespace {

Awaitable<ProcessResult<RunOutput>> run_job(SpawnOptions options, RunOptions run_options) {
  auto job = [options = std::move(options), run_options]() mutable {
    return run(std::move(options), run_options);
  };
  co_return co_await blocking(std::move(job));
}

Awaitable<ProcessResult<ExitStatus>> wait_job(std::shared_ptr<Child> child) {
  auto job = [child = std::move(child)] { return child->wait(); };
  co_return co_await blocking(std::move(job));
}

Awaitable<ProcessResult<std::optional<ExitStatus>>> wait_for_job(
    std::shared_ptr<Child> child, std::chrono::milliseconds timeout) {
  auto job = [child = std::move(child), timeout] { return child->wait_for(timeout); };
  co_return co_await blocking(std::move(job));
}

}  // namespace

Awaitable<ProcessResult<RunOutput>> run_async(SpawnOptions options, RunOptions run_options) {
  return run_job(std::move(options), run_options);
}

Awaitable<ProcessResult<ExitStatus>> wait_async(std::shared_ptr<Child> child) {
  return wait_job(std::move(child));
}

Awaitable<ProcessResult<std::optional<ExitStatus>>> wait_for_async(
    std::shared_ptr<Child> child, std::chrono::milliseconds timeout) {
  return wait_for_job(std::move(child), timeout);
}

}  // namespace taluvo::base::process
