#pragma once

// Whose size a terminal takes when several viewers watch it at once: the most recently active
// viewer leads, the terminal is sized to it, and every other viewer is told that size so that it
// shows the terminal as it really is.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/kc_client/error.hpp"

namespace taluvo::management_server {

class TerminalSessionStream;

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

using SizeReceiver = base::WatchReceiver<std::optional<TerminalSize>>;

class AttachRegistration;

// A cheap handle; copies share one state.
class TerminalSizeRegistry {
 public:
  TerminalSizeRegistry();

  AttachRegistration register_viewer(std::string terminal, std::uint16_t cols, std::uint16_t rows);
  // The size the terminal must now take when this activity made the viewer the leader.
  std::optional<TerminalSize> on_activity(std::string_view terminal, std::uint64_t viewer);
  // True when the terminal must be resized to the new size (the viewer leads).
  bool on_resize(std::string_view terminal, std::uint64_t viewer, std::uint16_t cols,
                 std::uint16_t rows);

  // Tests: the leader of a terminal, if it has viewers.
  std::optional<std::uint64_t> active_viewer(std::string_view terminal) const;

 private:
  friend class AttachRegistration;
  friend base::Awaitable<kc_client::KcResult<void>> apply_viewer_size(const TerminalSizeRegistry&,
                                                                      std::string_view,
                                                                      TerminalSessionStream&,
                                                                      std::uint64_t, TerminalSize);
  struct Slot {
    base::WatchSender<std::optional<TerminalSize>> follow;
    base::WatchSender<std::optional<TerminalSize>> reassert;
    std::uint64_t id = 0;
    std::uint64_t last_activity = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Viewers {
    std::vector<Slot> viewers;
    std::uint64_t active = 0;
    std::uint64_t next_activity = 0;
  };
  struct State {
    std::mutex mutex;
    std::map<std::string, Viewers, std::less<>> terminals;
    std::atomic<std::uint64_t> next_viewer_id{0};
  };
  std::optional<TerminalSize> take_reassert(std::string_view terminal, std::uint64_t viewer,
                                            bool requested) const;
  void unregister(std::string_view terminal, std::uint64_t viewer);
  std::shared_ptr<State> state_;
};

// One attached viewer; dropping it unregisters.
class AttachRegistration {
 public:
  AttachRegistration(AttachRegistration&& o) noexcept
      : terminal_(std::move(o.terminal_)),
        registry_(o.registry_),
        follow_(std::move(o.follow_)),
        reassert_(std::move(o.reassert_)),
        viewer_(o.viewer_),
        registered_(std::exchange(o.registered_, false)) {}
  AttachRegistration& operator=(AttachRegistration&&) noexcept = delete;
  AttachRegistration(const AttachRegistration&) = delete;
  AttachRegistration& operator=(const AttachRegistration&) = delete;
  ~AttachRegistration() { unregister(); }

  std::uint64_t viewer_id() const noexcept { return viewer_; }
  const std::string& terminal() const noexcept { return terminal_; }
  // The size imposed by the leader; empty while this viewer leads.
  SizeReceiver& follow() noexcept { return follow_; }
  SizeReceiver& reassert() noexcept { return reassert_; }
  // After the reassert channel changed: this viewer's own size when it still leads.
  std::optional<TerminalSize> take_reassert();
  void unregister();

 private:
  friend class TerminalSizeRegistry;
  AttachRegistration(std::string terminal, TerminalSizeRegistry registry, SizeReceiver follow,
                     SizeReceiver reassert, std::uint64_t viewer)
      : terminal_(std::move(terminal)),
        registry_(std::move(registry)),
        follow_(std::move(follow)),
        reassert_(std::move(reassert)),
        viewer_(viewer) {}
  std::string terminal_;
  TerminalSizeRegistry registry_;
  SizeReceiver follow_;
  SizeReceiver reassert_;
  std::uint64_t viewer_ = 0;
  bool registered_ = true;
};

// Sends the size to the terminal; afterwards, when another viewer took the lead while the resize
// was in flight, asks that leader to send its own size again so that it wins.
base::Awaitable<kc_client::KcResult<void>> apply_viewer_size(const TerminalSizeRegistry& registry,
                                                             std::string_view terminal,
                                                             TerminalSessionStream& stream,
                                                             std::uint64_t viewer,
                                                             TerminalSize size);

}  // namespace taluvo::management_server
