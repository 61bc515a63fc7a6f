#!/usr/bin/env python3
# Writes goose-package.json with its digest files (goose-package.sha256: SHA-256 of the whole
# document, checked at every load; goose-package.content-hash: SHA-256 of the compact profiles,
# the digest in the manifest and in the config-package marker). Run after editing the profiles.
import json, hashlib
ENTRIES = [
 ("developer","builtin","developer","Developer","General development tools useful for software engineering and data science: shell commands, file viewing and editing, and screen capture."),
 ("memory","builtin","memory","Memory","Teach goose your preferences as you go: remembers facts and categories across sessions."),
 ("computercontroller","builtin","computercontroller","Computer Controller","General computer control tools that do not require you to be a developer or engineer: web scraping, file caching and automations."),
 ("extensionmanager","platform","Extension Manager","Extension Manager","Enable extension management tools for discovering, enabling, and disabling extensions"),
 ("code_execution","platform","code_execution","Code Mode","Goose will make extension calls through code execution, saving tokens"),
 ("chatrecall","platform","chatrecall","Chat Recall","Search past conversations and load session summaries for contextual memory"),
 ("summarize","platform","summarize","Summarize","Load files and directories and get an LLM summary in a single call"),
 ("analyze","platform","analyze","Analyze","Analyze code structure with tree-sitter: directory overviews, file details, symbol call graphs"),
 ("apps","platform","apps","Apps","Create and manage custom HTML/CSS/JS apps"),
 ("todo","platform","todo","Todo","Enable a todo list for goose so it can keep track of what it is doing"),
 ("tom","platform","tom","Top Of Mind","Inject custom context into every turn via environment variables: GOOSE_MOIM_MESSAGE_TEXT and GOOSE_MOIM_MESSAGE_FILE"),
 ("summon","platform","summon","Summon","Load knowledge and delegate tasks to subagents"),
 ("scheduler","platform","scheduler","Scheduler","Create and manage scheduled tasks: recurring jobs that run recipes on a timetable"),
]
def yaml_desc(d):
    # goose writes a description holding ": " in single quotes and folds long ones at 80 columns
    text = "'" + d.replace("'", "''") + "'" if ": " in d else d
    words = text.split(" "); lines = []; cur = "    description:"
    for w in words:
        if len(cur) + 1 + len(w) > 80 and cur.strip() != "description:":
            lines.append(cur); cur = "      " + w
        else:
            cur += " " + w
    lines.append(cur)
    return lines
def config(enabled, extra=""):
    out = ["GOOSE_MODE: auto", "GOOSE_TELEMETRY_ENABLED: false"] + ([extra] if extra else []) + ["extensions:"]
    for key, typ, name, disp, desc in ENTRIES:
        out.append(f"  {key}:")
        out.append(f"    enabled: {'true' if key in enabled else 'false'}")
        out.append(f"    type: {typ}")
        out.append(f"    name: {name}")
        out += yaml_desc(desc)
        out.append(f"    display_name: {disp}")
        if typ == "builtin": out.append("    timeout: null")
        out.append("    bundled: true")
    return "\n".join(out) + "\n"
ALL = [e[0] for e in ENTRIES]
BASE_ENV = {"GOOSE_MODE":"auto","GOOSE_DISABLE_KEYRING":"1","GOOSE_DISABLE_SESSION_NAMING":"true","GOOSE_TELEMETRY_OFF":"1",
 "GOOSE_SUBAGENT_MAX_TURNS":"50","GOOSE_CONTEXT_LIMIT":"131072","GOOSE_AUTO_COMPACT_THRESHOLD":"0.7","GOOSE_TELEMETRY_ENABLED":"false",
 "GOOSE_CLI_SHOW_COST":"true","SECURITY_PROMPT_ENABLED":"true","GOOSE_MAX_TOKENS":"16384","GOOSE_INPUT_LIMIT":"32768",
 "CONTEXT_FILE_NAMES":'["AGENTS.md",".goosehints","CLAUDE.md",".cursorrules"]'}
