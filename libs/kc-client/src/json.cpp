#include "taluvo/kc_client/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace taluvo::kc_client {

KcResult<Json> parse_json(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!keys.back().insert(k).second && !duplicate) duplicate = k;
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (duplicate)
      return std::unexpected(KcError::json(fmt::format("duplicate field `{}`", *duplicate)));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(KcError::json(e.what()));
  }
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace json_read {

namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {:?}", v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

KcError invalid_type(std::string_view key, const Json& v, std::string_view expected) {
  return KcError::json(
      fmt::format("invalid type: {}, expected {} for field `{}`", describe(v), expected, key));
}

KcError missing(std::string_view key) {
  return KcError::json(fmt::format("missing field `{}`", key));
}

KcResult<std::uint64_t> as_unsigned(std::string_view key, const Json& v, std::uint64_t max,
                                    std::string_view type) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) {
      return std::unexpected(KcError::json(
          fmt::format("invalid value: integer `{}`, expected {} for field `{}`", n, type, key)));
    }
    return n;
  }
  if (v.is_number_integer()) {
    return std::unexpected(
        KcError::json(fmt::format("invalid value: integer `{}`, expected {} for field `{}`",
                                  v.get<std::int64_t>(), type, key)));
  }
  return std::unexpected(invalid_type(key, v, type));
}

KcResult<std::int64_t> as_signed(std::string_view key, const Json& v, std::int64_t min,
                                 std::int64_t max, std::string_view type) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) {
      return std::unexpected(KcError::json(
          fmt::format("invalid value: integer `{}`, expected {} for field `{}`", n, type, key)));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < min || n > max) {
      return std::unexpected(KcError::json(
          fmt::format("invalid value: integer `{}`, expected {} for field `{}`", n, type, key)));
    }
    return n;
  }
  return std::unexpected(invalid_type(key, v, type));
}

KcResult<std::vector<std::string>> as_text_list(std::string_view key, const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(key, v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(key, e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

KcResult<Object> Object::of(const Json& value, std::string_view expecting) {
  if (!value.is_object()) {
    return std::unexpected(
        KcError::json(fmt::format("invalid type: {}, expected {}", describe(value), expecting)));
  }
  return Object(&value);
}

const Json* Object::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

KcResult<Json> Object::any(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return *v;
}

KcResult<std::string> Object::text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid_type(key, *v, "a string"));
  return v->get<std::string>();
}

KcResult<bool> Object::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid_type(key, *v, "a boolean"));
  return v->get<bool>();
}

KcResult<std::uint64_t> Object::u64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return as_unsigned(key, *v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

KcResult<std::uint32_t> Object::u32(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto n = as_unsigned(key, *v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

KcResult<std::uint16_t> Object::u16(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto n = as_unsigned(key, *v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint16_t>(*n);
}

KcResult<std::int64_t> Object::i64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return as_signed(key, *v, std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max(), "i64");
}

KcResult<std::vector<std::string>> Object::text_list(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return as_text_list(key, *v);
}

KcResult<std::optional<std::string>> Object::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(key, *v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

KcResult<std::optional<bool>> Object::opt_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(invalid_type(key, *v, "a boolean"));
  return std::optional<bool>{v->get<bool>()};
}

KcResult<std::optional<std::uint64_t>> Object::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = as_unsigned(key, *v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

KcResult<std::optional<std::uint32_t>> Object::opt_u32(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
  auto n = as_unsigned(key, *v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*n)};
}

KcResult<std::optional<std::int32_t>> Object::opt_i32(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::int32_t>{};
  auto n = as_signed(key, *v, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max(), "i32");
  if (!n) return std::unexpected(n.error());
  return std::optional<std::int32_t>{static_cast<std::int32_t>(*n)};
}

KcResult<std::optional<Json>> Object::opt_any(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>{*v};
}

KcResult<std::optional<std::vector<std::string>>> Object::opt_text_list(
    std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
  auto list = as_text_list(key, *v);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::string>>{std::move(*list)};
}

KcResult<std::optional<std::map<std::string, std::string>>> Object::opt_text_map(
    std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::map<std::string, std::string>>{};
  if (!v->is_object()) return std::unexpected(invalid_type(key, *v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return std::unexpected(invalid_type(key, *it, "a string"));
    out.emplace(it.key(), it->get<std::string>());
  }
  return std::optional<std::map<std::string, std::string>>{std::move(out)};
}

}  // namespace json_read
std::optional<std::uint32_t> positive_u32_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n >= 1 && n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
  } else if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n >= 1 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace taluvo::kc_client
