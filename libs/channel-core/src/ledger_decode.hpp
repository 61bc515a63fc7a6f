#pragma once

// Strict decoding of single ledger columns: a value of the wrong kind or out of range is an
// error of the lookup, never a guess.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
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

inline std::string column_label(const base::sqlite::Statement& row, int col) {
  return "column " + std::to_string(col) + " (" + row.column_name(col) + ")";
}

// An INTEGER value; text, a real or NULL is an error rather than a coerced 0.
inline LedgerResult<std::int64_t> integer(const base::sqlite::Statement& row, int col) {
  if (!row.column_is_integer(col))
    return std::unexpected(storage_error(column_label(row, col) + " is not an integer"));
  return row.column_int64(col);
}

// NULL, or an INTEGER value.
inline LedgerResult<std::optional<std::int64_t>> optional_integer(
    const base::sqlite::Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<std::int64_t>();
  auto v = integer(row, col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// An unsigned 32-bit count.
inline LedgerResult<std::uint32_t> small_count(const base::sqlite::Statement& row, int col) {
  if (row.column_is_null(col))
    return std::unexpected(storage_error("column " + std::to_string(col) + " (" +
                                         row.column_name(col) + ") is NULL, not a count"));
  if (!row.column_is_integer(col))
    return std::unexpected(storage_error(column_label(row, col) + " is not an integer"));
  auto v = row.column_int64(col);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(storage_error("column " + std::to_string(col) + " (" +
                                         row.column_name(col) + ") value " + std::to_string(v) +
                                         " is out of range"));
  return static_cast<std::uint32_t>(v);
}

}  // namespace taluvo::channel_core::decode
