/*
 * Turns a document into plain text by running an external command on its open descriptor, after
 * choosing the format from the extension and the leading bytes together. The conversion starts the
 * child on the blocking pool, races its exit against a wall-clock limit and the caller's
 * cancellation, and then reads the text back from a memory file. There are three outcomes: an
 * error string when the child could not be started, an empty optional when no usable text came of
 * it, and the text itself. The child, its output file and its network namespace travel together,
 * so they are released together on every early return.
 */
#include "taluvo/channel_files/documents.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <utility>

#include "taluvo/base/files.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/process_async.hpp"

namespace taluvo::channel_files {

namespace {

namespace process = base::process;

// substr clamps to the length of head, so a file shorter than the magic compares unequal: "%PD"
// does not match "%PDF-".
bool starts_with_bytes(std::string_view head, std::string_view magic) {
  return head.substr(0, magic.size()) == magic;
}

// A running converter: the child, the memory file it writes its text into, and the network
// namespace it was put in (which lives as long as the conversion).
struct Running {
  std::shared_ptr<process::Child> child;
  base::UniqueFd output;
  std::optional<process::NetworkNamespace> jail;
};

std::expected<Running, std::string> start(int fd, const ConverterCommand& command,
                                          const DocumentConverters& limits) {
  // Created before anything else, and a failure ends the start: there is no fallback that runs the
  // converter with network access.
  auto jail = process::NetworkNamespace::create();
  if (!jail)
    return std::unexpected("document converter has no network sandbox: " +
                           jail.error().to_string());
  base::UniqueFd output(::memfd_create("document-text", MFD_CLOEXEC));
  if (!output)
    return std::unexpected("document converter output: " +
                           std::error_code(errno, std::generic_category()).message());
  process::SpawnOptions o;
  o.program = command.program;
  o.args = command.args;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  // The document arrives as standard input, so the converter is given no path to it.
  o.stdin_fd = fd;
  o.stdout_fd = output.get();
  o.stderr_mode = process::Stdio::Null;
  // A new session also makes the child the leader of its own process group, which lets stop()
  // reach any helpers it has forked.
  o.new_session = true;
  o.kill_on_drop = true;
  o.rlimits = {{RLIMIT_AS, limits.address_space, limits.address_space},
               // SIGXCPU at the soft limit, SIGKILL a second later should it be caught.
               {RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 1},
               {RLIMIT_FSIZE, limits.output_bytes, limits.output_bytes},
               {RLIMIT_CORE, 0, 0}};
  // Both descriptors belong to jail, so it has to stay alive across spawn; it moves into Running
  // only afterwards.
  o.join_user_ns_fd = jail->user_ns_fd();
  o.join_net_ns_fd = jail->net_ns_fd();
  auto child = process::spawn(o);
  if (!child) return std::unexpected(child.error().to_string());
  return Running{std::make_shared<process::Child>(std::move(*child)), std::move(output),
                 std::move(*jail)};
}

// The converter's text; PDF pages (each ended by a form feed) are joined by a line feed.
std::expected<std::string, std::string> collect(int fd, DocumentFormat format, std::size_t cap) {
  std::string text;
  char buffer[65'536];
  // Reads use explicit offsets from 0 because the child wrote through the same open file
  // description, which leaves the shared position at the end of its output.
  off_t at = 0;
  for (;;) {
    auto n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
    if (text.size() > cap) break;
  }
  if (format != DocumentFormat::Pdf) return text;
  std::string joined;
  std::size_t start = 0;
  bool first = true;
  // For example "a\n\fb\n\f" becomes "a\nb": the last form feed puts start at the end of the text,
  // so no empty page follows. An empty page in the middle still counts, so "a\f\fb" becomes
  // "a\n\nb".
  while (start < text.size()) {
    auto end = text.find('\f', start);
    if (end == std::string::npos) end = text.size();
    auto page = std::string_view(text).substr(start, end - start);
    while (!page.empty() && page.back() == '\n') page.remove_suffix(1);
    if (!first) joined.push_back('\n');
    joined.append(page);
    first = false;
    start = end + 1;
  }
  return joined;
}

void stop(process::Child& child) {
  (void)child.send_signal_to_group(SIGKILL);
  (void)child.send_signal(SIGKILL);
}

// Kills the child once the wall-clock limit passes or the grant ends; cancelled (the child
// exited first) it leaves it alone.
base::Awaitable<void> stop_at_limit(std::shared_ptr<process::Child> child,
                                    std::shared_ptr<base::time::Clock> clock,
                                    std::chrono::milliseconds limit,
                                    base::CancellationToken cancelled,
                                    std::shared_ptr<std::atomic<bool>> stopped) {
  auto sleeping = clock->sleep_for(limit);
  auto slept = co_await base::until_cancelled(std::move(cancelled), std::move(sleeping));
  (void)slept;
  // Set before the kill, so that when the wait ends because of that kill, convert already sees the
  // flag and ignores the output.
  stopped->store(true);
  stop(*child);
}

base::Awaitable<Conversion> convert(int fd, DocumentFormat format,
                                    std::shared_ptr<const DocumentConverters> converters,
                                    std::shared_ptr<base::time::Clock> clock,
                                    base::CancellationToken cancelled) {
  if (cancelled.is_cancelled()) co_return std::optional<std::string>();
  // fd is captured as a plain number and stays the caller's to keep open, while the shared pointer
  // keeps the command and limits alive on the pool thread.
  auto starting = [fd, format, converters] {
    return start(fd, converters->command(format), *converters);
  };
  auto started_job = base::blocking(std::move(starting));
  auto started = co_await std::move(started_job);
  if (!started) co_return std::unexpected(started.error());
  Running running = std::move(*started);

  // The child is killed from inside the race: its wait runs on the blocking pool and ends only
  // when the child does.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto waiting = process::wait_async(running.child);
  auto stopping = stop_at_limit(running.child, clock, converters->wall_limit, cancelled, stopped);
  auto raced = base::detail::race(std::move(waiting), std::move(stopping));
  auto outcome = co_await std::move(raced);
  // The flag is checked as well as the outcome because the wait may finish first merely because
  // the child was killed.
  if (!outcome || stopped->load()) co_return std::optional<std::string>();
  const auto& status = *outcome;
  // Whatever a failing converter wrote before it stopped is dropped, not returned as partial text.
  if (!status || !status->success()) co_return std::optional<std::string>();

  // The descriptor moves into the job, so it stays open for as long as the pool thread reads from
  // it.
  auto reading = [output = std::move(running.output), format, cap = converters->output_bytes] {
    return collect(output.get(), format, static_cast<std::size_t>(cap));
  };
  auto read_job = base::blocking(std::move(reading));
  auto text = co_await std::move(read_job);
  if (!text) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Extension and signature must agree, and the extension must already be in lower case. The ZIP
// signature is shared by docx and odt, so there the extension decides; a ZIP file named
// "report.pdf" yields nullopt.
std::optional<DocumentFormat> document_format(std::string_view extension, std::string_view head) {
  constexpr std::string_view kZip("PK\x03\x04", 4);
  constexpr std::string_view kCompound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (extension == "pdf" && starts_with_bytes(head, "%PDF-")) return DocumentFormat::Pdf;
  if (extension == "docx" && starts_with_bytes(head, kZip)) return DocumentFormat::Docx;
  if (extension == "odt" && starts_with_bytes(head, kZip)) return DocumentFormat::Odt;
  if (extension == "rtf" && starts_with_bytes(head, "{\\rtf")) return DocumentFormat::Rtf;
  if (extension == "doc" && starts_with_bytes(head, kCompound)) return DocumentFormat::Doc;
  return std::nullopt;
}

// The reference points into this object, which must outlive its use.
const ConverterCommand& DocumentConverters::command(DocumentFormat format) const {
  switch (format) {
    case DocumentFormat::Pdf:
      return pdf;
    case DocumentFormat::Docx:
      return docx;
    case DocumentFormat::Odt:
      return odt;
    case DocumentFormat::Rtf:
      return rtf;
    case DocumentFormat::Doc:
      break;
  }
  return doc;
}

DocumentConverters packaged_converters() {
  DocumentConverters c;
  // The first "-" reads from standard input and the second writes to standard output, as start()
  // wires them. Pages after kPdfPageLimit are left out without any mark in the text.
  c.pdf = {"/usr/bin/pdftotext",
           {"-q", "-l", std::to_string(kPdfPageLimit), "-enc", "UTF-8", "-", "-"}};
  c.docx = {"/usr/bin/pandoc", {"--sandbox", "-f", "docx", "-t", "plain", "--wrap=none", "-"}};
  c.odt = {"/usr/bin/pandoc", {"--sandbox", "-f", "odt", "-t", "plain", "--wrap=none", "-"}};
  c.rtf = {"/usr/bin/catdoc", {"-w", "-d", "utf-8"}};
  c.doc = {"/usr/bin/catdoc", {"-w", "-d", "utf-8"}};
  return c;
}

base::Awaitable<Conversion> convert_document(int fd, DocumentFormat format,
                                             std::shared_ptr<const DocumentConverters> converters,
                                             std::shared_ptr<base::time::Clock> clock,
                                             base::CancellationToken cancelled) {
  return convert(fd, format, std::move(converters), std::move(clock), std::move(cancelled));
}

}  // namespace taluvo::channel_files
