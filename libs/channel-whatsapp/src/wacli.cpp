/*
 * Runs the wacli program once per call and returns its output and exit status. The child is
 * spawned off the coroutine's thread, then both pipes and the process's end are awaited together
 * under one deadline. After a timeout or a failed wait the child is killed before the error is
 * returned; after a normal end it is reaped and its output decoded. Two helpers turn a transfer
 * size into a deadline and a deadline into argument text.
 */
#include "taluvo/channel_whatsapp/wacli.hpp"

#include <unistd.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <system_error>

#include "taluvo/base/process.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_whatsapp/binding.hpp"

extern char** environ;

namespace taluvo::channel_whatsapp {
namespace {

namespace asio = boost::asio;
namespace process = base::process;
using Descriptor = asio::posix::stream_descriptor;

// Splits at the first '=', so "A=b=c" becomes A with the value "b=c". Entries without '=' are left
// out. It is read anew for each run.
std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Reads a pipe to its end; a read failure is thrown so the group stops the other waits.
asio::awaitable<void> read_all(std::shared_ptr<Descriptor> pipe, std::shared_ptr<std::string> out) {
  char buf[16384];
  for (;;) {
    // as_tuple hands the error back as a value, because the end of the pipe is the normal way out
    // here and must not be thrown.
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out->append(buf, n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw std::system_error(ec);
  }
}

// Waits until the child has ended (its pidfd becomes readable), without reaping it.
asio::awaitable<void> wait_exit(std::shared_ptr<Descriptor> pidfd) {
  co_await pidfd->async_wait(Descriptor::wait_read, asio::use_awaitable);
}

// A null error means that both pipes reached their end and the child has exited.
struct Gathered {
  std::exception_ptr error;
};

// Both pipes are read at the same time, since a child blocked on a full stderr pipe would never
// close stdout. A pipe ends only when every process holding its write end has closed it, so a
// helper left running by the child can hold this wait until the deadline.
asio::awaitable<Gathered> gather(std::shared_ptr<Descriptor> out,
                                 std::shared_ptr<std::string> out_text,
                                 std::shared_ptr<Descriptor> err,
                                 std::shared_ptr<std::string> err_text,
                                 std::shared_ptr<Descriptor> pidfd) {
  auto ex = co_await asio::this_coro::executor;
  // Built outside the co_await: g++ 12 destroys argument temporaries inside one twice.
  auto read_out = read_all(std::move(out), std::move(out_text));
  auto read_err = read_all(std::move(err), std::move(err_text));
  auto exited = wait_exit(std::move(pidfd));
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(read_out), asio::deferred),
      asio::co_spawn(ex, std::move(read_err), asio::deferred),
      asio::co_spawn(ex, std::move(exited), asio::deferred));
  // wait_for_one_error waits for all three while they succeed, and cancels the others as soon as
  // one throws.
  auto [order, e0, e1, e2] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  // Abandoned by the caller (its deadline passed): end as an abandoned wait, which the deadline
  // reports, rather than as a failed read.
  co_await base::throw_if_abandoned();
  co_return Gathered{e0 ? e0 : (e1 ? e1 : e2)};
}

std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// terminate may block, so it runs through base::blocking. Its result is dropped because the
// callers already have an error to report. The lambda's copy of the pointer keeps the child alive
// until the job is done.
asio::awaitable<void> kill_and_reap(std::shared_ptr<process::Child> child) {
  auto job = [child] { (void)child->terminate(process::KillMode::Kill); };
  co_await base::blocking(std::move(job));
}

}  // namespace

std::string WacliRunError::to_string() const {
  switch (kind) {
    case Kind::Spawn:
    case Kind::Io:
      return text;
    case Kind::TimedOut:
      return "wacli did not finish before its deadline";
  }
  return text;
}

WacliRunner::WacliRunner(std::filesystem::path program, std::string account,
                         std::shared_ptr<base::time::Clock> clock)
    : program_(std::move(program)), account_(std::move(account)), clock_(std::move(clock)) {}

WacliRunner WacliRunner::from_binding(const WhatsAppBinding& binding,
                                      std::shared_ptr<base::time::Clock> clock) {
  return WacliRunner(binding.wacli_path.value_or("wacli"), binding.account, std::move(clock));
}

