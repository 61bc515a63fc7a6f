#include "taluvo/base/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "log/internal.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::base::crash {
namespace {

constexpr std::array kSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Process-wide crash-handler state: set once by install(), then only read (the handlers run
// when the process is dying and must not allocate).
struct Installed {
  std::once_flag once;
  std::array<char, 256> target{};
  std::array<char, 16> process_comm{};  // the name every thread inherits until it is named
  std::terminate_handler previous_terminate = nullptr;
  std::array<struct sigaction, 32> previous{};
  // Set by the first report; later crashes (e.g. the SIGABRT that follows std::terminate)
  // chain without reporting again.
  std::atomic<bool> reported{false};
};
Installed& installed() {
  static Installed s;
  return s;
}

thread_local bool in_report = false;

// Fixed-buffer text building for the signal path.
struct Buf {
  std::array<char, 1024> data;
  std::size_t size = 0;
  void put(std::string_view s) noexcept {
    std::size_t n = std::min(s.size(), data.size() - size);
    std::memcpy(data.data() + size, s.data(), n);
    size += n;
  }
  void put_hex(std::uintptr_t v) noexcept {
    char tmp[2 + 16];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    put("0x");
    while (n > 0) put(std::string_view(&tmp[--n], 1));
  }
  void put_dec(long v) noexcept {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) put("-");
    while (n > 0) put(std::string_view(&tmp[--n], 1));
  }
};

bool is_main_thread() noexcept {
  return ::syscall(SYS_gettid) == ::getpid();
}

// The thread's name; the main thread is "main", and a thread that still carries the name it
// inherited from the process was never named: "unnamed".
void thread_name(char* out, std::size_t size) noexcept {
  if (is_main_thread()) {
    std::strncpy(out, "main", size);
    return;
  }
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0' ||
      std::strncmp(name, installed().process_comm.data(), sizeof name) == 0) {
    std::strncpy(out, "unnamed", size);
    return;
  }
  std::strncpy(out, name, size);
  out[size - 1] = '\0';
}

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

std::uintptr_t program_counter(void* context) noexcept {
  if (context == nullptr) return 0;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void emit_raw(const Buf& head, void* const* frames, int count) noexcept {
  auto dest = log::detail::raw_destinations();
  auto one = [&](int fd) {
    log::detail::write_all(fd, head.data.data(), head.size);
    if (count > 0) {
      ::backtrace_symbols_fd(frames, count, fd);
    } else {
      log::detail::write_all(fd, "<unavailable>\n", 14);
    }
  };
  if (dest.file_path != nullptr && dest.file_path[0] != '\0') {
    int fd = ::open(dest.file_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      one(fd);
      ::close(fd);
    }
  }
  if (dest.to_stdout) one(STDOUT_FILENO);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  auto& s = installed();
  int saved_errno = errno;
  if (!in_report && !s.reported.exchange(true)) {
    in_report = true;
    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    Buf b;
    char prefix[log::detail::kUtcPrefixSize];
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    log::detail::format_utc_prefix(now.tv_sec, prefix);
    b.put(std::string_view(prefix, sizeof prefix));
    b.put("[");
    b.put(s.target.data());
    b.put("][ERROR] ");
    b.put(kReportHeading);
    b.put("\nmessage: fatal signal ");
    b.put(signal_name(sig));
    b.put(" (");
    const char* description = sigdescr_np(sig);  // a table lookup, unlike strsignal
    b.put(description != nullptr ? description : "unknown");
    b.put(")");
    if (info != nullptr && sig != SIGABRT) {
      b.put(" at address ");
      b.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    if (info != nullptr && info->si_code <= 0) {
      b.put(", sent by pid ");
      b.put_dec(info->si_pid);
    }
    b.put("\nlocation: ");
    if (std::uintptr_t pc = program_counter(context); pc != 0) {
      b.put("pc ");
      b.put_hex(pc);
    } else {
      b.put("unknown");
    }
    b.put("\nthread: ");
    char name[32];
    thread_name(name, sizeof name);
    b.put(name);
    b.put("\nbacktrace:\n");
    emit_raw(b, frames, count);
  }
  // Hand the signal to whoever had it before: restore their disposition and raise it again.
  // It stays blocked until this handler returns; a fault then either runs their handler or,
  // with the default disposition, kills the process (the faulting instruction repeats).
  ::sigaction(sig, &s.previous[static_cast<std::size_t>(sig)], nullptr);
  errno = saved_errno;
  ::raise(sig);
}

std::string current_exception_message() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : "non-string payload";
  } catch (...) {
    return "non-string payload";
  }
}

std::string backtrace_text() {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    if (symbols) {
      out += symbols.get()[i];
    } else {
      char tmp[32];
      std::snprintf(tmp, sizeof tmp, "%p", frames[i]);
      out += tmp;
    }
  }
  return out;
}

[[noreturn]] void on_terminate() {
  auto& s = installed();
  if (in_report) std::abort();  // failed inside the report itself: no second one
  if (!s.reported.exchange(true)) {
    in_report = true;
    try {
      char name[32];
      thread_name(name, sizeof name);
      log::write(log::Level::error, s.target.data(),
                 format_report(current_exception_message(), "unknown", name, backtrace_text()));
    } catch (...) {
    }
    log::flush();
  }
  if (s.previous_terminate != nullptr) s.previous_terminate();
  std::abort();
}

}  // namespace

std::string format_report(std::string_view message, std::string_view location,
                          std::string_view thread, std::string_view backtrace) {
  std::string out(kReportHeading);
  out += "\nmessage: ";
  out += message;
  out += "\nlocation: ";
  out += location;
  out += "\nthread: ";
  out += thread;
  out += "\nbacktrace:\n";
  out += backtrace;
  return out;
}

void install(const Options& options) {
  auto& s = installed();
  std::call_once(s.once, [&] {
    std::size_t n = std::min(options.target.size(), s.target.size() - 1);
    std::memcpy(s.target.data(), options.target.data(), n);
    if (int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
      ssize_t got = ::read(fd, s.process_comm.data(), s.process_comm.size() - 1);
      if (got > 0 && s.process_comm[static_cast<std::size_t>(got) - 1] == '\n')
        s.process_comm[static_cast<std::size_t>(got) - 1] = '\0';
      ::close(fd);
    }
    // backtrace() loads the unwinder on first use, which allocates: do it now, not in a handler.
    void* warm[4];
    ::backtrace(warm, 4);

    if (options.terminate_handler) s.previous_terminate = std::set_terminate(&on_terminate);
    if (options.signal_handlers) {
      // An alternate stack for this thread so that a stack overflow can still be reported.
      static std::array<char, 64 * 1024> alt_stack;
      stack_t ss{};
      ss.ss_sp = alt_stack.data();
      ss.ss_size = alt_stack.size();
      ::sigaltstack(&ss, nullptr);
      for (int sig : kSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = &on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &s.previous[static_cast<std::size_t>(sig)]);
      }
    }
  });
}

}  // namespace taluvo::base::crash
