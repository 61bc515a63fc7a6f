#pragma once

// Strict decoding of single ledger columns: a value of the wrong kind or out of range is an
// error of the lookup, never a guess.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_core::decode {

inline LedgerResult<std::string> text(const base::sqlite::Statement& row, int col) {
  if (row.column_is_null(col))
    return std::unexpected(storage_error("column " + std::to_string(col) + " (" +
                                         row.column_name(col) + ") is NULL, not text"));
  return row.column_text(col);
}

// An unsigned 32-bit count.
inline LedgerResult<std::uint32_t> small_count(const base::sqlite::Statement& row, int col) {
  if (row.column_is_null(col))
    return std::unexpected(storage_error("column " + std::to_string(col) + " (" +
                                         row.column_name(col) + ") is NULL, not a count"));
  auto v = row.column_int64(col);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(storage_error("column " + std::to_string(col) + " (" +
                                         row.column_name(col) + ") value " + std::to_string(v) +
                                         " is out of range"));
  return static_cast<std::uint32_t>(v);
}

}  // namespace taluvo::channel_core::decode
