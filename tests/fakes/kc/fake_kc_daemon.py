#!/usr/bin/env python3
"""A stand-in for the terminal-session daemon, for tests only.

Speaks the line hello, then frames (9-byte little-endian header: channel u32, kind u8, payload
length u32) with JSON-RPC 2.0 on channel 0 and attached terminal streams on other channels.
Misbehaviours are chosen on the command line.

Special terminal input on an attached channel (sent by tests as Data frames):
  __close_json__   daemon closes the channel with the reason {"code": 0}
  __close_text__   daemon closes the channel with the plain text reason "exit"
  __close_empty__  daemon closes the channel with no reason
  __resize3__      daemon sends a Resize frame with a 3-byte payload, then "after"
  __drop__         daemon drops the whole connection
anything else is echoed back as output "echo:<input>" (one output chunk, one credit); with
--echo-all to every attached channel of the terminal.

The test-only method "fake.log" answers with what the daemon received so far and how many
connections it accepted.

--states live names terminal states as the real daemon does ("live", "finished" with an exit
code); the default keeps the older "running"/"exited". --agent-terminal lists a running terminal
agent "a1" (labels taluvo, program "claude", agent); with --agent-screen FIXTURE its screen is that
fixture (a name under screens/), which an attach asking for history gets first. --seed-foreign adds terminals that are not
the application's own: "f1" (no labels), "i1" (an installer terminal), "w1" (taluvo label "yes");
--list-ignores-labels lists every terminal whatever labels were asked for. A misbehaviour
"drop-once:METHOD" drops the connection at the first call of METHOD only.

--not-found-kind sets the error kind for an unknown terminal (the real daemon says "not_found");
--credit-bytes counts the flow-control window in bytes instead of frames; --unique-names
refuses terminal.run for a name an unfinished terminal has (error kind "name_taken"). The test-only methods
"fake.emit" {terminal, data | fixture | frames (one chunk each), close_after?} put output (a fixture names a screen under screens/) on every attached channel of a terminal (and on its
screen, which terminal.read then answers), "fake.end" {terminal, exit_code?, reason?} ends its
program: state "finished" with the exit code, and every attached channel closed with the reason
(none: an empty close; "silent": leave the channels open), and "fake.drop_all" drops every connection. Attaching to "bench" (listed from the start with
--bench-terminals) streams --stream-chunks chunks of
--chunk-size bytes, then closes; "bench-paced" (and a connection to --paced-socket, unframed)
sends --paced-chunks chunks of --paced-size bytes every --pace-ms, each led by its send time in
CLOCK_MONOTONIC nanoseconds (20 digits).
"""

import argparse
import asyncio
import json
import os
import signal
import struct
import sys
import time

DATA, CREDIT, CLOSE, RESIZE, FOCUS, FACTS, AUTO = range(7)
KIND_NAMES = ["Data", "Credit", "Close", "Resize", "Focus", "Facts", "AutomaticInput"]
MAX_PAYLOAD = 16 * 1024 * 1024


def fixture_bytes(name):
    # A screen from screens/<program>/<name>.txt, with the line ends a terminal sends.
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "screens", name + ".txt")
    with open(path, "rb") as f:
        return f.read().replace(b"\n", b"\r\n")


def frame(channel, kind, payload=b""):
    return struct.pack("<IBI", channel, kind, len(payload)) + payload


class Terminal:
    def __init__(self, address, params, live_words=False):
        self.address = address
        self.params = params
        self.live_words = live_words
        self.state = "live" if live_words else "running"
        self.exit_code = 0
        self.screen = ""
        self.history = b""

    def record(self):
        p = self.params
        rec = {
            "address": self.address,
            "argv": p.get("argv", ["sh"]),
            "cwd": p.get("cwd", "/"),
            "state": self.state,
            "labels": p.get("labels", {}),
            "cols": (p.get("size") or {}).get("cols", 80),
            "rows": (p.get("size") or {}).get("rows", 24),
        }
        if "name" in p:
            rec["name"] = p["name"]
        if "parent" in p:
            rec["parent"] = p["parent"]
        if self.state in ("exited", "finished"):
            rec["exit_code"] = self.exit_code
            if getattr(self, "reason", None) is not None:
                rec["reason"] = self.reason
        return rec


