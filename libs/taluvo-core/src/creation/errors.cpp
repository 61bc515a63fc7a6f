/*
 * Builds and words the errors of the silo rename and silo trash operations. The rename factories
 * each set the kind and just the fields that the matching branch of to_string reads, leaving the
 * others at their defaults. Both to_string methods switch on kind, so a field set for one kind is
 * ignored when the text for another is made.
 */
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/creation/silo_rename.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core {

namespace silo_rename {

SiloRenameError SiloRenameError::invalid_name(std::string name, std::string reason) {
  SiloRenameError e;
  e.kind = Kind::InvalidName;
  e.name = std::move(name);
  e.reason = std::move(reason);
  return e;
}
SiloRenameError SiloRenameError::not_found(std::string name) {
  SiloRenameError e;
  e.kind = Kind::NotFound;
  e.name = std::move(name);
  return e;
}
SiloRenameError SiloRenameError::already_exists(std::string name) {
  SiloRenameError e;
  e.kind = Kind::AlreadyExists;
  e.name = std::move(name);
  return e;
}
SiloRenameError SiloRenameError::creation_in_progress(std::string name) {
  SiloRenameError e;
  e.kind = Kind::CreationInProgress;
  e.name = std::move(name);
  return e;
}
SiloRenameError SiloRenameError::failed_before_move(std::string name, std::string step,
                                                    std::string error) {
  SiloRenameError e;
  e.kind = Kind::FailedBeforeMove;
  e.name = std::move(name);
  e.step = std::move(step);
  e.error = std::move(error);
  return e;
}
SiloRenameError SiloRenameError::unavailable(std::string reason) {
  SiloRenameError e;
  e.kind = Kind::Unavailable;
  e.reason = std::move(reason);
  return e;
}

std::string SiloRenameError::to_string() const {
  switch (kind) {
    case Kind::InvalidName:
      return "invalid silo name `" + name + "`: " + reason;
    case Kind::NotFound:
      return "silo `" + name + "` not found";
    case Kind::AlreadyExists:
      return "silo `" + name + "` already exists";
    case Kind::CreationInProgress:
      return "silo `" + name + "` creation is in progress";
    case Kind::FailedBeforeMove:
      return "rename failed before moving `" + name + "`: " + step + ": " + error;
    case Kind::StepFailed:
      // The only branch that reads from and to, so whoever builds a StepFailed error must fill
      // those in as well as step and error.
      return "rename step `" + step + "` failed for `" + from + "` -> `" + to +
             "` (rolled_back=" + (rolled_back() ? "true" : "false") + "): " + error;
    case Kind::Unavailable:
      return "silo rename unavailable: " + reason;
  }
  // With no default label above, a compiler that warns about unhandled enumerators can point out a
  // new Kind; a value outside the enum ends here as an empty string.
  return {};
}

}  // namespace silo_rename

namespace silo_trash {

std::string SiloTrashError::to_string() const {
  switch (kind) {
    case Kind::InvalidSiloName:
      // Input that failed validation is quoted, so odd characters or an empty name stay visible in
      // the message.
      return "invalid silo name " + base::text::debug_quote(subject);
    case Kind::InvalidEntryId:
      return "invalid trash entry id " + base::text::debug_quote(subject);
    case Kind::NotFound:
      return "not found: " + subject;
    case Kind::NameTaken:
      return "name_taken: " + subject;
    case Kind::SymlinkRefused:
      return "refusing symlink at " + subject;
    case Kind::WrongState:
      return "trash entry " + subject + " is " + detail + ", expected " + expected;
    case Kind::CorruptJournal:
      return "corrupt creation journal: " + subject;
    case Kind::CorruptManifest:
      return "corrupt trash manifest " + subject + ": " + detail;
    case Kind::StepFailed:
      // An unset rollback reads as success: subject "move" with detail "busy" gives "trash step
      // move failed: busy; rollback: complete".
      return "trash step " + subject + " failed: " + detail +
             "; rollback: " + rollback.value_or("complete");
    case Kind::Io:
      return subject + ": " + detail;
  }
  return {};
}

}  // namespace silo_trash
}  // namespace taluvo::core
