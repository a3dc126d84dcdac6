#!/usr/bin/env python3
"""A scripted OpenAI-compatible model for the HTTP benchmarks, on loopback.

POST /v1/chat/completions streams one answer of DELTAS text deltas of DELTA_BYTES bytes each
(server-sent events, then a finish reason and "data: [DONE]"); GET /v1/models lists
"fake-model". Prints "port N" on standard output once it listens.
  bench/http/mock_model.py [deltas] [delta-bytes]
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DELTAS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
DELTA_BYTES = int(sys.argv[2]) if len(sys.argv) > 2 else 3072


def event(data):
    return b"data: " + json.dumps(data, separators=(",", ":")).encode() + b"\n\n"


def chunk(choices):
    return {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "fake-model", "choices": choices}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = json.dumps({"object": "list", "data": [{"id": "fake-model", "object": "model", "owned_by": "bench"}]})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        out = [event(chunk([{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}]))]
        for i in range(DELTAS):
            # Distinct text per delta, so nothing downstream can share one buffer.
            head = "%06d " % i
            text = head + ("x" * (DELTA_BYTES - len(head) - 1)) + "\n"
            out.append(event(chunk([{"index": 0, "delta": {"content": text}, "finish_reason": None}])))
        out.append(event(chunk([{"index": 0, "delta": {}, "finish_reason": "stop"}])))
        usage = chunk([])
        usage["usage"] = {"prompt_tokens": 10, "completion_tokens": DELTAS, "total_tokens": 10 + DELTAS}
        out.append(event(usage))
        out.append(b"data: [DONE]\n\n")
        for piece in out:
            self.wfile.write(piece)
        self.wfile.flush()
        self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
