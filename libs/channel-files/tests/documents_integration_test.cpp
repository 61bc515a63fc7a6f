// Document text through the packaged converters, each fixture a small real file made here.

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <sstream>

#include "taluvo/base/process.hpp"
#include "taluvo/channel_files/attachment_mcp.hpp"
#include "taluvo/channel_files/grants.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_files {
namespace {

using namespace std::chrono_literals;

class FixedDate : public LocalDateClock {
 public:
  std::string today() const override { return "2026-01-31"; }
};

// Needed to construct the registry, as is the fixed date above; the tests here read files and do
// not store any.
class Plenty : public SpaceProbe {
 public:
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path&) const override {
    return 100'000'000'000;
  }
};

// A PDF whose pages each draw one line of text (or the given content streams, compressed).
std::string make_pdf(const std::vector<std::string>& contents, bool deflate = false) {
  // Objects 1 to 3 are the catalog, the page tree and the font. Page i, counted from 0, is object
  // 4 + 2i and its content 5 + 2i, so two pages are objects 4 and 6 with contents 5 and 7. The
  // references are written from this rule, so the order of the push_back calls must keep to it.
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(contents.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::string stream = contents[i];
    std::string filter;
    if (deflate) {
      // compressBound gives the largest size the packed data can have; compress2 then sets `size`
      // to the real one, and the string is cut to it.
      uLongf size = compressBound(stream.size());
      std::string packed(size, '\0');
      compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(stream.data()), stream.size(), 1);
      packed.resize(size);
      stream = std::move(packed);
      filter = " /Filter /FlateDecode";
    }
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
        ">> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // The length is that of the stream as stored, after any compression.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + filter + " >>\nstream\n" +
                      stream + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // The cross-reference table needs the byte position of each object, so it is taken just before
    // the object is appended.
    offsets.push_back(out.size());
    out += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const auto xref = out.size();
  // The count includes the free entry 0: three pages make nine objects and a table of ten entries.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes long, which is why a space stands before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A page of text lines, one below the other.
std::string text_page(const std::vector<std::string>& lines) {
  // TL sets a line spacing of 14 points and T* moves down by it. The lines go between parentheses
  // without escaping, so they must not contain backslashes or unmatched parentheses.
  std::string page = "BT /F1 12 Tf 14 TL 72 720 Td";
  for (const auto& line : lines) page += " (" + line + ") Tj T*";
  return page + " ET";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The peak resident size of this process since the last reset, in bytes.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel gives VmHWM in kibibytes, hence the factor of 1024. If the line is absent the
  // result is 0.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}
void reset_peak_rss() {
  // On Linux, writing 5 here sets the recorded peak back to the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

class DocumentTest : public ::testing::Test {
 protected:
  DocumentTest() : dir_("documents") {
    std::filesystem::create_directories(workspace() / "attachments" / "d");
    std::filesystem::create_directories(dir_.path() / "staging");
  }
  std::filesystem::path workspace() const { return dir_.path() / "silos" / "ops"; }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(workspace() / rel, std::ios::binary) << content;
  }
  // A document made by pandoc from Markdown, as a chat sender's office suite would send it.
  void make_with_pandoc(const std::string& rel, const std::string& markdown) {
    auto source = dir_.path() / "source.md";
    std::ofstream(source) << markdown;
    base::process::SpawnOptions o;
    o.program = "/usr/bin/pandoc";
    o.args = {source.string(), "-o", (workspace() / rel).string()};
    o.env = {{"LANG", "C.UTF-8"}};
    auto made = base::process::run(o);
    // A fatal assertion leaves this helper and not the test that called it, so the test goes on
    // and its read of the file fails as well.
    ASSERT_TRUE(made && made->status.success()) << rel;
  }
  // Blocks until the read is finished, so a test that must act in the meantime calls it from
  // another thread.
  std::expected<ReadResult, Failure> read_now(const std::string& path, std::uint64_t offset = 0) {
    return testing::run(rt_, read(entry_, {path, offset}, converters_, clock_));
  }

  taluvo::testing::TempDir dir_;
  taluvo::testing::StartedRuntime rt_{4};
  std::shared_ptr<GrantRegistry> registry_ = std::make_shared<GrantRegistry>(
      dir_.path() / "staging", std::make_shared<FixedDate>(), std::make_shared<Plenty>());
  // The sender is null because no test here shares a file. The order of the members counts: the
  // entry on the next line comes from this grant's token.
  Grant grant_ = registry_->open("ops", "t", workspace(), nullptr);
  std::shared_ptr<GrantEntry> entry_ = registry_->authorise(grant_.token());
  std::shared_ptr<base::time::ManualClock> clock_ = std::make_shared<base::time::ManualClock>();
  // Not const, so that a test can replace a converter's command or lower a limit before it reads.
  std::shared_ptr<DocumentConverters> converters_ =
      std::make_shared<DocumentConverters>(packaged_converters());
};

TEST_F(DocumentTest, EachFormatIsReadAsItsText) {
  make_with_pandoc("attachments/d/memo.docx", "Quarterly caf\xC3\xA9 memo\n\nSecond paragraph.\n");
  make_with_pandoc("attachments/d/memo.odt", "Quarterly caf\xC3\xA9 memo\n\nSecond paragraph.\n");
  write("attachments/d/memo.rtf",
        "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard Quarterly caf\\u233? "
        "memo\\par Second paragraph.\\par}");
  write("attachments/d/report.pdf", make_pdf({text_page({"First page"}), text_page({"Second page"}),
                                              text_page({"Third page"})}));
  struct Case {
    const char* path;
    const char* text;
  };
  // The expected texts follow the converters: paragraphs from docx and odt are parted by a blank
  // line, those from RTF by a single line break, and PDF pages by a line break with none at the
  // end.
  const Case cases[] = {
      {"attachments/d/memo.docx", "Quarterly caf\xC3\xA9 memo\n\nSecond paragraph.\n"},
      {"attachments/d/memo.odt", "Quarterly caf\xC3\xA9 memo\n\nSecond paragraph.\n"},
      {"attachments/d/memo.rtf", "Quarterly caf\xC3\xA9 memo\nSecond paragraph.\n"},
      {"attachments/d/report.pdf", "First page\nSecond page\nThird page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_now(c.path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->text_unavailable);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->next_offset, std::nullopt);
  }
}

TEST_F(DocumentTest, ConvertedTextIsPagedAndPdfsStopAtFiveHundredPages) {
  std::vector<std::string> pages;
  // Six hundred pages, a hundred more than are read, with two filler lines on each so that the
  // text outgrows a single answer.
  for (int i = 1; i <= 600; ++i)
    pages.push_back(
        text_page({"Page " + std::to_string(i), std::string(40, 'w'), std::string(40, 'v')}));
  write("attachments/d/long.pdf", make_pdf(pages));
  std::string all;
  std::uint64_t offset = 0;
  for (;;) {
    auto r = read_now("attachments/d/long.pdf", offset);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->text);
    EXPECT_LE(r->text->size(), kPageCharacters);
    all += *r->text;
    if (!r->next_offset) break;
    // The text is plain ASCII, so its size in bytes equals its length in characters and the
    // offsets can be added up.
    EXPECT_EQ(*r->next_offset, offset + r->text->size());
    offset = *r->next_offset;
  }
  EXPECT_NE(all.find("Page 500\n"), std::string::npos);
  EXPECT_EQ(all.find("Page 501\n"), std::string::npos);
  // Proves that the loop really went through more than one answer.
  EXPECT_GT(all.size(), kPageCharacters);

  // One past the end of the text is the first offset that counts as beyond it.
  auto beyond = read_now("attachments/d/long.pdf", all.size() + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), (Failure{"invalid_offset", "offset is beyond EOF"}));
}

TEST_F(DocumentTest, DamagedDocumentsAndConvertersStoppedAtALimitSayConversionFailed) {
  // These files open with the signature of their container, ZIP here and the older compound file
  // for .doc, and go on with rubbish. The length is passed explicitly: four signature bytes and
  // four letters make 8.
  write("attachments/d/bad.docx", std::string("PK\x03\x04junk", 8));
  write("attachments/d/bad.odt", std::string("PK\x03\x04junk", 8));
  write("attachments/d/bad.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1junk", 12));
  write("attachments/d/bad.pdf", "%PDF-1.4 nothing else");
  // Text without end: the output cap stops the converter.
  write("attachments/d/endless.rtf", "{\\rtf1 endless}");
  // `yes` prints without end, so the cap of 1 MiB on the next line is what stops it.
  converters_->rtf = {"/usr/bin/yes", {}};
  converters_->output_bytes = 1 << 20;
  for (const char* path :
       {"attachments/d/bad.docx", "attachments/d/bad.odt", "attachments/d/bad.doc",
        "attachments/d/bad.pdf", "attachments/d/endless.rtf"}) {
    SCOPED_TRACE(path);
    auto r = read_now(path);
    // The read itself succeeds; the failed conversion shows in text_unavailable and the absent
    // text.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->text_unavailable);
    EXPECT_EQ(r->text, std::nullopt);
    EXPECT_EQ(r->next_offset, std::nullopt);
  }
}

