// The page-events socket driven by the npm `ws` client: tickets, ready, subscriptions with the
// newest generation, the subscription limit, close codes, bursts and overflow, and the pong
// deadline.
import WebSocket from 'ws';
import { check, equal, startProgram, stopProgram, finish } from './interop_lib.mjs';

const TOKEN = 'interop-token-0123456789abcdef0123';
const ORIGIN = 'http://127.0.0.1:3333';
const { port, child } = await startProgram(process.argv[2]);
const base = `http://127.0.0.1:${port}`;

async function ticket() {
  const r = await fetch(`${base}/api/events/tickets`, { method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` } });
  return (await r.json()).ticket;
}

// An open socket with a queue of parsed frames and its close.
function open(t, options = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/events?ticket=${t}`, { origin: ORIGIN, ...options });
    const frames = [];
    const waiters = [];
    let closed = null;
    const wake = () => { while (waiters.length) waiters.shift()(); };
    ws.on('message', (d, binary) => { if (!binary) frames.push(JSON.parse(d.toString())); wake(); });
    ws.on('close', (code, reason) => { closed = { code, reason: reason.toString(), at: Date.now() }; wake(); });
    ws.on('unexpected-response', (req, res) => { closed = { status: res.statusCode }; wake(); resolve(conn); });
    ws.on('error', () => {});
    const conn = {
      ws, frames, opened: Date.now(),
      closed: () => closed,
      async next(ms = 5000) {
        const end = Date.now() + ms;
        while (!frames.length && !closed && Date.now() < end)
          await new Promise((r) => { waiters.push(r); setTimeout(r, 50); });
        return frames.shift();
      },
      async closedWithin(ms) {
        const end = Date.now() + ms;
        while (!closed && Date.now() < end) await new Promise((r) => { waiters.push(r); setTimeout(r, 100); });
        return closed;
      },
      send: (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m)),
    };
    ws.on('open', () => resolve(conn));
  });
}

// Origin first, then the ticket, used once.
const t1 = await ticket();
const foreign = await open(t1, { origin: 'http://evil.example' });
equal(foreign.closed()?.status, 403, 'foreign origin: 403');
const c = await open(t1);
equal(await c.next(), { type: 'ready', version: 1 }, 'ready first');
const reused = await open(t1);
equal(reused.closed()?.status, 401, 'a used ticket: 401');

c.send({ type: 'subscribe_chat', silo: 's0', generation: 1 });
c.send({ type: 'subscribe_chat', silo: 's0', generation: 2 });
let sub = await c.next();
if (sub?.generation === 1) sub = await c.next();
equal(sub, { type: 'subscribed', source: { kind: 'chat', silo: 's0' }, generation: 2 }, 'the newest generation');
for (let i = 1; i < 64; i++) c.send({ type: 'subscribe_chat', silo: `s${i}`, generation: 7 });
for (let i = 1; i < 64; i++) await c.next();
c.send({ type: 'subscribe_chat', silo: 's64', generation: 9 });
equal(await c.next(), { type: 'chat_closed', silo: 's64', reason: 'limit', generation: 9 }, '"limit" at the 65th');

async function closesWith(frame, binary, code, reason) {
  const s = await open(await ticket());
  await s.next();
  if (binary) s.ws.send(Buffer.from(frame)); else s.send(frame);
  const closed = await s.closedWithin(5000);
  equal([closed?.code, closed?.reason], [code, reason], `${reason}: ${code}`);
}
await closesWith('{"type":"nope"}', false, 1002, 'invalid message');
await closesWith('bytes', true, 1003, 'text only');

// The queue bounds what waits for the client, not what the server has ready at once.
const burst = await open(await ticket());
await burst.next();
burst.send({ type: 'subscribe_chat', silo: 'burst', generation: 1 });
let burstEvents = 0;
while (burstEvents < 300) {
  const m = await burst.next();
  if (!m) break;
  if (m.type === 'chat_event') burstEvents++;
}
equal([burstEvents, burst.closed()], [300, null], 'a burst larger than the queue reaches a reader');
burst.ws.close();

const flood = await open(await ticket());
await flood.next();
flood.ws.pause();  // a client that does not read
flood.send({ type: 'subscribe_chat', silo: 'flood', generation: 1 });
await new Promise((r) => setTimeout(r, 2000));  // the server's sends block meanwhile
flood.ws.resume();
const fc = await flood.closedWithin(20000);
equal(fc?.code, 1013, 'a client that stops reading is closed with 1013');

// Without pongs the server drops the socket about 30 s in (first ping at 20 s, 10 s deadline).
const silent = await open(await ticket(), { autoPong: false });
await silent.next();
const sc = await silent.closedWithin(45000);
const after = sc ? sc.at - silent.opened : -1;
check(sc && after > 27000 && after < 36000, 'dropped about 30 s in without pongs', `${after} ms`);

c.ws.close();
await stopProgram(child);
finish();
