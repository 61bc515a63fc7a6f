/*
 * Fixes the texts and kinds of the core error types, and the way deny reasons and retry hints are
 * read from plain text and from JSON. Wrapping one error in another must not alter its text. The
 * two readers differ on purpose of use: plain text falls back and logs, whereas JSON falls back
 * silently for reasons and fails for hints.
 */
#include "taluvo/core/records/errors.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/log.hpp"
#include "taluvo/core/records/deny_reason.hpp"

namespace core = taluvo::core;

namespace {

// The text comes from the innermost error, while the kind tells how the outermost AppError was
// made. A SetupError inside a ToggleError thus still reads `m` but has kind Toggle. The same
// KeychainError type gives Keychain through the constructor and Credential through the
// credential() factory.
TEST(AppError, DisplaysWhatItCarriesUnchanged) {
  // sqlite() is given an object that has nothing but to_string(), so no database is needed to
  // produce this error.
  struct Text {
    std::string to_string() const { return "sqlite says no"; }
  };
  const core::IoError io(core::IoErrorKind::NotFound, "No such file or directory (os error 2)", 2);
  struct Case {
    core::AppError error;
    std::string text;
    core::AppError::Kind kind;
  };
  const Case cases[] = {
      {core::AppError::runtime("boom"), "boom", core::AppError::Kind::Runtime},
      {core::AppError("boom"), "boom", core::AppError::Kind::Runtime},
      {core::AppError::validation("bad input"), "bad input", core::AppError::Kind::Validation},
      {core::AppError(io), io.message(), core::AppError::Kind::Io},
      {core::AppError(core::KeychainError::read("locked")), "keychain read failed: locked",
       core::AppError::Kind::Keychain},
      {core::AppError::credential(core::KeychainError::namespace_misconfigured()),
       "TALUVO_ISOLATED=1 requires TALUVO_WORKSPACE_DIR to scope credentials to",
       core::AppError::Kind::Credential},
      {core::AppError(core::SetupError::from_io(io)), io.message(), core::AppError::Kind::Setup},
      {core::AppError(core::ToggleError::setup(core::SetupError::message("m"))), "m",
       core::AppError::Kind::Toggle},
      {core::AppError(core::ToggleError::message("t")), "t", core::AppError::Kind::Toggle},
      {core::AppError::sqlite(Text{}), "sqlite says no", core::AppError::Kind::Sqlite},
      {core::AppError(core::SetupError::general(std::runtime_error("rt"))), "rt",
       core::AppError::Kind::Setup},
  };
  // The text is printed when the kind differs, since it identifies the row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

// Access errors read `keychain error:`, while store and clear name the operation that failed.
TEST(KeychainError, Texts) {
  EXPECT_EQ(core::KeychainError::access("denied").to_string(), "keychain error: denied");
  EXPECT_EQ(core::KeychainError::store("x").to_string(), "keychain store failed: x");
  EXPECT_EQ(core::KeychainError::clear("x").to_string(), "keychain clear failed: x");
  // A misconfigured namespace has no kind of its own and must be handled as an access error,
  // although its text lacks that prefix.
  EXPECT_EQ(core::KeychainError::namespace_misconfigured().kind(),
            core::KeychainError::Kind::Access);
}

// An unknown word is no error: it becomes Unknown or None and leaves a log line. Matching is
// case-sensitive, so `Rate_Limit` is unknown, and so is an empty string.
TEST(DenyReason, TextParsingIsTolerantAndLogsDrift) {
  taluvo::base::log::testing::Capture capture;
  EXPECT_EQ(core::parse_deny_reason("rate_limit"), core::DenyReason::RateLimit);
  EXPECT_EQ(core::parse_deny_reason("Rate_Limit"), core::DenyReason::Unknown);
  EXPECT_EQ(core::parse_deny_reason(""), core::DenyReason::Unknown);
  EXPECT_EQ(core::parse_retry_hint("transient"), core::RetryHint::Transient);
  EXPECT_EQ(core::parse_retry_hint("later"), core::RetryHint::None);
  // Five parses but three lines, because known words log nothing. The word is quoted, which keeps
  // the empty one visible.
  EXPECT_EQ(capture.messages("taluvo_core::deny_reason"),
            (std::vector<std::string>{"DenyReason vocabulary drift: unknown reason \"Rate_Limit\"",
                                      "DenyReason vocabulary drift: unknown reason \"\"",
                                      "RetryHint vocabulary drift: unknown hint \"later\""}));
  // Round trip over the whole word table: a listed word that the parser did not know would come
  // back as a different word.
  for (std::size_t i = 0; i < core::DENY_REASON_WORDS.size(); ++i)
    EXPECT_EQ(core::wire_word(core::parse_deny_reason(core::DENY_REASON_WORDS[i])),
              core::DENY_REASON_WORDS[i]);
}

}  // namespace

namespace {

namespace json = taluvo::base::json;

// Reads the same vocabulary as JSON, where an unknown reason still becomes Unknown but an unknown
// hint is refused.
TEST(DenyReasonJson, ReasonsTolerantHintsStrict) {
  taluvo::base::log::testing::Capture capture;
  EXPECT_EQ(json::read<core::DenyReason>(R"("tool_not_allowed")").value(),
            core::DenyReason::ToolNotAllowed);
  EXPECT_EQ(json::write(core::DenyReason::ToolNotAllowed), R"("tool_not_allowed")");
  EXPECT_EQ(json::read<core::DenyReason>(R"("brand_new_reason")").value(),
            core::DenyReason::Unknown);
  // A reason may also come as an object whose key is the word, here with a null value.
  EXPECT_EQ(json::read<core::DenyReason>(R"({"kill_switch":null})").value(),
            core::DenyReason::KillSwitch);
  EXPECT_TRUE(capture.messages("taluvo_core::deny_reason").empty());  // JSON reads never log
  EXPECT_EQ(json::read<core::RetryHint>(R"("policy")").value(), core::RetryHint::Policy);
  // The text parser turns this same word into None; here it is an error that lists the accepted
  // words.
  EXPECT_EQ(json::read<core::RetryHint>(R"("later")").error().message,
            "unknown variant `later`, expected one of `none`, `transient`, `policy`");
  EXPECT_EQ(json::write(core::RetryHint::Transient), R"("transient")");
}

}  // namespace
