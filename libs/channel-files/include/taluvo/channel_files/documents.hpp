#pragma once

// Text of the office documents and PDFs that chat senders attach. Their parsers are large and
// see files from anyone who can message the user, so they never run inside the application:
// each conversion is a child process fed the confined file on its standard input, with no
// network (a private network namespace holding only loopback), bounded address space, CPU time
// and output size, and a wall-clock limit on the injected clock. It is killed when the limit
// runs out or the turn's grant ends.

#include <sys/resource.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::channel_files {

inline constexpr std::size_t kPageCharacters = 40'000;
inline constexpr std::size_t kPdfPageLimit = 500;

enum class DocumentFormat { Pdf, Docx, Odt, Rtf, Doc };

// The format a file is converted as: its lower-case extension names it and its first bytes
// carry that format's signature. Anything else is read as plain text.
std::optional<DocumentFormat> document_format(std::string_view extension, std::string_view head);

struct ConverterCommand {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // the document is standard input, its text standard output
};

struct DocumentConverters {
  ConverterCommand pdf, docx, odt, rtf, doc;
  std::chrono::milliseconds wall_limit{30'000};
  rlim_t address_space = rlim_t{1} << 30;
  rlim_t cpu_seconds = 20;
  rlim_t output_bytes = rlim_t{16} << 20;

  const ConverterCommand& command(DocumentFormat format) const;
};

// The converters of Debian's poppler-utils, pandoc and catdoc packages.
DocumentConverters packaged_converters();

// What a conversion gave: the document's text, or nothing when the converter failed, was
// stopped at a limit or the grant ended. A converter that could not be started at all is an
// error with its text.
using Conversion = std::expected<std::optional<std::string>, std::string>;

// Converts the document open at `fd` (borrowed: it must stay open until the result is back).
// PDF text comes back as its page texts joined by a line feed.
base::Awaitable<Conversion> convert_document(int fd, DocumentFormat format,
                                             std::shared_ptr<const DocumentConverters> converters,
                                             std::shared_ptr<base::time::Clock> clock,
                                             base::CancellationToken cancelled);

}  // namespace taluvo::channel_files
