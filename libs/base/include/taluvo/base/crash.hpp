#pragma once

// The crash report: an uncaught exception (std::terminate) or a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) is reported once, at error level, as
//
//   panic report (stripped release builds show backtrace addresses only)
//   message: ...
//   location: ...
//   thread: ...
//   backtrace:
//   ...
//
// then the logger is flushed and the previous handler runs (for a signal: the previous
// disposition is restored and the signal raised again, so the process still dies of it).

#include <string>
#include <string_view>

namespace taluvo::base::crash {

inline constexpr std::string_view kReportHeading =
    "panic report (stripped release builds show backtrace addresses only)";
inline constexpr std::string_view kDefaultTarget = "taluvo_os_lib::panic_log";

struct Options {
  std::string target = std::string(kDefaultTarget);
  bool terminate_handler = true;
  bool signal_handlers = true;
};

// Installs the handlers (once per process; later calls do nothing). Call it after
// log::init so that a signal report reaches the log file; a later log::init is picked up too.
void install(const Options& options = {});

// The report text (everything after the line prefix).
std::string format_report(std::string_view message, std::string_view location,
                          std::string_view thread, std::string_view backtrace);

}  // namespace taluvo::base::crash
