#pragma once

// Agent answers in Markdown, rewritten into WhatsApp's own marks and cut into chunks WhatsApp
// shows well. Lengths are counted in Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace taluvo::channel_whatsapp {

inline constexpr std::size_t kWholeReplyLimit = 300;
inline constexpr std::size_t kChunkLimit = 800;
inline constexpr std::string_view kEmptyReply = "The agent returned an empty reply.";

std::string format_for_whatsapp(std::string_view markdown);
std::vector<std::string> split_into_chunks(std::string_view text, std::size_t whole_limit,
                                           std::size_t chunk_limit);
// Never empty.
std::vector<std::string> prepare_reply(std::string_view reply);

}  // namespace taluvo::channel_whatsapp
