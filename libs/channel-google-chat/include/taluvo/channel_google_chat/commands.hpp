#pragma once

// `/silo` messages in a bound space: list the known silos, or re-route the space to another
// silo. A switch is stored in the override store and takes effect at once by replacing the
// shared bindings registry.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/channel_google_chat/bindings.hpp"
#include "taluvo/channel_google_chat/overrides.hpp"

namespace taluvo::channel_google_chat {

struct SiloCommand {
  enum class Kind { List, Switch, Unrecognised, NotACommand };
  Kind kind = Kind::NotACommand;
  std::string name;  // Switch
  friend bool operator==(const SiloCommand&, const SiloCommand&) = default;
};

namespace silo_command {
SiloCommand parse(std::string_view text);
}

struct SiloDirectoryError {
  std::string cause;
  // "could not list known silos: {}"
  std::string to_string() const;
};

// The silos of the workspace, as the application lists them.
class SiloDirectory {
 public:
  virtual ~SiloDirectory() = default;
  virtual base::Awaitable<std::expected<std::vector<std::string>, SiloDirectoryError>>
  list_known_silos() = 0;
};

// The current registry, swapped whole by a switch; readers always see a complete one.
class SharedRegistry {
 public:
  explicit SharedRegistry(BindingRegistry registry)
      : current_(std::make_shared<const BindingRegistry>(std::move(registry))) {}
  std::shared_ptr<const BindingRegistry> load() const { return current_.load(); }
  void store(BindingRegistry registry) {
    current_.store(std::make_shared<const BindingRegistry>(std::move(registry)));
  }

 private:
  std::atomic<std::shared_ptr<const BindingRegistry>> current_;
};

// What handling a command produced.
struct CommandReply {
  std::string text;
  bool switched = false;
};

// The handles a command works on, shared by every binding.
struct CommandContext {
  std::shared_ptr<SharedRegistry> registry;
  std::shared_ptr<OverrideStore> overrides;
  std::shared_ptr<SiloDirectory> silo_directory;
  // Serialises the read-modify-write of a switch across bindings (its write side is the lock).
  std::shared_ptr<base::AsyncRwLock> switch_lock;
};

// `registry` is the one dispatch loaded for this message; permission is checked against it.
base::Awaitable<CommandReply> handle_silo_command(SiloCommand command, std::string sender,
                                                  std::string space,
                                                  std::shared_ptr<const BindingRegistry> registry,
                                                  CommandContext context);

}  // namespace taluvo::channel_google_chat
