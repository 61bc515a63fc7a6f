#pragma once

// What the prompt says of a message's media: one text line per voice note, image, document,
// sticker, location or video, the labels of what became of a document, and the file link of a
// small saved text document.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/channel_core/ports.hpp"

namespace taluvo::channel_core::media {

inline constexpr std::uint64_t kTranscriptionLimit = 26'214'400;
inline constexpr std::uint64_t kImageLimit = 10'485'760;
inline constexpr std::uint64_t kSaveLimit = 2'000'000'000;
inline constexpr std::string_view kVoiceFailed = "[voice note] could not be processed";

// Decimal megabytes, rounded up.
std::uint64_t megabytes(std::uint64_t bytes);

base::Awaitable<std::string> describe_media(const Attachment& item, std::uint32_t images_before,
                                            std::shared_ptr<Transcriber> transcriber,
                                            std::shared_ptr<ImageDescriber> describer);

std::string saved_document_label(std::string_view name, std::string_view saved_as);
std::string low_disk_document_label(std::optional<std::string_view> name);
std::string too_large_document_label(std::string_view name, std::uint64_t size);
std::string unreadable_document_label(std::optional<std::string_view> name);

std::string voice_filename(const Attachment& a);
std::string too_large_label(std::uint64_t size);
inline constexpr std::string_view kVoiceLowDisk =
    "[voice note] (not saved: not enough free disk space)";
std::string voice_saved_label(std::string_view location, std::uint64_t size);

// A file link for a saved .md or .txt document of at most 64 KiB inside the workspace.
base::Awaitable<std::optional<PromptResource>> resource_link_for(std::filesystem::path root,
                                                                 std::filesystem::path relative,
                                                                 std::string name);

}  // namespace taluvo::channel_core::media
