#!/usr/bin/env python3
"""Resident memory and stored bytes of one turn whose model reads a large workspace file with `file.read`.
A scripted OpenAI-compatible model asks for the whole file (its wire name is that of `file.hash_read`, which serves `file.read`) (MIB MiB of text lines) in its first answer
and ends the turn in its second. Prints the daemon's RSS before the turn and its peak during it (sampled
every 20 ms), what the data directory's databases grew by, and the size of the model's two requests (the
second carries the tool's result). Run it against a build without sanitizers.
  bench/http/large_read_memory.py [--mib 50] binary [binary ...]

One run, Release builds side by side, 50 MiB: before whole reads were bounded (9f9ed5a1) +95.7 MiB RSS at the
peak, databases +0.17 MiB, the model's second request 30,851 bytes; after (whole reads up to 8 MiB, larger files
described, parts read in 1 MiB blocks) +47.3 MiB, +0.16 MiB, 27,753 bytes.
"""
import argparse
import glob
import json
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, Daemon, ModelService, PeakRss, write_openai_driver_data_dir  # noqa: E402


class ReadingModel(ModelService):
    """Its first answer calls file.read on "big.log"; every later one is text."""

    def __init__(self):
        super().__init__(deltas=3)
        self.answered = 0

    def _answer(self, conn, body=b""):
        self.answered += 1
        if self.answered > 1:
            return super()._answer(conn, body)
        call = {"index": 0, "id": "call_1", "type": "function",
                "function": {"name": "_velquine_core_file_hash_read", "arguments": json.dumps({"path": "big.log"})}}
        events = [{"role": "assistant", "content": None, "tool_calls": [call]}]
        body = b""
        for delta in events:
            chunk = {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
                     "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
            body += b"data: " + json.dumps(chunk).encode() + b"\n\n"
        done = {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
                "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}
        body += b"data: " + json.dumps(done).encode() + b"\n\ndata: [DONE]\n\n"
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: %d\r\n\r\n" % len(body)
                     + body)


def stored_bytes(data):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(data, "**", "*.db*"), recursive=True)
               if os.path.isfile(p))


def run(binary, mib):
    with tempfile.TemporaryDirectory(prefix="vq-large-read-") as root:
        service = ReadingModel()
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url, binary)
        workspace = os.path.join(data, "workspaces", "default")
        os.makedirs(workspace, exist_ok=True)
        line = b"%08d " + b"x" * 90 + b"\n"
        with open(os.path.join(workspace, "big.log"), "wb") as f:
            for i in range(mib * (1 << 20) // 100):
                f.write(line % i)
        daemon = Daemon(binary, data, root)
        try:
            session = daemon.call("/api/rpc/session/chat/create", {"title": "read"})["sessionId"]
            time.sleep(1.0)
            before, stored_before = daemon.status()["VmRSS"], stored_bytes(data)
            peak = PeakRss(daemon)
            url = f"{daemon.url}/api/rpc/session/chat/stream?sessionId={session}&content=read%20it"
            with urllib.request.urlopen(url, timeout=300) as answer:
                streamed = answer.read()
            time.sleep(1.0)
            top = peak.stop()
            grown = stored_bytes(data) - stored_before
            second = service.sizes[1] if len(service.sizes) > 1 else None
            first = service.sizes[0] if service.sizes else None
            print(f"{binary}: RSS {before / 1024:.1f} MiB before, peak {top / 1024:.1f} MiB "
                  f"(+{(top - before) / 1024:.1f} MiB); databases +{grown / 2**20:.2f} MiB; "
                  f"model requests {first} then {second} bytes; answer {len(streamed)} bytes")
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=50)
    parser.add_argument("binary", nargs="+")
    args = parser.parse_args()
    for binary in args.binary:
        run(binary, args.mib)


if __name__ == "__main__":
    main()
