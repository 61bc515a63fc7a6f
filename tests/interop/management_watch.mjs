// The chat watch stream read by the npm `eventsource` client: replay of the turns in flight,
// live events with the repeated start dropped, a gap after lag, and the keep-alive comment.
import { EventSource } from 'eventsource';
import { check, equal, startProgram, stopProgram, finish } from './interop_lib.mjs';

const TOKEN = 'interop-token-0123456789abcdef0123';
const { port, child } = await startProgram(process.argv[2]);
const base = `http://127.0.0.1:${port}`;
const authFetch = (input, init) =>
  fetch(input, { ...init, headers: { ...(init?.headers || {}), Authorization: `Bearer ${TOKEN}` } });

const events = [];
const es = new EventSource(`${base}/api/silos/ALPHA/chat/watch`, { fetch: authFetch });
es.onmessage = (m) => events.push(JSON.parse(m.data));
const deadline = Date.now() + 10000;
while (Date.now() < deadline && !events.some((e) => e.text === 'burst-299')) await new Promise((r) => setTimeout(r, 50));
es.close();

equal(events[0], { version: 1, turn_id: 't1', type: 'started', silo: 'alpha', caller: 'browser', origin: 'browser' },
      'replay first');
equal(events[1], { version: 1, turn_id: 't1', type: 'text', text: 'live' }, 'live next; the repeated start dropped');
const gap = events.find((e) => e.type === 'gap');
check(gap && gap.turn_id === '' && gap.missed > 0, 'a lagging watcher gets a gap', JSON.stringify(gap));
check(events.at(-1)?.text === 'burst-299', 'the stream goes on after the gap');

// Keep-alive: a quiet stream carries ":" and a blank line after 15 s.
const res = await fetch(`${base}/api/silos/s1/chat/watch`, { headers: { Authorization: `Bearer ${TOKEN}` } });
equal(res.headers.get('cache-control'), 'no-store', 'cache-control no-store');
equal(res.headers.get('x-accel-buffering'), 'no', 'x-accel-buffering no');
const reader = res.body.getReader();
const started = Date.now();
const first = await reader.read();
const elapsed = Date.now() - started;
equal(new TextDecoder().decode(first.value), ':\n\n', 'keep-alive comment');
check(elapsed > 14000 && elapsed < 20000, 'keep-alive after about 15 s', `${elapsed} ms`);
await reader.cancel();

const missing = await fetch(`${base}/api/silos/ghost/chat/watch`, { headers: { Authorization: `Bearer ${TOKEN}` } });
equal(missing.status, 404, 'watching an unknown silo is 404');
equal(await missing.json(), { kind: 'invalid', message: 'Unknown silo' }, 'with the chat error');

await stopProgram(child);
finish();
