// A scriptable agent server for tests: the agent side of the Agent Client Protocol, built on the
// published protocol library, with each JSON-RPC message carried as one WebSocket text frame.
//
//   node fake_agent.mjs --scenario <name|file.json> [--token T] [--record FILE]
//
// Prints the listening port on its first stdout line. Every message the client sends is
// appended to the record file as one JSON line ({"in": message}, or {"malformed": text}); the
// permission answers and cancel notifications the agent sees are in there too.
import {appendFileSync, readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {dirname, join} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = process.env.TALUVO_INTEROP_NODE_MODULES || join(here, '../../interop/node_modules');
const acp = await import(
    pathToFileURL(join(modules, '@agentclientprotocol/sdk/dist/v1/stable/acp.js')).href);
const {WebSocketServer} = createRequire(join(modules, '/'))('ws');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const scenarioArg = option('--scenario', 'turn');
const token = option('--token', '');
const recordFile = option('--record', '');

// A JSON file holds {"name": <scenario>, ...overrides}; otherwise the argument is the name.
let scenario = {name: scenarioArg};
if (scenarioArg.endsWith('.json')) scenario = JSON.parse(readFileSync(scenarioArg, 'utf8'));

const record = (entry) => {
  if (recordFile) appendFileSync(recordFile, JSON.stringify(entry) + '\n');
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (t, messageId) => ({
  sessionUpdate: 'agent_message_chunk',
  content: {type: 'text', text: t},
  ...(messageId ? {messageId} : {}),
});

// One message per text frame, in both directions.
function socketStream(socket) {
  const readable = new ReadableStream({
    start(controller) {
      socket.on('message', (data) => {
        const raw = data.toString();
        let message;
        try {
          message = JSON.parse(raw);
        } catch {
          record({malformed: raw.slice(0, 200)});
          return;
        }
        record({in : message});
        controller.enqueue(message);
      });
      socket.on('close', () => {
        try {
          controller.close();
        } catch {
        }
      });
    },
  });
  const writable = new WritableStream({
    write(message) {
      return new Promise(
          (resolve, reject) =>
              socket.send(JSON.stringify(message), (e) => (e ? reject(e) : resolve())),
      );
    },
    close() { socket.close(); },
  });
  return {readable, writable};
}

function sessionCapabilities() {
  const caps = {};
  if (scenario.close !== false) caps.close = {};
  if (scenario.name === 'paging' || scenario.name === 'repeat-cursor' || scenario.list)
    caps.list = {};
  return caps;
}

// The turn each prompt scenario plays; `ctx` sends to the client, `socket` writes raw frames.
async function playTurn(name, ctx, sessionId, socket, cancelled) {
  const update = (u) => ctx.client.notify('session/update', {sessionId, update: u});
  switch (name) {
    case 'turn': {
      await update(text('Hello, ', 'm1'));
      await update(text('world', 'm1'));
      await update({sessionUpdate: 'agent_thought_chunk', content: {type: 'text', text: 'hmm'}});
      await update({
        sessionUpdate: 'tool_call',
        toolCallId: 'call-1',
        title: 'Read file',
        kind: 'read',
        status: 'pending',
        rawInput: {path: '/tmp/x'},
      });
      const answer = await ctx.client.request('session/request_permission', {
        sessionId,
        toolCall: {toolCallId: 'call-1', title: 'Read file'},
        options: [
          {optionId: 'always', name: 'Always allow', kind: 'allow_always'},
          {optionId: 'once', name: 'Allow once', kind: 'allow_once'},
          {optionId: 'no', name: 'Reject', kind: 'reject_once'},
        ],
      });
      record({permission_answer: answer});
      await update({
        sessionUpdate: 'tool_call_update',
        toolCallId: 'call-1',
        status: 'completed',
        content: [{type: 'content', content: {type: 'text', text: 'file body'}}],
      });
      await update({sessionUpdate: 'tool_call_update', toolCallId: 'ghost', status: 'failed'});
      await update({
        sessionUpdate: 'available_commands_update',
        availableCommands: [{name: 'compact', description: 'Compact the thread'}],
      });
      return {stopReason: 'end_turn'};
    }
    case 'cancel':
    case 'silent': {
      if (name === 'cancel') await update(text('working'));
      await cancelled;
      return {stopReason: 'cancelled'};
    }
    case 'malformed': {
      await update(text('before '));
      socket.send('{this is not json');
      socket.send(JSON.stringify([1, 2]));
      await update(text('after'));
      return {stopReason: 'end_turn'};
    }
    case 'unknown-method': {
      await ctx.client.notify('_fake/unknown_notification', {x: 1});
      try {
        await ctx.client.request('_fake/unknown_request', {x: 1});
        record({unknown_request: 'answered'});
      } catch (e) {
        record({unknown_request: {code: e.code, message: e.message}});
      }
      await update(text('done'));
      return {stopReason: 'end_turn'};
    }
    case 'oversize': {
      await update(text('start '));
      const big = 'x'.repeat(17 * 1024 * 1024);
      await update(text(big));
      await sleep(60000);
      return {stopReason: 'end_turn'};
    }
    case 'flood': {
      for (let i = 0; i < (scenario.count ?? 10001); i++) await update(text('.'));
      return {stopReason: 'end_turn'};
    }
    case 'close-mid-turn': {
      await update(text('partial'));
      await sleep(50);
      socket.terminate();
      await sleep(60000);
      return {stopReason: 'end_turn'};
    }
    case 'error-turn': {
      await update(text('partial'));
      throw new acp.RequestError(-32603, 'Internal error', {reason: 'turn_failed'});
    }
    case 'max-actions': {
      await update(
          text(
              'I\'ve reached the maximum number of actions I can do without user input. Would you like me to continue?\n',
              ),
      );
      return {stopReason: 'end_turn'};
    }
    case 'bench': {
      // Each update carries its send time (CLOCK_MONOTONIC, ns) as its message id.
      for (let i = 0; i < (scenario.count ?? 1000); i++) {
        await update(text('0123456789abcdef0123456789abcdef', String(process.hrtime.bigint())));
        if (scenario.interval_ms) await sleep(scenario.interval_ms);
      }
      return {stopReason: 'end_turn'};
    }
    default:
      return {stopReason: 'end_turn'};
  }
}

// The peer of the bench scenario: the same frames, sent through the same library, to a bare
// WebSocket reader that runs no protocol at all.
async function benchRaw(socket) {
  const connection = acp.agent({name: 'fake-agent-raw'}).connect(socketStream(socket));
  for (let i = 0; i < (scenario.count ?? 1000); i++) {
    await connection.client.notify('session/update', {
      sessionId: 'sess-1',
      update: text('0123456789abcdef0123456789abcdef', String(process.hrtime.bigint())),
    });
    if (scenario.interval_ms) await sleep(scenario.interval_ms);
  }
  socket.close();
}

function buildAgent(socket) {
  let cancelResolvers = new Map();
  const app = acp.agent({name: 'fake-agent'});
  app.onRequest('initialize', () => {
    if (scenario.name === 'reject-initialize')
      throw new acp.RequestError(-32000, 'Authentication required', {
        detail: `token ${token} refused`,
      });
    return {
      protocolVersion: 1,
      agentCapabilities: {loadSession: true, sessionCapabilities: sessionCapabilities()},
      authMethods: [],
    };
  });
  app.onRequest('session/new', () => ({sessionId: 'sess-1'}));
  app.onRequest('session/load', async ({params, client}) => {
    if (params.sessionId === 'missing')
      throw new acp.RequestError(-32002, 'Resource not found', {uri: params.sessionId});
    // Replays the stored thread, as resuming does; longer than one turn's update limit.
    const replay = scenario.replay ?? 0;
    for (let i = 0; i < replay; i++)
      await client.notify('session/update', {
        sessionId: params.sessionId,
        update: {sessionUpdate: 'user_message_chunk', content: {type: 'text', text: 'old'}},
      });
    return {};
  });
  app.onRequest('session/prompt', async (ctx) => {
    let resolve;
    const cancelled = new Promise((r) => (resolve = r));
    cancelResolvers.set(ctx.params.sessionId, resolve);
    try {
      return await playTurn(scenario.name, ctx, ctx.params.sessionId, socket, cancelled);
    } finally {
      cancelResolvers.delete(ctx.params.sessionId);
    }
  });
  app.onNotification('session/cancel', ({params}) => {
    record({cancel: params.sessionId});
    cancelResolvers.get(params.sessionId)?.();
  });
  // Model policy: the running provider and model, and an extension inventory that add and
  // remove change.
  const select = (id, value) => ({
    id,
    name: id,
    type: 'select',
    currentValue: value,
    options: [{value, name: value}],
  });
  app.onRequest(
      'session/set_config_option',
      () => ({
        configOptions: [
          select('provider', 'goose'),
          ...(scenario.model_option === false ? [] : [select('model', scenario.model ?? 'm1')]),
        ],
      }));
  let inventory = scenario.inventory ?? [
    {extension: {type: 'builtin', name: 'developer', timeout: 300}, extensionKey: 'k1'},
    {extension: {type: 'builtin', name: 'Memory'}, extensionKey: 'k2'},
    {extension: {type: 'builtin', name: 'memory'}},
  ];
  let added = 0;
  const raw = (p) => p;
  app.onRequest('_goose/unstable/session/extensions/list', raw, () => ({extensions: inventory}));
  app.onRequest('_goose/unstable/session/extensions/add', raw, ({params}) => {
    inventory = [...inventory, {extension: params.extension, extensionKey: `new-${++added}`}];
    return {};
  });
  app.onRequest('_goose/unstable/session/extensions/remove', raw, ({params}) => {
    const i = inventory.findIndex((e) => (e.extensionKey ?? null) === params.extensionKey);
    if (i >= 0) inventory = inventory.filter((_, j) => j !== i);
    return {};
  });
  app.onRequest('session/close', async () => {
    if (scenario.close_hangs) await sleep(60000);
    return {};
  });
  app.onRequest('session/list', ({params}) => {
    if (scenario.name === 'repeat-cursor')
      return {sessions: [{sessionId: 's', cwd: params.cwd}], nextCursor: 'same'};
    const pages = {
      '': {
        sessions: [
          {sessionId: 'old', cwd: params.cwd, title: 'Old', updatedAt: '2026-05-01T10:00:00Z'},
        ],
        nextCursor: 'a',
      },
      a: {
        sessions: [
          {
            sessionId: 'new',
            cwd: params.cwd,
            title: 'Budget review',
            updatedAt: '2026-05-02T09:00:00Z',
            _meta: {messageCount: 12, userSetName: false},
          },
        ],
        nextCursor: 'b',
      },
      b: {sessions: [{sessionId: 'undated', cwd: params.cwd, title: 'New Chat'}]},
    };
    return pages[params.cursor ?? ''] ?? {sessions: []};
  });
  app.onRequest('_goose/unstable/tools/list', (p) => p, () => {
    if (scenario.name === 'no-tools')
      throw acp.RequestError.methodNotFound('_goose/unstable/tools/list');
    return {
      tools: [
        {
          name: 'developer__shell',
          description: 'Run a command',
          parameters: ['command'],
          permission: {ask_before: null},
          inputSchema: {type: 'object'},
        },
      ],
    };
  });
  return app;
}

const server = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  maxPayload: 64 * 1024 * 1024,
  verifyClient: (info) => {
    const url = new URL(info.req.url, 'http://127.0.0.1');
    const path = scenario.name === 'bench' ? ['/acp', '/raw'] : ['/acp'];
    return path.includes(url.pathname) && url.searchParams.get('token') === token;
  },
});
server.on('connection', (socket, req) => {
  if (req.url.startsWith('/raw')) return void benchRaw(socket);
  record({connected: true});
  socket.on('close', () => record({closed: true}));
  buildAgent(socket).connect(socketStream(socket));
});
server.on('listening', () => { process.stdout.write(`${server.address().port}\n`); });
