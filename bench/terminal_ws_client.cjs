// The browser side of the terminal benchmark, on the npm `ws` client (or a plain TCP socket for
// the raw copy it is compared with). Prints one JSON line.
//   node terminal_ws_client.cjs bulk URL        bytes and seconds until the server closes
//   node terminal_ws_client.cjs latency URL     p50/p99 of (arrival - stamp) over stamped chunks
//   node terminal_ws_client.cjs stall URL MS    never reads for MS milliseconds, then reports
// URL is ws://... for the terminal socket, tcp://host:port for the raw copy.
// Run with NODE_PATH pointing at tests/interop/node_modules.
'use strict';
const net = require('node:net');

const [mode, url, arg] = process.argv.slice(2);
const ORIGIN = 'http://127.0.0.1:3333';

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function sink(onChunk, onEnd) {
  if (url.startsWith('tcp://')) {
    const [host, port] = url.slice(6).split(':');
    const sock = net.connect(Number(port), host);
    sock.on('data', onChunk);
    sock.on('close', onEnd);
    sock.on('error', () => {});
    return sock;
  }
  const WebSocket = require('ws');
  const ws = new WebSocket(url, { origin: ORIGIN });
  ws.on('message', (d, binary) => { if (binary) onChunk(d); });
  ws.on('close', onEnd);
  ws.on('error', (e) => { console.error(String(e)); });
  return ws;
}

const started = process.hrtime.bigint();
let bytes = 0;
const latencies = [];
let carry = '';

if (mode === 'stall') {
  // Stalls, then reads for a moment: what arrives then shows the stream was held, not lost.
  let resumed = 0;
  let reading = false;
  const conn = sink((chunk) => { if (reading) resumed += chunk.length; }, () => {});
  const socket = () => conn._socket || conn;
  conn.on('open', () => socket().pause());
  if (!conn._socket && conn.pause) conn.pause();
  setTimeout(() => {
    reading = true;
    socket().resume();
    setTimeout(() => {
      console.log(JSON.stringify({ stalled_ms: Number(arg), resumed_bytes: resumed }));
      process.exit(0);
    }, 1000);
  }, Number(arg));
} else {
  sink(
    (chunk) => {
      const now = process.hrtime.bigint();
      bytes += chunk.length;
      if (mode !== 'latency') return;
      // A raw stream may cut or join chunks: find every stamp in what arrived.
      const text = carry + chunk.toString('latin1');
      const re = /(\d{20})p*/g;
      let m, last = 0;
      while ((m = re.exec(text)) !== null) {
        if (m.index + 20 > text.length) break;
        latencies.push(Number(now - BigInt(m[1])) / 1e3);
        last = m.index + m[0].length;
      }
      carry = text.slice(last).slice(-19);
    },
    () => {
      const secs = Number(process.hrtime.bigint() - started) / 1e9;
      latencies.sort((a, b) => a - b);
      console.log(JSON.stringify({
        bytes, seconds: secs, samples: latencies.length,
        p50_us: percentile(latencies, 50), p99_us: percentile(latencies, 99),
      }));
      process.exit(0);
    });
}
