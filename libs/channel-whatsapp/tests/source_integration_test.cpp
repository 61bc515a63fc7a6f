/*
 * Exercises WhatsAppSource with a scripted wacli in place of the real program, but with a ledger,
 * a store and a cache directory on disk. Most tests queue a payload in the inbox, tell the fake
 * what a download should do, run a source coroutine to its end and compare the result with the
 * recorded calls and the files left behind. Further tests cover the media cache's path rules, the
 * removal of old entries, the periodic sweeper and the wording of prompts and errors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"
#include "taluvo/channel_whatsapp/source.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_whatsapp {
namespace {

using namespace test;
using channel_core::Attachment;
using channel_core::FetchError;
namespace fs = std::filesystem;

class WaSource : public ChannelFiles {
 protected:
  testing::StartedRuntime rt;
  // Declared before the source, which takes its runner.
  FakeWacli fake{dir.path()};
  fs::path cache_root = dir / "media-cache";
  WhatsAppSource source{fake.runner(),
                        std::string(kOwner),
                        std::string(kMarker),
                        {cache_root, std::chrono::seconds(60), std::nullopt},
                        ledger(),
                        store()};

  // Stores the message under its regular row name. The raw variant below takes any name and
  // payload, so a test can store text that is cut off or lacks fields.
  std::string queue(const WacliMessage& m) { return queue_raw(row_key(m), write_payload(m)); }
  std::string queue_raw(std::string name, std::string payload) {
    auto r = ledger().insert_inbox_with_status({name, "main", std::string(kOwner), payload, 1},
                                               "queued", std::nullopt);
    EXPECT_TRUE(r.has_value());
    return name;
  }
  std::expected<channel_core::FetchedMessage, FetchError> fetch(const std::string& name) {
    return testing::run(rt, [&] { return source.fetch(name); });
  }
  // The length is only what the payload declares; the fake decides how many bytes really arrive.
  static WacliMessage with_media(std::string id, std::string type, std::uint64_t length) {
    auto m = prompt(std::move(id), "");
    m.media = WacliMedia{std::move(type), "cap", "f.bin", "application/octet-stream", length};
    return m;
  }
  std::size_t downloads() {
    std::size_t n = 0;
    // Arguments 0 and 1 are "--account" and the account, so a cache download has "media" at index
    // 2. Document downloads put "--timeout" there and are not counted.
    for (const auto& c : fake.calls()) n += c.size() > 3 && c[2] == "media";
    return n;
  }
};

TEST_F(WaSource, FetchAnswersFromTheStoredPayload) {
  auto name = queue(prompt("t1", "what is on today?"));
  auto m = fetch(name);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const std::string conversation = "whatsapp:" + std::string(kOwner);
  EXPECT_EQ(m->conversation, (channel_core::ConversationKey{conversation, conversation}));
  EXPECT_EQ(m->sender, kOwner);
  EXPECT_EQ(m->text, "what is on today?");
  EXPECT_EQ(m->reply_target.address, R"({"chat":"15551234567@s.whatsapp.net"})");
  EXPECT_TRUE(m->addressed);
  EXPECT_FALSE(m->sender_is_bot);
  EXPECT_TRUE(m->attachments.empty());
  EXPECT_FALSE(testing::run(rt, [&] { return source.is_echo(*m); }).value());
  // Text, sender and reply address all came from the inbox row; wacli was not run.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(WaSource, FetchFailuresByKind) {
  auto outside = prompt("o1");
  outside.chat = "15550000000@s.whatsapp.net";
  struct Case {
    std::string name;
    FetchError::Kind kind;
    std::string text;
  };
  // A row that does not exist is NotFound, while a row that can never yield a message is
  // Permanent. The cut-off JSON is nine characters long, hence column 9. The chat is checked here
  // as well, whatever let the row into the inbox.
  const std::vector<Case> cases = {
      {"nobody/none", FetchError::Kind::NotFound, "message not found: nobody/none"},
      {queue_raw("raw/1", "{\"Chat\":1"), FetchError::Kind::Permanent,
       "permanent fetch failure: WhatsApp ingress failure: EOF while parsing an object at line 1 "
       "column 9"},
      {queue_raw("raw/2", R"({"EventType":"x"})"), FetchError::Kind::Permanent,
       "permanent fetch failure: payload is not a message"},
      {queue(outside), FetchError::Kind::Permanent,
       "permanent fetch failure: message is outside the own-number chat"},
  };
  for (const auto& c : cases) {
    auto m = fetch(c.name);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().kind, c.kind) << c.name;
    EXPECT_EQ(m.error().to_string(), c.text) << c.name;
  }
}

TEST_F(WaSource, OwnSendsAreEchoesAndTheirMediaIsNotFetched) {
  // An echo is recognised in two ways: by an id recorded when sending, or by the marker at the
  // start of the text. Each of the two messages below has just one of these signs.
  ASSERT_TRUE(store().record_outbound_id("sent1", base::time::SystemTime{}).has_value());
  auto recorded = with_media("sent1", "ptt", 10);
  auto marked = prompt("m2", std::string(kMarker) + "an answer");
  for (const auto& name : {queue(recorded), queue(marked)}) {
    auto m = fetch(name);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(testing::run(rt, [&] { return source.is_echo(*m); }).value()) << name;
  }
  // The recorded message carries a voice note, so fetch must look for an echo before it downloads.
  EXPECT_EQ(downloads(), 0u);
  // Without its original message the question cannot be answered, and that is an error rather than
  // "no echo".
  channel_core::FetchedMessage bare;
  EXPECT_EQ(testing::run(rt, [&] { return source.is_echo(bare); }).error().to_string(),
            "permanent fetch failure: missing original WhatsApp message");
}

TEST_F(WaSource, VoiceNotesAreDownloadedOnceIntoTheCache) {
  fake.reply("media download", {{"write", "OggS-voice"}});
  auto name = queue(with_media("v1", "ptt", 1'000'000));
  auto first = fetch(name);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->attachments.size(), 1u);
  const Attachment& a = first->attachments[0];
  EXPECT_EQ(a.kind, Attachment::Kind::Voice);
  EXPECT_EQ(a.caption, "cap");
  ASSERT_TRUE(a.bytes.has_value());
  EXPECT_EQ(std::string(a.bytes->begin(), a.bytes->end()), "OggS-voice");
  // The file goes to a directory named after the message id, always under the name "media".
  EXPECT_EQ(fake.calls().back(),
            (std::vector<std::string>{"--account", "main", "media", "download", "--chat",
                                      std::string(kOwner), "--id", "v1", "--read-only", "--output",
                                      (cache_root / "v1" / "media").string()}));
  auto second = fetch(name);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->attachments[0].bytes, a.bytes);
  // The second fetch got the same bytes from the cache without running wacli.
  EXPECT_EQ(downloads(), 1u);

  // A marker that is not empty makes the entry invalid: downloaded again.
  std::ofstream(cache_root / "v1" / ".complete") << "x";
  ASSERT_TRUE(fetch(name).has_value());
  EXPECT_EQ(downloads(), 2u);
  // The new download leaves an empty marker again, which makes the entry valid.
  EXPECT_EQ(fs::file_size(cache_root / "v1" / ".complete"), 0u);
}

TEST_F(WaSource, MediaFailuresLeaveTheAttachmentWithoutContent) {
  // Declared above the image bound: not downloaded.
  auto big = fetch(queue(with_media("i1", "image", 10'485'761)));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->attachments[0].kind, Attachment::Kind::Image);
  EXPECT_FALSE(big->attachments[0].bytes.has_value());
  EXPECT_EQ(downloads(), 0u);

  // Larger than the bound once downloaded: refused, partial files removed.
  fake.reply("media download", {{"write_size", 10'485'761}});
  // The declared 100 bytes pass the first check, so only the size of the real file can stop this
  // one.
  auto grown = fetch(queue(with_media("i2", "image", 100)));
  ASSERT_TRUE(grown.has_value());
  EXPECT_FALSE(grown->attachments[0].bytes.has_value());
  EXPECT_FALSE(fs::exists(cache_root / "i2" / "media"));
  EXPECT_FALSE(fs::exists(cache_root / "i2" / ".complete"));

  // wacli fails: no content, no valid entry.
  fake.reply("media download", {{"exit", 1}, {"write", "part"}});
  auto failed = fetch(queue(with_media("i3", "image", 100)));
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->attachments[0].bytes.has_value());
  EXPECT_FALSE(fs::exists(cache_root / "i3" / "media"));

  // An identifier that would leave the cache: nothing is created.
  auto unsafe = fetch(queue(with_media("..", "ptt", 1)));
  ASSERT_TRUE(unsafe.has_value());
  EXPECT_FALSE(unsafe->attachments[0].bytes.has_value());
  // The two are "i2" and "i3"; the oversized declaration and the unsafe id were refused before
  // wacli ran.
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(WaSource, AMediaDownloadThatGivesUpSaysWhy) {
  struct Case {
    const char* id;
    // Empty where the download must be refused before wacli is run.
    std::optional<base::json::Value> reply;  // what wacli does, when it is run
    // Prepares the disk for the case, such as a directory standing where the media file belongs.
    std::function<void()> before;
    std::string why;
  };
  const std::vector<Case> cases{
      {"g1",
       base::json::Value{{"write_size", 10'485'761}},
       {},
       "downloaded media exceeds its size bound"},
      {"g2",
       base::json::Value{{"exit", 1}, {"write", "part"}},
       {},
       "media download failed or exceeded its deadline"},
      {"..", std::nullopt, {}, "unsafe media cache id"},
      {"g3", std::nullopt, [&] { fs::create_directories(cache_root / "g3" / "media"); },
       "media cache entry is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.reply) fake.reply("media download", *c.reply);
    if (c.before) c.before();
    auto m = with_media(c.id, "image", 100);
    // Called directly, because fetch drops the reason and only leaves the attachment without
    // bytes.
    auto got = testing::run(rt, [&] { return source.download_media(m, kImageBound); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.why);
  }
}

TEST(WaMediaCache, RefusesUnsafeIdsAndSymlinkedRoots) {
  testing::TempDir dir{"wa-cache-"};
  // The explicit length 3 keeps the zero byte; a view made from the plain literal would end after
  // "a". Two dots are refused even inside a name.
  const std::vector<std::string_view> ids = {
      "", ".", "..", "a/b", "a\\b", "x..y", std::string_view("a\0b", 3)};
  for (std::string_view id : ids) {
    EXPECT_EQ(cache::cache_directory(dir / "root", id).error(), "unsafe media cache id") << id;
  }
  // The id is checked before anything is created, so the root does not exist yet.
  EXPECT_FALSE(fs::exists(dir / "root"));
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The link leads to a real directory and is refused all the same; the last check accepts that
  // directory under its own path.
  EXPECT_EQ(cache::cache_directory(dir / "link", "m1").error(), "media cache root is a symlink");
  fs::create_directory_symlink(dir / "real", dir / "real" / "m2");
  EXPECT_EQ(cache::cache_directory(dir / "real", "m2").error(),
            "media cache entry is not a directory");
  EXPECT_EQ(cache::cache_directory(dir / "real", "m3").value(), dir / "real" / "m3");
}

TEST_F(WaSource, SweepRemovesEntriesUnchangedForMoreThanAnHour) {
  const auto now = base::time::SystemTime(std::chrono::seconds(1'700'000'000));
  auto entry = [&](std::string id, std::int64_t age) {
    fs::create_directories(cache_root / id);
    std::ofstream(cache_root / id / "media") << "m";
    // Set after the file is written, because creating a file in a directory renews the directory's
    // modification time, which the sweep goes by.
    const timespec t[2] = {{1'700'000'000 - age, 0}, {1'700'000'000 - age, 0}};
    ::utimensat(AT_FDCWD, (cache_root / id).c_str(), t, 0);
  };
  // At exactly 3600 seconds an entry stays, and one second more removes it. A time in the future
  // counts as recent.
  entry("hour", 3600);
  entry("older", 3601);
  entry("future", -100);
  std::ofstream(cache_root / "stray-file") << "x";
  EXPECT_EQ(source.sweep_media_cache(now).value(), 1u);
  EXPECT_TRUE(fs::exists(cache_root / "hour"));
  EXPECT_FALSE(fs::exists(cache_root / "older"));
  EXPECT_TRUE(fs::exists(cache_root / "future"));
  EXPECT_TRUE(fs::exists(cache_root / "stray-file"));

  // A time the clock cannot hold ends the sweep.
  entry("far", 1'700'000'000 - 12'000'000'000);  // the year 2350
  struct stat far {};
  // Confirms that the file system really stored this time; otherwise the error expected below
  // would not be put to the test.
  ASSERT_EQ(::stat((cache_root / "far").c_str(), &far), 0);
  ASSERT_EQ(far.st_mtim.tv_sec, 12'000'000'000);
  EXPECT_EQ(source.sweep_media_cache(now).error(), "invalid timestamp");

  fs::remove_all(cache_root);
  // A missing root means there is nothing to sweep. A root that is a symlink is an error, even if
  // it leads to a directory.
  EXPECT_EQ(source.sweep_media_cache(now).value(), 0u);
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", cache_root);
  EXPECT_EQ(source.sweep_media_cache(now).error(), "media cache root is not a directory");
}

TEST_F(WaSource, SweeperRunsEveryMinuteFromAMinuteAfterTheStart) {
  auto clock = std::make_shared<base::time::ManualClock>();
  auto shared = std::make_shared<WhatsAppSource>(
      fake.runner(), std::string(kOwner), std::string(kMarker),
      WhatsAppSourceConfig{cache_root, std::chrono::seconds(60), std::nullopt}, ledger(), store());
  const std::int64_t start = base::time::unix_seconds(clock->now());
  fs::create_directories(cache_root / "old");
  // Already a second past the hour at the start, so a sweep made at once would remove it.
  const timespec t[2] = {{start - 3601, 0}, {start - 3601, 0}};
  ::utimensat(AT_FDCWD, (cache_root / "old").c_str(), t, 0);

  base::CancellationToken cancel;
  std::atomic<bool> ended = false;
  // Sets the flag once the sweeper returns. The coroutine uses the captures of this lambda, so the
  // named lambda must live until then, which the final wait sees to.
  auto loop = [&]() -> base::Awaitable<void> {
    auto op = run_media_sweeper(shared, clock, cancel);
    co_await std::move(op);
    ended = true;
  };
  rt.spawn(loop());
  // The sweeper must be asleep before the clock moves; if it went to sleep later, its minute would
  // start from the advanced time.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(fs::exists(cache_root / "old"));  // nothing at the start
  clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(cache_root / "old"); }));
  // Asleep again after the sweep, so the loop goes on, and the cancellation meets it while it
  // waits.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  cancel.cancel();
  ASSERT_TRUE(testing::eventually([&] { return ended.load(); }));
}

TEST_F(WaSource, DocumentsAreDescribedFromThePayload) {
  auto doc = with_media("d1", "document", 0);
  // The media object has no length at all, which must be reported as unknown and not as zero.
  auto name_without_length = queue_raw(
      row_key(doc), R"({"Chat":"15551234567@s.whatsapp.net","ID":"d1","SenderJID":"s",)"
                    R"("Timestamp":"t","FromMe":true,"Media":{"Type":"document","Caption":"",)"
                    R"("Filename":"a.pdf","MimeType":"application/pdf"}})");
  auto image = queue(with_media("im", "image", 5));
  auto voice = queue(with_media("vo", "audio", 77));
  auto get = [&](std::string name, std::uint64_t index) {
    return testing::run(rt, [&] { return source.document(name, index); });
  };
  auto undeclared = get(name_without_length, 0);
  ASSERT_TRUE(undeclared.has_value() && undeclared->has_value());
  EXPECT_EQ((*undeclared)->declared_size, std::nullopt);
  // Audio is offered as a document too, with its declared length.
  EXPECT_EQ((*get(voice, 0))->declared_size, 77u);
  // An index past the only document, or an image, gives an empty answer; a missing row gives an
  // error.
  EXPECT_FALSE(get(voice, 1)->has_value());
  EXPECT_FALSE(get(image, 0)->has_value());
  EXPECT_EQ(get("none/x", 0).error(), "document metadata is unavailable");
}

TEST_F(WaSource, DocumentDownloadsGoToTheStagingFile) {
  auto doc = with_media("d2", "document", 0);
  // No length is declared, so the limit can only be enforced on the bytes that arrive.
  auto name =
      queue_raw(row_key(doc), R"({"Chat":"15551234567@s.whatsapp.net","ID":"d2","SenderJID":"s",)"
                              R"("Timestamp":"t","FromMe":true,"Media":{"Type":"document",)"
                              R"("Caption":"","Filename":"a.pdf","MimeType":"application/pdf"}})");
  const fs::path staging = dir / "staged.pdf";
  auto download = [&](std::uint64_t limit) {
    return testing::run(rt, [&] { return source.download_document_to(name, 0, staging, limit); });
  };
  fake.reply("media download", {{"write", "%PDF-1.7"}});
  auto r = download(3'000'000'000);
  ASSERT_TRUE(r.has_value()) << r.error();
  // "%PDF-1.7" is eight bytes. The file is written straight to the staging path, and unlike a
  // cache download the command carries a timeout.
  EXPECT_EQ(std::get<std::uint64_t>(*r), 8u);
  EXPECT_EQ(fake.calls().back(),
            (std::vector<std::string>{"--account", "main", "--timeout", "1968s", "media",
                                      "download", "--chat", std::string(kOwner), "--id", "d2",
                                      "--read-only", "--output", staging.string()}));

  // The same eight bytes against a limit of 4. The call succeeds with an OversizedDocument that
  // names the limit, and the staging file is removed.
  auto over = download(4);
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ(std::get<OversizedDocument>(*over).limit, 4u);
  EXPECT_FALSE(fs::exists(staging));
  // A download that outgrows its bound is stopped while it runs, not after it finished.
  fake.reply("media download", {{"write_size", 5000}, {"sleep", 600}});
  auto lying = download(1000);
  ASSERT_TRUE(lying.has_value()) << lying.error();
  EXPECT_EQ(std::get<OversizedDocument>(*lying).limit, 1000u);
  EXPECT_FALSE(fs::exists(staging));
  fake.reply("media download", {{"exit", 2}, {"write", "partial"}});
  // The partial file is within the limit, so it is wacli's exit code that makes this an error; the
  // file is removed here as well.
  EXPECT_EQ(download(100).error(), "document download failed or exceeded its deadline");
  EXPECT_FALSE(fs::exists(staging));

  // A declared length above the limit is an error, unlike the OversizedDocument given when the
  // size only shows during the download.
  auto big = queue(with_media("d3", "document", 5000));
  EXPECT_EQ(
      testing::run(rt, [&] { return source.download_document_to(big, 0, staging, 4000); }).error(),
      "document exceeds its size bound");
  // The recorded id makes this an own send, which is refused although its five bytes fit the
  // limit.
  ASSERT_TRUE(store().record_outbound_id("d4", base::time::SystemTime{}).has_value());
  auto own = queue(with_media("d4", "document", 5));
  EXPECT_EQ(
      testing::run(rt, [&] { return source.download_document_to(own, 0, staging, 100); }).error(),
      "echo documents cannot be downloaded");
}

TEST(WaPromptText, DropsWacliPlaceholdersOfCaptionlessMedia) {
  // A placeholder is dropped only if the flag is set and it is the whole text; with words after
  // it, the text is kept as it is.
  EXPECT_EQ(prompt_text("[Audio]", true), "");
  EXPECT_EQ(prompt_text("[Album]", true), "");
  EXPECT_EQ(prompt_text("[Audio]", false), "[Audio]");
  EXPECT_EQ(prompt_text("[Audio] hi", true), "[Audio] hi");
}

TEST(WaPromptErrors, KeepTheSiloNameAndTheUnsupportedCase) {
  using channel_core::AgentPromptError;
  // The detail "stopped" is left out here, while a failed prompt carries both the silo name and
  // its detail. The unsupported case has a fixed text.
  EXPECT_EQ(prompt_error({AgentPromptError::Kind::Unavailable, "Home", "stopped"}).to_string(),
            "Target silo is unavailable: Home");
  EXPECT_EQ(prompt_error({AgentPromptError::Kind::Failed, "Home", "boom"}).to_string(),
            "Turn execution failed: prompting silo 'Home' failed: boom");
  EXPECT_EQ(prompt_error({AgentPromptError::Kind::Unsupported, "", "cancel"}).to_string(),
            "conversation operation is unsupported");
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
