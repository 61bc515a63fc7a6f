// Detection cost per screen refresh against libvterm alone absorbing the same output, and the
// cost of each built-in pattern on a screen crafted to nearly match it, against a plain phrase
// scan of the same screen. Ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <toml++/toml.h>
#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "taluvo/agent_detect/manifest.hpp"
#include "taluvo/agent_detect/screen_detector.hpp"

namespace ad = taluvo::agent_detect;

namespace {

// Rows come first in the initialiser but second in the name: {24, 80} is "80x24". The benchmark
// names and the ratio lookups both use this form.
struct Size {
  int rows;
  int cols;
  std::string name() const { return std::to_string(cols) + "x" + std::to_string(rows); }
};
const Size kSizes[] = {{24, 80}, {60, 200}};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One full redraw of an agent screen: output above a spinner line and a prompt box. The
// spinner glyph alternates so that every frame changes the screen.
std::string frame(const Size& size, int n) {
  // The frame starts by moving the cursor home and clears each line as it goes, so it overwrites
  // the last frame in place.
  std::string out = "\x1b[H";
  // Five rows are kept for the spinner, the two rules, the prompt and the hint; 24 rows leave 19
  // for output.
  const int body = size.rows - 5;
  for (int r = 0; r < body; ++r) {
    // The padding below stops between 8 and 6 bytes short of the width, so a line does not wrap.
    std::string line = "• step " + std::to_string(r + n) + ": edited src/module_" +
                       std::to_string(r) + ".cpp and ran the tests";
    while (static_cast<int>(line.size()) < size.cols - 8) line += " ok";
    out += "\x1b[K" + line + "\r\n";
  }
  out += std::string("\x1b[K") + (n % 2 ? "✻" : "✶") + " Thinking… (12s · esc to interrupt)\r\n";
  out += "\x1b[K" + repeat("─", size.cols) + "\r\n";
  out += "\x1b[K❯ \r\n";
  out += "\x1b[K" + repeat("─", size.cols) + "\r\n";
  // No line break follows the last row, since one there would scroll the screen and shift the
  // whole layout.
  out += "\x1b[K  ? for shortcuts";
  return out;
}

const ad::TerminalProgram kPrograms[] = {
    ad::TerminalProgram::claude_code, ad::TerminalProgram::codex, ad::TerminalProgram::antigravity,
    ad::TerminalProgram::copilot};

// The baseline for the ratios: one terminal lives through the whole loop and takes the two frames
// in turn. The frames are built outside the loop, so making them is not timed.
void vterm_absorb(benchmark::State& state, Size size) {
  const std::string frames[] = {frame(size, 0), frame(size, 1)};
  VTerm* vt = vterm_new(size.rows, size.cols);
  // The frames hold multi-byte glyphs, which have to be decoded as UTF-8 to take up the right
  // cells.
  vterm_set_utf8(vt, 1);
  // Obtaining the screen layer makes libvterm keep a cell buffer as well, so the baseline includes
  // that upkeep.
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  int n = 0;
  for (auto _ : state) {
    const std::string& f = frames[n++ % 2];
    vterm_input_write(vt, f.data(), f.size());
    benchmark::ClobberMemory();
  }
  vterm_free(vt);
}

// One refresh (feed, screen copy, change check) and one evaluation of the manifest.
void detector_refresh(benchmark::State& state, ad::TerminalProgram program, Size size) {
  const std::string frames[] = {frame(size, 0), frame(size, 1)};
  ad::TerminalScreenDetector detector(program, static_cast<std::uint16_t>(size.rows),
                                      static_cast<std::uint16_t>(size.cols));
  // The time is made up and advances one second per iteration, so what evaluate() sees does not
  // depend on how fast the loop runs.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int n = 0;
  for (auto _ : state) {
    detector.feed_bytes(frames[n++ % 2]);
    now += std::chrono::seconds(1);
    benchmark::DoNotOptimize(detector.evaluate(now));
  }
}

// What the observer does with every chunk between its throttled evaluations: feed the frame,
// copy the screen text out and compare it with the last copy.
void detector_feed(benchmark::State& state, Size size) {
  const std::string frames[] = {frame(size, 0), frame(size, 1)};
  // One program is enough here, because the manifest is never evaluated in this loop.
  ad::TerminalScreenDetector detector(ad::TerminalProgram::claude_code,
                                      static_cast<std::uint16_t>(size.rows),
                                      static_cast<std::uint16_t>(size.cols));
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.feed_bytes(frames[n++ % 2]));
  }
}

