// Parquet file writer: data pages v1 with PLAIN values and RLE definition levels, footer
// metadata in the Thrift compact protocol.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "taluvo/base/files.hpp"
#include "taluvo/observability/parquet.hpp"

namespace taluvo::observability::parquet {

namespace {

// Thrift compact protocol, only what the footer and page headers use.
class Compact {
 public:
  // Type ids of the compact protocol. They fill the low four bits of field and list headers, so
  // the values are part of the file format.
  enum Type : std::uint8_t { I32 = 5, I64 = 6, Binary = 8, List = 9, Struct = 12 };

  // Writes a field header as the step from the previous field id in the same struct. After id 2, a
  // binary field 4 becomes the single byte 0x28. A step outside 1 to 15 takes the long form: a
  // type byte, then the zigzag id.
  void field(std::int16_t id, Type type) {
    std::int16_t delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out_ += static_cast<char>((delta << 4) | type);
    } else {
      out_ += static_cast<char>(type);
      varint(zigzag(id));
    }
    last_.back() = id;
  }
  void i32(std::int16_t id, std::int32_t v) {
    field(id, I32);
    varint(zigzag(v));
  }
  void i64(std::int16_t id, std::int64_t v) {
    field(id, I64);
    varint(zigzag(v));
  }
  void binary(std::int16_t id, std::string_view s) {
    field(id, Binary);
    raw_binary(s);
  }
  void raw_binary(std::string_view s) {
    varint(s.size());
    out_ += s;
  }
  // Lists have no end marker, so the caller must follow this with exactly n elements of the given
  // type.
  void list(std::int16_t id, Type elem, std::size_t n) {
    field(id, List);
    list_header(elem, n);
  }
  void list_header(Type elem, std::size_t n) {
    // Up to 14 elements, the count shares a byte with the type: 3 structs give 0x3C. From 15 on,
    // the high bits are all set and the count follows: 21 structs give 0xFC 0x15.
    if (n < 15) {
      out_ += static_cast<char>((n << 4) | elem);
    } else {
      out_ += static_cast<char>(0xF0 | elem);
      varint(n);
    }
  }
  void raw_i32(std::int32_t v) { varint(zigzag(v)); }
  void begin_struct(std::int16_t id) {
    field(id, Struct);
    begin_struct_element();
  }
  // Field ids restart at 0 inside a struct. Pushing a new entry keeps the parent's last id, so its
  // next delta is still right after end_struct.
  void begin_struct_element() { last_.push_back(0); }
  void end_struct() {
    out_ += '\0';
    last_.pop_back();
  }
  // Ends the message and moves the bytes out, so the object is spent afterwards.
  std::string take() {
    out_ += '\0';  // stop of the outermost struct
    return std::move(out_);
  }

