#pragma once

// A small Parquet file writer: flat schemas of INT64, DOUBLE and UTF-8 BYTE_ARRAY columns,
// required or optional, PLAIN encoding, uncompressed, one data page per column chunk. Files are
// created 0600; the footer is written by close().

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace taluvo::observability::parquet {

enum class ColumnType { Int64, Double, String };

struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::Int64;
  bool optional = false;
};

using Int64Column = std::vector<std::optional<std::int64_t>>;
using DoubleColumn = std::vector<std::optional<double>>;
using StringColumn = std::vector<std::optional<std::string>>;
using ColumnValues = std::variant<Int64Column, DoubleColumn, StringColumn>;

struct WriterLimits {
  std::size_t row_group_rows = 5000;
  // A row group is flushed before its encoded values pass this (a row larger than it goes alone),
  // which keeps every page far below what a page header can record.
  std::size_t row_group_bytes = std::size_t(64) << 20;
  // The largest length the format's 32-bit size fields (page sizes, the footer length) hold;
  // lower only in tests. A longer one fails the write instead of being recorded wrapped.
  std::size_t size_field_max = 2147483647;
};

struct ParquetError {
  std::string message;
  const std::string& to_string() const { return message; }
};

class FileWriter {
 public:
  // Creates (truncating) the file and writes the leading magic.
  static std::expected<FileWriter, ParquetError> create(const std::filesystem::path& path,
                                                        std::vector<ColumnSpec> schema,
                                                        WriterLimits limits = {});
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();  // an unclosed writer just closes its descriptor (no footer)

  // One batch: a value list per column, all of equal length, in schema order. Split into row
  // groups within the row and byte limits.
  std::expected<void, ParquetError> write_batch(const std::vector<ColumnValues>& columns);
  // Writes the footer and closes the file.
  std::expected<void, ParquetError> close();

  std::uint64_t rows_written() const { return num_rows_; }

 private:
  FileWriter() = default;
  struct ChunkMeta {
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t num_values = 0;
  };
  struct RowGroupMeta {
    std::vector<ChunkMeta> chunks;
    std::int64_t num_rows = 0;
    std::int64_t total_size = 0;
    std::int64_t offset = 0;
  };
  std::expected<void, ParquetError> write_row_group(const std::vector<ColumnValues>& columns,
                                                    std::size_t begin, std::size_t end);
  std::expected<void, ParquetError> write_bytes(const std::string& bytes);

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<ColumnSpec> schema_;
  WriterLimits limits_;
  std::int64_t offset_ = 0;
  std::uint64_t num_rows_ = 0;
  std::vector<RowGroupMeta> row_groups_;
  std::string buffer_;  // the row group being encoded
  std::string page_;    // the column chunk being encoded
};

}  // namespace taluvo::observability::parquet