// The manifest evaluation alone on the finished screen text.
void detect_only(benchmark::State& state, ad::TerminalProgram program, Size size) {
  ad::TerminalScreenDetector detector(program, static_cast<std::uint16_t>(size.rows),
                                      static_cast<std::uint16_t>(size.cols));
  // Feeding and copying happen once before the loop, which leaves only the matching to be timed.
  detector.feed_bytes(frame(size, 0));
  const std::string text = detector.contents();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ad::detect(program, ad::ScreenSnapshot{text, "", ""}));
  }
}

// ---- Worst cases of the built-in patterns.

struct Pattern {
  // Program and rule serve as labels for the output. The key matters for the work itself, since
  // the pattern is compiled again under the same key.
  std::string program;
  std::string rule;
  std::string key;  // regex or line_regex
  std::string text;
};

// Gathers the patterns of one gate and then calls itself for the gates nested under all, any and
// not. A key that is absent or is not an array is skipped. Patterns under "not" are included
// because they have to be matched too.
void collect(const toml::table& gate, const std::string& program, const std::string& rule,
             std::vector<Pattern>& out) {
  for (const char* key : {"regex", "line_regex"}) {
    if (const auto* list = gate[key].as_array()) {
      for (const auto& p : *list) out.push_back({program, rule, key, p.value_or(std::string())});
    }
  }
  for (const char* key : {"all", "any", "not"}) {
    if (const auto* list = gate[key].as_array()) {
      for (const auto& sub : *list) {
        if (const auto* t = sub.as_table()) collect(*t, program, rule, out);
      }
    }
  }
}

std::vector<Pattern> builtin_patterns() {
  std::vector<Pattern> out;
  for (auto program : kPrograms) {
    const auto doc = toml::parse(*ad::builtin_manifest_text(program));
    for (const auto& rule : *doc["rules"].as_array()) {
      // A rule's own table has the shape of a gate, so the walk can start from it directly.
      const auto& t = *rule.as_table();
      collect(t, std::string(ad::short_name(program)), t["id"].value_or(std::string()), out);
    }
  }
  return out;
}

