// The npm `ws` client against our WebSocket upgrade: echo, binary, ping/pong both ways, close
// codes from either side, an oversize message (1009) and the rejection of a plain GET.
import WebSocket from 'ws';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, equal, finish, startProgram, stopProgram, tempDir } from './interop_lib.mjs';

const program = process.argv[2];
const base = tempDir('taluvo-interop-ws-');
mkdirSync(join(base, 'site'));
const { port, child } = await startProgram(program, [join(base, 'site')]);
const wsUrl = `ws://127.0.0.1:${port}/ws`;

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(wsUrl);
    const queue = [];
    const waiters = [];
    ws.on('message', (data, isBinary) => {
      const m = { data: isBinary ? Buffer.from(data) : data.toString(), isBinary };
      if (waiters.length) waiters.shift()(m);
      else queue.push(m);
    });
    ws.next = () => new Promise((res) => (queue.length ? res(queue.shift()) : waiters.push(res)));
    ws.closed = new Promise((res) => ws.on('close', (code, reason) => res({ code, reason: reason.toString() })));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`timeout: ${what}`)), ms))]);

try {
  {
    const ws = await open();
    ws.send('hello');
    equal((await withTimeout(ws.next(), 5000, 'echo')).data, 'hello', 'text echo');
    ws.send(Buffer.from([0, 1, 2, 255]));
    const bin = await withTimeout(ws.next(), 5000, 'binary echo');
    check(bin.isBinary && bin.data.equals(Buffer.from([0, 1, 2, 255])), 'binary echo');

    const pong = new Promise((res) => ws.once('pong', (d) => res(d.toString())));
    ws.ping('abc');
    equal(await withTimeout(pong, 5000, 'pong'), 'abc', 'client ping answered with its payload');

    const ping = new Promise((res) => ws.once('ping', (d) => res(d.toString())));
    ws.send('ping-me');
    equal(await withTimeout(ping, 5000, 'server ping'), 'hi', 'server ping reaches the client');
    equal((await withTimeout(ws.next(), 5000, 'pong report')).data, 'pong:hi', 'server sees the pong');

    ws.close(1000, 'done');
    equal((await withTimeout(ws.closed, 5000, 'close')).code, 1000, 'client close answered with its code');
  }
  {
    const ws = await open();
    ws.send('close-me');
    equal(await withTimeout(ws.closed, 5000, 'server close'), { code: 4000, reason: 'bye' }, 'server close code and reason');
  }
  {
    const ws = await open();
    ws.send('x'.repeat(1024));
    equal((await withTimeout(ws.next(), 5000, 'at cap')).data.length, 1024, 'message at the size cap passes');
    ws.send('x'.repeat(1025));
    const closed = await withTimeout(ws.closed, 5000, 'oversize close');
    equal(closed.code, 1009, 'oversize message closes with 1009');
  }
  {
    const r = await fetch(`http://127.0.0.1:${port}/ws`);
    equal(r.status, 400, 'plain GET of the WebSocket route is refused');
    equal(await r.text(), "Connection header did not include 'upgrade'", 'upgrade rejection text');
  }
  {
    // Several connections at once, interleaved.
    const sockets = await Promise.all([1, 2, 3, 4].map(() => open()));
    sockets.forEach((s, i) => s.send(`n${i}`));
    const got = await Promise.all(sockets.map((s) => withTimeout(s.next(), 5000, 'parallel')));
    equal(got.map((m) => m.data), ['n0', 'n1', 'n2', 'n3'], 'parallel connections keep their own messages');
    sockets.forEach((s) => s.close());
    await Promise.all(sockets.map((s) => s.closed));
  }
} catch (e) {
  check(false, 'no exception', String(e && e.stack));
}
await stopProgram(child);
finish([base]);
