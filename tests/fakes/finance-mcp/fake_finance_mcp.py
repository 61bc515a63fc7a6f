#!/usr/bin/env python3
"""A finance MCP server on standard input and output, for the finance service's tests.

Arguments: the tool names it lists (comma-separated), then options:
  --page-size N   tools per tools/list page (cursor paging); default: all on one page
  --endless       keep returning a cursor forever
  --pid-file P    write this process's pid to P

tools/call answers by the call's arguments: {"text": "..."} is the text item it returns
(default "ok <tool>"), {"is_error": true} sets isError, {"exit": true} exits at once.
"""
import json
import os
import sys


def main():
    args = sys.argv[1:]
    tools = [t for t in (args[0].split(",") if args else []) if t]
    page_size = len(tools) or 1
    endless = False
    i = 1
    while i < len(args):
        if args[i] == "--page-size":
            page_size = int(args[i + 1])
            i += 2
        elif args[i] == "--endless":
            endless = True
            i += 1
        elif args[i] == "--pid-file":
            with open(args[i + 1], "w") as f:
                f.write(str(os.getpid()))
            i += 2
        else:
            i += 1

    def reply(msg_id, result=None, error=None):
        out = {"jsonrpc": "2.0", "id": msg_id}
        if error is not None:
            out["error"] = error
        else:
            out["result"] = result
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        method = msg.get("method")
        msg_id = msg.get("id")
        if msg_id is None:
            continue  # notifications
        params = msg.get("params") or {}
        if method == "initialize":
            reply(msg_id, {"protocolVersion": params.get("protocolVersion", "2025-03-26"),
                           "capabilities": {"tools": {}},
                           "serverInfo": {"name": "fake-finance", "version": "1"}})
        elif method == "tools/list":
            start = int(params.get("cursor") or 0)
            page = tools[start:start + page_size]
            result = {"tools": [{"name": t, "description": "tool " + t,
                                 "inputSchema": {"type": "object"}} for t in page]}
            if endless or start + page_size < len(tools):
                result["nextCursor"] = str(start + page_size)
            reply(msg_id, result)
        elif method == "tools/call":
            a = params.get("arguments") or {}
            if a.get("exit"):
                sys.exit(0)
            text = a.get("text", "ok " + params.get("name", ""))
            reply(msg_id, {"content": [{"type": "text", "text": text}],
                           "isError": bool(a.get("is_error", False))})
        elif method == "ping":
            reply(msg_id, {})
        else:
            reply(msg_id, error={"code": -32601, "message": "Method not found"})


if __name__ == "__main__":
    main()
