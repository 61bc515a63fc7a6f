/*
 * Holds the provider names and environment variables, checks keys and endpoint addresses, lists
 * Ollama models over HTTP, and reads, edits and writes the openclaw config. Key and address checks
 * work on text alone; only the Ollama listing uses the network. For a config change,
 * read_openclaw_config supplies the document, build_provider_config an entry,
 * merge_provider_into_config combines the two and atomic_config_write saves the result. The names
 * from SupportedProvider::name serve as config keys and as the first part of model references, so
 * these steps depend on them staying the same.
 */
#include "taluvo/core/credentials/provider_validation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/url.hpp"

namespace taluvo::core {
namespace {

namespace json = base::json;

bool starts_with(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}

std::string status_text(unsigned status) {
  return credentials_detail::status_text(status);
}

}  // namespace

std::optional<SupportedProvider> SupportedProvider::parse(std::string_view name) noexcept {
  // The match is exact and case-sensitive: "openai" is found, "OpenAI" gives nullopt.
  for (SupportedProvider p : kSupportedProviders)
    if (p.name() == name) return p;
  return std::nullopt;
}

std::string_view SupportedProvider::name() const noexcept {
  // These strings are stored in config files and in secret store account names, so renaming one
  // cuts the link to existing data.
  switch (value_) {
    case Anthropic:
      return "anthropic";
    case OpenAI:
      return "openai";
    case Google:
      return "google";
    case OpenRouter:
      return "openrouter";
    case Ollama:
      return "ollama";
  }
  return "ollama";
}

std::optional<std::string_view> SupportedProvider::env_var() const noexcept {
  // build_provider_config spells the same variable names out in its "env:" values, so the two must
  // be changed together. Callers have to handle nullopt for Ollama before they dereference.
  switch (value_) {
    case Anthropic:
      return "ANTHROPIC_API_KEY";
    case OpenAI:
      return "OPENAI_API_KEY";
    case Google:
      return "GOOGLE_API_KEY";
    case OpenRouter:
      return "OPENROUTER_API_KEY";
    case Ollama:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string ValidationError::to_string() const {
  switch (kind_) {
    case Kind::InvalidFormat:
      return "Invalid key format: " + message_;
    case Kind::Rejected:
      return "API key rejected: " + message_;
    case Kind::Unreachable:
      return "Provider unreachable: " + message_;
    case Kind::ModelUnavailable:
      return "Model unavailable: " + message_;
    case Kind::Unsupported:
      return "Unsupported provider: " + message_;
  }
  return message_;
}

std::expected<void, ValidationError> validate_key_prefix(SupportedProvider provider,
                                                         std::string_view key) {
  using K = ValidationError::Kind;
  // Template text is caught before the prefix test, so a value such as "${OPENAI_API_KEY}" is
  // reported as a placeholder and not as a wrong prefix. The two phrases are found anywhere in the
  // key, even after a correct prefix.
  if (key.size() >= 2 &&
      (key.starts_with("${") || key.find("your-key-here") != std::string_view::npos ||
       key.find("CHANGE_ME") != std::string_view::npos))
    return std::unexpected(ValidationError(K::InvalidFormat, "placeholder value detected"));
  // Passing means only that the key begins as expected; no request is sent. Google accepts either
  // of two prefixes, and Ollama accepts whatever is not a placeholder.
  switch (provider) {
    case SupportedProvider::Anthropic:
      if (!starts_with(key, kAnthropicKeyPrefix))
        return std::unexpected(ValidationError(
            K::InvalidFormat, "Anthropic keys start with " + std::string(kAnthropicKeyPrefix)));
      break;
    case SupportedProvider::OpenAI:
      if (!starts_with(key, kOpenAIKeyPrefix))
        return std::unexpected(ValidationError(
            K::InvalidFormat, "OpenAI keys start with " + std::string(kOpenAIKeyPrefix)));
      break;
    case SupportedProvider::Google:
      if (!starts_with(key, kGoogleKeyPrefix) && !starts_with(key, kGoogleKeyPrefixShort))
        return std::unexpected(ValidationError(
            K::InvalidFormat, "Google AI keys start with " + std::string(kGoogleKeyPrefix) +
                                  " or " + std::string(kGoogleKeyPrefixShort)));
      break;
    case SupportedProvider::OpenRouter:
      if (!starts_with(key, kOpenRouterKeyPrefix))
        return std::unexpected(ValidationError(
            K::InvalidFormat, "OpenRouter keys start with " + std::string(kOpenRouterKeyPrefix)));
      break;
    case SupportedProvider::Ollama:
      break;
  }
  return {};
}

std::expected<std::string, std::string> validate_and_normalise_openai_endpoint_url(
    std::string_view address) {
  // The checks below and the parser see the trimmed text, so surrounding whitespace does not count
  // towards the 2048-byte limit.
  const std::string_view a = base::text::trim_ascii(address);
  if (a.size() > 2048) return std::unexpected(fmt::format("address exceeds {} bytes", 2048));
  // Control characters: C0, DEL and the C1 range (U+0080..U+009F is C2 80..C2 9F in UTF-8).
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
    // pass as smaller than 0x20. The bound on i + 1 keeps a final C2 byte from reading past the
    // end.
    const auto c = static_cast<unsigned char>(a[i]);
    if (c < 0x20 || c == 0x7F ||
        (c == 0xC2 && i + 1 < a.size() && static_cast<unsigned char>(a[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(a[i + 1]) <= 0x9F))
      return std::unexpected(std::string("address contains a control character"));
  }
  auto parsed = base::url::parse(a);
  if (!parsed) return std::unexpected("address is not a URL: " + parsed.error());
  base::url::Url u = std::move(*parsed);
  // The rest of the function assumes a plain HTTP address with a host. Credentials, query and
  // fragment are refused rather than dropped, so the caller learns that the address would not be
  // used as typed.
  if (u.scheme != "http" && u.scheme != "https")
    return std::unexpected(std::string("address must start with http:// or https://"));
  if (u.host.empty()) return std::unexpected(std::string("address has no host"));
  if (u.has_userinfo)
    return std::unexpected(std::string("address must not contain a user name or password"));
  if (u.query) return std::unexpected(std::string("address must not contain a query"));
  if (u.fragment) return std::unexpected(std::string("address must not contain a fragment"));
  // Trailing slashes go first, since otherwise "/v1/chat/completions/" would not match the suffix
  // below.
  std::string path = u.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view kChat = "/chat/completions";
  // Users may paste the full request address. "/v1/chat/completions" is cut to "/v1" and stays so,
  // an empty path becomes "/v1", and "/api" becomes "/api/v1". A path that already ends in "/v1"
  // is unchanged, so normalising twice gives the same result.
  if (path.ends_with(kChat)) path.resize(path.size() - kChat.size());
  if (!path.ends_with("/v1")) path += "/v1";
  u.path = path;
  return u.to_string();
}

bool is_loopback_endpoint_url(std::string_view address) {
  auto parsed = base::url::parse(base::text::trim_ascii(address));
  // An address that does not parse or has no host counts as not loopback, so a caller gets false
  // for bad input and no error.
  return parsed && !parsed->host.empty() && base::url::is_loopback(*parsed);
}

std::expected<std::vector<std::string>, ValidationError> parse_ollama_tags(std::string_view body) {
  // A body that is not JSON is reported as Unreachable. Valid JSON without a "models" array is a
  // success with an empty list.
  auto v = json::parse(body);
  if (!v)
    return std::unexpected(
        ValidationError(ValidationError::Kind::Unreachable,
                        "Ollama returned invalid JSON: " + v.error().to_string()));
  struct Entry {
    std::string name;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  if (v->is_object()) {
    auto it = v->find("models");
    if (it != v->end() && it->is_array()) {
      for (const auto& m : *it) {
        // Malformed entries are skipped one by one, so a single bad item does not hide the other
        // models.
        if (!m.is_object()) continue;
        auto n = m.find("name");
        if (n == m.end() || !n->is_string()) continue;
        // A missing, negative or non-integer size keeps this maximum and so sorts ahead of the
        // known sizes: 5, missing, 9 comes out as missing, 9, 5.
        std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
        auto s = m.find("size");
        if (s != m.end() && s->is_number_unsigned()) size = s->get<std::uint64_t>();
        entries.push_back({n->get<std::string>(), size});
      }
    }
  }
  // Largest first; the stable sort keeps the server's order among equal sizes. default_inner
  // depends on this order when it takes the front element.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.size > b.size; });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

namespace {

// The URL is taken by value so that it lives in the coroutine frame across the suspension. The
// client is held by reference and must outlive the awaitable.
boost::asio::awaitable<std::expected<std::vector<std::string>, ValidationError>> list_inner(
    net::RemoteClient& client, std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  net::RemoteRequest req("GET", base_url + "/api/tags");
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOllamaListTimeout);
  // Connecting may use up the whole time budget, as there is no shorter limit for it.
  req.connect_timeout = req.total_timeout;
  auto resp = co_await client.request(std::move(req));
  if (!resp)
    co_return std::unexpected(ValidationError(ValidationError::Kind::Unreachable,
                                              "Ollama not reachable: " + resp.error().to_string()));
  // Transport errors, statuses outside 200 to 299 and bad JSON share the kind Unreachable, and
  // only the message tells them apart.
  if (resp->status < 200 || resp->status > 299)
    co_return std::unexpected(ValidationError(ValidationError::Kind::Unreachable,
                                              "Ollama returned HTTP " + status_text(resp->status)));
  co_return parse_ollama_tags(resp->body);
}

boost::asio::awaitable<std::optional<std::string>> default_inner(net::RemoteClient& client,
                                                                 std::string base_url) {
  auto names = co_await list_inner(client, std::move(base_url));
  // The reason for a failure is dropped here: an unreachable server and a server with no models
  // both give nullopt.
  if (!names || names->empty()) co_return std::nullopt;
  // The first name starting with "gemma4" wins. As the list is sorted by size, that is the largest
  // such model, and without one the front of the list is used.
  for (const auto& n : *names)
    if (n.starts_with("gemma4")) co_return n;
  co_return names->front();
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, ValidationError>> list_ollama_models(
    net::RemoteClient& client, std::string base_url) {
  // This wrapper is not a coroutine itself. It hands over the awaitable, and the request starts
  // when the caller awaits it.
  return list_inner(client, std::move(base_url));
}

boost::asio::awaitable<std::optional<std::string>> default_ollama_model(net::RemoteClient& client,
                                                                        std::string base_url) {
  return default_inner(client, std::move(base_url));
}

// ---------------------------------------------------------------------------------------------

std::expected<json::Value, AppError> read_openclaw_config(const std::filesystem::path& folder) {
  const auto path = folder / kOpenclawConfigFile;
  auto text = base::files::read_small_file_if_exists(path, kOpenclawConfigLimit);
  if (!text)
    return std::unexpected(AppError::runtime(
        fmt::format("Failed to read config {}: {}", path.string(), text.error().message())));
  // A missing file is a normal first run and gives an empty object, while an unreadable or broken
  // file is an error. Callers need that difference so that they do not overwrite a file they could
  // not read.
  if (!*text) return json::Value::object();
  auto v = json::parse(**text);
  if (!v)
    return std::unexpected(AppError::runtime(
        fmt::format("Failed to parse config {}: {}", path.string(), v.error().to_string())));
  // The root may be any JSON type here; merge_provider_into_config checks that it is an object.
  return std::move(*v);
}

json::Value build_provider_config(SupportedProvider provider,
                                  std::optional<std::string_view> ollama_base_url) {
  // Wraps one model in a one-element array, the shape from which merge_provider_into_config takes
  // the first id.
  auto models = [](std::string_view id, std::string_view name) {
    json::Value m = json::Value::object();
    m["id"] = id;
    m["name"] = name;
    return json::Value::array({m});
  };
  json::Value e = json::Value::object();
  // The apiKey fields hold a reference to an environment variable and never the key itself, so the
  // entry can be written to disk. Ollama gets no apiKey field.
  switch (provider) {
    case SupportedProvider::Anthropic:
      e["apiKey"] = "env:ANTHROPIC_API_KEY";
      e["baseUrl"] = "https://api.anthropic.com/v1";
      e["models"] = models("claude-opus-4-6", "Claude Opus 4.6");
      break;
    case SupportedProvider::OpenAI:
      e["apiKey"] = "env:OPENAI_API_KEY";
      e["baseUrl"] = "https://api.openai.com/v1";
      e["models"] = models("gpt-4o", "GPT-4o");
      break;
    case SupportedProvider::Google:
      e["apiKey"] = "env:GOOGLE_API_KEY";
      e["baseUrl"] = "https://generativelanguage.googleapis.com/v1beta";
      e["models"] = models("gemini-2.5-flash", "Gemini 2.5 Flash");
      break;
    case SupportedProvider::OpenRouter:
      e["apiKey"] = "env:OPENROUTER_API_KEY";
      e["baseUrl"] = "https://openrouter.ai/api/v1";
      e["models"] = models("anthropic/claude-opus-4-6", "Claude Opus 4.6 (OpenRouter)");
      break;
    case SupportedProvider::Ollama: {
      std::string base(ollama_base_url.value_or(kDefaultOllamaBaseUrl));
      while (!base.empty() && base.back() == '/') base.pop_back();
      e["baseUrl"] = base + "/v1";
      e["models"] = models("llama3.2-1b", "Llama 3.2 1B");
      break;
    }
  }
  return e;
}

std::expected<json::Value, AppError> merge_provider_into_config(json::Value config,
                                                                SupportedProvider provider,
                                                                json::Value entry) {
  // A null root is treated as an empty config, but another non-object root is refused, because
  // replacing it would discard the user's content.
  if (config.is_null()) config = json::Value::object();
  if (!config.is_object())
    return std::unexpected(AppError::validation("Config root is not a JSON object"));
  auto ensure_object = [](json::Value& parent, const char* key) -> json::Value& {
    json::Value& v = parent[key];
    // Below the root the rule is looser: a missing or wrongly typed value is replaced by an empty
    // object. The returned reference points into the parent, so the nested calls build the path in
    // place.
    if (!v.is_object()) v = json::Value::object();
    return v;
  };
  json::Value& providers = ensure_object(ensure_object(config, "models"), "providers");
  std::optional<std::string> model_ref;
  // The reference has to be built before entry is moved into the config. With provider "anthropic"
  // and first id "claude-opus-4-6" it becomes "anthropic/claude-opus-4-6". An entry without a
  // usable first id is still stored but sets no default.
  if (entry.is_object()) {
    auto m = entry.find("models");
    if (m != entry.end() && m->is_array() && !m->empty() && (*m)[0].is_object()) {
      auto id = (*m)[0].find("id");
      if (id != (*m)[0].end() && id->is_string())
        model_ref = std::string(provider.name()) + "/" + id->get<std::string>();
    }
  }
  // An existing entry for this provider is replaced as a whole, not merged field by field.
  providers[std::string(provider.name())] = std::move(entry);
  if (model_ref) {
    json::Value& defaults = ensure_object(ensure_object(config, "agents"), "defaults");
    // A model that is already set is kept, so adding a second provider does not change the
    // default.
    if (!defaults.contains("model")) {
      json::Value model = json::Value::object();
      model["primary"] = *model_ref;
      defaults["model"] = std::move(model);
    }
  }
  return config;
}

std::expected<void, AppError> atomic_config_write(const std::filesystem::path& folder,
                                                  const json::Value& config) {
  if (auto r = base::files::create_dir_all(folder); !r)
    return std::unexpected(
        AppError::runtime("Failed to create config directory: " + r.error().message()));
  std::string text;
  // dump throws on strings that are not valid UTF-8. Catching it here keeps the function's promise
  // to report failures through the return value, and it happens before the file is touched.
  try {
    text = config.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(
        AppError::runtime(std::string("Failed to serialize config: ") + e.what()));
  }
  base::files::AtomicWriteOptions o;
  // Read and write for the owner alone.
  o.mode = 0600;
  o.sync_dir = false;
  o.make_temp_name = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The remainder is below one second, and a clock before the epoch gives 0, since a negative
    // remainder would turn into a huge unsigned number. Mixed with the process id it makes it
    // unlikely that two writers pick the same temp name.
    const auto nanos =
        now.count() < 0
            ? 0ull
            : static_cast<unsigned long long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000ll);
    return fmt::format("openclaw.json.{}.tmp", static_cast<unsigned long long>(::getpid()) ^ nanos);
  };
  std::optional<base::files::WriteStage> reached;
  // The hook records the last stage reached. It captures a local by reference, which is fine
  // because it is used during the write call below.
  o.stage_hook = [&](base::files::WriteStage stage) { reached = stage; };
  if (auto w = base::files::write_file_atomic(folder / kOpenclawConfigFile, text, o); !w) {
    using S = base::files::WriteStage;
    // The message names the step after the last one completed: with TempCreated recorded, writing
    // the data is what failed, and with nothing recorded the temp file was never made.
    const char* what = !reached                    ? "Failed to create temp file: "
                       : reached == S::TempCreated ? "Failed to write temp file: "
                       : reached == S::DataWritten ? "Failed to fsync temp file: "
                                                   : "Failed to finalize config: ";
    return std::unexpected(AppError::runtime(std::string(what) + w.error().message()));
  }
  return {};
}

}  // namespace taluvo::core