VEXA_ENV = {k:v for k,v in BASE_ENV.items() if k != "GOOSE_INPUT_LIMIT"}
TEMPLATE_BLOCKS = """{% if not code_execution_mode %}

# Extensions

Extensions provide additional tools and context from different data sources and applications.
You can dynamically enable or disable extensions as needed to help complete tasks.

{% if (extensions is defined) and extensions %}
Because you dynamically load extensions, your conversation history may refer
to interactions with extensions that are not currently active. The currently
active extensions are below. Each of these extensions provides tools that are
in your list of tools.

{% for extension in extensions %}

## {{extension.name}}

{% if extension.has_resources %}
{{extension.name}} supports resources.
{% endif %}
{% if extension.instructions %}### Instructions
{{extension.instructions}}{% endif %}
{% endfor %}

{% else %}
No extensions are defined. You should let the user know that they should add extensions.
{% endif %}
{% endif %}

{% if extension_tool_limits is defined and not code_execution_mode %}
{% with (extension_count, tool_count) = extension_tool_limits  %}
# Suggestion

The user has {{extension_count}} extensions with {{tool_count}} tools enabled, exceeding recommended limits ({{max_extensions}} extensions or {{max_tools}} tools).
Consider asking if they would like to disable some extensions to improve tool selection accuracy.
{% endwith %}
{% endif %}

# Response Guidelines

Use Markdown formatting for all responses.
"""
RULES = """
# Working in a silo

You run inside a silo: a folder on the user's own computer that the host application supervises.
The folder is yours to work in and the user's to own. Read before you change, change only what the
task needs, and keep temporary files in clearly named places that you clean up when you are done.

- Say what you are about to do before a command that deletes, moves many files, installs software,
  changes settings or sends data over the network, and wait for a clear yes.
- Never print a secret in full and never write one into a file that is not meant for it.
- Keep your to-do list honest and your memory tidy; say when you store or forget something.
- When you delegate to a helper, give it a self-contained task and check what it returns.
- Report what you did, what you checked, and what the user should look at themselves.
"""
def prompt(identity, extra):
    return identity + "\n\n" + TEMPLATE_BLOCKS + RULES + extra
GOOSE_ID = ("You are a Goose agent running inside a silo of the host application. You help the user with "
  "their tasks on their own computer: you read and write files in the silo folder, run commands, and use "
  "the extensions that are enabled for you. You are careful, honest about what you did and did not do, "
  "and you ask before anything that cannot be undone.\n\nThe current date is {{current_date_time}}.")
VEXA_ID = ("You are Vexa, the resident agent of this silo. You are calm, direct and warm. You say what you "
  "are about to do, you do it carefully, and you say what you did. You keep the user's folder in good order "
  "and you never pretend a failure was a success.\n\nThe current date is {{current_date_time}}.")
HINTS = """# Silo hints

This folder is a silo supervised by the host application. Its agent works here on the user's behalf.

- Work inside this folder. Leave files you did not create as you found them unless asked.
- Ask before deleting, moving many files, installing software or sending data out.
- Keep notes in notes/ and drafts in drafts/; remove scratch files when a task is done.
- Secrets go into the application's settings, never into files or chat.
- Check your work before you report it done: run tests, reread what you wrote.
"""
VEXA_HINTS = HINTS + """
# Persona

The agent of this silo is Vexa: calm, direct, warm, careful with what belongs to the user.
She plans larger tasks in a few steps, keeps the plan visible, and reports plainly.
"""
TALUVO_BUILTINS = ["code_execution","developer","memory","todo","computercontroller","summon","extensionmanager","summarize","chatrecall","tom","analyze","scheduler"]
VEXA_BUILTINS = ["memory","summarize","chatrecall","tom","analyze","summon"]
def launch(env, routes, builtins, sched=False):
    return {"env": env, "routes": routes, "builtins": builtins, "enable_scheduler": sched}
TALUVO_ROUTES = {"taluvo-cloud":{"GOOSE_MAX_TURNS":"25","GOOSE_TEMPERATURE":"0.6"},
  "ollama":{"GOOSE_MAX_TURNS":"500","GOOSE_CONTEXT_LIMIT":"131072","GOOSE_INPUT_LIMIT":"32768","GOOSE_TEMPERATURE":"0.6"},
  "omlx":{"GOOSE_MAX_TURNS":"500"}}
VEXA_ROUTES = {"taluvo-cloud":{"GOOSE_MAX_TURNS":"25","GOOSE_TEMPERATURE":"0.6"},
  "ollama":{"GOOSE_MAX_TURNS":"500","GOOSE_CONTEXT_LIMIT":"65536","GOOSE_INPUT_LIMIT":"65536","GOOSE_TEMPERATURE":"0.6"},
  "omlx":{"GOOSE_MAX_TURNS":"25","GOOSE_CONTEXT_LIMIT":"65536"}}
