#!/usr/bin/env python3
"""An OpenAI-compatible model server on loopback, standing in for the cloud model service.

  fake_model_server.py PORT_FILE REQUEST_LOG [BEARER]

Serves GET /v1/models (an OpenAI-style list whose one model is flagged as the default, with a
provider prefix in its id) and POST /v1/chat/completions, streamed as Server-Sent Events when
the request asks for "stream", else as one JSON answer. Every answer says REPLY_WORD and names
the last user message's length, so a caller can tell the answer came from here. With BEARER
given, a request without "Authorization: Bearer BEARER" gets 401. Each request is appended to
REQUEST_LOG as one JSON line (method, path, authorization, body). The bound port is written to
PORT_FILE once the server listens."""
import http.server
import json
import os
import sys
import threading

MODEL = "fake/echo-1"
REPLY_WORD = "pelican"
port_file, request_log = sys.argv[1], sys.argv[2]
bearer = sys.argv[3] if len(sys.argv) > 3 else None
log_lock = threading.Lock()


def last_user_text(body):
    for message in reversed(body.get("messages") or []):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, str):
                return content
            if isinstance(content, list):
                return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "authorization": self.headers.get("Authorization"), "body": body}
        with log_lock, open(request_log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, doc):
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        if bearer is None or self.headers.get("Authorization") == "Bearer " + bearer:
            return True
        self.answer(401, {"error": {"message": "invalid session", "type": "unauthorized"}})
        return False

    def do_GET(self):
        self.record(None)
        if not self.authorised():
            return
        if self.path.split("?")[0] != "/v1/models":
            self.answer(404, {"error": {"message": "no such route"}})
            return
        self.answer(200, {"object": "list", "data": [
            {"id": MODEL, "object": "model", "created": 1, "owned_by": "fake", "default": True}]})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        self.record(body)
        if not self.authorised():
            return
        if self.path.split("?")[0] != "/v1/chat/completions" or not isinstance(body, dict):
            self.answer(404, {"error": {"message": "no such route"}})
            return
        text = f"{REPLY_WORD} heard {len(last_user_text(body))} characters"
        usage = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}
        model = body.get("model") or MODEL
        if not body.get("stream"):
            self.answer(200, {
                "id": "chatcmpl-fake", "object": "chat.completion", "created": 1, "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": text}}],
                "usage": usage})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(choices, extra=None):
            doc = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1,
                   "model": model, "choices": choices}
            doc.update(extra or {})
            self.wfile.write(b"data: " + json.dumps(doc).encode() + b"\n\n")
            self.wfile.flush()

        event([{"index": 0, "delta": {"role": "assistant", "content": ""},
                "finish_reason": None}])
        for word in text.split(" "):
            piece = word if word == REPLY_WORD else " " + word
            event([{"index": 0, "delta": {"content": piece}, "finish_reason": None}])
        event([{"index": 0, "delta": {}, "finish_reason": "stop"}])
        options = body.get("stream_options")
        if isinstance(options, dict) and options.get("include_usage"):
            event([], {"usage": usage})
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tmp = port_file + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, port_file)
server.serve_forever()
