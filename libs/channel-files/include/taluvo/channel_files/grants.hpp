#pragma once

// Per-turn file grants and the bodies of the two attachment tools. A grant is a random bearer
// token bound to one silo and one conversation thread for the length of a turn; with it the
// silo's agent may read files under "attachments/" and "shared/" of its workspace and send a
// file into the conversation. Paths are resolved only through opened directory handles without
// following symbolic links, and a file to send is pinned by a hard link whose identity is
// checked. Tool bodies block and run on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_files/documents.hpp"
#include "taluvo/channel_files/workspace_store.hpp"

namespace taluvo::channel_files {

// A tool's error result: {"error": kind, "message": text}.
struct Failure {
  std::string kind;
  std::string message;
  std::string to_json() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

Failure failure_of(const StoreError& e);

struct SendOutcome {
  enum class Kind { Sent, BudgetExhausted, Failed };
  Kind kind = Kind::Failed;
  std::int64_t retry_at_unix_secs = 0;
  std::string text;
};

class FileSender {
 public:
  virtual ~FileSender() = default;
  virtual base::Awaitable<SendOutcome> send(std::filesystem::path path,
                                            std::string display_name) = 0;
};

struct GrantEntry {
  std::string token;
  std::string silo;
  std::string thread_key;
  std::filesystem::path workspace;
  std::filesystem::path staging;
  WorkspaceStore store;
  std::shared_ptr<FileSender> sender;
  base::CancellationToken cancellation;
};

class GrantRegistry;

class Grant {
 public:
  Grant(std::string silo, std::string thread_key, std::string token,
        std::weak_ptr<GrantRegistry> registry)
      : silo_(std::move(silo)),
        thread_key_(std::move(thread_key)),
        token_(std::move(token)),
        registry_(std::move(registry)) {}
  Grant(Grant&&) = default;
  Grant(const Grant&) = delete;
  ~Grant() { close(); }
  const std::string& token() const { return token_; }
  // Ends the grant unless a newer one replaced it.
  void close();

 private:
  std::string silo_, thread_key_, token_;
  std::weak_ptr<GrantRegistry> registry_;
};

class GrantRegistry : public std::enable_shared_from_this<GrantRegistry> {
 public:
  GrantRegistry(std::filesystem::path staging_root, std::shared_ptr<LocalDateClock> clock,
                std::shared_ptr<SpaceProbe> probe)
      : staging_(std::move(staging_root)), clock_(std::move(clock)), probe_(std::move(probe)) {}

  Grant open(std::string silo, std::string thread_key, std::filesystem::path workspace,
             std::shared_ptr<FileSender> sender);
  std::shared_ptr<GrantEntry> authorise(std::string_view token) const;
  std::optional<std::string> token_for(const std::string& silo,
                                       const std::string& thread_key) const;
  const std::filesystem::path& staging_root() const { return staging_; }

 private:
  friend class Grant;
  void close(const std::string& silo, const std::string& thread_key, const std::string& token);
  std::filesystem::path staging_;
  std::shared_ptr<LocalDateClock> clock_;
  std::shared_ptr<SpaceProbe> probe_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<GrantEntry>> grants_;
};

// An open regular file inside the workspace, with its folder.
struct ConfinedFile {
  Dir folder;
  std::string name;
  int fd = -1;
  ConfinedFile() = default;
  ConfinedFile(ConfinedFile&& o) noexcept
      : folder(std::move(o.folder)), name(std::move(o.name)), fd(std::exchange(o.fd, -1)) {}
  ConfinedFile(const ConfinedFile&) = delete;
  ~ConfinedFile();
};

std::expected<ConfinedFile, Failure> confined_file(const std::filesystem::path& root,
                                                   std::string_view path);

// A hard link of a confined file in the staging root; dropping it deletes the link.
class SendLink {
 public:
  SendLink(Dir staging, std::filesystem::path path, std::string name)
      : staging_(std::move(staging)), path_(std::move(path)), name_(std::move(name)) {}
  SendLink(SendLink&& o) noexcept
      : staging_(std::move(o.staging_)), path_(std::move(o.path_)), name_(std::move(o.name_)) {
    o.name_.clear();
  }
  SendLink(const SendLink&) = delete;
  ~SendLink();
  const std::filesystem::path& path() const { return path_; }
  int staging_fd() const { return staging_.fd(); }
  const std::string& name() const { return name_; }

 private:
  Dir staging_;
  std::filesystem::path path_;
  std::string name_;
};

std::expected<SendLink, Failure> private_send_link(const ConfinedFile& file,
                                                   const std::filesystem::path& workspace,
                                                   const std::filesystem::path& staging);

struct Page {
  std::string text;
  std::optional<std::uint64_t> next_offset;
};
struct PageError {
  bool invalid_input = false;  // an offset fault
  std::string text;
};
std::expected<Page, PageError> read_utf8_page(std::string_view source, std::uint64_t offset);

struct ReadArgs {
  std::string path;
  std::uint64_t offset = 0;
};
struct ReadResult {
  std::string path;
  std::optional<std::string> text;
  std::optional<std::uint64_t> next_offset;
  bool text_unavailable = false;
  std::string to_json() const;
};
inline constexpr std::string_view kConversionFailed =
    "Text unavailable: document conversion failed.";

// The first, blocking step of a read: a page of a text file, or a document whose text a
// converter has to give first.
struct PendingDocument {
  ConfinedFile file;
  DocumentFormat format;
};
using ReadStep = std::variant<ReadResult, PendingDocument>;
std::expected<ReadStep, Failure> begin_read(const GrantEntry& grant, const ReadArgs& args);

// The page at `args.offset` of a converted document; a failed conversion is a result without
// text that says so.
std::expected<ReadResult, Failure> converted_page(const ReadArgs& args,
                                                  const Conversion& conversion);

// The whole read: the blocking steps on the blocking pool, a document's converter raced
// against its wall-clock limit and the grant's end.
base::Awaitable<std::expected<ReadResult, Failure>> read(
    std::shared_ptr<GrantEntry> grant, ReadArgs args,
    std::shared_ptr<const DocumentConverters> converters, std::shared_ptr<base::time::Clock> clock);

struct ContentArgs {
  std::string name;
  std::string content;
};
struct PathArgs {
  std::string path;
};
using ShareArgs = std::variant<ContentArgs, PathArgs>;
// A file ready to send: its path in the workspace (the given one, or where new content was
// saved under "shared/") and the private link that is sent.
struct PreparedShare {
  std::string workspace_path;
  SendLink link;
};
std::expected<PreparedShare, Failure> prepare_share(const GrantEntry& grant, const ShareArgs& args);

}  // namespace taluvo::channel_files
