#!/usr/bin/env python3
"""Whether every reader of a streamed answer gets every delta of its turn and the turn's end when large turns
of other sessions end at the same moment, and how long each stream stays open after its turn ended (counted
from when the scripted model finished that turn's reply; a stream still open at --wait is reported as such).
Two runs, each on a daemon of its own (a scripted OpenAI-compatible model, replies of --deltas deltas of
--delta-bytes bytes for the large turns):
  chat:   eight HTTP/1.1 chat SSE readers on sessions of their own, all turns started together. Four are large
          turns, which end within about a second of each other, read at --slow-rates (8 and 32 KiB/s) and as
          fast as they can (two); four are small turns (--small deltas), read at 64 and 256 KiB/s and as fast as
          they can (two).
  events: a Connect StreamEvents reader (HTTP/1.1) and an event WebSocket (/ws), both reading as fast as they
          can, while three large turns start together through chat SSE streams also read as fast as they can;
          the two event readers must see every delta and the end of all three turns.
Prints per reader: deltas got of those sent, whether it got its turn's end, how its stream ended (the last
chunk, closed without it, a WebSocket close and its code, still open) and when, after its turn ended.
Run it against a build without sanitizers.
  bench/http/turn_ends.py [--run chat|events|both] [--deltas 3000] [--delta-bytes 1000] [--small 100]
                          [--slow-rates 8,32] [--wait 1800] binary

Two runs on a Release build of main 1b3e7d00 (shared 8-core machine, load 6-23, `--wait 900`): every reader got every
delta, and every reader but the one at 8 KiB/s its turn's end whole; none was cut or ended early, and the log has no
lag line. A turn's end carries its reply about twice over (a 3 MB reply: ~6 MB of end event), which the slow readers
read at their pace: at 32 KiB/s the end began 208 s and was whole 399 / 401 s after the turn ended; at 8 KiB/s the
end began 816 s after it and was still being read (671 KB of it) at 900 s. Fast chat readers ended 0.1-1.9 s after
their turns; StreamEvents and /ws, reading as fast as they could, had all three ends 33.0 / 23.1 s and 15.5 / 12.5 s
after the last turn ended.
"""
import argparse
import base64
import json
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, LoggedDaemon, ModelService, write_openai_driver_data_dir  # noqa: E402

TAG = re.compile(rb"turntag-(big|small)-(\d+)")


class TaggedModel(ModelService):
    """Replies large or small by the tag in the prompt, and notes when each tagged reply was sent whole."""

    def __init__(self, big, small, delta_bytes):
        self.big, self.small = big, small
        self.ended = {}
        super().__init__(deltas=small, delta_bytes=delta_bytes, deltas_for=self._deltas)

    def _deltas(self, body):
        tag = TAG.search(body)
        return self.big if tag and tag.group(1) == b"big" else self.small

    def _answer(self, conn, body=b""):
        super()._answer(conn, body)
        tag = TAG.search(body)
        if tag:
            self.ended[tag.group(0).decode()] = time.monotonic()


