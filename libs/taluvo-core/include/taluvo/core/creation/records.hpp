/*
 * Carries one creation from the caller's request to the receipt that reports on it. A
 * CreationIntent joins the request as made with its authority, resolved context and agent; resolve
 * and resolve_agent produce those parts and validate_intent checks the whole. The specialisations
 * at the end tie each member to its JSON name and decide how empty and unknown members are
 * treated. A new member therefore needs an entry there too, or it is neither read nor written.
 */
#pragma once

// The records of one silo creation (request, correlation id, authority, resolved context,
// intent, receipt, catalogue view) with their JSON forms, and the pure functions that resolve
// and check them. Nothing here touches a file or keeps state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/types.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace taluvo::core {

using agent_settings::AgentChoice;
using agent_settings::AgentIdentity;

// Marks that a creation asked for the Google Workspace tools. `account` is always written,
// null when none is named.
struct GoogleWorkspaceOptIn {
  std::optional<std::string> account;
  friend bool operator==(const GoogleWorkspaceOptIn&, const GoogleWorkspaceOptIn&) = default;
};

namespace silo_creation {

// An optional request member that may be left out but, when present, must hold a value: JSON
// null is refused with the reader's invalid-type message.
template <class T>
struct NonNull : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  // The casts compare the two as plain optionals; without them this operator would call itself
  // without end. Two empty values are equal, and an empty one differs from any held value.
  friend bool operator==(const NonNull& a, const NonNull& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
};

// The correlation id of one creation: canonical lowercase hyphenated UUID text, never nil.
class CreationId {
 public:
  // Empty until assigned; only records read from JSON start out like this.
  CreationId() = default;
  // A fresh random version-4 id.
  static CreationId generate();
  // Any form a UUID parser accepts; "nil creation_id" for the nil UUID.
  static std::expected<CreationId, std::string> parse(std::string_view text);
  // JSON Schema definition "CreationId" for tool input schemas.
  static base::json::Value schema();

  // An empty string means that no id has been assigned yet.
  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const CreationId&, const CreationId&) = default;

 private:
  // Stores the text unchecked. It is private so that outside code has to go through generate() or
  // parse(), on which the canonical form depends.
  explicit CreationId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Two kinds of optional member are mixed here: a plain optional accepts JSON null as "not given",
// while agent and creation_id must be left out instead. Equality covers every member, so two
// requests that differ only in creation_id are not equal.
struct SiloCreateRequest {
  std::string name;
  std::optional<std::string> engine;
  std::optional<std::string> runtime;
  std::optional<bool> cloud;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<bool> host_tools;
  NonNull<AgentIdentity> agent;
  NonNull<CreationId> creation_id;
  friend bool operator==(const SiloCreateRequest&, const SiloCreateRequest&) = default;
};

// resolve_agent takes this beside the context and the requested agent. An intent that sets nothing
// else counts as Legacy.
enum class CreationAuthority { Operator, Legacy };

// A default-constructed context is the folder-only one, so a context that was never filled in
// cannot be told apart from a bare folder.
struct CreationContext {
  std::string engine;
  std::string runtime;
  std::optional<SiloRoutingMode> routing_mode;

  // Both names are optional on the way in but plain strings in the result; a combination that
  // cannot be resolved comes back as an error text.
  static std::expected<CreationContext, std::string> resolve(
      const std::optional<std::string>& engine, const std::optional<std::string>& runtime,
      std::optional<SiloRoutingMode> routing_mode);
  // The context of a silo created as a bare folder.
  static CreationContext folder_only() { return {}; }
  // The runtime alone decides; a context with an engine but no runtime still counts as
  // folder-only.
  bool is_folder_only() const noexcept { return runtime.empty(); }
  bool supports_agent() const noexcept;
  friend bool operator==(const CreationContext&, const CreationContext&) = default;
};

// The agent here is held apart from request.agent, so what was asked for stays readable beside
// what was settled. Equality compares grants in order: {"a","b"} and {"b","a"} make two different
// intents.
struct CreationIntent {
  SiloCreateRequest request;
  CreationAuthority authority = CreationAuthority::Legacy;
  CreationContext context;
  std::optional<AgentIdentity> agent;
  std::optional<GoogleWorkspaceOptIn> google_workspace;
  std::vector<std::string> grants;
  friend bool operator==(const CreationIntent&, const CreationIntent&) = default;
};

enum class CreationState { Absent, InProgress, Incomplete, Ready };

// Only name, creation_id and state are plain values; the other members are empty when there is
// nothing to report. The state starts as Absent, so code that fills a receipt must set it.
struct CreationReceipt {
  std::string name;
  CreationId creation_id;
  CreationState state = CreationState::Absent;
  std::optional<AgentIdentity> agent;
  std::optional<SiloCreateRequest> request;
  std::optional<std::string> reason;
};

// A refusal is part of a successful result: callers of catalogue() must look at this text as well
// as at the error of the expected.
struct AgentCatalogueView {
  CreationContext context;
  std::vector<AgentChoice> options;
  std::optional<AgentIdentity> default_identity;
  std::optional<std::string> refusal;
};

std::expected<AgentCatalogueView, std::string> catalogue(CreationContext context);
// The result has two levels. An error means that the choice was rejected, while a success holding
// an empty optional means no agent, so testing the expected alone does not show that an agent
// exists.
std::expected<std::optional<AgentIdentity>, std::string> resolve_agent(
    CreationAuthority authority, const CreationContext& context,
    const std::optional<AgentIdentity>& requested);
// Only reports: the intent is const and nothing in it is corrected, so a caller must stop on an
// error.
std::expected<void, std::string> validate_intent(const CreationIntent& intent);

}  // namespace silo_creation
}  // namespace taluvo::core

