/*
 * Builds the request parameters for running an agent installer as a core session. The download
 * script becomes the command of a small environment-scrubbing script, and the two are wrapped in
 * the user's login shell. Name and labels mark the session as an install.
 */
#include "taluvo/kc_client/install.hpp"

#include <fmt/format.h>

#include "taluvo/base/text.hpp"
#include "taluvo/kc_client/launch_shell.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

// The steps are chained with &&, so a failed download (curl -f also fails on HTTP errors) never
// reaches bash. The trap deletes the temporary file however the script ends normally, and stdin
// from /dev/null keeps the installer from waiting for typed input.
std::string installer_script(InstallHarness harness, const InstallerSources& sources) {
  if (harness == InstallHarness::Claude) {
    return "f=$(/usr/bin/mktemp -t taluvo-install-claude.XXXXXX) && trap 'rm -f \"$f\"' EXIT && "
           "/usr/bin/curl -fsSL -o \"$f\" " +
           shell_quote(sources.claude) + " && /bin/bash \"$f\" </dev/null";
  }
  return "f=$(/usr/bin/mktemp -t taluvo-install-codex.XXXXXX) && trap 'rm -f \"$f\"' EXIT && "
         "/usr/bin/curl -fsSL -o \"$f\" " +
         shell_quote(sources.codex) + " && CODEX_NON_INTERACTIVE=1 /bin/bash \"$f\" </dev/null";
}

KcResult<base::json::Value> installer_params(InstallHarness harness,
                                             const InstallerSources& sources) {
  auto inner = scrub_env_script(std::nullopt);
  if (!inner) return std::unexpected(inner.error());
  std::vector<std::string> command{"/bin/bash", "-c", installer_script(harness, sources)};
  auto argv = wrap_in_login_shell(login_shell(), *inner, command);
  std::string_view which = harness == InstallHarness::Claude ? "claude" : "codex";
  base::json::Value params = base::json::Value::object();
  base::json::Value a = base::json::Value::array();
  for (auto& s : argv) a.push_back(s);
  params["argv"] = std::move(a);
  if (auto home = process_home()) {
    // JSON text must be UTF-8, so such a home folder is refused here; with no home folder at all,
    // cwd is left out.
    if (!base::text::is_valid_utf8(home->native())) {
      return std::unexpected(
          KcError::protocol(fmt::format("home folder {} is not valid UTF-8", path_text(*home))));
    }
    params["cwd"] = home->native();
  }
  params["name"] = fmt::format("install.{}", which);
  params["outlive_parent"] = true;
  base::json::Value labels = base::json::Value::object();
  labels["install"] = which;
  labels["taluvo"] = "1";
  params["labels"] = std::move(labels);
  return params;
}

}  // namespace taluvo::kc_client