class Reader:
    """One socket read at `rate` bytes a second (None: as fast as it can) until the daemon ends what it sends
    or `wait` passes. `finished(got)` says whether the answer is whole."""

    def __init__(self, name, sock, rate, wait, finished, mark=b"event: turn_completed\n"):
        self.name, self.sock, self.rate, self.wait, self.finished = name, sock, rate, wait, finished
        self.got = bytearray()
        self.how, self.at = "still open", None
        # When `mark` (its turn's end) was first read, and how much came after it.
        self.mark, self.mark_at, self.mark_end = mark, None, None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        start = time.monotonic()
        self.sock.settimeout(0.25)
        slot = start
        while time.monotonic() - start < self.wait:
            want = 1 << 20 if self.rate is None else max(1, self.rate // 4)
            try:
                chunk = self.sock.recv(want)
            except socket.timeout:
                chunk = None
            except OSError:
                chunk = b""
            if chunk == b"":
                self.how, self.at = "closed", time.monotonic()
                return
            if chunk:
                self.got += chunk
                if self.mark_at is None and self.mark in self.got[-(len(chunk) + len(self.mark)):]:
                    self.mark_at, self.mark_end = time.monotonic(), len(self.got)
                end = self.finished(self.got)
                if end:
                    self.how, self.at = end, time.monotonic()
                    return
            if self.rate is not None:
                slot += 0.25
                time.sleep(max(0.0, slot - time.monotonic()))


def dechunk(raw):
    """The body of a chunked HTTP/1.1 answer as far as it came, and whether its last chunk came."""
    at = raw.find(b"\r\n\r\n") + 4
    body = bytearray()
    while True:
        line_end = raw.find(b"\r\n", at)
        if line_end < 0:
            return body, False
        size = int(raw[at:line_end].split(b";")[0] or b"0", 16)
        if size == 0:
            return body, True
        if line_end + 2 + size > len(raw):
            body += raw[line_end + 2:]
            return body, False
        body += raw[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


def sse_finished(got):
    return "the last chunk" if got.endswith(b"\r\n0\r\n\r\n") else None


def chat_reader(port, session, tag, rate, wait):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"GET /api/rpc/session/chat/stream?sessionId={session}&content={tag} HTTP/1.1\r\n"
                 "host: 127.0.0.1\r\n\r\n".encode())
    return Reader(f"chat {tag} at {'full speed' if rate is None else f'{rate >> 10} KiB/s'}", sock, rate, wait,
                  sse_finished)


def chat_outcome(reader):
    """Deltas read, and whether the turn's end was read whole (its event carries the reply several times over, so
    a slow reader may be well into it)."""
    body, _ = dechunk(bytes(reader.got))
    at = body.find(b"event: turn_completed\n")
    return body.count(b"event: text_delta\n"), at >= 0 and body.find(b"\n\n", at) >= 0


def event_messages_connect(raw):
    body, _ = dechunk(raw)
    at = 0
    while at + 5 <= len(body):
        n = int.from_bytes(body[at + 1:at + 5], "big")
        if at + 5 + n > len(body):
            return
        if body[at] == 0:
            yield bytes(body[at + 5:at + 5 + n])
        at += 5 + n


def event_messages_ws(raw, close=None):
    at = raw.find(b"\r\n\r\n") + 4
    while at + 2 <= len(raw):
        op, n, head = raw[at] & 0x0F, raw[at + 1] & 0x7F, 2
        if n == 126:
            n, head = struct.unpack(">H", raw[at + 2:at + 4])[0], 4
        elif n == 127:
            n, head = struct.unpack(">Q", raw[at + 2:at + 10])[0], 10
        if at + head + n > len(raw):
            return
        payload = raw[at + head:at + head + n]
        if op == 1:
            yield payload
        elif op == 8 and close is not None:
            close.append(struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None)
        at += head + n


def tally(messages, sessions):
    """Deltas and turn ends per session among `messages` (each an event as JSON text)."""
    deltas = {s: 0 for s in sessions}
    ends = {s: False for s in sessions}
    for m in messages:
        if b'"text_delta"' not in m and b'"turn_completed"' not in m:
            continue
        event = json.loads(m)
        session = json.loads(event.get("payloadJson") or "{}").get("sessionId")
        if session not in deltas:
            continue
        if event.get("event") == "text_delta":
            deltas[session] += 1
        elif event.get("event") == "turn_completed":
            ends[session] = True
    return deltas, ends


def start_daemon(binary, root, model):
    data = os.path.join(root, "data")
    write_openai_driver_data_dir(SOURCE_DIR, data, model.base_url, binary)
    daemon = LoggedDaemon(binary, data, root, extra_env={"SPDLOG_LEVEL": "info"})
    return daemon, int(daemon.url.rsplit(":", 1)[1])


def print_stream_log(daemon, root):
    """The daemon's log lines about streamed answers and the event bus (its output and its daily log files, read
    once it stopped), when a reader lost something."""
    words = ("lag", "stream", "lost", "missed", "abort", "budget", "slow", "closing")
    lines = list(getattr(daemon, "lines", []))
    logs = os.path.join(root, "data", "logs")
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            lines += [line.rstrip("\n") for line in f]
    seen = set()
    for line in lines:
        if any(w in line.lower() for w in words) and line not in seen and len(seen) < 30:
            seen.add(line)
            print(f"    log: {line[:300]}")


def after_end(reader, model, tag):
    ended = model.ended.get(tag)
    if ended is None:
        return "its turn never ended"
    said = ""
    if reader.mark_at is not None:
        said = (f"its end began {reader.mark_at - ended:+.1f} s after its turn ended "
                f"({len(reader.got) - reader.mark_end} bytes read since), ")
    if reader.at is None:
        return said + f"still reading at {time.monotonic() - ended:.0f} s after its turn ended ({len(reader.got)} bytes read)"
    return said + f"{reader.how} {reader.at - ended:+.1f} s after its turn ended"


def run_chat(binary, args):
    model = TaggedModel(args.deltas, args.small, args.delta_bytes)
    lost = [False]
    with tempfile.TemporaryDirectory(prefix="vq-turn-ends-") as root:
        daemon, port = start_daemon(binary, root, model)
        try:
            slow = [int(r) << 10 for r in args.slow_rates.split(",")]
            plan = [("big", r) for r in slow] + [("big", None)] * (4 - len(slow)) + \
                   [("small", 64 << 10), ("small", 256 << 10), ("small", None), ("small", None)]
            sessions = [daemon.call("/api/rpc/session/chat/create", {"title": f"r{i}"})["sessionId"]
                        for i in range(len(plan))]
            time.sleep(1)
            readers = [(chat_reader(port, s, f"turntag-{size}-{i}", rate, args.wait), f"turntag-{size}-{i}", size)
                       for i, (s, (size, rate)) in enumerate(zip(sessions, plan))]
            for reader, _, _ in readers:
                reader.thread.join()
            print("chat run: eight HTTP/1.1 chat SSE readers")
            for reader, tag, size in readers:
                got, ended = chat_outcome(reader)
                want = args.deltas if size == "big" else args.small
                print(f"  {reader.name}: {got} of {want} deltas, {'its end whole' if ended else 'its end NOT whole'}, "
                      f"{after_end(reader, model, tag)}")
                lost[0] |= got != want or not ended
        finally:
            daemon.stop()
        if lost[0]:
            print_stream_log(daemon, root)


def run_events(binary, args):
    model = TaggedModel(args.deltas, args.small, args.delta_bytes)
    lost = [False]
    with tempfile.TemporaryDirectory(prefix="vq-turn-ends-") as root:
        daemon, port = start_daemon(binary, root, model)
        try:
            sessions = [daemon.call("/api/rpc/session/chat/create", {"title": f"e{i}"})["sessionId"] for i in range(3)]
            tags = [f"turntag-big-{i}" for i in range(3)]
            events = socket.create_connection(("127.0.0.1", port))
            events.sendall(b"POST /velquine.v1.HostService/StreamEvents HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                           b"content-type: application/json\r\ncontent-length: 2\r\n\r\n{}")
            ws = socket.create_connection(("127.0.0.1", port))
            ws.sendall(("GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                        "sec-websocket-key: " + base64.b64encode(b"0123456789abcdef").decode() +
                        "\r\nsec-websocket-version: 13\r\n\r\n").encode())
            time.sleep(0.5)

            # The event readers stop once every turn's end came (looked for cheaply; counted carefully below).
            def every_end(messages):
                def finished(got):
                    if got.endswith(b"\r\n0\r\n\r\n"):
                        return "the last chunk"
                    if got.count(b'"turn_completed"') < len(sessions):
                        return None
                    return "every end" if all(tally(messages(bytes(got)), sessions)[1].values()) else None
                return finished

            event_reader = Reader("StreamEvents (HTTP/1.1)", events, None, args.wait, every_end(event_messages_connect))
            ws_reader = Reader("event WebSocket", ws, None, args.wait, every_end(event_messages_ws))
            chats = [chat_reader(port, s, t, None, args.wait) for s, t in zip(sessions, tags)]
            for r in chats:
                r.thread.join()
            # What the event readers still lack may arrive after the chat streams ended.
            deadline = time.monotonic() + 60
            for r in (event_reader, ws_reader):
                r.thread.join(max(0.0, deadline - time.monotonic()))
            print("events run: three large turns, StreamEvents and /ws readers reading as fast as they can")
            for r, t in zip(chats, tags):
                got, ended = chat_outcome(r)
                lost[0] |= got != args.deltas or not ended
                print(f"  {r.name}: {got} of {args.deltas} deltas, {'its end whole' if ended else 'its end NOT whole'}, "
                      f"{after_end(r, model, t)}")
            last_end = max(model.ended.values()) if model.ended else None
            for r, messages in ((event_reader, list(event_messages_connect(bytes(event_reader.got)))),
                                (ws_reader, None)):
                close = []
                if messages is None:
                    messages = list(event_messages_ws(bytes(r.got), close))
                deltas, ends = tally(messages, sessions)
                per = ", ".join(f"turn {i}: {deltas[s]} deltas{' + end' if ends[s] else ' NO END'}"
                                for i, s in enumerate(sessions))
                when = ("still reading" if r.at is None else
                        f"{r.how} {r.at - last_end:+.1f} s after the last turn ended" if last_end else r.how)
                print(f"  {r.name}: {per}; {when}" + (f"; closed with {close[0]}" if close else ""))
                lost[0] |= not all(ends.values()) or any(d != args.deltas for d in deltas.values())
            events.close()
            ws.close()
        finally:
            daemon.stop()
        if lost[0]:
            print_stream_log(daemon, root)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--run", choices=("chat", "events", "both"), default="both")
    parser.add_argument("--deltas", type=int, default=3000)
    parser.add_argument("--delta-bytes", type=int, default=1000)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--slow-rates", default="8,32")
    parser.add_argument("--wait", type=float, default=1800)
    parser.add_argument("binary")
    args = parser.parse_args()
    if args.run in ("chat", "both"):
        run_chat(args.binary, args)
    if args.run in ("events", "both"):
        run_events(args.binary, args)


if __name__ == "__main__":
    main()
