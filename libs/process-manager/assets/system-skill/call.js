#!/usr/bin/env node
// Command-line MCP client for the system agent: one tool call (or the tool list) per run.
'use strict';

const DEFAULT_URL = 'http://127.0.0.1:8080/mcp';
const TIMEOUT_MS = 10000;

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

async function post(url, headers, body, parse) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  let response;
  let text;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers,
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    text = await response.text();
  } catch (err) {
    if (err && err.name === 'AbortError') throw new Error(`Request timed out after ${TIMEOUT_MS}ms`);
    throw err;
  } finally {
    clearTimeout(timer);
  }
  if (!response.ok) {
    let message = `HTTP ${response.status} ${response.statusText}`;
    if (text) message += `: ${text}`;
    throw new Error(message);
  }
  if (!parse) return { response, message: null };
  let message;
  try {
    message = parseReply(text, response.headers.get('content-type') || '');
  } catch (err) {
    throw new Error(`Failed to parse JSON response: ${err.message}`);
  }
  if (message && message.error) {
    const detail = message.error.message || JSON.stringify(message.error);
    throw new Error(`JSON-RPC error: ${detail}`);
  }
  return { response, message };
}

// A reply is either a JSON body or an event stream whose data lines carry one JSON message.
function parseReply(text, contentType) {
  if (!contentType.includes('text/event-stream')) return JSON.parse(text);
  const data = text
    .split(/\r?\n/)
    .filter((line) => line.startsWith('data:'))
    .map((line) => line.slice(5).trimStart());
  if (data.length === 0) throw new Error('event stream carried no data');
  return JSON.parse(data[data.length - 1]);
}

async function main() {
  const token = process.env.TALUVO_SYSTEM_TOKEN;
  if (!token) fail('Missing TALUVO_SYSTEM_TOKEN environment variable');
  const url = process.env.TALUVO_MCP_URL || DEFAULT_URL;
  const command = process.argv[2];
  if (!command) fail('Usage: node call.js list | node call.js <tool_name> [json_args]');
  let args = {};
  if (process.argv[3] !== undefined) {
    try {
      args = JSON.parse(process.argv[3]);
    } catch (err) {
      fail(`Failed to parse JSON args: ${err.message}`);
    }
  }

  const headers = {
    'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream',
    Authorization: `Bearer ${token}`,
  };
  const init = await post(
    url,
    headers,
    {
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: {
        protocolVersion: '2025-03-26',
        capabilities: {},
        clientInfo: { name: 'taluvo-mcp-wrapper', version: '1.0.0' },
      },
    },
    true,
  );
  const version = init.message && init.message.result && init.message.result.protocolVersion;
  if (!version) throw new Error('Initialize response missing result.protocolVersion');
  const session = init.response.headers.get('mcp-session-id');
  if (session) headers['Mcp-Session-Id'] = session;
  headers['MCP-Protocol-Version'] = version;
  await post(url, headers, { jsonrpc: '2.0', method: 'notifications/initialized' }, false);

  if (command === 'list') {
    const { message } = await post(url, headers, { jsonrpc: '2.0', id: 2, method: 'tools/list' }, true);
    for (const tool of (message.result && message.result.tools) || [])
      process.stdout.write(`${tool.name} — ${tool.description || ''}\n`);
    return;
  }
  const { message } = await post(
    url,
    headers,
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: command, arguments: args } },
    true,
  );
  const content = (message.result && message.result.content) || [];
  const texts = content.filter((item) => item && item.type === 'text').map((item) => item.text);
  process.stdout.write(`${texts.join('\n')}\n`);
}

main().catch((err) => fail(err && err.message ? err.message : String(err)));