// The pattern's literal characters in order (classes give their first member, \s a blank):
// text that keeps the pattern's prefix matching for as long as possible.
std::string near_miss_line(std::string_view p) {
  // For example, [✻✶]\s+Think(ing)? becomes "✻ Thinking": the first class member, a blank for \s,
  // then the letters, with the quantifiers and parentheses dropped. Removing the last character
  // gives "✻ Thinkin".
  std::string lit;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      // Reads a code point in braces, or four hex digits without them, and leaves i on the last
      // character used so that the loop's own step moves past it.
      if ((e == 'x' || e == 'u') && i + 1 < p.size()) {
        std::size_t start = i + 1;
        std::size_t end;
        if (p[start] == '{') {
          ++start;
          end = p.find('}', start);
        } else {
          end = start + 4;
        }
        const auto cp = std::stoul(std::string(p.substr(start, end - start)), nullptr, 16);
        char buf[8] = {};
        // Encodes the code point as UTF-8 in one to three bytes, which covers values up to U+FFFF.
        // For example, U+2733 becomes E2 9C B3. The buffer starts zeroed, so it can be appended as
        // a C string.
        if (cp < 0x80) {
          buf[0] = static_cast<char>(cp);
        } else if (cp < 0x800) {
          buf[0] = static_cast<char>(0xC0 | (cp >> 6)),
          buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          buf[0] = static_cast<char>(0xE0 | (cp >> 12));
          buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        lit += buf;
        i = p[i + 1] == '{' ? end : end - 1;
      } else if (e == 's' || e == 't') {
        lit += ' ';
      } else if (e == 'S' || e == 'b') {
        // \S gets a visible character, while \b matches a position and adds no text.
        lit += e == 'S' ? "x" : "";
      } else if (e == 'd') {
        lit += '7';
      } else if (e == 'n' || e == 'r' || e == 'A' || e == 'z') {
      } else {
        // Other escapes stand for the character itself, as in \( or \. in a pattern. The
        // line-break and anchor escapes in the branch above add nothing.
        lit += e;
      }
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') {
        // A negated class needs a character it does not list; q is used on the assumption that it
        // is not listed.
        lit += 'q';
        i = p.find(']', j + 1);
        continue;
      }
      // First member of the class (a whole UTF-8 sequence, or an escape).
      std::size_t len = 1;
      while (j + len < p.size() && (static_cast<unsigned char>(p[j + len]) & 0xC0) == 0x80) ++len;
      std::string member(p.substr(j, len));
      if (member == "\\") member = near_miss_line(p.substr(j, 2 + (p[j + 1] == 'x' ? 8 : 0)));
      lit += member;
      // The rest of the class is skipped up to the first unescaped bracket. The search starts
      // after the first member's first byte, so a ] in first place does not end the class.
      std::size_t close = j + 1;
      while (close < p.size() && !(p[close] == ']' && p[close - 1] != '\\')) ++close;
      i = close;
    } else if (c == '(' && i + 2 < p.size() && p[i + 1] == '?') {
      // Skip a group's flags or the "?:" of a non-capturing group.
      std::size_t j = i + 2;
      while (j < p.size() && p[j] != ':' && p[j] != ')') ++j;
      // For (?:abc) this stops on the colon and for (?i) on the closing parenthesis; the loop then
      // goes on with what follows.
      i = j;
    } else if (std::string_view("()?*+|^$.{}").find(c) == std::string_view::npos) {
      // Dropping the operators makes a repeated item appear once and puts alternatives side by
      // side: a|b gives "ab".
      lit += c;
    } else if (c == '{') {
      // A counted repeat such as {2,5} is skipped whole, so its digits do not end up in the text.
      i = p.find('}', i);
    }
  }
  if (!lit.empty()) lit.pop_back();  // never quite complete
  return lit;
}

// Fills a screen with the near miss, repeated until each row is at least as wide as the screen.
// Odd rows are indented by two blanks, so the text does not start in the same column on every
// line.
std::string crafted_screen(const Pattern& p, const Size& size) {
  std::string line = near_miss_line(p.text);
  // A pattern with one literal character is empty after the last one is removed; the x keeps the
  // screen from being all blanks.
  if (line.empty()) line = "x";
  std::string row;
  while (static_cast<int>(row.size()) < size.cols) row += line + " ";
  std::string out;
  for (int r = 0; r < size.rows; ++r) out += (r % 2 ? "  " : "") + row + "\n";
  return out;
}

// Times one compiled manifest on one prepared screen. The byte count makes the library report
// throughput next to the time.
void one_rule(benchmark::State& state, ad::CompiledManifest manifest, std::string screen) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ad::detect(manifest, ad::ScreenSnapshot{screen, "", ""}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * screen.size()));
}