// A nonzero exit code is not an error here: it comes back in WacliOutput for the caller to judge.
// Errors are kept for a failed start, a failed pipe or wait, and a passed deadline. The account
// option goes ahead of the caller's arguments.
base::Awaitable<std::expected<WacliOutput, WacliRunError>> WacliRunner::run(
    std::vector<std::string> args, base::time::Duration deadline) const {
  using Error = WacliRunError;
  process::SpawnOptions options;
  options.program = program_;
  options.args.reserve(args.size() + 2);
  options.args.push_back("--account");
  options.args.push_back(account_);
  for (auto& a : args) options.args.push_back(std::move(a));
  options.env = own_environment();
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  // The explicit kills below do not run if this coroutine is destroyed while suspended; this
  // option is there for that case.
  options.kill_on_drop = true;

  auto start = [options = std::move(options)] { return process::spawn(options); };
  auto spawned = co_await base::blocking(std::move(start));
  if (!spawned) co_return std::unexpected(Error{Error::Kind::Spawn, spawned.error().message()});
  auto child = std::make_shared<process::Child>(std::move(*spawned));

  auto ex = co_await asio::this_coro::executor;
  auto out_fd = child->take_stdout();
  if (!out_fd) {
    {
      auto kill = kill_and_reap(child);
      co_await std::move(kill);
    }
    co_return std::unexpected(Error{Error::Kind::Io, "missing stdout pipe"});
  }
  auto err_fd = child->take_stderr();
  if (!err_fd) {
    {
      auto kill = kill_and_reap(child);
      co_await std::move(kill);
    }
    co_return std::unexpected(Error{Error::Kind::Io, "missing stderr pipe"});
  }
  // The stream descriptor closes the number it is given, so it gets a duplicate and the child
  // keeps its own pidfd for the later wait or kill.
  const int pid_dup = child->pidfd() >= 0 ? ::dup(child->pidfd()) : -1;
  if (pid_dup < 0) {
    {
      auto kill = kill_and_reap(child);
      co_await std::move(kill);
    }
    co_return std::unexpected(Error{Error::Kind::Io, "the child's process descriptor is missing"});
  }
  // release() gives up ownership of the pipe ends, so that each is closed once, by its Descriptor.
  auto out = std::make_shared<Descriptor>(ex, out_fd.release());
  auto err = std::make_shared<Descriptor>(ex, err_fd.release());
  auto pidfd = std::make_shared<Descriptor>(ex, pid_dup);
  auto out_text = std::make_shared<std::string>();
  auto err_text = std::make_shared<std::string>();

  auto waits = gather(out, out_text, err, err_text, std::move(pidfd));
  // The deadline covers reading and exit but starts only after the spawn. It is measured on the
  // injected clock.
  auto done = co_await base::time::with_timeout(*clock_, std::move(waits), deadline);
  if (!done) {
    {
      auto kill = kill_and_reap(child);
      co_await std::move(kill);
    }
    co_return std::unexpected(Error{Error::Kind::TimedOut, {}});
  }
  if (done->error) {
    {
      auto kill = kill_and_reap(child);
      co_await std::move(kill);
    }
    co_return std::unexpected(Error{Error::Kind::Io, what(done->error)});
  }
  // The pidfd has already reported the end, so this wait collects the status and should not hold
  // up the worker.
  auto reap = [child] { return child->wait(); };
  auto status = co_await base::blocking(std::move(reap));
  if (!status) co_return std::unexpected(Error{Error::Kind::Io, status.error().message()});

  WacliOutput result;
  // Decoding happens once on the whole text, so a character split between two reads stays intact,
  // and bytes that are not UTF-8 do not fail the run.
  result.stdout_text = base::text::decode_utf8_lossy(*out_text);
  result.stderr_text = base::text::decode_utf8_lossy(*err_text);
  result.exited = status->exited();
  // A status without an exit code is stored as 0, so a code of 0 means success only together with
  // exited.
  result.code = static_cast<std::uint8_t>(status->code().value_or(0));
  co_return result;
}

// One minute plus a second for each started MiB, with the extra capped at 2340 s, so the result
// lies between 60 and 2400 s. An empty file gets 60 s and 1,048,577 bytes get 62 s. Adding the
// remainder test instead of rounding size up first avoids overflow near the largest size.
base::time::Duration size_deadline(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1'048'576;
  const std::uint64_t extra = std::min<std::uint64_t>(size / kMiB + (size % kMiB != 0), 2340);
  return std::chrono::seconds(60 + static_cast<std::int64_t>(extra));
}

// Whole seconds are printed as an integer, so 62 s gives "62s"; otherwise the nanoseconds become a
// decimal fraction, and 1500 ms gives "1.5s".
std::string timeout_arg(base::time::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ns) / 1e9);
  (void)ec;
  return std::string(buf, end) + "s";
}

}  // namespace taluvo::channel_whatsapp