TEST_F(DocumentTest, AHangingConverterIsKilledAtTheWallClockLimitOrWhenTheGrantEnds) {
  write("attachments/d/slow.pdf", make_pdf({text_page({"x"})}));
  const auto pid_file = dir_.path() / "converter.pid";
  // The shell writes its own process id and then becomes the sleep through exec, which keeps that
  // id. The file therefore names the very process that has to be killed.
  converters_->pdf = {"/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; exec sleep 1000"}};
  // The shell has written its whole line: killed before that, it leaves no pid to look for.
  auto pid_written = [&] {
    std::error_code ec;
    return std::filesystem::exists(pid_file, ec) && slurp(pid_file).ends_with('\n');
  };
  auto converter_gone = [&] {
    if (!pid_written()) return false;
    auto pid = std::stoi(slurp(pid_file));
    // Signal 0 sends nothing and merely asks whether the process exists. A killed child that has
    // not been reaped still exists, so ESRCH shows that it was reaped too.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  };

  auto reading = std::async(std::launch::async, [&] { return read_now("attachments/d/slow.pdf"); });
  ASSERT_TRUE(testing::eventually(pid_written));
  // The pid file proves that the converter runs, and the sleeper that its time limit is set.
  // Advancing the clock before that would miss the limit.
  ASSERT_TRUE(testing::eventually([&] { return clock_->sleepers() > 0; }));
  clock_->advance(converters_->wall_limit);
  auto r = reading.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->text_unavailable);
  EXPECT_TRUE(testing::eventually(converter_gone));

  // Otherwise the old file would satisfy the wait below before the second converter had started.
  std::filesystem::remove(pid_file);
  auto ended = std::async(std::launch::async, [&] { return read_now("attachments/d/slow.pdf"); });
  ASSERT_TRUE(testing::eventually(pid_written));
  // The clock is not advanced this time, so it is the end of the grant that stops the converter.
  grant_.close();
  auto closed = ended.get();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->text_unavailable);
  EXPECT_TRUE(testing::eventually(converter_gone));
}