// Prints results as the console reporter does and also remembers each benchmark's time by name, so
// that ratios can be worked out after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows are left out. If a benchmark is repeated, the last repetition's time is the
      // one kept.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  // Prints nothing when either name has no time, as happens when a command-line filter leaves a
  // benchmark out.
  void ratio(const std::string& label, const std::string& ours, const std::string& peer) const {
    auto a = times_.find(ours);
    auto b = times_.find(peer);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-58s %8.2f\n", label.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Registers every benchmark, runs them once and then prints the ratios. The names are built twice,
// here and in the ratio sections, and have to match exactly or the ratio line is silently missing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  for (const Size& size : kSizes) {
    benchmark::RegisterBenchmark(("vterm_absorb/" + size.name()).c_str(), vterm_absorb, size);
    benchmark::RegisterBenchmark(("detector_feed/" + size.name()).c_str(), detector_feed, size);
    for (auto program : kPrograms) {
      const std::string tag = std::string(ad::short_name(program)) + "/" + size.name();
      benchmark::RegisterBenchmark(("detector_refresh/" + tag).c_str(), detector_refresh, program,
                                   size);
      benchmark::RegisterBenchmark(("detect_only/" + tag).c_str(), detect_only, program, size);
    }
  }

  const Size worst{60, 200};
  const auto patterns = builtin_patterns();
  std::vector<std::string> pattern_names;
  {
    // The phrase does not occur on the screen, which is filled with "plai" from the pattern
    // "plain", so the scan finds no match to stop at.
    auto baseline =
        ad::compile_manifest("[[rules]]\nid = \"phrase\"\ncontains = [\"never on screen\"]\n");
    const Pattern plain{"", "", "", "plain"};
    benchmark::RegisterBenchmark("phrase_scan/200x60", one_rule, *baseline,
                                 crafted_screen(plain, worst));
  }
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const Pattern& p = patterns[i];
    // Single quotes make a TOML literal string, which keeps the pattern's backslashes as they are.
    const std::string toml = "[[rules]]\nid = \"p\"\n" + p.key + " = ['" + p.text + "']\n";
    auto manifest = ad::compile_manifest(toml);
    // A pattern that does not compile alone is reported and skipped. Its name is not stored, so no
    // ratio is looked up for it.
    if (!manifest) {
      std::fprintf(stderr, "%s/%s: %s\n", p.program.c_str(), p.rule.c_str(),
                   manifest.error().c_str());
      continue;
    }
    // The index keeps names apart when one rule has several patterns under the same key; otherwise
    // their times would overwrite each other.
    const std::string name =
        "worst/" + p.program + "/" + p.rule + "/" + p.key + "/" + std::to_string(i) + "/200x60";
    pattern_names.push_back(name);
    benchmark::RegisterBenchmark(name.c_str(), one_rule, *manifest, crafted_screen(p, worst));
  }

  RatioReporter reporter;
  // The ratios below read the times this call collects, so they have to come after it.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nper fed frame: detector (feed + copy, no evaluation) / libvterm alone\n");
  for (const Size& size : kSizes) {
    reporter.ratio("  " + size.name(), "detector_feed/" + size.name(),
                   "vterm_absorb/" + size.name());
  }
  std::printf("\nper refresh: detector (feed + copy + evaluate) / libvterm alone\n");
  for (const Size& size : kSizes) {
    for (auto program : kPrograms) {
      const std::string tag = std::string(ad::short_name(program)) + "/" + size.name();
      // The baseline has no program in its name: all programs at one size are divided by the same
      // libvterm time.
      reporter.ratio("  " + tag, "detector_refresh/" + tag, "vterm_absorb/" + size.name());
    }
  }
  std::printf("\nmanifest evaluation alone / libvterm alone\n");
  for (const Size& size : kSizes) {
    for (auto program : kPrograms) {
      const std::string tag = std::string(ad::short_name(program)) + "/" + size.name();
      reporter.ratio("  " + tag, "detect_only/" + tag, "vterm_absorb/" + size.name());
    }
  }
  std::printf("\ncrafted worst case per built-in pattern / plain phrase scan (200x60)\n");
  for (const std::string& name : pattern_names) {
    // substr(6) cuts off the leading "worst/".
    reporter.ratio("  " + name.substr(6), name, "phrase_scan/200x60");
  }
  benchmark::Shutdown();
  return 0;
}
