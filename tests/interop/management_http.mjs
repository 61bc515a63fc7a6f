// The management server driven by curl: the bearer check, cross-origin preflights, the Host
// check, and a chat turn streamed with -N and cut off, which must cancel the turn.
import { spawnSync, spawn } from 'node:child_process';
import { check, equal, startProgram, stopProgram, finish } from './interop_lib.mjs';

const TOKEN = 'interop-token-0123456789abcdef0123';
const { port, child } = await startProgram(process.argv[2]);
let out = '';
child.stdout.on('data', (d) => { out += d; });
const base = `http://127.0.0.1:${port}`;

function curl(args) {
  const r = spawnSync('curl', ['-s', '-o', '/dev/null', '-D', '-', ...args], { encoding: 'utf8' });
  const status = Number((/^HTTP\/1\.1 (\d+)/m.exec(r.stdout) || [])[1]);
  return { status, head: r.stdout.toLowerCase() };
}

equal(curl([`${base}/api/status`]).status, 401, 'no token: 401');
equal(curl(['-H', 'Authorization: Bearer wrong', `${base}/api/status`]).status, 401, 'wrong token: 401');
equal(curl(['-H', `Authorization: bearer ${TOKEN}`, `${base}/api/status`]).status, 200, 'right token: 200');
equal(curl(['-H', `Authorization: Bearer ${TOKEN}`, '-H', 'Host: rebound.example', `${base}/api/status`]).status, 421,
      'foreign Host: 421');

const pre = curl(['-X', 'OPTIONS', '-H', 'Origin: http://localhost:3333', '-H', 'Access-Control-Request-Method: GET',
                  '-H', 'Access-Control-Request-Headers: authorization', `${base}/api/status`]);
equal(pre.status, 200, 'preflight from localhost:3333 answered without a token');
check(pre.head.includes('access-control-allow-origin: http://localhost:3333'), 'preflight allows the origin');
const foreign = curl(['-X', 'OPTIONS', '-H', 'Origin: http://evil.example', '-H', 'Access-Control-Request-Method: GET',
                      `${base}/api/status`]);
check(!foreign.head.includes('access-control-allow-origin'), 'foreign preflight gets no allow-origin');

// A turn cut off by the client cancels the turn on the server.
const turn = spawn('curl', ['-s', '-N', '--max-time', '2', '-H', `Authorization: Bearer ${TOKEN}`,
                            '-H', 'Content-Type: application/json', '-d',
                            '{"prompt":"hi","thread_id":"t","turn_id":"cut-1","mode":"new"}',
                            `${base}/api/silos/alpha/chat/turns`]);
let streamed = '';
turn.stdout.on('data', (d) => { streamed += d; });
await new Promise((r) => turn.on('exit', r));
check(streamed.startsWith('data: {"version":1,"turn_id":"cut-1","type":"text","text":"one"}\n\n'),
      'turn events stream as SSE', streamed.slice(0, 120));
const deadline = Date.now() + 10000;
while (!out.includes('cancelled cut-1') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
check(out.includes('cancelled cut-1'), 'the cut stream cancelled its turn');

await stopProgram(child);
finish();
