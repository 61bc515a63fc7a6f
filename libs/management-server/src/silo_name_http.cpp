/*
 * Turns a silo name from a request into the name to use, or into a refusal shaped for the route
 * that asked. Most entry points go through one shared resolve step and differ in how they map its
 * four error kinds, above all NotFound, which some accept as a name for a new silo and others
 * refuse. The harness agent functions work from an inventory supplied by the caller and can also
 * create the folder. A last check decides whether a trashed silo may be restored under a given
 * name.
 */
#include "taluvo/management_server/silo_name_http.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/management_server/common.hpp"

namespace taluvo::management_server {

namespace fs = std::filesystem;
using core::ChatError;
using core::ChatErrorKind;
using core::SiloResolveError;

// The status travels beside the error in the refusal, so the body is serialised from the error
// alone and the two are joined here.
net::Response chat_refusal_response(const ChatRefusal& refusal) {
  std::string body;
  core::append_chat_error(body, refusal.error);
  return net::Response::json(refusal.status, std::move(body));
}

namespace {

// Validate, list, match: the three rules, stopping at the first refusal.
std::expected<std::string, SiloResolveError> resolve(const fs::path& workspace,
                                                     std::string_view name) {
  // Validation comes before the listing, so a malformed name is refused without touching the disk
  // and is reported as invalid even when the inventory cannot be read.
  if (auto v = core::validate_silo_name(name); !v)
    return std::unexpected(SiloResolveError::invalid_name(v.error()));
  auto names = core::try_silo_names(workspace);
  if (!names) return std::unexpected(SiloResolveError::inventory(names.error()));
  return core::resolve_silo_from_names(*names, name);
}

// Prefers the specific naming rule that was broken and falls back to the general text when the
// error carries no name_error.
std::string name_error_text(const SiloResolveError& e) {
  return e.name_error ? e.name_error->to_string() : e.to_string();
}

// Shared by the chat turn and chat watch paths. The turn path handles NotFound before calling, so
// the 404 here is reached from the watch path.
ChatRefusal chat_resolve_refusal(const SiloResolveError& e) {
  switch (e.kind) {
    case SiloResolveError::Kind::InvalidName:
      return {400, ChatError::make(ChatErrorKind::Invalid, name_error_text(e))};
    case SiloResolveError::Kind::NotFound:
      return {404, ChatError::make(ChatErrorKind::Invalid, "Unknown silo")};
    case SiloResolveError::Kind::Ambiguous:
      return {409, ChatError::make(ChatErrorKind::Busy, e.to_string())};
    case SiloResolveError::Kind::Inventory:
      return {500,
              ChatError::make(ChatErrorKind::Storage, e.io ? e.io->to_string() : e.to_string())};
  }
  // Covers a kind the switch does not list, so an added enumerator is refused as a server error
  // instead of running off the end of the function.
  return {500, ChatError::make(ChatErrorKind::Storage, e.to_string())};
}

}  // namespace

// For callers that may name a silo not there yet: a match gives the name chosen by the resolver,
// and NotFound gives the requested name back. No folder is created, so success does not prove that
// the silo exists.
std::expected<std::string, ManagementError> resolve_existing_or_requested(const fs::path& workspace,
                                                                          std::string_view name) {
  auto r = resolve(workspace, name);
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.kind) {
    case SiloResolveError::Kind::InvalidName:
      return std::unexpected(ManagementError::bad_request(name_error_text(e)));
    case SiloResolveError::Kind::NotFound:
      return std::string(name);
    case SiloResolveError::Kind::Ambiguous:
      return std::unexpected(ManagementError::conflict(e.to_string()));
    case SiloResolveError::Kind::Inventory:
      return std::unexpected(ManagementError::internal(e.io ? e.io->to_string() : e.to_string()));
  }
  return std::unexpected(ManagementError::internal(e.to_string()));
}

// A turn may address an unknown silo, so NotFound succeeds with the name as given. The other kinds
// become chat refusals.
std::expected<std::string, ChatRefusal> resolve_chat_turn_silo(const fs::path& workspace,
                                                               std::string_view name) {
  auto r = resolve(workspace, name);
  if (r) return std::move(*r);
  if (r.error().kind == SiloResolveError::Kind::NotFound) return std::string(name);
  return std::unexpected(chat_resolve_refusal(r.error()));
}

