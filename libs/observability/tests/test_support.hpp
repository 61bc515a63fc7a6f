/*
 * Shared helpers for the ledger tests: a test opens a database in a temporary folder, fills it
 * with exec or inserted events, and reads single values back with scalar and text. SQL errors in
 * exec and failed prepares are reported as test failures.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "taluvo/observability/ledger.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::observability::testing {

class TempDir : public taluvo::testing::TempDir {
 public:
  TempDir() : taluvo::testing::TempDir("obs-test-") {}
};

inline sqlite::Connection open_ledger(const std::filesystem::path& path) {
  auto conn = open_observability_db(path);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  return std::move(*conn);
}

// ASSERT_TRUE only leaves this helper; the calling test records the failure and carries on.
inline void exec(sqlite::Connection& conn, const std::string& sql) {
  auto r = conn.execute(sql);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

inline std::int64_t scalar(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->column_int64(0);
}

// No row, a failed step and an SQL NULL all come back as nullopt, so a test cannot tell them apart
// here.
inline std::optional<std::string> text(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_optional_text(0);
}

inline InferenceEvent inference(std::string ts, std::optional<std::string> actor = std::nullopt) {
  InferenceEvent e;
  e.timestamp = std::move(ts);
  e.silo_name = "alpha";
  e.model_version = "m1";
  e.prompt_text = "hello";
  e.input_tokens = 12;
  e.actor_id = std::move(actor);
  return e;
}

}  // namespace taluvo::observability::testing