 private:
  // Maps small negative numbers to small unsigned ones so that they stay short as varints: 1
  // becomes 2, -1 becomes 1, -3 becomes 5.
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  // Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
  std::vector<std::int16_t> last_{0};
};

void put_uleb(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Writes the low `bytes` bytes of v, least significant first: 260 in 4 bytes is 04 01 00 00.
// Higher bytes are dropped, so the caller must know that the value fits.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Definition levels (bit width 1) of rows [begin, end) as RLE runs of the hybrid encoding,
// appended with the 4-byte length prefix of data page v1.
template <class Column>
void append_definition_levels(std::string& out, const Column& col, std::size_t begin,
                              std::size_t end) {
  // The length is known only after the runs are written, so four bytes are held open here and
  // filled in at the end. An index is kept, not a pointer, because appending may move the string's
  // memory.
  std::size_t prefix = out.size();
  out.append(4, '\0');
  std::size_t i = begin;
  while (i < end) {
    bool present = col[i].has_value();
    std::size_t j = i;
    while (j < end && col[j].has_value() == present) ++j;
    // A low bit of 0 in the run header marks an RLE run, and the bits above it hold the length.
    // Rows present, present, null become 04 01 02 00, with a length prefix of 4.
    put_uleb(out, static_cast<std::uint64_t>(j - i) << 1);
    out += static_cast<char>(present ? 1 : 0);
    i = j;
  }
  auto len = static_cast<std::uint32_t>(out.size() - prefix - 4);
  for (int b = 0; b < 4; ++b) out[prefix + b] = static_cast<char>((len >> (8 * b)) & 0xFF);
}

// PLAIN values of the present rows of [begin, end), appended.
template <class Column>
void append_plain_values(std::string& out, const Column& col, std::size_t begin, std::size_t end) {
  using V = typename Column::value_type::value_type;
  // Strings are stored as a 4-byte length plus the raw bytes. A first pass sums the sizes so that
  // the buffer grows at most once.
  if constexpr (std::is_same_v<V, std::string>) {
    std::size_t bytes = 0;
    for (std::size_t i = begin; i < end; ++i)
      if (col[i]) bytes += 4 + col[i]->size();
    out.reserve(out.size() + bytes);
    for (std::size_t i = begin; i < end; ++i) {
      if (!col[i]) continue;
      put_le(out, col[i]->size(), 4);
      out += *col[i];
    }
  } else {
    std::size_t pos = out.size();
    // Grows for the case without nulls, then cuts back to what was written: 3 rows with one null
    // reserve 24 bytes and keep 16. The pointer p stays valid because nothing resizes the string
    // in between.
    out.resize(pos + 8 * (end - begin));
    char* p = out.data() + pos;
    for (std::size_t i = begin; i < end; ++i) {
      if (!col[i]) continue;
      std::uint64_t bits;
      if constexpr (std::is_same_v<V, double>)
        bits = std::bit_cast<std::uint64_t>(*col[i]);
      else
        bits = static_cast<std::uint64_t>(*col[i]);
      for (int b = 0; b < 8; ++b) *p++ = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
}

// Numbers of the Parquet physical type and encoding enums. They are written to the file as they
// stand and must not be renumbered.
constexpr std::int32_t kTypeInt64 = 2, kTypeDouble = 5, kTypeByteArray = 6;
constexpr std::int32_t kEncodingPlain = 0, kEncodingRle = 3;

std::int32_t physical(ColumnType t) {
  switch (t) {
    case ColumnType::Int64:
      return kTypeInt64;
    case ColumnType::Double:
      return kTypeDouble;
    case ColumnType::String:
      return kTypeByteArray;
  }
  // Reached only if t holds a value outside the enumerators.
  return kTypeInt64;
}

std::size_t column_size(const ColumnValues& v) {
  return std::visit([](const auto& c) { return c.size(); }, v);
}

// Encoded bytes of one row's values (definition levels aside, which take at most a few).
std::size_t row_bytes(const std::vector<ColumnValues>& columns, std::size_t row) {
  std::size_t n = 0;
  for (const auto& c : columns)
    n += std::visit(
        [row](const auto& col) -> std::size_t {
          using V = typename std::decay_t<decltype(col)>::value_type::value_type;
          // An estimate that leans high: a null string counts 1 and a null number 8, though
          // neither writes value bytes. Columns must already be checked for equal length, as row
          // is not range-checked here.
          if constexpr (std::is_same_v<V, std::string>)
            return col[row] ? 4 + col[row]->size() : 1;
          else
            return 8;
        },
        c);
  return n;
}

}  // namespace

std::expected<FileWriter, ParquetError> FileWriter::create(const std::filesystem::path& path,
                                                           std::vector<ColumnSpec> schema,
                                                           WriterLimits limits) {
  FileWriter w;
  // The file is readable and writable by its owner only when created here. An existing file is
  // emptied, and O_NOFOLLOW makes the open fail if the last path component is a symlink.
  w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w.fd_ < 0) return std::unexpected(ParquetError{std::strerror(errno)});
  w.path_ = path;
  w.schema_ = std::move(schema);
  // With a limit of 0 the inner loop of write_batch would never take a row, and the outer loop
  // would never end.
  if (limits.row_group_rows == 0) limits.row_group_rows = 1;
  w.limits_ = limits;
  // The magic goes through write_bytes so that offset_ counts it, as the footer needs offsets from
  // the start of the file.
  if (auto r = w.write_bytes("PAR1"); !r) {
    ::unlink(path.c_str());  // a file we created but could not start is not left behind
    return std::unexpected(r.error());
  }
  return w;
}

// The source is left with -1, so its destructor does not close the descriptor now owned here and
// its write_batch reports a closed writer. The scratch buffers are not carried over, since
// write_row_group clears them before use.
FileWriter::FileWriter(FileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      schema_(std::move(o.schema_)),
      limits_(o.limits_),
      offset_(o.offset_),
      num_rows_(o.num_rows_),
      row_groups_(std::move(o.row_groups_)) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    // Releases the file held so far without writing its footer; call close() first if that file
    // must be readable.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    schema_ = std::move(o.schema_);
    limits_ = o.limits_;
    offset_ = o.offset_;
    num_rows_ = o.num_rows_;
    row_groups_ = std::move(o.row_groups_);
  }
  return *this;
}

// Closes the descriptor but writes no footer. Without a successful close() the file lacks the
// metadata a reader needs.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, ParquetError> FileWriter::write_bytes(const std::string& bytes) {
  if (auto w = base::files::write_all(fd_, bytes, {}); !w)
    return std::unexpected(ParquetError{std::strerror(w.error().error_number)});
  // Advanced only after a successful write, because chunk and group offsets are computed from it.
  offset_ += static_cast<std::int64_t>(bytes.size());
  return {};
}

