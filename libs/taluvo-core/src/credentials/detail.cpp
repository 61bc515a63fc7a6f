/*
 * Builds the environment for child processes and the wording of HTTP statuses for the credential
 * modules. The two functions share no state; the first reads the process environment anew on each
 * call.
 */
#include "detail.hpp"

#include "taluvo/base/text.hpp"

namespace taluvo::core::credentials_detail {}  // namespace taluvo::core::credentials_detail

extern char** environ;

namespace taluvo::core::credentials_detail {

// Copies the current variables and appends the overrides, so a replaced name occurs twice in the
// result and its order must be kept. The environment must not be modified by another thread during
// the walk.
std::vector<std::pair<std::string, std::string>> inherited_env(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Entries without a name or without "=" are dropped. The first "=" splits, so "A=b=c" gives A
    // with the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // A later duplicate name overrides an earlier one.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

}  // namespace taluvo::core::credentials_detail

namespace taluvo::core::credentials_detail {

// A code outside the table keeps its number: 404 gives "404 Not Found", 418 gives "418 <unknown
// status code>".
std::string status_text(unsigned status) {
  static constexpr std::pair<unsigned, std::string_view> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace taluvo::core::credentials_detail