namespace taluvo::base::json {

namespace detail {
// Left out when empty, like an optional.
template <class T>
struct is_optional<core::silo_creation::NonNull<T>> : std::true_type {};
}  // namespace detail

// NonNull needs its own Codec because, unlike a plain optional, it must refuse null on reading.
template <class T>
struct Codec<core::silo_creation::NonNull<T>> {
  static bool read(Reader& r, core::silo_creation::NonNull<T>& out) {
    // null is the only JSON value that starts with n, so one peeked character settles it before
    // anything is consumed.
    if (r.peek() == 'n') {
      if constexpr (HasRecord<T>) {
        return r.invalid_type(Record<T>::expecting);
      } else {
        // This wording fits CreationId. Another type without a Record would get the same UUID
        // text, so using NonNull with one means adding a branch here.
        return r.invalid_type("a UUID string");
      }
    }
    // Reading into a local first leaves out untouched when the inner read fails.
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const core::silo_creation::NonNull<T>& v) {
    // The null branch writes text that read() above would refuse. Inside a record the is_optional
    // trait avoids this by leaving the empty member out.
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <>
struct Record<core::GoogleWorkspaceOptIn> {
  using T = core::GoogleWorkspaceOptIn;
  static constexpr std::string_view expecting = "struct GoogleWorkspaceOptIn";
  static constexpr auto fields = std::tuple{field("account", &T::account, write_null)};
};

template <>
struct Codec<core::silo_creation::CreationId> {
  static bool read(Reader& r, core::silo_creation::CreationId& out);
  // Writes the stored text as it is, so an unassigned id comes out as an empty string rather than
  // null.
  static void write(Writer& w, const core::silo_creation::CreationId& v) { w.string(v.str()); }
};

template <>
struct Record<core::silo_creation::SiloCreateRequest> {
  using T = core::silo_creation::SiloCreateRequest;
  static constexpr std::string_view expecting = "struct SiloCreateRequest";
  // A request holding just a name is written with null for engine through host_tools, but without
  // agent or creation_id, since a null there could not be read back.
  static constexpr auto fields = std::tuple{field("name", &T::name),
                                            field("engine", &T::engine, write_null),
                                            field("runtime", &T::runtime, write_null),
                                            field("cloud", &T::cloud, write_null),
                                            field("provider", &T::provider, write_null),
                                            field("api_key", &T::api_key, write_null),
                                            field("host_tools", &T::host_tools, write_null),
                                            field("agent", &T::agent, default_init),
                                            field("creation_id", &T::creation_id, default_init)};
  // An unknown member fails the read, so a misspelt optional such as "engin" is reported instead
  // of passing as an engine left out.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Enum<core::silo_creation::CreationAuthority> {
  using E = core::silo_creation::CreationAuthority;
  // These names are capitalised, unlike those of CreationState. They are also stored, because the
  // journal contains the intent; renaming one would make existing journals unreadable.
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Operator, "Operator"}, {E::Legacy, "Legacy"}}};
};

template <>
struct Record<core::silo_creation::CreationContext> {
  using T = core::silo_creation::CreationContext;
  static constexpr std::string_view expecting = "struct CreationContext";
  static constexpr auto fields =
      std::tuple{field("engine", &T::engine), field("runtime", &T::runtime),
                 field("routing_mode", &T::routing_mode, write_null)};
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Record<core::silo_creation::CreationIntent> {
  using T = core::silo_creation::CreationIntent;
  static constexpr std::string_view expecting = "struct CreationIntent";
  // No rule for unknown members is set at this level, although the nested request and context each
  // refuse them.
  static constexpr auto fields =
      std::tuple{field("request", &T::request),
                 field("authority", &T::authority),
                 field("context", &T::context),
                 field("agent", &T::agent, write_null),
                 field("google_workspace", &T::google_workspace, write_null),
                 field("grants", &T::grants)};
};

template <>
struct Enum<core::silo_creation::CreationState> {
  using E = core::silo_creation::CreationState;
  // The array size must grow with the enum. A size larger than the list would add a pair of Absent
  // and an empty name, as missing elements are value-initialised.
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::Absent, "absent"},
       {E::InProgress, "in_progress"},
       {E::Incomplete, "incomplete"},
       {E::Ready, "ready"}}};
};

template <>
struct Record<core::silo_creation::CreationReceipt> {
  using T = core::silo_creation::CreationReceipt;
  static constexpr std::string_view expecting = "struct CreationReceipt";
  // The last three are written as null when empty, so a reader of the receipt finds the same six
  // members in every state.
  static constexpr auto fields = std::tuple{field("name", &T::name),
                                            field("creation_id", &T::creation_id),
                                            field("state", &T::state),
                                            field("agent", &T::agent, write_null),
                                            field("request", &T::request, write_null),
                                            field("reason", &T::reason, write_null)};
};

template <>
struct Record<core::silo_creation::AgentCatalogueView> {
  using T = core::silo_creation::AgentCatalogueView;
  static constexpr std::string_view expecting = "struct AgentCatalogueView";
  // Options is a plain list, so having no choices shows as an empty array, while a missing default
  // or refusal shows as null.
  static constexpr auto fields =
      std::tuple{field("context", &T::context), field("options", &T::options),
                 field("default_identity", &T::default_identity, write_null),
                 field("refusal", &T::refusal, write_null)};
};

}  // namespace taluvo::base::json
