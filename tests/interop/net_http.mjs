// curl against our HTTP server: JSON route, body limit, HEAD, SSE stream, static folder with
// the single-page fallback and traversal attempts (sent verbatim with --path-as-is).
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { check, equal, finish, startProgram, stopProgram, tempDir } from './interop_lib.mjs';

const run = promisify(execFile);

// Returns { status, headers, body } of one curl request (-i output parsed).
async function curl(args) {
  const { stdout } = await run('curl', ['-s', '-i', '--max-time', '10', ...args], {
    encoding: 'latin1',
    maxBuffer: 1 << 24,
  });
  let text = stdout;
  while (/^HTTP\/1\.1 1\d\d /.test(text)) text = text.slice(text.indexOf('\r\n\r\n') + 4);  // interim
  const split = text.indexOf('\r\n\r\n');
  const head = text.slice(0, split).split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  const headers = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status, headers, body: text.slice(split + 4) };
}

const program = process.argv[2];
const base = tempDir('taluvo-interop-');
const site = join(base, 'site');
mkdirSync(join(site, 'assets'), { recursive: true });
writeFileSync(join(site, 'index.html'), '<p>app</p>');
writeFileSync(join(site, 'assets', 'app.css'), 'body{}');
writeFileSync(join(base, 'secret.txt'), 'SECRET');
symlinkSync(join(base, 'secret.txt'), join(site, 'escape'));

const { port, child } = await startProgram(program, [site]);
const url = (p) => `http://127.0.0.1:${port}${p}`;

try {
  const json = await curl([url('/json')]);
  equal(json.status, 200, 'GET /json status');
  equal(json.headers['content-type'], 'application/json', 'GET /json content type');
  equal(json.body, '{"ok":true,"n":1}', 'GET /json body');

  const head = await curl(['-I', url('/json')]);
  equal(head.status, 200, 'HEAD /json status');
  equal(head.headers['content-length'], '17', 'HEAD keeps the length');
  equal(head.body, '', 'HEAD has no body');

  const missing = await curl([url('/nope')]);
  equal(missing.status, 404, 'unknown path is 404');
  const wrongMethod = await curl(['-X', 'DELETE', url('/json')]);
  equal(wrongMethod.status, 405, 'known path, wrong method is 405');

  const echo = await curl(['--data-binary', 'x'.repeat(64), url('/echo')]);
  equal(echo.status, 200, 'body at the limit is read');
  equal(echo.body, 'x'.repeat(64), 'body at the limit echoed');
  const over = await curl(['--data-binary', 'x'.repeat(65), url('/echo')]);
  equal(over.status, 413, 'body over the limit is 413');
  equal(over.body, 'Failed to buffer the request body: length limit exceeded', '413 text');
  const chunked = await curl(['-H', 'Transfer-Encoding: chunked', '--data-binary', 'y'.repeat(65), url('/echo')]);
  equal(chunked.status, 413, 'chunked body over the limit is 413');
  writeFileSync(join(base, 'bad.bin'), Buffer.from([0x6f, 0x6b, 0xff]));
  const bad = await curl(['--data-binary', `@${join(base, 'bad.bin')}`, url('/echo')]);
  equal(bad.status, 400, 'non-UTF-8 text body is 400');
  equal(bad.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2", 'UTF-8 rejection text');

  // With "Expect: 100-continue" curl waits for the interim answer before sending the body.
  writeFileSync(join(base, 'big.bin'), Buffer.alloc(200 * 1024, 0x61));
  const big = await curl(['-H', 'Expect: 100-continue', '--data-binary', `@${join(base, 'big.bin')}`, url('/count')]);
  equal([big.status, big.body], [200, String(200 * 1024)], 'large body after 100-continue');

  const sse = await curl(['-N', url('/sse')]);
  equal(sse.status, 200, 'SSE status');
  equal(sse.headers['content-type'], 'text/event-stream', 'SSE content type');
  const events = sse.body.split('\n\n').filter((e) => e.length > 0);
  const data = events.filter((e) => !e.startsWith(':'));
  equal(data, [1, 2, 3].map((n) => `event: tick\ndata: event ${n}\ndata: second line\nid: ${n}`), 'SSE events, multi-line data split');
  check(events.some((e) => e === ':'), 'SSE keep-alive comment while idle', JSON.stringify(sse.body));

  const spa = await curl([url('/static/some/client/route')]);
  equal([spa.status, spa.body], [200, '<p>app</p>'], 'SPA fallback for a path naming no file');
  const css = await curl([url('/static/assets/app.css')]);
  equal([css.status, css.headers['content-type'], css.body], [200, 'text/css', 'body{}'], 'static file');
  for (const attempt of ['/static/../secret.txt', '/static/%2e%2e/secret.txt', '/static/..%2fsecret.txt',
                         '/static/..%5csecret.txt', '/static/assets/app.css%00', '/static/escape',
                         '/static/assets/%2e%2e/%2e%2e/secret.txt']) {
    const r = await curl(['--path-as-is', url(attempt)]);
    check(!r.body.includes('SECRET'), `traversal refused: ${attempt}`, `${r.status} ${r.body}`);
  }
} catch (e) {
  check(false, 'no exception', String(e && e.stack));
}
await stopProgram(child);
finish([base]);
