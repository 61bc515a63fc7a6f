#pragma once

// A goose silo's conversations: the list asked from the running agent, and one session's
// transcript from the goose program's session export next to the silo.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/core/records/session_history.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle::session_history {

inline constexpr std::size_t EXPORT_STDOUT_CAP = 5242880;
inline constexpr std::size_t EXPORT_STDERR_KEPT = 512;
inline constexpr std::size_t EXPORT_EVENT_LIMIT = 4096;

template <class T>
using Result = std::expected<T, core::SessionHistoryError>;

// 1 to 64 characters from ASCII letters, digits, '_', '.' and '-'.
bool valid_session_id(std::string_view id);

// The transcript of an export's JSON, its `tail` most recent messages (0: all). Pure.
std::expected<core::SessionTranscript, std::string> map_session_export(std::string_view text,
                                                                       std::size_t tail);

base::Awaitable<Result<std::vector<core::SessionSummary>>> list_sessions(LifecycleContext ctx,
                                                                         std::string silo);
base::Awaitable<Result<core::SessionTranscript>> session_transcript(LifecycleContext ctx,
                                                                    std::string silo,
                                                                    std::string session_id,
                                                                    std::size_t tail);

}  // namespace taluvo::silo_lifecycle::session_history
