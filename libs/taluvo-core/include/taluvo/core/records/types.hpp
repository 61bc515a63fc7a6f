#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// A silo's identity: its name. Not validated here; callers validate or resolve first.
class SiloId {
 public:
  SiloId() = default;
  explicit SiloId(std::string name) : name_(std::move(name)) {}
  explicit SiloId(std::string_view name) : name_(name) {}
  explicit SiloId(const char* name) : name_(name) {}

  const std::string& as_str() const noexcept { return name_; }
  std::string to_string() const { return name_; }

  friend auto operator<=>(const SiloId&, const SiloId&) = default;

 private:
  std::string name_;
};

}  // namespace taluvo::core

// Serialised as the plain name string, never as an object.
template <>
struct taluvo::base::json::Codec<taluvo::core::SiloId> {
  static bool read(Reader& r, taluvo::core::SiloId& out) {
    std::string name;
    if (!r.read_string(name)) return false;
    out = taluvo::core::SiloId(std::move(name));
    return true;
  }
  static void write(Writer& w, const taluvo::core::SiloId& id) { w.string(id.as_str()); }
};
