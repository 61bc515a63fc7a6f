/*
 * Asks the gog command-line tool which Google accounts it has credentials for and checks whether a
 * wanted account is among them. A call resolves the binary, runs "gog auth list --json" with a
 * time limit and capped output, and turns the JSON into accounts. Each way this can fail becomes a
 * GogAuthCheckError, so callers need not handle exceptions from the run. The parsing and the
 * choice of the earliest account need no process and work on data alone.
 */
#include "taluvo/core/credentials/gog_auth_check.hpp"

#include <fmt/format.h>

#include "detail.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/process_async.hpp"

namespace taluvo::core {
namespace {

namespace process = base::process;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Takes the settings by value because a coroutine may run after its caller's arguments are gone;
// the copy lives in the coroutine frame. The path must resolve to a Cellar install, otherwise no
// process is started.
boost::asio::awaitable<std::expected<std::vector<GogAccount>, GogAuthCheckError>> list_inner(
    GogSettings settings) {
  auto path = resolve_canonical_gog_path_from(settings.gog_path);
  if (!path) co_return std::unexpected(GogAuthCheckError::resolve(path.error()));
  process::SpawnOptions spawn;
  spawn.program = *path;
  spawn.args = {"auth", "list", "--json"};
  spawn.env = credentials_detail::inherited_env({{"GOG_KEYRING_BACKEND", "keychain"}});
  spawn.stdout_mode = process::Stdio::Pipe;
  spawn.stderr_mode = process::Stdio::Pipe;
  spawn.new_session = true;  // so a timeout kills the whole process group
  spawn.kill_on_drop = true;
  process::RunOptions run;
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout);
  run.on_timeout = process::KillMode::Kill;
  run.stdout_cap = settings.output_cap;
  run.stderr_cap = settings.output_cap;
  std::expected<process::RunOutput, process::ProcessError> out;
  // An exception from the run is turned into an ordinary error here, so awaiting callers have a
  // single failure path.
  try {
    out = co_await process::run_async(std::move(spawn), std::move(run));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        GogAuthCheckError::failed(fmt::format("gog auth list task panicked: {}", e.what())));
  }
  if (!out) {
    co_return std::unexpected(GogAuthCheckError::failed(
        fmt::format("failed to spawn gog auth list: {}", out.error().message())));
  }
  // Tested before the exit status, because a process killed at the timeout has no successful
  // status either and would be reported as a plain failed exit.
  if (out->timed_out)
    co_return std::unexpected(GogAuthCheckError::failed(
        fmt::format("gog auth list did not respond within {}s", settings.timeout.count())));
  // The tool's own error output goes into the message, decoded leniently so that invalid UTF-8
  // cannot spoil the report.
  if (!out->status.success())
    co_return std::unexpected(GogAuthCheckError::failed(fmt::format(
        "gog auth list exited with {}: {}", credentials_detail::exit_status_text(out->status),
        base::text::trim_ascii(base::text::decode_utf8_lossy(out->stderr_data)))));
  co_return parse_accounts(out->stdout_data);
}

// Compares addresses without regard to ASCII case and ignores blanks around the wanted one. If
// none matches, the addresses seen are handed to the error so the user can tell what is
// authorized. A blank account matches nothing, since parsing drops empty addresses.
boost::asio::awaitable<std::expected<void, GogAuthCheckError>> check_inner(std::string account,
                                                                           GogSettings settings) {
  auto accounts = co_await list_inner(std::move(settings));
  if (!accounts) co_return std::unexpected(accounts.error());
  const std::string wanted(base::text::trim_ascii(account));
  std::vector<std::string> emails;
  for (const auto& a : *accounts) {
    if (credentials_detail::equals_ascii_ci(a.email, wanted))
      co_return std::expected<void, GogAuthCheckError>{};
    emails.push_back(a.email);
  }
  co_return std::unexpected(GogAuthCheckError::not_authorized(wanted, std::move(emails)));
}

}  // namespace

std::string GogAuthCheckError::to_string() const {
  switch (kind_) {
    case Kind::Resolve:
      return "gog binary could not be resolved: " + text_;
    case Kind::Failed:
      return text_;
    case Kind::NoAccounts:
      return "gog auth list reports no stored Google account credential";
    case Kind::NotAuthorized:
      return fmt::format(
          "no stored credential for {0} — run `gog auth add {0}` first (currently authorized: {1})",
          text_, emails_.empty() ? std::string("none") : join(emails_));
  }
  return text_;
}

// Succeeds only with at least one account. Output that is not JSON is a failure of the tool, while
// valid JSON of another shape counts as having no accounts.
std::expected<std::vector<GogAccount>, GogAuthCheckError> parse_accounts(
    std::string_view stdout_data) {
  auto v = base::json::parse(stdout_data);
  if (!v)
    return std::unexpected(GogAuthCheckError::failed(
        "gog auth list --json produced unparseable output: " + v.error().to_string()));
  if (!v->is_object()) return std::unexpected(GogAuthCheckError::no_accounts());
  auto it = v->find("accounts");
  if (it == v->end() || !it->is_array()) return std::unexpected(GogAuthCheckError::no_accounts());
  std::vector<GogAccount> accounts;
  for (const auto& e : *it) {
    // A malformed element is skipped and the rest still count; only when nothing usable remains is
    // the result NoAccounts.
    if (!e.is_object()) continue;
    auto email = e.find("email");
    if (email == e.end() || !email->is_string()) continue;
    const auto trimmed = base::text::trim_ascii(email->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    GogAccount a{std::string(trimmed), std::nullopt};
    // A missing, blank or non-text creation time does not cost the account; it is simply left
    // unset.
    if (auto c = e.find("created_at"); c != e.end() && c->is_string()) {
      const auto t = base::text::trim_ascii(c->get_ref<const std::string&>());
      if (!t.empty()) a.created_at = std::string(t);
    }
    accounts.push_back(std::move(a));
  }
  if (accounts.empty()) return std::unexpected(GogAuthCheckError::no_accounts());
  return accounts;
}

// This and the next function are no coroutines themselves: they move their arguments into the
// inner one, and nothing runs until the result is awaited.
boost::asio::awaitable<std::expected<std::vector<GogAccount>, GogAuthCheckError>> run_gog_auth_list(
    GogSettings settings) {
  return list_inner(std::move(settings));
}

boost::asio::awaitable<std::expected<void, GogAuthCheckError>> check_gog_credential(
    std::string account, GogSettings settings) {
  return check_inner(std::move(account), std::move(settings));
}

// An account with a creation time beats one without, and on a tie the first in the list stays.
// With times unset, "b" and "a" the third is chosen; with none set, the first.
std::optional<GogAccount> earliest_authorized(std::span<const GogAccount> accounts) {
  if (accounts.empty()) return std::nullopt;
  const GogAccount* best = &accounts.front();
  for (const auto& a : accounts.subspan(1)) {
    // Times are compared as text, which matches their order in time only if all use the same
    // sortable format.
    const bool before = a.created_at && (!best->created_at || *a.created_at < *best->created_at);
    if (before) best = &a;
  }
  return *best;
}

}  // namespace taluvo::core
