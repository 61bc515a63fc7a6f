/*
 * Holds the text of a Node.js program and installs it at a path the caller chooses. The program
 * runs apart from this process and takes its settings from environment variables and from files
 * under TALUVO_DIR, so the C++ side only hands out the text and keeps the copy on disk equal to
 * it. ensure_mcp_stdio_bridge compares the file with mcp_stdio_bridge_script and rewrites it on a
 * difference, so an edit of the literal reaches an existing installation on the next call.
 * Failures are logged and end the call; the caller gets no result.
 */
#include "taluvo/silo_lifecycle/gateway/mcp_bridge.hpp"

#include <fstream>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::silo_lifecycle::gateway {

namespace {
constexpr std::string_view kTarget = "silo_lifecycle::runtime_services::mcp_bridge";
// Bound of 1,048,576 bytes handed to read_small_file for the installed copy. The script is far
// smaller, so the bound matters only when something else lies at that path.
constexpr std::size_t kScriptLimit = 1024 * 1024;

// The raw literal keeps the backslashes of the regular expressions unchanged; its text must not
// contain the closing delimiter. main awaits each handle call, so lines are answered in input
// order. The credential is the terminal key if there is one, else the named outside key, else
// mcp-token; one 401 per line re-reads it and retries. The port files are read again for each
// attempt. A refused connection is retried while under 2000 ms have passed: attempts fall at about
// 0, 1000 and 3000 ms, then the process exits with 1. A valid message without an id gets no error
// answer.
constexpr std::string_view kScript = R"bridge(
#!/usr/bin/env node
// Taluvo OS MCP stdio bridge: one JSON-RPC message per line on stdin becomes an HTTP POST to
// the local Taluvo MCP endpoint; every message of the answer is written to stdout as one line.
"use strict";

const fs = require("fs");
const path = require("path");
const http = require("http");
const crypto = require("crypto");
const readline = require("readline");

const PREFIX = "[mcp-stdio-bridge] ";
const NOT_RUNNING = "Taluvo app isn't running. Open it, then try again.";
const OUTSIDE_HINT = ' Use the "Connect outside session" action in Taluvo OS to set it up.';

function diag(text) {
  process.stderr.write(PREFIX + text + "\n");
}

const taluvoDir = process.env.TALUVO_DIR;
if (!taluvoDir) {
  diag("TALUVO_DIR is not set");
  process.exit(1);
}
const fallbackUrl = process.env.TALUVO_MCP_URL || "http://127.0.0.1:8080/mcp";
const agentName = process.env.TALUVO_AGENT_NAME;

function validTerminalId() {
  const raw = process.env.KC_TERMINAL_ID;
  if (raw === undefined) return null;
  const id = raw.trim();
  if (id.length < 1 || id.length > 64) return null;
  if (!/^[A-Za-z0-9._\/-]+$/.test(id)) return null;
  return id;
}
const terminalId = validTerminalId();

class KeyError extends Error {}

function readTrimmed(file) {
  return fs.readFileSync(file, "utf8").trim();
}

function readPort(file) {
  try {
    const text = readTrimmed(path.join(taluvoDir, file));
    if (/^[0-9]+$/.test(text)) {
      const port = Number(text);
      if (port > 0 && port <= 65535) return port;
    }
  } catch (_) {}
  return null;
}

function terminalKeyName() {
  return crypto.createHash("sha256").update(terminalId).digest("hex");
}

// { key, terminal } or null; throws KeyError.
function resolveCredential() {
  if (terminalId) {
    const file = path.join(taluvoDir, "agent-keys", terminalKeyName());
    try {
      const key = readTrimmed(file);
      if (key) return { key, terminal: true };
    } catch (err) {
      if (err.code !== "ENOENT") throw new KeyError("Cannot read this agent's key: " + err.code);
    }
  }
  if (agentName !== undefined) {
    if (!/^[a-z0-9][a-z0-9_-]{0,63}$/.test(agentName) || agentName === "unnamed") {
      throw new KeyError(JSON.stringify(agentName) + " is not a valid outside session name." +
                         OUTSIDE_HINT);
    }
    let key;
    try {
      key = readTrimmed(path.join(taluvoDir, "agent-keys", "outside", agentName));
    } catch (err) {
      throw new KeyError("Cannot read the key of outside session " + agentName + ": " +
                         (err.code || err.message) + "." + OUTSIDE_HINT);
    }
    if (!key) throw new KeyError("The key of outside session " + agentName + " is empty." +
                                 OUTSIDE_HINT);
    return { key, terminal: false };
  }
  try {
    const key = readTrimmed(path.join(taluvoDir, "mcp-token"));
    if (key) return { key, terminal: false };
  } catch (_) {}
  return null;
}

function resolveUrl(credential) {
  let port = null;
  if (credential && credential.terminal) {
    let mode = "";
    try {
      mode = readTrimmed(path.join(taluvoDir, "agent-key-modes", terminalKeyName()));
    } catch (_) {}
    if (mode === "gateway") port = readPort("gateway-mcp-port");
    else if (mode === "direct") port = readPort("direct-mcp-port");
  }
  if (port === null) port = readPort("mcp-port");
  return port === null ? fallbackUrl : "http://127.0.0.1:" + port + "/mcp";
}

let protocolVersion = null;

function post(url, body, credential) {
  return new Promise((resolve, reject) => {
    const headers = {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Content-Length": Buffer.byteLength(body),
    };
    if (protocolVersion) headers["MCP-Protocol-Version"] = protocolVersion;
    if (credential) headers.Authorization = "Bearer " + credential.key;
    if (terminalId) headers["X-Taluvo-Terminal-Id"] = terminalId;
    const req = http.request(url, { method: "POST", headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () =>
        resolve({
          status: res.statusCode,
          type: String(res.headers["content-type"] || ""),
          body: Buffer.concat(chunks).toString("utf8"),
        }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

function parseSse(text) {
  const messages = [];
  for (const event of text.split(/\r?\n\r?\n/)) {
    const data = [];
    for (const line of event.split(/\r?\n/)) {
      if (line.startsWith("data:")) {
        let rest = line.slice(5);
        if (rest.startsWith(" ")) rest = rest.slice(1);
        data.push(rest);
      }
    }
    if (data.length) messages.push(JSON.parse(data.join("\n")));
  }
  return messages;
}

function answerMessages(response) {
  const text = response.body;
  if (text.trim() === "") return [];
  const trimmed = text.trimStart();
  const looksJson = trimmed.startsWith("{") || trimmed.startsWith("[");
  if (response.type.includes("text/event-stream") ||
      (!looksJson && /^data:/m.test(text))) {
    return parseSse(text);
  }
  return [JSON.parse(text)];
}

function write(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function errorAnswer(id, code, message) {
  write({ jsonrpc: "2.0", id, error: { code, message } });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function forward(line, id, hasId) {
  const fail = (code, message) => {
    if (hasId) errorAnswer(id, code, message);
  };
  let credential;
  try {
    credential = resolveCredential();
  } catch (err) {
    if (err instanceof KeyError) return fail(-32603, err.message);
    throw err;
  }
  const started = Date.now();
  let delay = 1000;
  let retriedUnauthorized = false;
  for (;;) {
    let response;
    try {
      response = await post(resolveUrl(credential), line, credential);
    } catch (err) {
      if (err && err.code === "ECONNREFUSED") {
        if (Date.now() - started < 2000) {
          if (delay === 1000) diag(NOT_RUNNING);
          diag("ECONNREFUSED, retry in " + delay + "ms");
          await sleep(delay);
          delay = Math.min(delay * 2, 8000);
          continue;
        }
        fail(-32603, NOT_RUNNING);
        process.exit(1);
      }
      return fail(-32603, "Transport error: " + (err && err.message ? err.message : String(err)));
    }
    if (response.status === 401 && !retriedUnauthorized) {
      retriedUnauthorized = true;
      diag("401 Unauthorized, re-reading the key and retrying");
      try {
        credential = resolveCredential();
      } catch (err) {
        if (err instanceof KeyError) return fail(-32603, err.message);
        throw err;
      }
      continue;
    }
    if (response.status < 200 || response.status > 299) {
      let message = "Taluvo OS MCP Bridge Error: HTTP " + response.status;
      const body = response.body.replace(/\s+/g, " ").trim().slice(0, 512);
      if (body) message += ": " + body;
      return fail(-32603, message);
    }
    let messages;
    try {
      messages = answerMessages(response);
    } catch (_) {
      return fail(-32603, "Malformed server response");
    }
    for (const m of messages) write(m);
    return;
  }
}

async function handle(line) {
  if (line.trim() === "") return;
  let message;
  try {
    message = JSON.parse(line);
  } catch (_) {
    errorAnswer(null, -32700, "Parse error");
    return;
  }
  const hasId = message && typeof message === "object" && !Array.isArray(message) &&
                Object.prototype.hasOwnProperty.call(message, "id");
  const id = hasId ? message.id : null;
  await forward(line, id, hasId);
  // Later requests carry the version this initialize asked for.
  if (message && message.method === "initialize" && message.params &&
      typeof message.params.protocolVersion === "string") {
    protocolVersion = message.params.protocolVersion;
  }
}

process.on("SIGINT", () => process.exit(0));
process.on("SIGTERM", () => process.exit(0));

async function main() {
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of rl) {
    await handle(line);
  }
  process.exit(0);
}

main().catch((err) => {
  diag("Fatal: " + (err && err.message ? err.message : String(err)));
  process.exit(1);
});
)bridge";
}  // namespace

// The view points into static storage, so it stays valid for the life of the program and the
// caller frees nothing. Dropping one character puts "#!" at the first byte, where a POSIX system
// looks for the interpreter line. substr throws for a position past the end, which would terminate
// the process in a noexcept function; the literal is not empty, so position 1 is always in range.
std::string_view mcp_stdio_bridge_script() noexcept {
  // The literal starts with the line end after its opening delimiter.
  return kScript.substr(1);
}

// Brings the file at path to the current script text. A call that finds it up to date costs one
// read and writes nothing, so repeated calls are cheap. It does blocking file work, which is why
// run_mcp_setup hands it to base::blocking.
void ensure_mcp_stdio_bridge(const std::filesystem::path& path) {
  const auto script = mcp_stdio_bridge_script();
  // Only a successful read of identical bytes ends the call here. A failed read and a different
  // text both go on to the rewrite, so a copy left incomplete by an earlier failed write is
  // replaced on the next call.
  if (auto current = base::files::read_small_file(path, kScriptLimit);
      current && *current == script)
    return;
  const auto parent = path.parent_path();
  // A bare file name such as "bridge.js" has an empty parent path and needs no directory, so the
  // creation is left out for it.
  if (!parent.empty()) {
    if (auto made = base::files::create_dir_all(parent, 0777); !made) {
      base::log::warn(kTarget, "failed to create {}: {}", parent.string(), made.error().message());
      // Without the directory the open below could only fail as well, so the call ends with this
      // one warning.
      return;
    }
  }
  // Binary mode writes the line ends as they stand in the literal, which the byte comparison above
  // relies on. Truncation matters when the old copy was longer: its tail would otherwise remain
  // after the new text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open leaves the stream in a failed state, so the write and the flush are skipped and
  // the check below reports it.
  if (out) out.write(script.data(), static_cast<std::streamsize>(script.size()));
  // Flushing here brings a late error, such as a full disk, into the stream state while it can
  // still be checked. Left to the destructor, it would be lost and the success message would be
  // logged.
  if (out) out.flush();
  if (!out) {
    base::log::warn(kTarget, "failed to install MCP stdio bridge: {}",
                    base::files::os_error_text(errno));
    return;
  }
  // Reached only after a rewrite, so this message in the log means that the file was missing,
  // unreadable or different.
  base::log::info(kTarget, "installed MCP stdio bridge at {}", path.string());
}

}  // namespace taluvo::silo_lifecycle::gateway
