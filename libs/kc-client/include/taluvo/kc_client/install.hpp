#pragma once

// terminal.run parameters for the agent programs' own installers.
//
// The installer one-liners download the vendor's installer script over HTTPS and run it. The
// script is NOT checked against a checksum or signature: the vendors publish none that is
// stable, and running their current installer is the point. Anything that shows or starts an
// install should tell the user so (kInstallerNotice).

#include <string>
#include <string_view>

#include "taluvo/kc_client/json.hpp"

namespace taluvo::kc_client {

enum class InstallHarness { Claude, Codex };

inline constexpr std::string_view kInstallerNotice =
    "This runs the vendor's installer script, downloaded over HTTPS; it is not checked against a "
    "checksum or signature.";

// Where the installer scripts are fetched from (a seam for tests and for a changed address).
struct InstallerSources {
  std::string claude = "https://claude.ai/install.sh";
  std::string codex = "https://chatgpt.com/codex/install.sh";
};

// The one-line bash script that fetches and runs the harness's installer. The address is
// shell-quoted so a configured address cannot change the command.
std::string installer_script(InstallHarness harness, const InstallerSources& sources = {});

KcResult<base::json::Value> installer_params(InstallHarness harness,
                                             const InstallerSources& sources = {});

}  // namespace taluvo::kc_client
