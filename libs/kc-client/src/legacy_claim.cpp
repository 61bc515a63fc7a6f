/*
 * Takes over a core session that an earlier setup left running under the legacy environment, so
 * the current application becomes its recorded owner. claim_legacy_session works from cheap checks
 * to costly ones: the marker file, the private socket, the legacy socket, then the legacy core's
 * process id, and last the ownership file. The marker is the state kept between runs; once it
 * exists, later calls stop at the first check. File work goes through base::blocking so that the
 * coroutine's executor is not held up by the disk.
 */
#include "taluvo/kc_client/legacy_claim.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "taluvo/base/async.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/probes.hpp"

namespace taluvo::kc_client {

namespace {
constexpr std::string_view kTarget = "kc_client::legacy_claim";

// Uses lstat, so a dangling symlink at the path counts as existing. A failed lstat for whatever
// reason counts as absent.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

base::Awaitable<KcResult<ServerStatus>> probe_legacy_core(std::string session,
                                                          std::filesystem::path socket) {
  auto client = co_await KcClient::connect(session, socket);
  if (!client) co_return std::unexpected(client.error());
  co_return co_await client->server_status();
}

// Creates the parent directory first, because the marker may be the first file written there. A
// bare file name has no parent and skips that step.
KcResult<void> write_marker(const std::filesystem::path& path) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = base::files::create_dir_all(parent); !made) {
      return std::unexpected(KcError::io(IoError::from_file(made.error())));
    }
  }
  base::files::AtomicWriteOptions options;
  // The directory entry is not flushed. A marker lost in a crash costs little, since the next call
  // repeats the socket checks.
  options.sync_dir = false;
  if (auto w = base::files::write_file_atomic(path, kLegacyMarkerText, options); !w) {
    return std::unexpected(KcError::io(IoError::from_file(w.error())));
  }
  base::log::info(kTarget, "legacy korvo-core session gone; wrote {}", path_text(path));
  return {};
}

base::Awaitable<KcResult<LegacyClaimOutcome>> claim_legacy_session(SocketEnv private_env,
                                                                   std::filesystem::path home,
                                                                   std::uint32_t app_pid,
                                                                   StatusSource status_source) {
  using Kind = LegacyClaimOutcome::Kind;
  auto marker = legacy_core_migrated_marker(private_env);
  if (!marker) co_return std::unexpected(marker.error());
  auto exists = [m = *marker] { return entry_exists(m); };
  if (co_await base::blocking(std::move(exists))) {
    co_return LegacyClaimOutcome{Kind::Skipped};
  }
  auto private_socket = resolve_session_socket(kAppSession, private_env);
  if (!private_socket) co_return std::unexpected(private_socket.error());
  // A core already serving the private socket ends the attempt, but no marker is written, so a
  // later call looks at the legacy session again.
  if (co_await socket_accepts(*private_socket)) co_return LegacyClaimOutcome{Kind::Skipped};

  SocketEnv legacy_env = SocketEnv::taluvo_legacy(home);
  auto legacy_socket = resolve_session_socket(kLegacySession, legacy_env);
  if (!legacy_socket) co_return std::unexpected(legacy_socket.error());
  // With nothing accepting on the legacy socket there is nothing to claim, and the marker makes
  // that answer permanent. If the marker cannot be written the caller gets the error, not
  // LegacyEnded.
  if (!co_await socket_accepts(*legacy_socket)) {
    auto write = [m = *marker] { return write_marker(m); };
    auto w = co_await base::blocking(std::move(write));
    if (!w) co_return std::unexpected(w.error());
    co_return LegacyClaimOutcome{Kind::LegacyEnded};
  }

  std::optional<std::uint32_t> pid;
  std::optional<std::filesystem::path> program;
  bool ask_cli = false;
  // CliOnlyStatus never talks to the socket for the pid. The other choice asks the socket and
  // turns to the command line only if that fails and a program was given.
  if (auto* cli = std::get_if<CliOnlyStatus>(&status_source)) {
    program = cli->program;
    ask_cli = true;
  } else {
    auto& first = std::get<SocketFirstStatus>(status_source);
    // One limit covers both the connection and the status request, as probe_legacy_core does the
    // two in sequence.
    auto status = co_await base::with_timeout(
        probe_legacy_core(std::string(kLegacySession), *legacy_socket), kStatusLimit);
    std::optional<KcError> failure;
    if (!status) {
      failure = no_reply_in_time("server.status", *legacy_socket);
    } else if (!*status) {
      // A reply that carries no pid, or pid 0, is not a failure: pid stays empty, the command line
      // is not asked and the result is NotClaimed.
      failure = status->error();
    } else if ((*status)->pid && *(*status)->pid != 0) {
      pid = *(*status)->pid;
    }
    if (failure) {
      base::log::info(kTarget, "legacy korvo-core did not answer server.status: {}",
                      failure->to_string());
      if (first.program) {
        program = first.program;
        ask_cli = true;
      }
    }
  }
  if (ask_cli) {
    auto asked = co_await cli_server_status(*program, std::string(kLegacySession), legacy_env);
    if (!asked) co_return std::unexpected(asked.error());
    pid = *asked;
  }
  if (!pid) co_return LegacyClaimOutcome{Kind::NotClaimed};

  auto ownership = resolve_ownership_file(kLegacySession, legacy_env);
  if (!ownership) co_return std::unexpected(ownership.error());
  std::uint32_t p = *pid;
  // Reading and rewriting the record happen in one blocking step. The captures are copies, so the
  // step does not depend on this coroutine's locals.
  auto claim = [path = *ownership, p, app_pid]() -> KcResult<LegacyClaimOutcome> {
    auto record = read_ownership_file(path);
    if (!record) return std::unexpected(record.error());
    if (!*record) {
      base::log::info(kTarget, "claiming unowned legacy korvo-core session at pid {}", p);
      auto w = write_ownership_file(path, CoreOwnership{std::string(kLegacySession), p, app_pid});
      if (!w) return std::unexpected(w.error());
      return LegacyClaimOutcome{Kind::Claimed, p};
    }
    // The record already names this core, so only the owning application changes. With p 4242 and
    // app_pid 200, a record of core 4242 and app 100 becomes core 4242 and app 200. A record of
    // core 4000 is left untouched and gives NotClaimed.
    if ((*record)->core_pid == p) {
      auto w = write_ownership_file(path, CoreOwnership{(*record)->session, p, app_pid});
      if (!w) return std::unexpected(w.error());
      return LegacyClaimOutcome{Kind::Claimed, p};
    }
    base::log::info(kTarget,
                    "legacy korvo-core pid {} has an ownership file naming pid {}; not claimed", p,
                    (*record)->core_pid);
    return LegacyClaimOutcome{Kind::NotClaimed};
  };
  auto result = co_await base::blocking(std::move(claim));
  co_return result;
}

}  // namespace taluvo::kc_client
