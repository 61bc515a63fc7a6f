#pragma once

// Which Google accounts `gog` holds credentials for: "gog auth list --json", its parsing, the
// check of a requested account and the choice of the earliest-authorised account.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/core/credentials/gogcli_path.hpp"

namespace taluvo::core {

struct GogAccount {
  std::string email;
  std::optional<std::string> created_at;
  friend bool operator==(const GogAccount&, const GogAccount&) = default;
};

class GogAuthCheckError {
 public:
  enum class Kind { Resolve, Failed, NoAccounts, NotAuthorized };

  static GogAuthCheckError resolve(GogPathError e) { return {Kind::Resolve, e.to_string(), {}}; }
  static GogAuthCheckError failed(std::string message) {
    return {Kind::Failed, std::move(message), {}};
  }
  static GogAuthCheckError no_accounts() { return {Kind::NoAccounts, {}, {}}; }
  static GogAuthCheckError not_authorized(std::string account, std::vector<std::string> emails) {
    return {Kind::NotAuthorized, std::move(account), std::move(emails)};
  }

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;

 private:
  GogAuthCheckError(Kind kind, std::string text, std::vector<std::string> emails)
      : kind_(kind), text_(std::move(text)), emails_(std::move(emails)) {}
  Kind kind_;
  std::string text_;  // Resolve: the path error's text; Failed: the message; NotAuthorized: account
  std::vector<std::string> emails_;
};

// Where `gog` is and how long its listing may take.
struct GogSettings {
  std::filesystem::path gog_path{std::string(kDefaultGogPath)};
  std::chrono::seconds timeout{10};
  // Bytes kept of each output stream; more is drained and dropped.
  std::size_t output_cap = 1 << 20;
};

std::expected<std::vector<GogAccount>, GogAuthCheckError> parse_accounts(
    std::string_view stdout_data);

// Resolves the binary, runs "gog auth list --json" on the blocking pool, parses the accounts.
// A child that outlives the limit is killed and reaped.
boost::asio::awaitable<std::expected<std::vector<GogAccount>, GogAuthCheckError>> run_gog_auth_list(
    GogSettings settings = {});

boost::asio::awaitable<std::expected<void, GogAuthCheckError>> check_gog_credential(
    std::string account, GogSettings settings = {});

std::optional<GogAccount> earliest_authorized(std::span<const GogAccount> accounts);

}  // namespace taluvo::core
