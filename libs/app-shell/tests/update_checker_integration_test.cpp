// The updater against a signed release feed on loopback: an offered version is downloaded,
// checked (digest, then signature) and unpacked beside the running one; every bad feed or
// archive stages nothing and leaves `current` where it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "taluvo/app_shell/tray.hpp"
#include "taluvo/app_shell/update_checker.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::update_checker {
namespace {

namespace fs = std::filesystem;
// Holds the test key pair and the feed server, read straight from the source tree.
const fs::path kFakes = fs::path(taluvo::testing::source_dir()) / "tests/fakes/update-feed";

// Binary mode keeps archive bytes unchanged. A file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A minisign public key file has a comment line and then the key, so everything up to the first
// newline is dropped and trailing line ends are trimmed: "comment\nKEY\n" gives "KEY".
std::string test_key() {
  auto pub = read(kFakes / "test-update.pub");
  auto nl = pub.find('\n');
  auto line = pub.substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Runs a tool to its end with nothing but PATH in its environment, and shows its stderr if it
// fails. A failed ASSERT here marks the test as failed but leaves only this function, so the
// caller goes on.
void run_ok(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt) {
  base::process::SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.cwd = cwd;
  auto r = base::process::run(o, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status.code(), 0) << args.front() << ": " << r->stderr_data;
}

// Gives each test an install root running 0.1.0 and a local HTTP server for the folder `served`. A
// test calls pack() first and feed() second, since the digest and signature in the feed are
// computed from files already in `served`; update_once() then goes through the whole update.
class UpdateFeedFixture : public ::testing::Test {
 public:
  testing::StartedRuntime rt;
  testing::TempDir dir{"update-feed"};
  fs::path served() const { return dir.path() / "served"; }
  fs::path root() const { return dir.path() / "install"; }
  // The path goes through `current`, as for a program started from the installed link, so the
  // updater has to find the root from there.
  fs::path exe() const { return root() / "current" / "bin" / "taluvo-os"; }
  // Declared after the folder, so it is destroyed first: the server is killed before the files it
  // serves are removed.
  std::optional<base::process::Child> server;
  int port = 0;

  void SetUp() override {
    fs::create_directories(served());
    fs::create_directories(root() / "versions" / "0.1.0" / "bin");
    // Opening the stream is enough to create the marker file, which stays empty.
    std::ofstream(root() / ".taluvo-install-root");
    std::ofstream(root() / "versions" / "0.1.0" / "bin" / "taluvo-os") << "old";
    // The link text is relative to the root, which is why current() is compared with
    // "versions/0.1.0" and not with a full path.
    fs::create_directory_symlink("versions/0.1.0", root() / "current");

    base::process::SpawnOptions o;
    o.program = "python3";
    o.args = {(kFakes / "feed.py").string(), served().string()};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.stdout_mode = base::process::Stdio::Pipe;
    o.kill_on_drop = true;
    auto c = base::process::spawn(o);
    ASSERT_TRUE(c.has_value());
    server = std::move(*c);
    std::string line;
    // The server prints its port as its first line. The read blocks until that line arrives, so no
    // test can build a URL before the port is known.
    char ch = 0;
    while (::read(server->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    port = std::stoi(line);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
  }

  // An install tree packed as tar.gz into served()/name, signed into name.minisig as the
  // release `version`.
  void pack(const std::string& name, const std::function<void(const fs::path&)>& fill = {},
            const std::string& version = "1.2.3") {
    // Each archive name has its own tree, which stays until the test ends. Packing the same name
    // again reuses it, so files that an earlier `fill` added are packed as well.
    auto tree = dir.path() / ("tree-" + name);
    fs::create_directories(tree / "bin");
    std::ofstream(tree / "bin" / "taluvo-os") << "new";
    // Runs after the normal program file is in place, so a case adds only its one odd entry to an
    // otherwise complete tree.
    if (fill) fill(tree);
    run_ok({"tar", "-czf", (served() / name).string(), "-C", tree.string(), "."});
    sign(name, "version:" + version + " file:" + name);
  }

  // The trusted comment given with -t is covered by the signature, so the version in it cannot be
  // changed without the key. Signing a name again replaces its .minisig file.
  void sign(const std::string& name, const std::string& trusted_comment = "version:1.2.3") {
    run_ok({"minisign", "-S", "-s", (kFakes / "test-update.key").string(), "-m",
            (served() / name).string(), "-x", (served() / (name + ".minisig")).string(), "-t",
            trusted_comment});
  }

  // Needs the archive to be in `served` already.
  std::string sha256_of(const std::string& name) {
    auto d = base::crypto::sha256_file(served() / name);
    return base::crypto::to_hex(*d);
  }

  // The archive path goes into the URL as given, so a case can ask for "cut/app.tar.gz" while
  // digest and signature still belong to the plain app.tar.gz. The feed file is replaced
  // atomically, so the server cannot send half of it.
  void feed(const std::string& version, const std::string& archive_path, std::string sha,
            std::string sig) {
    nlohmann::json j = {
        {"version", version},
        {"notes", "Fixes"},
        {"date", "2026-12-01T00:00:00Z"},
        {"linux-x86_64", {{"url", url(archive_path)}, {"sha256", sha}, {"signature", sig}}}};
    ASSERT_TRUE(base::files::write_file_atomic(served() / "latest.json", j.dump()));
  }

  // The feed carries the whole signature file, comments included, as one base64 string.
  std::string signature_of(const std::string& name) {
    return base::encoding::base64_encode(read(served() / (name + ".minisig")));
  }

  Updater updater() const {
    UpdaterConfig c;
    c.endpoint = url("latest.json");
    c.public_key = test_key();
    // The version that offers are compared with; it matches the folder `current` points at in a
    // fresh fixture.
    c.current_version = "0.1.0";
    c.executable = exe();
    return Updater(c);
  }

  // check, download, install: the first error.
  std::expected<void, std::string> update_once() {
    auto u = updater();
    return testing::run(rt, [&]() -> base::Awaitable<std::expected<void, std::string>> {
      // The result has two layers: an outer error means the check failed, while an empty inner
      // value means it worked but found nothing newer. The second is turned into an error here, so
      // a test that expects an update cannot pass without one.
      auto offered = co_await u.check();
      if (!offered) co_return std::unexpected(offered.error());
      if (!*offered) co_return std::unexpected(std::string("nothing offered"));
      auto offer = **offered;
      auto file = co_await u.download(offer, nullptr, nullptr);
      if (!file) co_return std::unexpected(file.error());
      // Installing is an ordinary call, not awaited, and its error is passed on unchanged.
      co_return u.install(offer, *file);
    });
  }

  // Reads the link's own text without following it, so it shows which version was switched to.
  fs::path current() const { return fs::read_symlink(root() / "current"); }
};

TEST_F(UpdateFeedFixture, OfferedVersionIsInstalledBesideTheRunningOne) {
  pack("app.tar.gz");
  // What an install killed half-way leaves: a staging folder `current` never pointed at.
  fs::create_directories(root() / "versions" / ".1.2.3.staging-dead01" / "bin");
  // The feed's label has a leading v while the signature says 1.2.3. They must count as the same
  // version, and the folder is named without the v.
  feed("v1.2.3", "app.tar.gz", sha256_of("app.tar.gz"), signature_of("app.tar.gz"));
  auto r = update_once();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(current(), fs::path("versions/1.2.3"));
  EXPECT_EQ(read(root() / "current" / "bin" / "taluvo-os"), "new");
  // The running version's files must stay as they are, because the new one goes into a folder
  // beside it.
  EXPECT_EQ(read(root() / "versions" / "0.1.0" / "bin" / "taluvo-os"), "old");
  // A successful install also clears staging folders that an earlier run left behind.
  EXPECT_FALSE(fs::exists(root() / "versions" / ".1.2.3.staging-dead01"));
  // Nothing of the download is left in the root.
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
}

TEST_F(UpdateFeedFixture, NothingNewerIsNoUpdate) {
  pack("app.tar.gz");
  // The same version, the same with a v, an older one, and a pre-release, which semantic
  // versioning orders before its release: 0.1.0-rc.1 < 0.1.0.
  for (const char* v : {"0.1.0", "v0.1.0", "0.0.9", "0.1.0-rc.1"}) {
    SCOPED_TRACE(v);
    feed(v, "app.tar.gz", sha256_of("app.tar.gz"), signature_of("app.tar.gz"));
    auto u = updater();
    auto offered = testing::run(rt, [&] { return u.check(); });
    // Finding nothing newer is a successful check with an empty offer, not an error.
    ASSERT_TRUE(offered.has_value()) << offered.error();
    EXPECT_FALSE(offered->has_value());
  }
}

TEST_F(UpdateFeedFixture, BadFeedsAndArchivesStageNothing) {
  // One bad release: `arrange` fills the served folder, and `error` is a part of the message that
  // must come back. Matching the text shows that the intended check refused it and not an earlier
  // one.
  struct Case {
    const char* name;
    std::function<void(UpdateFeedFixture&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"signature of another file",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz");
         // Both archives are properly signed with the same key. The extra file makes their
         // contents differ, so only the pairing of archive and signature is wrong.
         f.pack("other.tar.gz", [](const fs::path& t) { std::ofstream(t / "extra") << "1"; });
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("other.tar.gz"));
       },
       "signature does not verify"},
      {"digest mismatch",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz");
         // Has the right length for a SHA-256 in hex, 64 digits, so it fails on comparison and not
         // on its form.
         f.feed("1.2.3", "app.tar.gz", std::string(64, '0'), f.signature_of("app.tar.gz"));
       },
       "digest does not match"},
      {"cut short",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz");
         f.feed("1.2.3", "cut/app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "download failed"},
      {"entry climbing out with ..",
       [](UpdateFeedFixture& f) {
         auto tree = f.dir.path() / "evil";
         fs::create_directories(tree / "bin");
         std::ofstream(tree / "bin" / "taluvo-os") << "x";
         std::ofstream(f.dir.path() / "outside") << "x";
         // tar runs inside the tree and -P keeps the leading "../", which GNU tar would otherwise
         // strip. The normal `bin` folder is packed too, so the climbing entry is the only thing
         // wrong.
         run_ok({"tar", "-czf", (f.served() / "app.tar.gz").string(), "-C", tree.string(), "-P",
                 "bin", "../outside"},
                tree);
         // The default comment names 1.2.3, the version in the feed, so the archive passes the
         // signature and version checks and is refused for its entries.
         f.sign("app.tar.gz");
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "outside its tree"},
      {"absolute entry",
       [](UpdateFeedFixture& f) {
         auto tree = f.dir.path() / "abs";
         fs::create_directories(tree / "bin");
         std::ofstream(tree / "bin" / "taluvo-os") << "x";
         // Here -P keeps the leading slash, so the entry has an absolute name.
         run_ok({"tar", "-czf", (f.served() / "app.tar.gz").string(), "-P",
                 (tree / "bin" / "taluvo-os").string()});
         f.sign("app.tar.gz");
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "outside its tree"},
      {"link leaving the tree",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz", [](const fs::path& t) {
           // Seen from bin, the first ".." is the top of the tree and the second is already
           // outside it.
           fs::create_symlink("../../etc/passwd", t / "bin" / "pw");
         });
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "link out of its tree"},
      {"device-like entry (fifo)",
       [](UpdateFeedFixture& f) {
         // tar stores a named pipe as an entry of its own type without reading from it.
         f.pack("app.tar.gz", [](const fs::path& t) { ::mkfifo((t / "pipe").c_str(), 0600); });
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "special file"},
      {"an older release signed as it is, offered under a newer label",
       [](UpdateFeedFixture& f) {
         // Digest and signature are both right for this file. Only the signed version, 0.0.9,
         // shows that the feed's label 1.2.3 is not true, which would otherwise be a way to a
         // downgrade.
         f.pack("app.tar.gz", {}, "0.0.9");
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "signed version (0.0.9) does not match the feed's (1.2.3)"},
      {"the running release again",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz", {}, "0.1.0");
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "does not match the feed's"},
      {"a signature that names no release",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz");
         // Replaces the signature made by pack() with a valid one whose comment has no version
         // part.
         f.sign("app.tar.gz", "file:app.tar.gz");
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "names no version"},
      {"archive cut short (signed as it is)",
       [](UpdateFeedFixture& f) {
         f.pack("app.tar.gz");
         auto whole = read(f.served() / "app.tar.gz");
         // Cut before signing and before the digest is taken, so both match the shortened file and
         // the damage shows only when it is unpacked.
         ASSERT_TRUE(base::files::write_file_atomic(f.served() / "app.tar.gz",
                                                    whole.substr(0, whole.size() / 2)));
         f.sign("app.tar.gz");
         f.feed("1.2.3", "app.tar.gz", f.sha256_of("app.tar.gz"), f.signature_of("app.tar.gz"));
       },
       "the update archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The install root is shared by all cases, but the served files start empty for each, so no
    // archive or signature from the case before can be used by mistake.
    for (const auto& e : fs::directory_iterator(served())) fs::remove_all(e.path());
    c.arrange(*this);
    auto r = update_once();
    // Stops at the first case that gets installed, because `current` would then have moved and the
    // later cases would start from the wrong version.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(current(), fs::path("versions/0.1.0"));
    EXPECT_FALSE(fs::exists(root() / "versions" / "1.2.3"));
    EXPECT_FALSE(fs::exists(dir.path() / "etc"));
  }
}

TEST_F(UpdateFeedFixture, PassStagesOnceAndTheTrayGetsOneItem) {
  pack("app.tar.gz");
  feed("1.2.3", "nolength/app.tar.gz", sha256_of("app.tar.gz"), signature_of("app.tar.gz"));
  ::setenv("TALUVO_ISOLATED", "1", 1);
  ::setenv("TALUVO_UPDATE_ENDPOINT", url("latest.json").c_str(), 1);
  auto shell = platform::make_headless_shell();
  auto app = std::make_shared<App>(App{*shell, rt, {}, "0.1.0"});
  auto state = std::make_shared<UpdateState>();
  state->config = updater().config();
  // The slot in which a pass leaves the offer it staged, read at the end for its notes.
  state->available = std::make_shared<core::UpdateSlot>();
  shell->manage(state);
  shell->manage(std::make_shared<tray::TrayMenuState>());
  // The tray starts with one entry, so the update item has to appear above it as menu[0] and bring
  // the count to 2.
  ASSERT_TRUE(shell->create_tray({.id = "main-tray"}, {{"open_taluvo", "Open Taluvo"}}, nullptr));

  // The second pass finds 1.2.3 already staged. It must still report Ready, and adding the item
  // again must change the existing one, so the menu has 2 entries and not 3.
  for (int pass = 0; pass < 2; ++pass) {
    auto outcome = testing::run(rt, [&] { return check_pass(app); });
    ASSERT_TRUE(std::holds_alternative<UpdateCheckOutcome::Ready>(outcome.value))
        << outcome.debug();
    EXPECT_EQ(outcome.debug(), "Ready { version: \"1.2.3\" }");
    upsert_update_menu_item_on_main_thread(app, "v1.2.3");
  }
  auto menu = shell->menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].id, "update");
  EXPECT_EQ(menu[0].text, "Restart to Update (v1.2.3)");
  EXPECT_TRUE(state->installed->load());
  ASSERT_TRUE(state->available->value.has_value());
  EXPECT_EQ(state->available->value->notes, "Fixes");
  // Held by a restart: a pass cannot start.
  auto hold = state->staging->try_hold();
  EXPECT_TRUE(hold);
  // The lock is not shared: a second attempt gets nothing for as long as `hold` is alive.
  EXPECT_FALSE(state->staging->try_hold());
  ::unsetenv("TALUVO_ISOLATED");
  ::unsetenv("TALUVO_UPDATE_ENDPOINT");
}

}  // namespace
}  // namespace taluvo::app_shell::update_checker
