#!/usr/bin/env python3
"""What content from outside costs the daemon: files that are not what a tool expects, and a
remote service's oversized answer. Run it against a build without sanitizers.
  bench/http/outside_content.py [--only sparse,fifo,sigterm,media] binary

- sparse: a one-byte `file.write` over a 2 GiB sparse workspace file (direct tool RPC): RSS before,
  at the peak (sampled every 5 ms) and after, and the call's time.
- fifo: a batch `file.write`, a `file.hash_patch` and a `file.read` whose target is a FIFO, each
  timed to its answer; then 64 such calls at once while health and session create are timed.
- sigterm: SIGTERM while 64 FIFO calls are in flight and a shell command blocks reading a FIFO
  nobody writes: time from the signal to the process's exit.
- media: a turn's video submission answered by a loopback service with 768 MiB of JSON as fast as
  the socket takes it: RSS before and at the peak, and the time from the service having sent more
  than the bound (32 MiB) to the daemon ending the transfer (the service's send failing). A first
  turn warms the driver up, so the figures are the answer's own.

One run, Release, main 837e6fb3 with the channel and plugin-media bounds: sparse 7 ms, RSS 23.6 -> 23.6 MiB peak
(+0.1); FIFO batch write 3.3 ms, patch 3.5 ms, read 3.4 ms, 64 at once all answered in 91 ms with health 8.8 ms
and session create 10.9 ms meanwhile; SIGTERM with a shell command blocked on a FIFO: exit 0 after 5.04 s (the
server's drain of the request in flight); media 768 MiB: transfer ended 7 ms after the service passed the bound
(35 MiB sent), RSS 44.7 -> 79.1 MiB peak (+34.5).
"""
import argparse
import concurrent.futures
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, Daemon, ModelService, PeakRss, write_openai_driver_data_dir  # noqa: E402

MIB = 1 << 20


def run_tool(daemon, tool, arguments, timeout=60):
    return daemon.call("/api/rpc/tool/execution/run", {"tool": tool, "arguments": arguments}, timeout=timeout)


def workspace_of(daemon, data):
    """The folder direct tool calls write into: found by the marker a call writes."""
    run_tool(daemon, "@velquine.core:file.write", {"path": "bench-marker-5e1.txt", "content": "here"})
    for root, _, files in os.walk(data):
        if "bench-marker-5e1.txt" in files:
            return root
    raise RuntimeError("the marker was not written")


