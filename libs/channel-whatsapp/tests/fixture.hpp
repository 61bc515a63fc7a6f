/*
 * Lets the tests run the channel's real store, ledger and runner against files in a temporary
 * directory. The ledger, the store and the inbox queries each open their own connection to one
 * database file, so the queries see only what the others have committed. FakeWacli writes an
 * executable wrapper and a JSON script of replies; a test sets replies, runs the program through
 * runner(), and then reads the logged arguments with calls().
 */
#pragma once

// Shared pieces of the WhatsApp channel's tests: a ledger file with the channel's handle, the
// adapter store on the same file, message payloads, and the fake wacli with its script.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_whatsapp/message.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/channel_whatsapp/wacli.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_whatsapp::test {

inline constexpr std::string_view kOwner = "15551234567@s.whatsapp.net";
inline constexpr std::string_view kMarker = "\xF0\x9F\xA4\x96 ";

// A message the owner wrote in the owner's own chat: chat and sender are the same and from_me is
// set. The timestamp is fixed, so it does not depend on the clock.
inline WacliMessage prompt(std::string id, std::string text = "hello") {
  WacliMessage m;
  m.chat = std::string(kOwner);
  m.id = std::move(id);
  m.sender_jid = std::string(kOwner);
  m.timestamp = "2026-12-27T08:00:00+00:00";
  m.from_me = true;
  m.text = std::move(text);
  return m;
}

// The signature covers the exact bytes of body, so a test must send the same text it signed; even
// added whitespace changes the result.
inline std::string sign(std::string_view secret, std::string_view body) {
  const auto mac = base::crypto::hmac_sha256(secret, body);
  return "sha256=" + base::crypto::to_hex(mac);
}

class ChannelFiles : public ::testing::Test {
 protected:
  testing::TempDir dir{"wa-channel-"};
  // Declared after dir because members are initialised in order and this path is built from it.
  std::filesystem::path ledger_path = dir / "google-chat-ledger.sqlite";

  channel_core::ChannelLedger ledger() {
    auto c = base::sqlite::Connection::open(ledger_path);
    if (!c) throw std::runtime_error(c.error().to_string());
    // The source name given here is the one the inbox queries below filter on.
    auto l = channel_core::ChannelLedger::from_connection(
        std::make_shared<channel_core::SharedConnection>(std::move(*c)), "whatsapp");
    if (!l) throw std::runtime_error(l.error().to_string());
    return *l;
  }
  WhatsAppStore store() {
    auto s = WhatsAppStore::open(ledger_path);
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  }
  // One column of one inbox row, or "" when there is no row.
  std::string inbox(std::string_view name, std::string_view column = "status") {
    // A column name cannot be bound as a parameter, so it is joined into the SQL while the message
    // name is bound. The store's own schema does not create inbox_entries, so opening only the
    // store is not enough before this call. A failed step also gives "".
    auto c = base::sqlite::Connection::open(ledger_path);
    auto s = c->prepare("SELECT " + std::string(column) +
                        " FROM inbox_entries WHERE source = 'whatsapp' AND "
                        "message_resource_name = ?1");
    (void)s->bind(1, name);
    auto row = s->step();
    return row && *row ? s->column_text(0) : std::string();
  }
  std::int64_t inbox_rows() {
    auto c = base::sqlite::Connection::open(ledger_path);
    auto s = c->prepare("SELECT COUNT(*) FROM inbox_entries WHERE source = 'whatsapp'");
    (void)s->step();
    // COUNT gives one row even when nothing matches, so an empty inbox reads as 0.
    return s->column_int64(0);
  }
};

// The fake wacli behind a wrapper that names its script, so the test's own environment stays
// untouched.
class FakeWacli {
 public:
  // dir must already exist, and its path must hold no single quote, since the wrapper puts it
  // between such quotes.
  explicit FakeWacli(const std::filesystem::path& dir)
      : program_(dir / "wacli"), script_(dir / "wacli-script.json"), log_(dir / "wacli-log") {
    // exec replaces the shell, so the process the runner watches and kills is the fake itself.
    // "$@" passes the arguments on unchanged, spaces included. The stream closes at the end of the
    // statement, as a file still open for writing cannot be executed.
    std::ofstream(program_) << "#!/bin/sh\nFAKE_WACLI_STATE='" << script_.string()
                            << "' exec '" + taluvo::testing::source_dir() +
                                   "/tests/fakes/wacli/wacli' \"$@\"\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    replies_ = base::json::Value::object();
    // Writes the script at once, so it exists even when a test sets no reply.
    save();
  }
  // Sets the reply of one command ("send text", "accounts show", "media download", ...).
  void reply(std::string_view command, base::json::Value r) {
    replies_[std::string(command)] = std::move(r);
    save();
  }
  // Pass another clock to control when the run's deadline passes.
  WacliRunner runner(std::shared_ptr<base::time::Clock> clock = base::time::system_clock()) const {
    return WacliRunner(program_, "main", std::move(clock));
  }
  // The argument lists of every run so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      out.push_back(base::json::parse(line)->get<std::vector<std::string>>());
    return out;
  }
  const std::filesystem::path& program() const { return program_; }

 private:
  void save() {
    base::json::Value s = base::json::Value::object();
    s["log"] = log_.string();
    s["replies"] = replies_;
    std::ofstream(script_) << s.dump();
  }
  std::filesystem::path program_, script_, log_;
  base::json::Value replies_;
};

// The value of stdout is JSON kept as text, as the real program would print it. The id is inserted
// without escaping, so it must hold no quotes or backslashes.
inline base::json::Value sent_reply(std::string id) {
  return {{"stdout", "{\"success\":true,\"data\":{\"sent\":true,\"id\":\"" + id + "\"}}"}};
}

}  // namespace taluvo::channel_whatsapp::test
