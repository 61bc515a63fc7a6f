/*
 * Builds the JSON parameters for starting agent programs and plain shells in a terminal, along
 * with the shell scripts that clean the environment before an agent runs. run_params makes the
 * basic request; run_params_with_options starts from it, replaces argv and adds the display
 * colours. If a script is needed, the two script builders share scrub_env_prelude and differ only
 * in how they run the command at the end. Input that cannot be carried faithfully, such as a
 * folder that is not UTF-8 or a malformed colour, is refused with a protocol error.
 */
#include "taluvo/kc_client/params.hpp"

#include <fmt/format.h>

#include <cmath>

#include "taluvo/base/text.hpp"
#include "taluvo/kc_client/launch_shell.hpp"
#include "taluvo/kc_client/ownership.hpp"

namespace taluvo::kc_client {

// Used in both directions, since agent_cli_program_from_json searches with it. Changing a string
// here also changes which names are accepted. A value without a case gives an empty string.
std::string_view json_name(AgentCliProgram program) noexcept {
  switch (program) {
    case AgentCliProgram::ClaudeCode:
      return "claude_code";
    case AgentCliProgram::Codex:
      return "codex";
    case AgentCliProgram::Antigravity:
      return "antigravity";
    case AgentCliProgram::Goose:
      return "goose";
    case AgentCliProgram::Copilot:
      return "copilot";
  }
  return "";
}

// Tries the programs in kAllAgentCliPrograms, so one left out of that list cannot be found by
// name. The match is exact and case-sensitive.
std::optional<AgentCliProgram> agent_cli_program_from_json(std::string_view name) noexcept {
  for (auto p : kAllAgentCliPrograms) {
    if (json_name(p) == name) return p;
  }
  return std::nullopt;
}

// The word typed to run the program, which can differ from its JSON name: ClaudeCode is "claude"
// here but "claude_code" there, and Antigravity is "agy". It becomes argv[0] and the program
// label.
std::string_view command_word(AgentCliProgram program) noexcept {
  switch (program) {
    case AgentCliProgram::ClaudeCode:
      return "claude";
    case AgentCliProgram::Codex:
      return "codex";
    case AgentCliProgram::Antigravity:
      return "agy";
    case AgentCliProgram::Goose:
      return "goose";
    case AgentCliProgram::Copilot:
      return "copilot";
  }
  return "";
}

// Variables that survive the scrub. The names are pasted unquoted into a shell case pattern, so an
// entry must not contain pattern or quoting characters. Matching is case-sensitive, which is why
// the proxy variables appear in both spellings.
const std::vector<std::string_view> kScrubAllowList = {"HOME",
                                                       "USER",
                                                       "LOGNAME",
                                                       "SHELL",
                                                       "PATH",
                                                       "LANG",
                                                       "LC_ALL",
                                                       "LC_CTYPE",
                                                       "TMPDIR",
                                                       "TZ",
                                                       "SSH_AUTH_SOCK",
                                                       "__CF_USER_TEXT_ENCODING",
                                                       "PWD",
                                                       "SHLVL",
                                                       "XDG_CONFIG_HOME",
                                                       "XDG_DATA_HOME",
                                                       "XDG_STATE_HOME",
                                                       "XDG_CACHE_HOME",
                                                       "TERM",
                                                       "COLORTERM",
                                                       "TERM_PROGRAM",
                                                       "KC_TERMINAL_ID",
                                                       "KC_TERMINAL_SOCKET",
                                                       "KC_SESSION",
                                                       "KC_SCOPE",
                                                       "HTTP_PROXY",
                                                       "HTTPS_PROXY",
                                                       "NO_PROXY",
                                                       "ALL_PROXY",
                                                       "http_proxy",
                                                       "https_proxy",
                                                       "no_proxy",
                                                       "all_proxy",
                                                       "NODE_EXTRA_CA_CERTS",
                                                       "SSL_CERT_FILE",
                                                       "SSL_CERT_DIR",
                                                       "REQUESTS_CA_BUNDLE"};

namespace {

// JSON strings must be UTF-8, while a path can hold arbitrary bytes. Refusing such a folder avoids
// sending a changed path or failing later during serialisation.
KcResult<std::string> folder_text(const std::filesystem::path& folder) {
  if (!base::text::is_valid_utf8(folder.native())) {
    return std::unexpected(KcError::protocol(
        fmt::format("working directory {} is not valid UTF-8", path_text(folder))));
  }
  return folder.native();
}

// Accepts exactly '#' and six hex digits in either case: "#1e1E2e" passes, while "#fff" and
// "1e1e2e" do not.
bool is_hex_colour(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

base::json::Value initial_size_json(const InitialSize& size) {
  base::json::Value o = base::json::Value::object();
  o["cols"] = size.cols;
  o["rows"] = size.rows;
  return o;
}

// An absent value leaves the key out altogether instead of sending null. The overloads below do
// the same.
void insert_some(base::json::Value& params, std::string_view key,
                 const std::optional<std::string>& value) {
  if (value) params[std::string(key)] = *value;
}
void insert_some(base::json::Value& params, std::string_view key,
                 std::optional<std::uint32_t> value) {
  if (value) params[std::string(key)] = *value;
}
void insert_some(base::json::Value& params, std::string_view key, std::optional<double> value) {
  if (!value) return;
  // JSON has no NaN or infinity, so a value that is present but not finite is sent as an explicit
  // null, which stays distinct from a missing key.
  if (std::isfinite(*value)) {
    params[std::string(key)] = *value;
  } else {
    params[std::string(key)] = nullptr;
  }
}
void insert_some(base::json::Value& params, std::string_view key,
                 const std::optional<base::json::Value>& value) {
  if (value) params[std::string(key)] = *value;
}

// The labels are copied so that the request stays unchanged. "taluvo" and "program" are set after
// the copy and therefore win over caller labels with the same names.
KcResult<base::json::Value> run_params(const RunRequest& request) {
  auto labels = request.labels;
  labels["taluvo"] = "1";
  labels["program"] = std::string(command_word(request.program));
  base::json::Value params = base::json::Value::object();
  params["argv"] = base::json::Value::array({std::string(command_word(request.program))});
  if (request.cwd) {
    auto cwd = folder_text(*request.cwd);
    if (!cwd) return std::unexpected(cwd.error());
    params["cwd"] = *cwd;
  }
  insert_some(params, "name", request.name);
  insert_some(params, "parent", request.parent);
  insert_some(params, "caller", request.caller);
  if (request.size) params["size"] = initial_size_json(*request.size);
  // Sent whether true or false, whereas no_notify appears only if it is true.
  params["outlive_parent"] = request.outlive_parent;
  if (request.no_notify) params["no_notify"] = true;
  base::json::Value label_obj = base::json::Value::object();
  for (const auto& [k, v] : labels) label_obj[k] = v;
  params["labels"] = std::move(label_obj);
  return params;
}

// Chooses between three forms of argv. A fallback brings in the retrying script even if scrub_env
// is off and no colour is given; a colour or scrub_env alone brings in the plain script; otherwise
// the command is sent bare, for example claude followed by options.args.
KcResult<base::json::Value> run_params_with_options(
    const RunRequest& request, const RunOptions& options,
    const std::optional<std::vector<std::string>>& fallback) {
  auto params = run_params(request);
  if (!params) return params;
  std::vector<std::string> command{std::string(command_word(request.program))};
  command.insert(command.end(), options.args.begin(), options.args.end());

  std::optional<std::string> script;
  if (fallback) {
    auto s = scrub_env_script_with_fallback(options.colorfgbg, *fallback);
    if (!s) return std::unexpected(s.error());
    script = std::move(*s);
  } else if (options.colorfgbg || options.scrub_env) {
    auto s = scrub_env_script(options.colorfgbg);
    if (!s) return std::unexpected(s.error());
    script = std::move(*s);
  }
  base::json::Value argv = base::json::Value::array();
  // The script reaches the command through "$@", so the command's words are handed over separately
  // and need no quoting inside the script text.
  if (script) {
    for (auto& a : wrap_in_login_shell(login_shell(), *script, command)) argv.push_back(a);
  } else {
    for (auto& a : command) argv.push_back(a);
  }
  (*params)["argv"] = std::move(argv);

  // Checked last, but a bad colour still fails the whole request. With nothing to show, the
  // display key is left out.
  auto display = display_param(options.display);
  if (!display) return std::unexpected(display.error());
  if (*display) (*params)["display"] = std::move(**display);
  return params;
}

namespace shell {
// Starts the shell with -l, so it runs as a login shell. Here the folder is required and
// outlive_parent is fixed to true, unlike in run_params, where the request decides both.
KcResult<base::json::Value> shell_params_for(std::string_view shell_program,
                                             const std::filesystem::path& folder,
                                             std::optional<InitialSize> size) {
  auto cwd = folder_text(folder);
  if (!cwd) return std::unexpected(cwd.error());
  base::json::Value params = base::json::Value::object();
  params["argv"] = base::json::Value::array({std::string(shell_program), "-l"});
  params["cwd"] = *cwd;
  if (size) params["size"] = initial_size_json(*size);
  params["outlive_parent"] = true;
  base::json::Value labels = base::json::Value::object();
  labels["taluvo"] = "1";
  labels["program"] = "shell";
  params["labels"] = std::move(labels);
  return params;
}
}  // namespace shell

// Has three outcomes: an empty optional if no display or no field is set, an error for a malformed
// colour, and otherwise an object holding just the fields that are set.
KcResult<std::optional<base::json::Value>> display_param(
    const std::optional<TerminalDisplay>& display) {
  if (!display || (!display->fg && !display->bg && !display->cursor && !display->cell)) {
    return std::optional<base::json::Value>{};
  }
  base::json::Value o = base::json::Value::object();
  // The pairs hold pointers to the optionals, so the first dereference reaches the optional and
  // the second its string.
  for (auto [key, value] : {std::pair{"fg", &display->fg}, std::pair{"bg", &display->bg},
                            std::pair{"cursor", &display->cursor}}) {
    if (!*value) continue;
    if (!is_hex_colour(**value)) {
      return std::unexpected(
          KcError::protocol(fmt::format("display colour {} is not #rrggbb", **value)));
    }
    o[key] = **value;
  }
  if (display->cell)
    o["cell"] = base::json::Value::array({display->cell->first, display->cell->second});
  return std::optional<base::json::Value>{std::move(o)};
}

// Returns shell text that must run before the command. It enters the launch folder, unsets
// variables that are not on the allow list, adds the user's local bin directory to PATH and then
// sets COLORFGBG.
KcResult<std::string> scrub_env_prelude(const std::optional<std::string>& colorfgbg) {
  if (colorfgbg) {
    // The value is later pasted between single quotes in the script, so only digits and ';' may
    // pass. "15;0" is accepted; a quote or a space is refused.
    for (char c : *colorfgbg) {
      if (!((c >= '0' && c <= '9') || c == ';')) {
        return std::unexpected(KcError::protocol("COLORFGBG must be digits and ';'"));
      }
    }
  }
  // Joins the names with '|' to form one case pattern, HOME|USER|LOGNAME and so on. There must be
  // no '|' before the first name.
  std::string allow;
  for (std::size_t i = 0; i < kScrubAllowList.size(); ++i) {
    if (i != 0) allow += '|';
    allow += kScrubAllowList[i];
  }
  std::string s;
  // This must come before the loop: _TALUVO_LAUNCH_CWD is not on the allow list, so the loop
  // unsets it. If the folder cannot be entered the script stops with status 1 instead of running
  // the command elsewhere.
  s += "if [ -n \"${_TALUVO_LAUNCH_CWD:-}\" ]; then\n";
  s += "cd -- \"$_TALUVO_LAUNCH_CWD\" || exit 1\n";
  s += "fi\n";
  // awk lists the names only, and the pattern keeps those that are valid shell identifiers. Values
  // with spaces or newlines therefore cannot upset the word splitting of the for loop.
  s += "for _k in $(/usr/bin/awk 'BEGIN{for(k in ENVIRON)if(k~/^[A-Za-z_][A-Za-z0-9_]*$/)print "
       "k}'); do\n";
  s += "case \"$_k\" in\n";
  s += allow + ") ;;\n";
  // A variable the shell refuses to unset, such as a readonly one, must not end the script; the
  // command prefix and the || true see to that.
  s += "*) command unset \"$_k\" 2>/dev/null || true ;;\n";
  s += "esac\n";
  s += "done\n";
  s += "unset _k\n";
  s += "if [ -n \"${HOME:-}\" ]; then\n";
  // Dropping one trailing slash turns a HOME of /home/u/ into /home/u/.local/bin and avoids a
  // double slash.
  s += "_d=\"${HOME%/}/.local/bin\"\n";
  // The colons around PATH make the test match whole entries, so /home/u/.local/bin2 does not
  // count as present. The directory goes last, so programs found earlier in PATH keep priority.
  // With an empty PATH no colon is added, because an empty entry would mean the current directory.
  s += "case \":${PATH:-}:\" in\n";
  s += "*\":$_d:\"*) ;;\n";
  s += "*) PATH=\"${PATH:+$PATH:}$_d\"; export PATH ;;\n";
  s += "esac\n";
  s += "unset _d\n";
  s += "fi\n";
  // COLORFGBG is not on the allow list, so an inherited value is gone by now and the export has to
  // follow the loop.
  if (colorfgbg) s += "export COLORFGBG='" + *colorfgbg + "'\n";
  return s;
}

// Ends with exec, so the command replaces the shell and its exit status and signals are seen
// directly.
KcResult<std::string> scrub_env_script(const std::optional<std::string>& colorfgbg) {
  auto s = scrub_env_prelude(colorfgbg);
  if (!s) return s;
  *s += "exec \"$@\"\n";
  return s;
}

// Runs the command as a child, because the shell must remain to look at its status. Statuses 1 to
// 127 start the same program again with the fallback arguments instead of the first ones. Status 0
// and values from 128 up, such as 130 after an interrupt, are passed on without a second run.
KcResult<std::string> scrub_env_script_with_fallback(const std::optional<std::string>& colorfgbg,
                                                     const std::vector<std::string>& fallback) {
  std::string quoted;
  for (const auto& arg : fallback) {
    // A NUL byte cannot be part of a process argument, so it is refused instead of cutting the
    // text short.
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(KcError::protocol("fallback argument contains NUL"));
    }
    quoted += " '";
    // Inside single quotes only the quote itself needs care: close, add an escaped quote, reopen.
    // The argument it's becomes 'it'\''s'.
    for (char c : arg) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += '\'';
  }
  auto s = scrub_env_prelude(colorfgbg);
  if (!s) return s;
  *s += "\"$@\"\n";
  *s += "_s=$?\n";
  *s += "if [ \"$_s\" -ge 1 ] && [ \"$_s\" -le 127 ]; then\n";
  *s += "unset _s\n";
  *s += "exec \"$1\"" + quoted + "\n";
  *s += "fi\n";
  *s += "exit \"$_s\"\n";
  return s;
}

}  // namespace taluvo::kc_client
