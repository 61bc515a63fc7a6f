#pragma once

// `google-chat-bindings.toml` and the registry built from it: which silo answers in which Chat
// space, on which Pub/Sub subscription the space's events arrive, and who may switch a space to
// another silo. A registry is immutable; a /silo switch builds a new one.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace taluvo::channel_google_chat {

struct Binding {
  std::string space;
  std::string silo;
  std::string subscription;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct BindingsFile {
  std::vector<Binding> binding;
  std::vector<std::string> allowed_switchers;
  std::vector<std::string> allowed_commanders;
};

struct BindingsLoadError {
  enum class Kind { Read, Parse, DuplicateSpace, SharedSubscription };
  Kind kind = Kind::Read;
  std::string path;          // Read, Parse
  std::string message;       // Read, Parse
  std::string space;         // DuplicateSpace
  std::string subscription;  // SharedSubscription
  std::string first_silo, second_silo;
  std::string to_string() const;
  friend bool operator==(const BindingsLoadError&, const BindingsLoadError&) = default;
};

// The file's bindings in file order, unvalidated.
std::expected<std::vector<Binding>, BindingsLoadError> load_bindings_in_file_order(
    const std::filesystem::path& path);
// The normalised commanders list; any failure (missing, unreadable, not TOML) gives none.
std::vector<std::string> read_allowed_commanders(const std::filesystem::path& path);
// The known silo's own spelling when `name` resolves to exactly one of them, else `name`.
std::string resolve_binding_silo_name(std::span<const std::string> known_silo_names,
                                      std::string_view name);
// Trimmed, without empty entries, sorted by byte order, without duplicates.
std::vector<std::string> normalise_users(std::vector<std::string> users);

class BindingRegistry {
 public:
  static std::expected<BindingsFile, BindingsLoadError> read_file(
      const std::filesystem::path& path);
  static std::expected<BindingRegistry, BindingsLoadError> from_bindings_and_allowlist(
      const std::vector<Binding>& bindings, const std::vector<std::string>& switchers);
  static std::expected<BindingRegistry, BindingsLoadError> from_file(const BindingsFile& file);
  // The start-up registry: silo names resolved against the known silos. A missing file is a
  // registry without bindings.
  static std::expected<BindingRegistry, BindingsLoadError> load_with_silo_names(
      const std::filesystem::path& path, std::span<const std::string> known_silo_names);

  // A new registry with the stored overrides (space, silo) applied; later pairs win.
  std::expected<BindingRegistry, BindingsLoadError> with_overrides(
      const std::vector<std::pair<std::string, std::string>>& overrides) const;

  // The silo bound to the space (exact match), or none.
  std::optional<std::string> resolve(std::string_view space) const;
  bool is_allowed_to_switch(std::string_view user) const;

  const std::unordered_map<std::string, Binding>& bindings() const { return bindings_; }
  const std::vector<std::string>& allowed_commanders() const { return commanders_; }

 private:
  std::unordered_map<std::string, Binding> bindings_;
  std::unordered_set<std::string> switchers_;
  std::vector<std::string> commanders_;
};

}  // namespace taluvo::channel_google_chat