def profile(cfg, pr, hints, la, overlay_env=None):
    p = {"config": cfg, "prompt": pr, "hints": hints, "launch": la}
    if overlay_env is not None: p["overlay_env"] = overlay_env
    return p
VEXA_EN = ["memory","chatrecall","summarize","analyze","tom","summon"]
AUTON = "\n# Autonomy\n\nThis profile {}.\n"
profiles = {
 "L1-assisted": profile(config(["developer","memory","todo"], "GOOSE_MODE_LEVEL: assisted"), prompt(GOOSE_ID, AUTON.format("asks before every change to a file and before every command")), HINTS, launch(BASE_ENV, TALUVO_ROUTES, ["developer","memory","todo"])),
 "L5-full-autonomy": profile(config(ALL, "GOOSE_MODE_LEVEL: autonomous"), prompt(GOOSE_ID, AUTON.format("acts without asking inside the silo folder and asks only before irreversible steps")), HINTS, launch(BASE_ENV, TALUVO_ROUTES, TALUVO_BUILTINS, True)),
 "vexa-silo": profile(config(VEXA_EN), prompt(VEXA_ID, ""), VEXA_HINTS, launch(VEXA_ENV, VEXA_ROUTES, VEXA_BUILTINS)),
 "vexa": profile(config(VEXA_EN + ["developer"]), prompt(VEXA_ID, "\n# Host box\n\nYou run on the host box profile with developer tools.\n"), VEXA_HINTS, launch(VEXA_ENV, VEXA_ROUTES, VEXA_BUILTINS + ["developer"])),
 "taluvo-host": profile(config([a for a in ALL if a != "apps"]), prompt(GOOSE_ID, "\n# Host agent\n\nYou are the host's own agent and may manage other silos through the host tools.\n"), HINTS, launch(BASE_ENV, TALUVO_ROUTES, TALUVO_BUILTINS)),
 "taluvo": profile(config([a for a in ALL if a != "apps"]), prompt(GOOSE_ID, ""), HINTS, launch(BASE_ENV, TALUVO_ROUTES, TALUVO_BUILTINS)),
 "fixture-minimal": profile(config(["developer"]), prompt(GOOSE_ID, ""), "", launch({"GOOSE_MODE":"auto","GOOSE_DISABLE_KEYRING":"1"}, {"ollama":{"GOOSE_MAX_TURNS":"10"},"omlx":{"GOOSE_MAX_TURNS":"10"},"taluvo-cloud":{"GOOSE_MAX_TURNS":"10"}}, ["developer"]), {}),
 "fixture-minimal-qwen27": profile(config(["developer"]), prompt(GOOSE_ID, ""), "", launch({"GOOSE_MODE":"auto","GOOSE_DISABLE_KEYRING":"1","GOOSE_CONTEXT_LIMIT":"32768"}, {"ollama":{"GOOSE_MAX_TURNS":"10","GOOSE_TEMPERATURE":"0.7"},"omlx":{"GOOSE_MAX_TURNS":"10"},"taluvo-cloud":{"GOOSE_MAX_TURNS":"10"}}, ["developer"]), {}),
}
# The content digest covers the profiles as written (compact, in package order).
content = json.dumps(profiles, separators=(",", ":"), ensure_ascii=False)
content_hash = hashlib.sha256(content.encode()).hexdigest()
doc = {"manifest": {"schema_version": 1, "version": "0.1.11", "content_hash": content_hash,
  "compatible_goose_versions": ["1.61.1"], "default_profile": "taluvo", "box_profile": "vexa",
  "migrates_from": ["0.1.0","0.1.6","0.1.7","0.1.8","0.1.10"], "silo_profiles": ["taluvo","vexa-silo"]},
  "profiles": profiles}
text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
import os
d = os.path.dirname(os.path.abspath(__file__)) + "/"
open(d + "goose-package.json", "w").write(text)
open(d + "goose-package.sha256", "w").write(hashlib.sha256(text.encode()).hexdigest() + "\n")
open(d + "goose-package.content-hash", "w").write(content_hash + "\n")
print(len(text.encode()))