// Watching needs a silo that exists: the same unknown name that a turn accepts is a 404 here.
std::expected<std::string, ChatRefusal> resolve_chat_watch_silo(const fs::path& workspace,
                                                                std::string_view name) {
  auto r = resolve(workspace, name);
  if (r) return std::move(*r);
  return std::unexpected(chat_resolve_refusal(r.error()));
}

// An invalid name is answered with 404 and the caller's own text, not the 400 used elsewhere, so
// the broken naming rule is not disclosed. An unknown but valid name passes through unchanged.
std::expected<std::string, StatusMessage> resolve_session_silo(const fs::path& workspace,
                                                               std::string_view name,
                                                               std::string_view invalid_text) {
  auto r = resolve(workspace, name);
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.kind) {
    case SiloResolveError::Kind::InvalidName:
      return std::unexpected(StatusMessage{404, std::string(invalid_text)});
    case SiloResolveError::Kind::NotFound:
      return std::string(name);
    case SiloResolveError::Kind::Ambiguous:
      return std::unexpected(StatusMessage{409, e.to_string()});
    case SiloResolveError::Kind::Inventory:
      return std::unexpected(StatusMessage{500, e.io ? e.io->to_string() : e.to_string()});
  }
  return std::unexpected(StatusMessage{500, e.to_string()});
}

// Requires an existing silo. Unlike the session variant, NotFound is refused with 404 and an
// invalid name gets 400 with the rule that it broke.
std::expected<std::string, StatusMessage> resolve_configure_provider_silo(const fs::path& workspace,
                                                                          std::string_view name) {
  auto r = resolve(workspace, name);
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.kind) {
    case SiloResolveError::Kind::InvalidName:
      return std::unexpected(StatusMessage{400, name_error_text(e)});
    case SiloResolveError::Kind::NotFound:
      return std::unexpected(StatusMessage{404, "Silo '" + std::string(name) + "' not found"});
    case SiloResolveError::Kind::Ambiguous:
      return std::unexpected(StatusMessage{409, e.to_string()});
    case SiloResolveError::Kind::Inventory:
      return std::unexpected(StatusMessage{500, e.io ? e.io->to_string() : e.to_string()});
  }
  return std::unexpected(StatusMessage{500, e.to_string()});
}

// Inventory trouble is a 503 on the harness agent paths, while the chat, session and provider
// paths above report it as 500.
net::Response silo_inventory_unavailable(const core::IoError& e) {
  return error_response(503, "silo_inventory_unavailable", e.to_string());
}

// Matches against the list it is given and reads no disk, so the answer is as current as that
// list. There is no separate name validation step here, unlike in resolve.
std::expected<std::string, net::Response> resolve_harness_agent_silo_in(
    const std::vector<std::string>& inventory, std::string_view name) {
  auto r = core::resolve_silo_from_names(inventory, name);
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.kind) {
    case SiloResolveError::Kind::InvalidName:
      return std::unexpected(error_response(400, "invalid_request", name_error_text(e)));
    case SiloResolveError::Kind::NotFound:
      return std::unexpected(
          error_response(404, "silo_not_found", "no silo '" + std::string(name) + "'"));
    case SiloResolveError::Kind::Ambiguous:
      return std::unexpected(error_response(409, "ambiguous_silo_name", e.to_string()));
    case SiloResolveError::Kind::Inventory:
      return std::unexpected(error_response(503, "silo_inventory_unavailable", e.to_string()));
  }
  return std::unexpected(error_response(500, "internal", e.to_string()));
}

namespace {

// 0: created; EEXIST: already there; other errno: failure.
int make_dir(const fs::path& p) {
  // mkdir creates one level and reports an existing entry through EEXIST in the same call, so two
  // requests racing for a name cannot both see 0. The mode is reduced by the process umask.
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  return errno;
}

core::IoError io_error_from(int err, const fs::path& p) {
  return core::IoError::from_errno(err, "create " + p.string());
}

}  // namespace