class Daemon:
    def __init__(self, args):
        self.args = args
        self.terminals = {}
        self.next_terminal = 1
        self.docs = {}
        self.log = []
        self.server = None
        self.misbehave = {}
        self.connections = 0
        self.dropped_once = set()
        self.open_connections = set()
        for item in args.misbehave:
            what, _, method = item.partition(":")
            self.misbehave[method] = what
        if args.with_terminal:
            self.terminals["t0"] = Terminal("t0", {"argv": ["sh"], "cwd": "/tmp",
                                                   "labels": {"taluvo": "1", "program": "shell"}},
                                            args.states == "live")
        if args.agent_terminal:
            # A terminal agent the application launched earlier, still running.
            self.terminals["a1"] = Terminal("a1", {"argv": ["claude"], "cwd": "/tmp",
                                                   "labels": {"taluvo": "1", "program": "claude",
                                                              "agent": "a1"}},
                                            args.states == "live")
            if args.agent_screen:
                t = self.terminals["a1"]
                t.history = fixture_bytes(args.agent_screen)
                t.screen = t.history.decode("utf-8", "replace")
        if args.bench_terminals:
            for address in ("bench", "bench-paced", "bench-claude"):
                self.add_bench_terminal(address)
        if args.seed_foreign:
            for address, labels in (("f1", {}), ("i1", {"taluvo": "1", "install": "claude_code"}),
                                    ("w1", {"taluvo": "yes"})):
                self.terminals[address] = Terminal(address, {"argv": ["sh"], "cwd": "/tmp",
                                                             "labels": labels},
                                                   args.states == "live")

    def add_bench_terminal(self, address):
        # The application's own terminals: its relay hands out no other.
        params = {"argv": ["bench"], "cwd": "/", "labels": {"taluvo": "1"}}
        if address == "bench-claude":
            params["size"] = {"cols": 200, "rows": 60}
            params["labels"] = {"taluvo": "1", "program": "claude"}
        self.terminals[address] = Terminal(address, params, self.args.states == "live")

    def record_event(self, **event):
        self.log.append(event)

    # ---------------------------------------------------------------- connection
    async def serve(self, reader, writer):
        self.connections += 1
        conn = Connection(self, reader, writer)
        self.open_connections.add(conn)
        try:
            await conn.run()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.open_connections.discard(conn)
            conn.close()