// Checks the whole batch for column count, lengths, types and nulls before the first byte is
// written, so a batch refused by these checks leaves the file unchanged. The rows are then cut
// into row groups. A batch without rows writes nothing.
std::expected<void, ParquetError> FileWriter::write_batch(
    const std::vector<ColumnValues>& columns) {
  if (fd_ < 0) return std::unexpected(ParquetError{"writer is closed"});
  if (columns.size() != schema_.size())
    return std::unexpected(ParquetError{
        fmt::format("batch has {} columns, schema has {}", columns.size(), schema_.size())});
  std::size_t rows = columns.empty() ? 0 : column_size(columns[0]);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (column_size(columns[c]) != rows)
      return std::unexpected(ParquetError{fmt::format(
          "column {} has {} values, expected {}", schema_[c].name, column_size(columns[c]), rows)});
    bool type_ok =
        (schema_[c].type == ColumnType::Int64 && std::holds_alternative<Int64Column>(columns[c])) ||
        (schema_[c].type == ColumnType::Double &&
         std::holds_alternative<DoubleColumn>(columns[c])) ||
        (schema_[c].type == ColumnType::String && std::holds_alternative<StringColumn>(columns[c]));
    if (!type_ok)
      return std::unexpected(
          ParquetError{fmt::format("column {} has values of the wrong type", schema_[c].name)});
    if (!schema_[c].optional) {
      bool has_null = std::visit(
          [](const auto& v) {
            for (const auto& x : v)
              if (!x) return true;
            return false;
          },
          columns[c]);
      if (has_null)
        return std::unexpected(
            ParquetError{fmt::format("required column {} holds a null", schema_[c].name)});
    }
  }
  for (std::size_t begin = 0; begin < rows;) {
    std::size_t end = begin;
    std::size_t bytes = 0;
    while (end < rows && end - begin < limits_.row_group_rows) {
      std::size_t row = row_bytes(columns, end);
      // The test on end lets a row larger than the byte limit form a group of its own; without it
      // the loop would stall. With a limit of 100 and rows of 60, 30 and 50 bytes, the first two
      // share a group and the third starts the next.
      if (end > begin && bytes + row > limits_.row_group_bytes) break;
      bytes += row;
      ++end;
    }
    if (auto r = write_row_group(columns, begin, end); !r) return r;
    begin = end;
  }
  return {};
}

std::expected<void, ParquetError> FileWriter::write_row_group(
    const std::vector<ColumnValues>& columns, std::size_t begin, std::size_t end) {
  RowGroupMeta group;
  group.offset = offset_;
  group.num_rows = static_cast<std::int64_t>(end - begin);
  // The whole row group goes out in one write; both buffers keep their capacity across groups.
  buffer_.clear();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    page_.clear();
    std::visit(
        [&](const auto& col) {
          // Levels come before values in the page. A required column has none, since its nulls
          // were already refused by write_batch.
          if (schema_[c].optional) append_definition_levels(page_, col, begin, end);
          append_plain_values(page_, col, begin, end);
        },
        columns[c]);
    // Must stay ahead of the casts to int32 in the page header.
    if (page_.size() > limits_.size_field_max)
      return std::unexpected(ParquetError{
          fmt::format("column {}: a page of {} bytes does not fit the format's 32-bit page size",
                      schema_[c].name, page_.size())});

    Compact h;
    h.i32(1, 0);  // DATA_PAGE
    // Uncompressed and compressed size are the same because pages are stored uncompressed. Both
    // leave out the header itself.
    h.i32(2, static_cast<std::int32_t>(page_.size()));
    h.i32(3, static_cast<std::int32_t>(page_.size()));
    h.begin_struct(5);
    // Counts rows including nulls; the levels tell a reader how many values really follow.
    h.i32(1, static_cast<std::int32_t>(end - begin));
    h.i32(2, kEncodingPlain);
    h.i32(3, kEncodingRle);
    // Repetition level encoding. The field is declared although the columns are flat and no
    // repetition levels are written.
    h.i32(4, kEncodingRle);
    h.end_struct();
    std::string header = h.take();

    ChunkMeta chunk;
    // Position in the file, not in the buffer: with offset_ at 4 and 100 bytes buffered, the chunk
    // starts at 104. Its size below covers header and page.
    chunk.offset = offset_ + static_cast<std::int64_t>(buffer_.size());
    chunk.num_values = static_cast<std::int64_t>(end - begin);
    buffer_ += header;
    buffer_ += page_;
    chunk.size = offset_ + static_cast<std::int64_t>(buffer_.size()) - chunk.offset;
    group.total_size += chunk.size;
    group.chunks.push_back(chunk);
  }
  if (auto r = write_bytes(buffer_); !r) return r;
  // The totals change only after the write succeeded, so the footer does not list a group whose
  // write failed.
  num_rows_ += end - begin;
  row_groups_.push_back(std::move(group));
  return {};
}