// Two modes. With create_folder the name must be new, and any existing folder is a conflict.
// Without it the name must resolve, except that a missing "personal" is created on demand. The
// workspace directory itself must exist, since make_dir does not create parents.
std::expected<std::string, net::Response> resolve_or_create_harness_agent_silo(
    const fs::path& workspace, const std::vector<std::string>& inventory, std::string_view name,
    bool create_folder) {
  fs::path silos = workspace / "silos";
  if (create_folder) {
    // Catches conflicts known to the inventory and names that break the rules: a Conflict becomes
    // 409 with silo_exists, any other kind 400 with invalid_request.
    auto check = core::validate_new_silo_name_in(inventory, name);
    if (!check) {
      int status = check.error().kind == core::SiloNewNameInvalidError::Kind::Conflict ? 409 : 400;
      return std::unexpected(error_response(
          status, status == 409 ? "silo_exists" : "invalid_request", check.error().to_string()));
    }
    // An existing parent is the normal case, so EEXIST is accepted here, while for the silo folder
    // below it means that the name is taken.
    if (int err = make_dir(silos); err != 0 && err != EEXIST)
      return std::unexpected(silo_inventory_unavailable(io_error_from(err, silos)));
    fs::path folder = silos / std::string(name);
    int err = make_dir(folder);
    if (err == 0) return std::string(name);
    // The list may be older than the disk, so a name that passed the check can still collide here.
    // It gets the same 409 code as a conflict found in the list.
    if (err == EEXIST)
      return std::unexpected(error_response(
          409, "silo_exists", "silo folder '" + std::string(name) + "' already exists"));
    return std::unexpected(silo_inventory_unavailable(io_error_from(err, folder)));
  }
  auto r = core::resolve_silo_from_names(inventory, name);
  if (r) return std::move(*r);
  if (r.error().kind == SiloResolveError::Kind::NotFound && name == "personal" &&
      core::validate_new_silo_name_in(inventory, name)) {
    if (int err = make_dir(silos); err != 0 && err != EEXIST)
      return std::unexpected(silo_inventory_unavailable(io_error_from(err, silos)));
    fs::path folder = silos / "personal";
    int err = make_dir(folder);
    if (err == 0) return std::string("personal");
    if (err != EEXIST)
      return std::unexpected(silo_inventory_unavailable(io_error_from(err, folder)));
    // Something with that name appeared after the caller's list was taken. A fresh listing decides
    // which name to return, or whether to refuse, instead of assuming that the entry is a usable
    // silo.
    auto again = core::try_silo_names(workspace);
    if (!again) return std::unexpected(silo_inventory_unavailable(again.error()));
    return resolve_harness_agent_silo_in(*again, "personal");
  }
  // Reached when the first lookup failed. Resolving again with the same list turns that failure
  // into its HTTP response.
  return resolve_harness_agent_silo_in(inventory, name);
}

// Says whether a trashed silo may take the target name. Success reserves nothing: the name can
// still be taken before the restore acts on it.
std::expected<void, core::silo_trash::SiloTrashError> validate_trash_restore_target(
    const fs::path& workspace, std::string_view target, bool resuming) {
  using core::silo_trash::SiloTrashError;
  auto invalid = [&] {
    return std::unexpected(
        SiloTrashError::make(SiloTrashError::Kind::InvalidSiloName, std::string(target)));
  };
  if (!core::validate_silo_name(target)) return invalid();
  // A resumed restore skips the inventory, so a target already present on disk is not reported as
  // NameTaken. Reserved names are tested here because the new-name check further down is not
  // reached.
  if (resuming) {
    if (core::is_reserved_silo_name(target)) return invalid();
    return {};
  }
  auto names = core::try_silo_names(workspace);
  if (!names)
    return std::unexpected(
        SiloTrashError::io("failed to read silo inventory", names.error().to_string()));
  auto check = core::validate_new_silo_name_in(*names, target);
  if (!check) {
    // A clash with an existing silo is told apart from a bad name, so the caller can suggest
    // choosing another one.
    if (check.error().kind == core::SiloNewNameInvalidError::Kind::Conflict)
      return std::unexpected(
          SiloTrashError::make(SiloTrashError::Kind::NameTaken, std::string(target)));
    return invalid();
  }
  return {};
}

}  // namespace taluvo::management_server
