// The browser terminal socket driven by the npm `ws` client, and the terminal state stream by
// `eventsource`: the origin and ticket checks, ready first, output, two viewers arbitrated, output
// beyond the daemon's window, the daemon's close with a text reason, and a lost daemon connection.
import WebSocket from 'ws';
import { EventSource } from 'eventsource';
import { fileURLToPath } from 'node:url';
import { check, equal, startProgram, stopProgram, finish } from './interop_lib.mjs';

const TOKEN = 'interop-token-0123456789abcdef0123';
const ORIGIN = 'http://127.0.0.1:3333';
const daemon = fileURLToPath(new URL('../fakes/kc/fake_kc_daemon.py', import.meta.url));
const { port, child } = await startProgram(process.argv[2], [daemon]);
const base = `http://127.0.0.1:${port}`;
const auth = { Authorization: `Bearer ${TOKEN}` };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function ticket(id) {
  const r = await fetch(`${base}/api/terminals/${id}/tickets`, { method: 'POST', headers: auth });
  return (await r.json()).ticket;
}

// An open socket (or its refusal) with every frame it received, in order.
function open(id, t, { origin = ORIGIN, query = '' } = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/terminals/${id}?ticket=${t}${query}`, { origin });
    const frames = [];
    let closed = null;
    const conn = {
      ws, frames,
      closed: () => closed,
      send: (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m)),
      // Waits for a frame that satisfies `pred` and drops it and everything before it.
      async waitFor(pred, what, ms = 15000) {
        const end = Date.now() + ms;
        for (;;) {
          const i = frames.findIndex(pred);
          if (i >= 0) { frames.splice(0, i + 1); check(true, what); return true; }
          if (Date.now() > end || closed) { check(false, what, JSON.stringify(frames)); return false; }
          await sleep(20);
        }
      },
      async closedWithin(ms = 10000) {
        const end = Date.now() + ms;
        while (!closed && Date.now() < end) await sleep(20);
        return closed;
      },
    };
    ws.on('message', (d, binary) => frames.push(binary ? { binary: d.toString() } : JSON.parse(d.toString())));
    ws.on('close', (code, reason) => { closed = { code, reason: reason.toString() }; });
    ws.on('unexpected-response', (req, res) => { closed = { status: res.statusCode }; resolve(conn); });
    ws.on('error', () => {});
    ws.on('open', () => resolve(conn));
  });
}
const text = (type) => (f) => f.type === type;
const output = (s) => (f) => f.binary !== undefined && f.binary.includes(s);

// The state stream of the shell terminal, from its first event on.
const states = [];
const es = new EventSource(`${base}/api/terminals/t0/state`, {
  fetch: (input, init) => fetch(input, { ...init, headers: { ...(init?.headers || {}), ...auth } }),
});
es.onmessage = (m) => states.push(JSON.parse(m.data));
for (let i = 0; i < 250 && !states.length; ++i) await sleep(20);
equal(states[0], { version: 1, terminal_id: 't0', state: 'unknown', pending_messages: 0 }, 'state stream starts with the current state');

// A foreign origin is refused before the ticket is looked at, so the ticket still works.
const t1 = await ticket('t0');
const foreign = await open('t0', t1, { origin: 'http://evil.example' });
equal(foreign.closed()?.status, 403, 'foreign origin: 403');
const noTicket = await open('t0', '');
equal(noTicket.closed()?.status, 401, 'no ticket: 401');
const a = await open('t0', t1, { query: '&cols=100&rows=30' });
check(!a.closed(), 'the same ticket opens the socket after the refused origin');
for (let i = 0; i < 250 && !a.frames.length; ++i) await sleep(20);
equal(a.frames[0], { type: 'ready', terminal_id: 't0', cols: 100, rows: 30, automatic_input: true }, 'ready is the first frame');
const reused = await open('t0', t1);
equal(reused.closed()?.status, 401, 'a used ticket: 401');

// Ready came first (checked above by waiting for the very first frame); now output.
a.send({ type: 'input', data: 'hello' });
await a.waitFor(output('echo:hello'), 'typed input comes back as output');

// A second viewer follows the first one's size until it types; then the first follows it.
const b = await open('t0', await ticket('t0'), { query: '&cols=0' });
await b.waitFor((f) => f.type === 'ready' && f.cols === 1 && f.rows === 24 && f.terminal_id === 't0', 'second viewer ready with cols raised to 1');
await b.waitFor((f) => f.type === 'resize' && f.cols === 100 && f.rows === 30, 'second viewer is told the leader\'s size');
b.send({ type: 'resize', cols: 90, rows: 20 });
b.send({ type: 'input', data: 'x' });
// The leader's resize notice and the echo of its input travel apart: either may come first.
let resized = false;
let echoed = false;
await a.waitFor((f) => {
  resized ||= f.type === 'resize' && f.cols === 90 && f.rows === 20;
  echoed ||= output('echo:x')(f);
  return resized && echoed;
}, 'the first viewer sees the new leader\'s size and its output');
check(resized, 'the first viewer follows the new leader');
check(echoed, 'both viewers see the output');
await b.waitFor(output('echo:x'), 'the typing viewer sees it too');

// A title set by the terminal reaches the state stream.
a.send({ type: 'input', data: '\u001b]0;build\u0007' });
for (let i = 0; i < 250 && !states.some((s) => s.title === 'build'); ++i) await sleep(20);
check(states.some((s) => s.title === 'build' && s.terminal_id === 't0'), 'state stream reports the title', JSON.stringify(states));
es.close();

// Malformed control messages are ignored; the session goes on.
a.send('not json');
a.send({ type: 'teleport' });
a.send({ type: 'input', data: 'still' });
await a.waitFor(output('echo:still'), 'the session survives malformed messages');

// More output than the daemon's window (64 KiB here) reaches the browser only if the credit for
// each chunk written to it goes back to the daemon.
const bulk = 'y'.repeat(30000);
for (let i = 0; i < 6; ++i) a.send({ type: 'input', data: `${i}${bulk}` });
await a.waitFor(output(`echo:5${bulk}`), 'output beyond the daemon\'s window arrives as its credit returns');

// The daemon closes the first viewer's attachment with a text reason.
a.send({ type: 'input', data: '__close_text__' });
await a.waitFor((f) => f.type === 'closed' && f.reason === 'exit' && Object.keys(f).length === 2, 'closed notice with the text reason as a string');
const closedAt = await a.closedWithin();
equal(closedAt?.code, 1005, 'close frame without a status code after "closed"');
check(!b.closed(), 'the other viewer stays');

// The daemon connection goes: every viewer is told, then closed.
const c = await open('t0', await ticket('t0'));
await c.waitFor(text('ready'), 'third viewer ready');
c.send({ type: 'input', data: '__drop__' });
await b.waitFor((f) => f.type === 'connection_lost' && Object.keys(f).length === 1, 'connection_lost notice');
equal((await b.closedWithin())?.code, 1005, 'close frame without a status code after connection_lost');
await c.waitFor(text('connection_lost'), 'every viewer is told');

await stopProgram(child);
finish();