class Connection:
    def __init__(self, daemon, reader, writer):
        self.d = daemon
        self.args = daemon.args
        self.reader = reader
        self.writer = writer
        self.channels = {}  # channel -> dict(credits, pending list, resize, terminal)
        self.next_channel = self.args.first_channel
        self.held_replies = []
        self.closed = False
        self.frame_cache = None

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.writer.close()
            except Exception:
                pass

    def send(self, data):
        if not self.closed:
            self.writer.write(data)

    async def flush(self):
        if not self.closed:
            await self.writer.drain()

    async def run(self):
        if not await self.hello():
            return
        if self.args.stall_reads:
            await asyncio.sleep(3600)
            return
        # Every whole frame that has arrived is handled, in order, after one read: a stream of
        # small credit frames costs one wake-up per read, not two reads per frame.
        buf = bytearray()
        while not self.closed:
            data = await self.reader.read(1 << 16)
            if not data:
                raise asyncio.IncompleteReadError(bytes(buf), None)
            buf += data
            at = 0
            while not self.closed and len(buf) - at >= 9:
                channel, kind, length = struct.unpack_from("<IBI", buf, at)
                if len(buf) - at - 9 < length:
                    break
                payload = bytes(buf[at + 9:at + 9 + length])
                at += 9 + length
                if channel == 0:
                    await self.on_rpc(payload)
                else:
                    await self.on_channel(channel, kind, payload)
            del buf[:at]

    async def hello(self):
        mode = self.args.hello
        if mode == "silent":
            await asyncio.sleep(3600)
            return False
        line = await self.reader.readline()
        try:
            request = json.loads(line)
        except ValueError:
            return False
        self.d.record_event(dir="hello", request=request, raw=line.decode("utf-8", "replace"))
        rid = request.get("id")
        info = {"generation": 1, "version": "fake-1.0", "framed": True,
                "methods": ["server.status", "server.stop", "terminal.run", "terminal.attach"],
                "features": [f for f in self.args.features.split(",") if f]}
        if mode == "close":
            self.close()
            return False
        if mode == "oversize":
            self.send(b"x" * (MAX_PAYLOAD + 2))
            await self.flush()
            await asyncio.sleep(3600)
            return False
        if mode == "minimal":
            reply = {"jsonrpc": "2.0", "id": rid,
                     "result": {"generation": 1, "version": "x", "framed": True}}
        elif mode == "no-version":
            reply = {"jsonrpc": "2.0", "id": rid, "result": {"generation": 1, "framed": True}}
        elif mode == "declined":
            info["framed"] = False
            reply = {"jsonrpc": "2.0", "id": rid, "result": info}
        elif mode == "error":
            reply = {"jsonrpc": "2.0", "id": rid,
                     "error": {"code": -32601, "message": "no hello here"}}
        elif mode == "neither":
            reply = {"jsonrpc": "2.0", "id": rid, "error": None}
        elif mode == "null-error":
            reply = {"jsonrpc": "2.0", "id": rid, "error": None, "result": info}
        elif mode == "not-json":
            self.send(b"hello there\n")
            await self.flush()
            return False
        else:
            reply = {"jsonrpc": "2.0", "id": rid, "result": info}
        data = json.dumps(reply).encode() + b"\n"
        if self.args.frame_after_hello:
            # Bytes right behind the reply line belong to the framed phase.
            data += frame(0, DATA, json.dumps({"jsonrpc": "2.0", "method": "note"}).encode())
        self.send(data)
        await self.flush()
        return mode not in ("declined", "error", "neither", "no-version")

    # ---------------------------------------------------------------- rpc
    async def reply(self, rid, result=None, error=None):
        msg = {"jsonrpc": "2.0", "id": rid}
        if error is not None:
            msg["error"] = error
        else:
            msg["result"] = result
        data = frame(0, DATA, json.dumps(msg).encode())
        if self.args.reverse_batch > 1:
            self.held_replies.append(data)
            if len(self.held_replies) >= self.args.reverse_batch:
                for d in reversed(self.held_replies):
                    self.send(d)
                self.held_replies = []
                await self.flush()
            return
        self.send(data)
        await self.flush()

    async def on_rpc(self, payload):
        msg = json.loads(payload, object_pairs_hook=lambda pairs: dict(pairs))
        raw_keys = list(json.loads(payload, object_pairs_hook=lambda p: [k for k, _ in p]))
        rid = msg.get("id")
        method = msg.get("method")
        params = msg.get("params", {})
        self.d.record_event(dir="rpc", id=rid, method=method, params=params, keys=raw_keys,
                            raw=payload.decode("utf-8", "replace"))
        what = self.d.misbehave.get(method)
        if what == "drop-once" and method not in self.d.dropped_once:
            self.d.dropped_once.add(method)
            self.close()
            return
        if what == "drop":
            self.close()
            return
        if what == "kind7":
            self.send(frame(0, 7, b""))
            await self.flush()
            return
        if what == "oversize":
            self.send(struct.pack("<IBI", 0, DATA, MAX_PAYLOAD + 1))
            await self.flush()
            return
        if what == "invalid-json":
            self.send(frame(0, DATA, b"{not json"))
            await self.flush()
            return
        if what == "silent":
            return
        if what == "duplicate":
            self.send(frame(0, DATA, b'{"jsonrpc":"2.0","id":%d,"result":{"pid":1,"pid":2}}' % rid))
            await self.flush()
            return
        handler = getattr(self, "m_" + method.replace(".", "_"), None)
        if handler is None:
            await self.reply(rid, error={"code": -32601, "message": "method not found: %s" % method,
                                         "data": {"kind": "method_not_found"}})
            return
        await handler(rid, params)

    async def m_fake_emit(self, rid, params):
        t, err = self.terminal_or_error(params.get("terminal"))
        if err:
            await self.reply(rid, error=err)
            return
        data = params.get("data", "").encode()
        if "fixture" in params:
            name = params["fixture"]
            if not all(part.isalnum() for part in name.split("/")):
                await self.reply(rid, error={"code": -32602, "message": "bad fixture name"})
                return
            data = fixture_bytes(name)
        chunks = [f.encode() for f in params["frames"]] if "frames" in params else [data]
        if "frames" not in params:
            t.screen += data.decode("utf-8", "replace")
        for conn in list(self.d.open_connections):
            for channel, ch in list(conn.channels.items()):
                if ch.get("terminal") == t.address:
                    ch["queue"].extend(chunks)
                    if params.get("close_after"):
                        ch["close_when_done"] = True
                    conn.pump(channel)
            await conn.flush()
        await self.reply(rid, {"ok": True})

    async def m_fake_end(self, rid, params):
        t, err = self.terminal_or_error(params.get("terminal"))
        if err:
            await self.reply(rid, error=err)
            return
        t.state = "finished" if self.args.states == "live" else "exited"
        t.exit_code = params.get("exit_code")
        t.reason = params.get("reason")
        reason = params.get("close")
        payload = b"" if reason is None else (reason if isinstance(reason, str)
                                                 else json.dumps(reason)).encode()
        for conn in list(self.d.open_connections) if not params.get("silent") else []:
            for channel, ch in list(conn.channels.items()):
                if ch.get("terminal") == t.address:
                    conn.send(frame(channel, CLOSE, payload))
                    del conn.channels[channel]
            await conn.flush()
        await self.reply(rid, {"ok": True})

    async def m_fake_drop_all(self, rid, params):
        await self.reply(rid, {"ok": True})
        for conn in list(self.d.open_connections):
            conn.close()

    async def m_fake_log(self, rid, params):
        await self.reply(rid, {"log": self.d.log, "connections": self.d.connections})

    async def m_server_status(self, rid, params):
        if self.args.status == "silent":
            return
        result = {"version": "fake-1.0", "live": len(self.d.terminals)}
        if self.args.status == "no-pid":
            result["pid"] = None
        else:
            result["pid"] = self.args.status_pid or os.getpid()
        await self.reply(rid, result)

    async def m_server_stop(self, rid, params):
        mode = self.args.stop
        if mode == "never":
            return
        if mode == "refuse":
            await self.reply(rid, {"stopped": False})
            return
        await self.reply(rid, {"stopped": True})
        loop = asyncio.get_running_loop()
        loop.call_later(self.args.exit_delay_ms / 1000.0, self.d.shutdown)

    def terminal_or_error(self, address):
        t = self.d.terminals.get(address)
        if t is None:
            return None, {"code": -32004, "message": "terminal %s not found" % address,
                          "data": {"kind": self.args.not_found_kind, "hint": "list terminals"}}
        return t, None

    async def m_terminal_run(self, rid, params):
        name = params.get("name")
        if self.args.unique_names and name is not None:
            for other in self.d.terminals.values():
                if other.params.get("name") == name and other.state not in ("exited", "finished"):
                    await self.reply(rid, error={"code": -32009,
                                                 "message": "a terminal named %s is already running"
                                                 % name,
                                                 "data": {"kind": "name_taken"}})
                    return
        address = "t%d" % self.d.next_terminal
        self.d.next_terminal += 1
        t = Terminal(address, params, self.args.states == "live")
        self.d.terminals[address] = t
        await self.reply(rid, t.record())

    async def m_terminal_kill(self, rid, params):
        t, err = self.terminal_or_error(params.get("terminal"))
        if err:
            await self.reply(rid, error=err)
            return
        t.state = "finished" if self.args.states == "live" else "exited"
        await self.reply(rid, t.record())

    async def m_terminal_read(self, rid, params):
        t, err = self.terminal_or_error(params.get("terminal"))
        if err:
            await self.reply(rid, error=err)
            return
        await self.reply(rid, {"text": t.screen or "screen of %s" % t.address, "complete": True,
                               "how": "screen", "why": None})

    async def m_terminal_send(self, rid, params):
        t, err = self.terminal_or_error(params.get("terminal"))
        if err:
            await self.reply(rid, error=err)
            return
        await self.reply(rid, {"turn": 7, "started": True, "status": "delivered",
                               "wait": {"timeout": params.get("timeout")}})

    async def m_terminal_list(self, rid, params):
        want = params.get("labels", {})
        out = []
        for t in self.d.terminals.values():
            labels = t.params.get("labels", {})
            if self.args.list_ignores_labels or all(labels.get(k) == v for k, v in want.items()):
                out.append(t.record())
        await self.reply(rid, {"terminals": out})

    async def m_doc_get(self, rid, params):
        value, version = self.d.docs.get(params.get("name"), (None, 0))
        await self.reply(rid, {"value": value, "version": version})

    async def m_doc_set(self, rid, params):
        name = params.get("name")
        _, version = self.d.docs.get(name, (None, 0))
        if params.get("version") != version:
            await self.reply(rid, error={"code": -32010, "message": "version conflict",
                                         "data": {"kind": "version_conflict"}})
            return
        self.d.docs[name] = (params.get("value"), version + 1)
        await self.reply(rid, {"version": version + 1})

    async def m_terminal_attach(self, rid, params):
        address = params.get("terminal")
        if address in ("bench", "bench-paced", "bench-claude") and address not in self.d.terminals:
            self.d.add_bench_terminal(address)
        t, err = self.terminal_or_error(address)
        if err:
            await self.reply(rid, error=err)
            return
        if self.args.attach == "channel-zero":
            await self.reply(rid, {"channel": 0, "terminal": t.record()})
            return
        channel = self.next_channel
        self.next_channel += 1
        if self.args.attach == "bad-confirmation":
            await self.reply(rid, {"channel": channel})
            return
        ch = {"credits": self.args.window, "queue": [], "resize": params.get("resize_notifications"),
              "max_unacked": 0, "sent": 0, "closing": False, "terminal": t.address}
        self.channels[channel] = ch
        if params.get("history") and t.history:
            ch["queue"].append(t.history)
        for i in range(self.args.early_output):
            ch["queue"].append(b"early-%d" % i)
        if address == "bench-paced":
            asyncio.get_running_loop().create_task(self.paced(channel))
        elif address == "bench":
            chunk = b"b" * self.args.chunk_size
            ch["queue"].extend([chunk] * self.args.stream_chunks)
            ch["close_when_done"] = True
        elif self.args.stream_chunks:
            ch["queue"].extend([b"chunk-%d" % i for i in range(self.args.stream_chunks)])
        # Output granted before the reply is read by the client comes first.
        self.pump(channel)
        await self.flush()
        if self.args.attach_delay_ms:
            await asyncio.sleep(self.args.attach_delay_ms / 1000.0)
        await self.reply(rid, {"channel": channel, "terminal": t.record(),
                               "resize_notifications": bool(params.get("resize_notifications")),
                               "automatic_input": self.args.attach_automatic})
        self.pump(channel)
        await self.flush()

    async def paced(self, channel):
        # Latency probes: small chunks led by the send time, as CLOCK_MONOTONIC nanoseconds.
        await asyncio.sleep(0.2)
        for _ in range(self.args.paced_chunks):
            ch = self.channels.get(channel)
            if ch is None or self.closed:
                return
            ch["queue"].append(stamped_chunk(self.args.paced_size))
            self.pump(channel)
            await self.flush()
            await asyncio.sleep(self.args.pace_ms / 1000.0)
        if channel in self.channels:
            self.send(frame(channel, CLOSE, b'{"code":0}'))
            del self.channels[channel]
            await self.flush()

    # ---------------------------------------------------------------- channels
    def framed(self, channel, data):
        # A bench stream repeats one chunk: it is framed once, as a sender that frames in place
        # would not copy it either.
        cached = self.frame_cache
        if cached is not None and cached[0] == channel and cached[1] is data:
            return cached[2]
        out = frame(channel, DATA, data)
        if len(data) >= 4096:
            self.frame_cache = (channel, data, out)
        return out

    def pump(self, channel):
        ch = self.channels.get(channel)
        if ch is None:
            return
        while ch["queue"] and ch["credits"] > 0:
            data = ch["queue"].pop(0)
            ch["credits"] -= len(data) if self.args.credit_bytes else 1
            ch["sent"] += 1
            unacked = self.args.window - ch["credits"]
            ch["max_unacked"] = max(ch["max_unacked"], unacked)
            self.send(self.framed(channel, data))
        if not ch["queue"] and ch.get("close_when_done"):
            self.send(frame(channel, CLOSE, b'{"code":0}'))
            del self.channels[channel]

    async def on_channel(self, channel, kind, payload):
        event = {"dir": "frame", "channel": channel, "kind": KIND_NAMES[kind] if kind < 7 else kind,
                 "payload": payload.decode("utf-8", "replace"), "hex": payload.hex()}
        self.d.record_event(**event)
        ch = self.channels.get(channel)
        if ch is None:
            return
        if kind == CREDIT:
            (n,) = struct.unpack("<I", payload)
            ch["credits"] += n
            self.pump(channel)
        elif kind == CLOSE:
            for i in range(self.args.output_before_close):
                self.send(frame(channel, DATA, b"late-%d" % i))
            self.send(frame(channel, CLOSE, b""))
            del self.channels[channel]
        elif kind == RESIZE and ch["resize"]:
            self.send(frame(channel, RESIZE, payload))
        elif kind in (DATA, AUTO):
            text = payload.decode("utf-8", "replace")
            if text == "__close_json__":
                self.send(frame(channel, CLOSE, b'{"code": 0}'))
                del self.channels[channel]
            elif text == "__close_text__":
                self.send(frame(channel, CLOSE, b"exit"))
                del self.channels[channel]
            elif text == "__close_empty__":
                self.send(frame(channel, CLOSE, b""))
                del self.channels[channel]
            elif text == "__resize3__":
                self.send(frame(channel, RESIZE, b"\x01\x02\x03"))
                self.send(frame(channel, DATA, b"after"))
            elif text == "__drop__":
                self.close()
                return
            elif self.args.echo_all:
                # Every viewer of the terminal sees what one of them typed.
                for conn in list(self.d.open_connections):
                    for other, och in list(conn.channels.items()):
                        if och.get("terminal") == ch.get("terminal"):
                            och["queue"].append(b"echo:" + payload)
                            conn.pump(other)
                    if conn is not self:
                        await conn.flush()
            else:
                ch["queue"].append(b"echo:" + payload)
                self.pump(channel)
        await self.flush()