def descendants(pid):
    """The processes below `pid` (its commands, blocked or not)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    below, grew = set(), True
    while grew:
        grew = False
        for child, parent in parents.items():
            if child not in below and (parent == pid or parent in below):
                below.add(child)
                grew = True
    return below


def timed(fn):
    start = time.monotonic()
    out = fn()
    return (time.monotonic() - start) * 1000.0, out


def started(binary, root, data=None, extra_env=None):
    data = data or os.path.join(root, "data")
    os.makedirs(data, exist_ok=True)
    return Daemon(binary, data, root, extra_env=extra_env), data


def sparse(binary):
    with tempfile.TemporaryDirectory(prefix="vq-outside-") as root:
        daemon, data = started(binary, root)
        try:
            ws = workspace_of(daemon, data)
            with open(os.path.join(ws, "big.bin"), "wb") as f:
                f.truncate(2 << 30)
            time.sleep(1)
            before = daemon.status()["VmRSS"] / 1024.0
            peak = PeakRss(daemon, 0.005)
            ms, out = timed(lambda: run_tool(daemon, "@velquine.core:file.write", {"path": "big.bin", "content": "x"}))
            top = peak.stop() / 1024.0
            time.sleep(3)
            after = daemon.status()["VmRSS"] / 1024.0
            size = os.path.getsize(os.path.join(ws, "big.bin"))
            print(f"sparse: 1-byte file.write over 2 GiB: {ms:.0f} ms, success={out.get('success')}, size now {size}; "
                  f"RSS {before:.1f} -> peak {top:.1f} (+{top - before:.1f} MiB) -> 3 s after {after:.1f} MiB")
        finally:
            daemon.stop()


def fifo_calls():
    batch = {"files": [{"path": "a.txt", "content": "new a"}, {"path": "pipe", "content": "x"}]}
    return [("file.write batch", "@velquine.core:file.write", batch),
            ("file.hash_patch", "@velquine.core:file.hash_patch", {"path": "pipe", "old_text": "a", "new_text": "b"}),
            ("file.read", "@velquine.core:file.hash_read", {"path": "pipe"})]


def fifo(binary):
    with tempfile.TemporaryDirectory(prefix="vq-outside-") as root:
        daemon, data = started(binary, root)
        try:
            ws = workspace_of(daemon, data)
            os.mkfifo(os.path.join(ws, "pipe"))
            for label, tool, args in fifo_calls():
                ms, out = timed(lambda: run_tool(daemon, tool, args))
                text = json.dumps(out)[:160]
                print(f"fifo: {label}: answered in {ms:.1f} ms: {text}")
            calls = fifo_calls()
            with concurrent.futures.ThreadPoolExecutor(max_workers=80) as pool:
                start = time.monotonic()
                futures = [pool.submit(run_tool, daemon, *calls[i % 3][1:]) for i in range(64)]
                health_ms, _ = timed(lambda: urllib.request.urlopen(daemon.url + "/api/health", timeout=60).read())
                create_ms, created = timed(lambda: daemon.call("/api/rpc/session/chat/create"))
                for f in futures:
                    f.result()
                all_ms = (time.monotonic() - start) * 1000.0
            print(f"fifo: 64 FIFO calls at once all answered in {all_ms:.0f} ms; meanwhile health {health_ms:.1f} ms, "
                  f"session create {create_ms:.1f} ms ({'ok' if created.get('id') else created})")
            print(f"fifo: pipe still a FIFO: {os.path.exists(os.path.join(ws, 'pipe'))}, "
                  f"a.txt written: {os.path.exists(os.path.join(ws, 'a.txt'))}")
        finally:
            daemon.stop()


def sigterm(binary):
    with tempfile.TemporaryDirectory(prefix="vq-outside-") as root:
        daemon, data = started(binary, root)
        ws = workspace_of(daemon, data)
        os.mkfifo(os.path.join(ws, "pipe"))
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=80)
        shell = pool.submit(lambda: run_tool(daemon, "@velquine.core:shell.run", {"command": "read line < pipe; echo $line"}, timeout=120))
        calls = fifo_calls()
        for i in range(64):
            pool.submit(run_tool, daemon, *calls[i % 3][1:])
        time.sleep(2)  # the shell command is blocked in its read by now
        blocked = len(descendants(daemon.pid))
        start = time.monotonic()
        daemon.proc.send_signal(signal.SIGTERM)
        code = daemon.proc.wait(timeout=60)
        ms = (time.monotonic() - start) * 1000.0
        print(f"sigterm: with a shell command blocked reading a FIFO ({blocked} processes below the daemon) and 64 FIFO calls sent: exit {code} "
              f"{ms:.0f} ms after SIGTERM")
        pool.shutdown(wait=False, cancel_futures=True)
        del shell


class VideoCallingModel(ModelService):
    """Its first answer calls video.generate; every later one is text."""

    def __init__(self):
        super().__init__(deltas=3)
        self.answered = 0

    def _answer(self, conn, body=b""):
        self.answered += 1
        if self.answered != 2:  # the first turn warms the driver up; the second asks for the video
            return super()._answer(conn, body)
        args = {"prompt": "a cat surfing at dawn", "aspectRatio": "16:9"}
        call = {"index": 0, "id": "call_v", "type": "function",
                "function": {"name": "_at_velquine_dot_core_colon_video_dot_generate", "arguments": json.dumps(args)}}
        events = [{"role": "assistant", "content": None, "tool_calls": [call]}]
        body = b""
        for delta in events:
            data = {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
                    "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
            body += ("data: " + json.dumps(data) + "\n\n").encode()
        data = {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
                "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}
        body += ("data: " + json.dumps(data) + "\n\ndata: [DONE]\n\n").encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: %d\r\n\r\n"
                     % len(body) + body)


class HugeVideoService:
    """POST /v1/videos answers 200 with `size` bytes of one JSON text, sent as fast as the socket
    takes them; notes when more than `bound` bytes had been sent and when a send failed."""

    def __init__(self, size, bound):
        self.size, self.bound = size, bound
        self.passed_at = self.ended_at = None
        self.sent = 0
        self.done = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            rest += conn.recv(65536)
        piece = b"p" * MIB
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n{\"pad\":\""
                         % self.size)
            self.sent = 9
            while self.sent + len(piece) <= self.size:
                conn.sendall(piece)
                self.sent += len(piece)
                if self.passed_at is None and self.sent > self.bound:
                    self.passed_at = time.monotonic()
        except OSError:
            self.ended_at = time.monotonic()
        finally:
            conn.close()
            self.done.set()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/v1"


def media(binary, mib):
    with tempfile.TemporaryDirectory(prefix="vq-outside-") as root:
        model = VideoCallingModel()
        video = HugeVideoService(mib * MIB, 32 * MIB)
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, model.base_url, binary)
        providers_file = os.path.join(data, "plugin", "datas", "@velquine.core", "config.json")
        with open(providers_file) as f:
            providers = json.load(f)
        for p in providers["providers"]:
            if p.get("name") == "local-llm":
                p["protocols"] = ["openai-compatible"]
        providers["providers"].append({
            "name": "media-local", "enabled": True, "baseUrl": video.base_url, "protocols": ["openai-compatible"],
            "accounts": [{"id": "acc-m", "key": "sk-media", "enabled": True}],
            "modelObjects": [{"id": "vid-1", "category": "video", "protocol": "openai-compatible"}]})
        with open(providers_file, "w") as f:
            json.dump(providers, f)
        models_file = os.path.join(data, "core", "models.json")
        with open(models_file) as f:
            models = json.load(f)
        models["categories"]["video"] = {"defaultPrimary": {"providerInstanceId": "media-local", "modelId": "vid-1",
                                                            "wireProtocol": "openai-compatible"}}
        with open(models_file, "w") as f:
            json.dump(models, f)
        daemon = Daemon(binary, data, root)
        try:
            session = daemon.call("/api/rpc/session/chat/create")["id"]
            daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "hello"})
            model.wait_requests(1)
            time.sleep(3)
            before = daemon.status()["VmRSS"] / 1024.0
            peak = PeakRss(daemon, 0.005)
            daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "make a video"})
            if not video.done.wait(120):
                print("media: the submission never ended")
            top = peak.stop() / 1024.0
            time.sleep(3)
            after = daemon.status()["VmRSS"] / 1024.0
            if video.ended_at and video.passed_at:
                cut = f"transfer ended {(video.ended_at - video.passed_at) * 1000.0:.0f} ms after the service had " \
                      f"sent past the bound, at {video.sent / MIB:.0f} MiB sent"
            else:
                cut = f"the service sent everything ({video.sent / MIB:.0f} MiB)"
            print(f"media: {mib} MiB answer: {cut}; RSS {before:.1f} -> peak {top:.1f} (+{top - before:.1f} MiB) "
                  f"-> 3 s after {after:.1f} MiB")
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="sparse,fifo,sigterm,media")
    parser.add_argument("--mib", type=int, default=768)
    parser.add_argument("binary")
    args = parser.parse_args()
    which = args.only.split(",")
    if "sparse" in which:
        sparse(args.binary)
    if "fifo" in which:
        fifo(args.binary)
    if "sigterm" in which:
        sigterm(args.binary)
    if "media" in which:
        media(args.binary, args.mib)


if __name__ == "__main__":
    main()
