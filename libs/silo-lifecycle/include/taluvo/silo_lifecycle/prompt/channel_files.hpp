#pragma once

// The silo side of the chat channels' file ports: one process-wide runtime (staging folder,
// grant registry and the loopback MCP server of the attachment tools), inbound attachments
// written into a silo's workspace, per-turn file grants, and the prompt request of a channel
// turn.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_files/attachment_mcp.hpp"
#include "taluvo/channel_files/grants.hpp"
#include "taluvo/channel_files/workspace_store.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_servers.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

inline constexpr std::string_view CHANNEL_FILES_TARGET =
    "silo_lifecycle::silo_prompt::channel_files";
inline constexpr std::string_view STORAGE_FAILED = "channel file storage failed";

// 64 lowercase hex digits of the text's BLAKE3 hash: a channel's raw conversation keys as the
// caller and thread of a silo turn.
std::string channel_key_digest(std::string_view text);

struct ChannelFileRuntime {
  std::string url;
  std::filesystem::path staging;         // canonical
  std::filesystem::path workspace_root;  // canonical `<workspace>/silos`
  std::shared_ptr<channel_files::GrantRegistry> grants;
  std::shared_ptr<channel_files::LocalDateClock> clock;
  std::shared_ptr<channel_files::SpaceProbe> probe;
  std::unique_ptr<channel_files::ChannelFilesService> service;
};

// Creates the process-wide runtime on first call, or joins it when the caller names the same
// roots. Errors are texts ("channel file roots must be disjoint", "channel file runtime roots
// differ from startup", or the failing I/O).
base::Awaitable<std::expected<std::shared_ptr<ChannelFileRuntime>, std::string>> shared_runtime(
    std::filesystem::path data_dir, std::filesystem::path workspace_dir);

// A silo's folder below the runtime's workspace root (case-insensitive name, no symbolic link),
// or none. Blocking.
std::optional<std::filesystem::path> resolve_silo_root(const ChannelFileRuntime& runtime,
                                                       std::string_view silo);

class ChannelFilePorts final : public channel_core::AttachmentStore,
                               public channel_core::FileGrantPort,
                               public ChannelFileGrants {
 public:
  explicit ChannelFilePorts(std::shared_ptr<ChannelFileRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  const std::shared_ptr<ChannelFileRuntime>& runtime() const noexcept { return runtime_; }

  // A silo's workspace root, or an empty path.
  std::function<std::filesystem::path(const std::string&)> workspace_roots() const;

  base::Awaitable<
      std::expected<std::shared_ptr<channel_core::Reservation>, channel_core::StoreError>>
  reserve(std::string silo, std::string file_name, std::uint64_t size) override;
  base::Awaitable<std::expected<std::string, channel_core::StoreError>> commit(
      std::uint64_t id) override;
  base::Awaitable<void> abort(std::uint64_t id) override;

  std::string thread_key(std::string_view thread) override { return channel_key_digest(thread); }
  base::Awaitable<std::expected<std::unique_ptr<channel_core::OpenGrant>, std::string>> open(
      std::shared_ptr<channel_core::FileSender> sender, std::string silo,
      std::string thread_key) override;

  std::optional<std::string> token_for(const std::string& silo,
                                       const std::string& thread_key) override;
  std::string url() override { return runtime_->url; }

 private:
  std::shared_ptr<ChannelFileRuntime> runtime_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<channel_files::Reservation>> pending_;
};

core::SiloPromptRequest channel_prompt_request(std::string_view caller, std::string_view thread,
                                               std::string prompt);

}  // namespace taluvo::silo_lifecycle::silo_prompt
