/*
 * Checks load_binding against a bindings file written into a temporary directory. Most tests start
 * from one good text, change a single line through with(), write the result and compare the
 * outcome or the exact error text. Together they pin three outcomes: no file, a complete binding,
 * and a refusal with a fixed message.
 */
#include "taluvo/channel_whatsapp/binding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_whatsapp {
namespace {

// The text must end with a newline, because with() steps from one newline to the next and would
// not advance past a last line without one. wacli_path is left out since it is optional.
constexpr std::string_view kGood =
    "account = \"main\"\n"
    "owner_jid = \"15551234567@s.whatsapp.net\"\n"
    "silo = \"Home\"\n"
    "reply_marker = \"\xF0\x9F\xA4\x96 \"\n"
    "webhook_port = 8766\n"
    "webhook_secret_path = \"/etc/wa/secret\"\n";

class WaBinding : public ::testing::Test {
 protected:
  testing::TempDir dir{"wa-binding-"};
  // The stream is a temporary, so the file is flushed and closed before load_binding reads it.
  // Each call replaces the former content, which lets one test go through many texts.
  void write(std::string_view text) {
    std::ofstream(dir / std::string(kBindingsFile), std::ios::binary) << text;
  }
  // The good file with `key`'s line replaced by `line` (or left out when empty).
  std::string with(std::string_view key, std::string_view line) {
    std::string out;
    std::string_view rest = kGood;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto l = rest.substr(0, nl + 1);
      rest.remove_prefix(nl + 1);
      // Comparing with " =" after the key keeps a key from matching a longer one that starts the
      // same way. The replacement may hold several lines, which is how the wacli_path cases add a
      // key.
      if (l.starts_with(std::string(key) + " =")) {
        if (!line.empty()) out += std::string(line) + "\n";
      } else {
        out += l;
      }
    }
    return out;
  }
};

// The outer result is a success and the optional inside it is empty, so a caller can tell "not set
// up" from "set up wrongly".
TEST_F(WaBinding, MissingFileIsNoBindingAndNoError) {
  auto b = load_binding(dir.path());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->has_value());
}

TEST_F(WaBinding, ReadsEveryFieldAsWritten) {
  // The spaces around the account and after the marker must survive, as values are checked for
  // being blank but not trimmed.
  write(with("account", "account = \"  main \"") + "wacli_path = \"/opt/wacli\"\n");
  auto b = load_binding(dir.path());
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_TRUE(b->has_value());
  const WhatsAppBinding& w = **b;
  EXPECT_EQ(w.account, "  main ");
  EXPECT_EQ(w.owner_jid, "15551234567@s.whatsapp.net");
  EXPECT_EQ(w.silo, "Home");
  EXPECT_EQ(w.reply_marker, "\xF0\x9F\xA4\x96 ");
  EXPECT_EQ(w.webhook_port, 8766);
  EXPECT_EQ(w.webhook_secret_path, "/etc/wa/secret");
  EXPECT_EQ(w.wacli_path, std::filesystem::path("/opt/wacli"));
}

TEST_F(WaBinding, RefusesBadValuesWithTheirTexts) {
  struct Case {
    std::string key, line, text;
  };
  // "invalid or missing" is expected for an absent, blank or wrongly typed value and for a port
  // out of range; plain "invalid" is for text of the wrong form. The owner cases refuse 5 and 16
  // digits, a leading plus and a group address, while the good file's 11 digits pass. Both paths
  // must be absolute, so a leading space or a bare "wacli" is refused.
  const std::vector<Case> cases = {
      {"account", "", "invalid or missing account"},
      {"account", "account = \" \"", "invalid or missing account"},
      {"account", "account = 3", "invalid or missing account"},
      {"owner_jid", "owner_jid = \"   \"", "invalid or missing owner_jid"},
      {"owner_jid", "owner_jid = \"12345@s.whatsapp.net\"", "invalid owner_jid"},
      {"owner_jid", "owner_jid = \"1234567890123456@s.whatsapp.net\"", "invalid owner_jid"},
      {"owner_jid", "owner_jid = \"+15551234567@s.whatsapp.net\"", "invalid owner_jid"},
      {"owner_jid", "owner_jid = \"120363041234567890@g.us\"", "invalid owner_jid"},
      {"silo", "", "invalid or missing silo"},
      {"reply_marker", "reply_marker = \"\"", "invalid or missing reply_marker"},
      {"webhook_port", "webhook_port = 0", "invalid or missing webhook_port"},
      {"webhook_port", "webhook_port = 70000", "invalid or missing webhook_port"},
      {"webhook_port", "webhook_port = -1", "invalid or missing webhook_port"},
      {"webhook_port", "webhook_port = \"8766\"", "invalid or missing webhook_port"},
      {"webhook_secret_path", "", "invalid or missing webhook_secret_path"},
      {"webhook_secret_path", "webhook_secret_path = \" /etc/s\"", "invalid webhook_secret_path"},
      {"silo", "silo = \"Home\"\nwacli_path = \"wacli\"", "invalid wacli_path"},
      {"silo", "silo = \"Home\"\nwacli_path = \"\"", "invalid or missing wacli_path"},
  };
  for (const auto& c : cases) {
    write(with(c.key, c.line));
    auto b = load_binding(dir.path());
    ASSERT_FALSE(b.has_value()) << c.line;
    EXPECT_EQ(b.error(), c.text) << c.line;
  }
}

TEST_F(WaBinding, UnknownKeyWinsAndTheFirstInByteOrderIsNamed) {
  // zeta comes first in the file, yet foo is named. The required keys are missing as well, which
  // shows that unknown keys are reported ahead of them.
  write("zeta = 1\nfoo = 2\n");
  auto b = load_binding(dir.path());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "unknown key: foo");
  write(std::string(kGood) + "[extra]\nx = 1\n");
  EXPECT_EQ(load_binding(dir.path()).error(), "unknown key: extra");
}

TEST_F(WaBinding, UnreadableOrMalformedFileNamesOnlyTheFile) {
  // The byte 0xff cannot occur in UTF-8, and the test expects this to count as an unreadable file
  // and not as bad TOML.
  write("account = \"a\xff\"\n");
  EXPECT_EQ(load_binding(dir.path()).error(), "cannot read whatsapp-bindings.toml");
  write("account = = 1");
  EXPECT_EQ(load_binding(dir.path()).error(), "invalid TOML in whatsapp-bindings.toml");
  std::filesystem::remove(dir / std::string(kBindingsFile));
  // A directory under the file's name exists but cannot be read, so it must give an error and not
  // pass for a missing file.
  std::filesystem::create_directory(dir / std::string(kBindingsFile));
  EXPECT_EQ(load_binding(dir.path()).error(), "cannot read whatsapp-bindings.toml");
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
