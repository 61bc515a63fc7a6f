/*
 * Decides which silo names are reserved and gives two control plane records their hand-written
 * JSON form. Both writers drop optional members that carry no information, and the readers accept
 * their absence. Reading goes through private helper structs, whose fields are then copied into
 * the public types.
 */
#include "taluvo/core/records/control_plane_contract.hpp"

#include "taluvo/base/text.hpp"

namespace taluvo::core {

bool is_reserved_silo_name(std::string_view name) {
  // Case is ignored but white space is not trimmed: "System" is reserved, " system" is not.
  return base::text::to_lower(name) == "system";
}

bool is_delete_protected_silo(std::string_view name) {
  return is_reserved_silo_name(name);
}

}  // namespace taluvo::core

namespace taluvo::base::json {

namespace {
// The capabilities as read: can_chat may be absent (false).
struct CapabilitiesIn {
  bool has_runtime = false;
  bool can_delete = false;
  bool can_open_dashboard = false;
  bool can_chat = false;
};
struct PreflightStatusTail {
  bool omlx_available = false;
  std::optional<std::string> omlx_url;
};
}  // namespace

template <>
struct Record<CapabilitiesIn> {
  static constexpr std::string_view expecting = "struct SiloCapabilities";
  static constexpr auto fields =
      std::tuple{field("has_runtime", &CapabilitiesIn::has_runtime),
                 field("can_delete", &CapabilitiesIn::can_delete),
                 field("can_open_dashboard", &CapabilitiesIn::can_open_dashboard),
                 field("can_chat", &CapabilitiesIn::can_chat, default_value(false))};
};
template <>
struct Record<PreflightStatusTail> {
  static constexpr std::string_view expecting = "struct PreflightStatusResponse";
  static constexpr auto fields =
      std::tuple{field("omlx_available", &PreflightStatusTail::omlx_available),
                 field("omlx_url", &PreflightStatusTail::omlx_url)};
};

void Codec<core::SiloCapabilities>::write(Writer& w, const core::SiloCapabilities& c) {
  w.begin_object();
  w.key("has_runtime");
  w.boolean(c.has_runtime);
  w.key("can_delete");
  w.boolean(c.can_delete);
  w.key("can_open_dashboard");
  w.boolean(c.can_open_dashboard);
  if (c.can_chat) {
    w.key("can_chat");
    w.boolean(true);
  }
  w.end_object();
}

bool Codec<core::SiloCapabilities>::read(Reader& r, core::SiloCapabilities& c) {
  CapabilitiesIn in;
  if (!Codec<CapabilitiesIn>::read(r, in)) return false;
  // The values are assigned by position, so their order must follow the members of
  // SiloCapabilities. Filling a local first leaves the target unchanged when reading fails.
  c = {in.has_runtime, in.can_delete, in.can_open_dashboard, in.can_chat};
  return true;
}

void Codec<core::PreflightStatusResponse>::write(Writer& w,
                                                 const core::PreflightStatusResponse& p) {
  w.begin_object();
  // Writes the preflight members straight into the object already open, so they appear beside the
  // omlx keys and not nested under a key of their own.
  Codec<core::PreflightResponse>::write_members(w, p.preflight);
  w.key("omlx_available");
  w.boolean(p.omlx_available);
  if (p.omlx_url) {
    w.key("omlx_url");
    w.string(*p.omlx_url);
  }
  w.end_object();
}

bool Codec<core::PreflightStatusResponse>::read(Reader& r, core::PreflightStatusResponse& p) {
  const std::size_t start = r.offset();
  Value v;
  if (!r.read_value(v)) return false;
  // One parsed value serves both halves, so each half must accept an object that also holds the
  // other's keys. On failure the reader returns to the object's start and reports the head's error
  // before the tail's.
  auto head = read_value<core::PreflightResponse>(v);
  auto tail = read_value<PreflightStatusTail>(v);
  if (!head || !tail) {
    r.seek(start);
    return r.fail_data(head ? tail.error().message : head.error().message);
  }
  p = {std::move(*head), tail->omlx_available, std::move(tail->omlx_url)};
  return true;
}

}  // namespace taluvo::base::json