// Writes the footer from the metadata gathered by write_row_group, then syncs and closes. After
// success the writer is done, and further calls report it as closed.
std::expected<void, ParquetError> FileWriter::close() {
  if (fd_ < 0) return std::unexpected(ParquetError{"writer is closed"});
  Compact m;
  m.i32(1, 1);  // format version
  // The schema is a flat list that starts with the root, hence one more element than there are
  // columns. The root's child count tells a reader that the rest are its children.
  m.list(2, Compact::Struct, schema_.size() + 1);
  m.begin_struct_element();  // root
  m.binary(4, "schema");
  m.i32(5, static_cast<std::int32_t>(schema_.size()));
  m.end_struct();
  for (const auto& col : schema_) {
    m.begin_struct_element();
    m.i32(1, physical(col.type));
    // Repetition type: 0 is required, 1 is optional. It must agree with whether write_row_group
    // stored levels for the column.
    m.i32(3, col.optional ? 1 : 0);
    m.binary(4, col.name);
    if (col.type == ColumnType::String) {
      m.i32(6, 0);         // converted type UTF8
      m.begin_struct(10);  // logical type: STRING
      // The logical type is a union, so an empty struct in field 1 is enough to select the string
      // member.
      m.begin_struct(1);
      m.end_struct();
      m.end_struct();
    }
    m.end_struct();
  }
  m.i64(3, static_cast<std::int64_t>(num_rows_));
  m.list(4, Compact::Struct, row_groups_.size());
  for (std::size_t g = 0; g < row_groups_.size(); ++g) {
    const auto& group = row_groups_[g];
    m.begin_struct_element();
    m.list(1, Compact::Struct, group.chunks.size());
    for (std::size_t c = 0; c < group.chunks.size(); ++c) {
      const auto& chunk = group.chunks[c];
      m.begin_struct_element();
      m.i64(2, chunk.offset);
      m.begin_struct(3);
      m.i32(1, physical(schema_[c].type));
      // The count must match the number of encodings written next; RLE is listed only where levels
      // exist.
      m.list(2, Compact::I32, schema_[c].optional ? 2 : 1);
      m.raw_i32(kEncodingPlain);
      if (schema_[c].optional) m.raw_i32(kEncodingRle);
      m.list(3, Compact::Binary, 1);
      m.raw_binary(schema_[c].name);
      m.i32(4, 0);  // UNCOMPRESSED
      m.i64(5, chunk.num_values);
      m.i64(6, chunk.size);
      m.i64(7, chunk.size);
      // Data page offset. It equals the chunk offset because no dictionary page comes first.
      m.i64(9, chunk.offset);
      m.end_struct();
      m.end_struct();
    }
    m.i64(2, group.total_size);
    m.i64(3, group.num_rows);
    m.i64(5, group.offset);
    m.i64(6, group.total_size);
    m.end_struct();
  }
  m.binary(6, "taluvo-os parquet writer");
  std::string footer = m.take();
  if (footer.size() > limits_.size_field_max)
    return std::unexpected(ParquetError{fmt::format(
        "a footer of {} bytes does not fit the format's 32-bit footer length", footer.size())});
  std::string tail;
  // Readers start from the end of the file: the last 8 bytes are the footer length and the magic,
  // which lead back to the footer.
  put_le(tail, footer.size(), 4);
  tail += "PAR1";
  if (auto r = write_bytes(footer + tail); !r) return r;
  if (::fsync(fd_) != 0) return std::unexpected(ParquetError{std::strerror(errno)});
  if (::close(fd_) != 0) {
    // The descriptor is given up even when close fails, so the destructor does not close the same
    // number again.
    fd_ = -1;
    return std::unexpected(ParquetError{std::strerror(errno)});
  }
  fd_ = -1;
  return {};
}

}  // namespace taluvo::observability::parquet
