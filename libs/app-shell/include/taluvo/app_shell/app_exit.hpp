#pragma once
// Exit handling: an explicit exit request's code, the tray's quit flags, and the bounded
// shutdown that runs on the main thread before the process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "taluvo/app_shell/app.hpp"
#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::app_shell::app_exit {

inline constexpr std::int64_t kNoExitCode = std::numeric_limits<std::int64_t>::min();
// Process-wide, as the tray's Quit and Restart to Update and the exit handling share them.
inline std::atomic<std::int64_t> REQUESTED_EXIT_CODE{kNoExitCode};
inline std::atomic<bool> TRAY_QUIT_REQUESTED{false};
inline std::atomic<bool> QUIT_STOP_FAILED{false};

// How the application ends, from the tray's flags and the requested exit code: the tray's Quit,
// an exit asked for with a code (the SIGTERM watcher asks for 0), or neither.
ExitReason exit_origin(bool tray_quit, bool stop_failed, std::int64_t code);

// Bounds of the shutdown steps.
struct ShutdownBounds {
  std::chrono::milliseconds core_stop{48'000};
  std::chrono::milliseconds writer_join{3'000};
  std::chrono::milliseconds management{2'000};
  std::chrono::milliseconds finance_each{5'000};
  std::chrono::milliseconds egress{6'000};
  std::chrono::milliseconds orchestrator{10'000};
  std::chrono::milliseconds proxies{4'000};
  std::chrono::milliseconds proxy_each{2'000};
};

// Main thread, every run event.
void handle_run_event(const AppHandle& app, platform::RunEvent& event,
                      const ShutdownBounds& bounds = {});

base::Awaitable<void> shutdown_on_exit(AppHandle app, ExitReason origin, ShutdownBounds bounds);

// Cancels every stop's token, then waits for all of them at most `total`, each at most `each`
// (a service still running is left to end on its own, or aborted when it can be and `abort`).
base::Awaitable<void> drain(base::time::Clock& clock, std::vector<ServiceStop> stops,
                            std::chrono::milliseconds total,
                            std::optional<std::chrono::milliseconds> each, bool abort = false);

}  // namespace taluvo::app_shell::app_exit
