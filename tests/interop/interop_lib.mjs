// Helpers shared by the interop scripts: start one of our programs, learn its port, check.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let failures = 0;

export function check(condition, what, detail = '') {
  if (condition) {
    console.log(`ok   ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
  }
}

export function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, what, `got ${a}, expected ${e}`);
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Starts `program args…`, resolves with { port, child } once it prints "listening on <port>".
export function startProgram(program, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('program did not report its port')), 10000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`program exited early with ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolve({ port: Number(m[1]), child });
      }
    });
  });
}

// Stops the program with SIGTERM and checks that it exits cleanly and promptly.
export function stopProgram(child) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      check(false, 'program stops within 10 s of SIGTERM');
      child.kill('SIGKILL');
    }, 10000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      check(code === 0, 'program exits 0 after SIGTERM', `code ${code} signal ${signal}`);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

export function finish(dirs = []) {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
  if (failures > 0) {
    console.log(`${failures} check(s) failed`);
    process.exit(1);
  }
  console.log('all checks passed');
  process.exit(0);
}