def stamped_chunk(size):
    stamp = b"%020d" % time.monotonic_ns()
    return stamp + b"p" * max(0, size - len(stamp))


async def paced_stream(reader, writer, args):
    await asyncio.sleep(0.2)
    try:
        for _ in range(args.paced_chunks):
            writer.write(stamped_chunk(args.paced_size))
            await writer.drain()
            await asyncio.sleep(args.pace_ms / 1000.0)
    except ConnectionError:
        pass  # the reader went away
    writer.close()


async def plain_stream(reader, writer, total, chunk):
    data = b"b" * chunk
    sent = 0
    while sent < total:
        writer.write(data)
        sent += len(data)
        await writer.drain()
    writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--hello", default="ok")
    ap.add_argument("--features", default="automatic_input,resize_notifications")
    ap.add_argument("--frame-after-hello", action="store_true")
    ap.add_argument("--stall-reads", action="store_true")
    ap.add_argument("--reverse-batch", type=int, default=0)
    ap.add_argument("--misbehave", action="append", default=[],
                    help="drop|kind7|oversize|invalid-json|silent|duplicate:METHOD")
    ap.add_argument("--status", default="ok", help="ok|no-pid|silent")
    ap.add_argument("--status-pid", type=int, default=0)
    ap.add_argument("--stop", default="ok", help="ok|refuse|never")
    ap.add_argument("--exit-delay-ms", type=int, default=0)
    ap.add_argument("--attach", default="ok", help="ok|channel-zero|bad-confirmation")
    ap.add_argument("--attach-automatic", action="store_true")
    ap.add_argument("--attach-delay-ms", type=int, default=0)
    ap.add_argument("--first-channel", type=int, default=9)
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--early-output", type=int, default=0)
    ap.add_argument("--stream-chunks", type=int, default=0)
    ap.add_argument("--chunk-size", type=int, default=65536)
    ap.add_argument("--output-before-close", type=int, default=0)
    ap.add_argument("--with-terminal", action="store_true")
    ap.add_argument("--states", default="old", help="old|live")
    ap.add_argument("--seed-foreign", action="store_true")
    ap.add_argument("--agent-terminal", action="store_true")
    ap.add_argument("--agent-screen", default="")
    ap.add_argument("--list-ignores-labels", action="store_true")
    ap.add_argument("--not-found-kind", default="terminal_not_found")
    ap.add_argument("--credit-bytes", action="store_true")
    ap.add_argument("--echo-all", action="store_true")
    ap.add_argument("--unique-names", action="store_true")
    ap.add_argument("--bench-terminals", action="store_true")
    ap.add_argument("--plain-socket", default="")
    ap.add_argument("--plain-bytes", type=int, default=0)
    ap.add_argument("--paced-socket", default="")
    ap.add_argument("--paced-chunks", type=int, default=1000)
    ap.add_argument("--paced-size", type=int, default=256)
    ap.add_argument("--pace-ms", type=float, default=2.0)
    args = ap.parse_args()

    daemon = Daemon(args)
    stop = asyncio.Event()
    daemon.shutdown = stop.set
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = await asyncio.start_unix_server(daemon.serve, path=args.socket,
                                             limit=MAX_PAYLOAD + 16)
    plain = None
    if args.plain_socket:
        if os.path.exists(args.plain_socket):
            os.unlink(args.plain_socket)
        plain = await asyncio.start_unix_server(
            lambda r, w: plain_stream(r, w, args.plain_bytes, args.chunk_size),
            path=args.plain_socket)
    paced = None
    if args.paced_socket:
        if os.path.exists(args.paced_socket):
            os.unlink(args.paced_socket)
        paced = await asyncio.start_unix_server(lambda r, w: paced_stream(r, w, args),
                                                path=args.paced_socket)
    await stop.wait()
    server.close()
    if paced:
        paced.close()
    try:
        os.unlink(args.socket)
    except OSError:
        pass
    if plain:
        plain.close()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