// A converter that cannot be started is a failure of the read, unlike one that runs and fails, and
// the message names the program.
TEST_F(DocumentTest, AConverterThatCannotStartFailsTheRead) {
  write("attachments/d/a.rtf", "{\\rtf1 hi}");
  converters_->rtf = {"/nonexistent/converter", {}};
  auto r = read_now("attachments/d/a.rtf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "unsupported_type");
  EXPECT_NE(r.error().message.find("/nonexistent/converter"), std::string::npos)
      << r.error().message;
}

TEST_F(DocumentTest, APdfBombLeavesTheApplicationsMemoryFlat) {
  // One page whose content inflates from a few hundred kilobytes to 64 MiB of text drawing.
  std::string body = "BT /F1 12 Tf 72 720 Td ";
  const std::string show = "(" + std::string(60, 'b') + ") Tj ";
  while (body.size() < (std::size_t{64} << 20)) body += show;
  body += "ET";
  write("attachments/d/bomb.pdf", make_pdf({body}, true));
  // Releases the 64 MiB used to build the file, so that they do not count towards the starting
  // point measured below.
  body.clear();
  body.shrink_to_fit();
  converters_->output_bytes = 1 << 20;

  reset_peak_rss();
  // Taken right after the reset, this is close to the present resident size, and later growth
  // shows against it.
  const auto before = peak_rss();
  auto r = read_now("attachments/d/bomb.pdf");
  // Whatever the converter made of it, the application holds at most the capped text.
  ASSERT_TRUE(r) << r.error().message;
  if (r->text) {
    // A character takes at most four bytes in UTF-8.
    EXPECT_LE(r->text->size(), 4 * kPageCharacters);
  }
  // The allowance of 32 MiB is half the inflated content, so holding all of it in this process
  // would fail the test.
  EXPECT_LT(peak_rss(), before + (std::size_t{32} << 20));
}

TEST_F(DocumentTest, TheToolSaysConversionFailedBesideTheResult) {
  write("attachments/d/bad.docx", std::string("PK\x03\x04junk", 8));
  AttachmentTools tools(clock_, converters_);
  net::Request request;
  // Calls the tool without the router, so the entry of the open grant is put into the request by
  // hand.
  request.extensions.insert(entry_);
  auto answer = testing::run(
      rt_, tools.call_tool("read_attachment", base::json::Value{{"path", "attachments/d/bad.docx"}},
                           request));
  ASSERT_TRUE(answer);
  // A failed conversion is not a tool error: the structured result has a null text, and the reason
  // is given in the separate note.
  EXPECT_FALSE(answer->is_error);
  EXPECT_EQ(
      answer->structured.dump(),
      R"({"path":"attachments/d/bad.docx","text":null,"next_offset":null,"text_unavailable":true})");
  EXPECT_EQ(answer->note, "Text unavailable: document conversion failed.");
}

}  // namespace
}  // namespace taluvo::channel_files
