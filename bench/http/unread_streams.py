#!/usr/bin/env python3
"""Resident memory of a daemon while streamed answers are left unread. SESSIONS sessions run turns
one after another for SECONDS seconds, each reply DELTAS text deltas of DELTA_BYTES bytes (a
scripted OpenAI-compatible model), through chat streams that are read. The control run does only
that; the measured run also opens five event streams that are never read: the Connect event
stream over HTTP/1.1 with a small receive buffer, the same over HTTP/2 on a connection never read
and on one that reads but never grants window, and the chat stream over HTTP/1.1 and over HTTP/2
(a connection never read). Prints the daemon's RSS at the start, its peak and at the end of each
run, and when each unread stream was ended by the daemon (its socket closed on the daemon's side,
or, for the connection that reads, RST_STREAM or GOAWAY received). Run it against a build without
sanitizers.
  bench/http/unread_streams.py [--seconds 60] [--sessions 4] [--deltas 100] [--delta-bytes 2000] [--rounds 1] binary

With --ws N the measured run opens N event WebSockets instead of the five streams (one alone is never read;
of several, every other one is never read, the rest read as they come), prints when the daemon let go of the
never-read ones, the longest health and session-create answers during the run, and the RSS --settle seconds
after the turns stopped and every socket closed (the control run's too).

With --slow (defaults then --deltas 3000 --delta-bytes 1000 --seconds 40) nothing is left unread: clients read
slowly but steadily. Three chat streams over HTTP/1.1 read at 8, 64 and 256 KiB a second, each starting its
own turn; then a StreamEvents stream read at 1 MiB a second through one turn; then an HTTP/2 StreamEvents
stream with a 16 KiB window opened again every 3 KiB read, 64 KiB a second, through one turn. Prints for each
whether it was ended, got the end of its turn, or was still reading when the time was up.

One run each, Release builds side by side on a loaded shared 8-core machine, before (every answer judged by
the room it leaves, the WebSocket unbounded) and after (one rule judging clients by progress, a 128 MiB budget):
  --ws 1:    +353.5 MiB over the control, the socket never let go -> -22.1 MiB, let go after 5.2 s.
  --ws 1000 --seconds 40: peak 1911.7 MiB, none of the 500 never-read sockets let go, health up to 1328 ms,
             session create 460 ms, +803.9 MiB 30 s after -> peak 1070.1 MiB, all let go after 8.3-9.4 s,
             health 908 ms, session create 223 ms, +480.4 MiB 30 s after (short of the aim: 256 MiB, 250 ms).
  --slow:    chat streams at 8/64/256 KiB/s ended after 3/3/2 s, StreamEvents at 1 MiB/s after 2 s, the HTTP/2
             reader reset after 3.2 s -> 8 KiB/s ended after 3 s, 64 KiB/s after 38 s, 256 KiB/s still reading
             at 40 s (9.9 MiB), StreamEvents got the end of its turn (30.3 MiB), HTTP/2 still reading at 40 s.

Later, side by side, before and after a loopback client's reads count as its progress (looked up in its own
socket), a write waiting for room is timed by that progress, and the WebSocket writer's gathered frames count
against the budget (waiting clients copying no frame and holding no envelope):
  --ws 1000 --seconds 40: peak 1334.5 -> 838.0 MiB, health 235 -> 164 ms, session create 82 -> 69 ms,
             +84.6 -> +74.5 MiB 30 s after (the control runs themselves keep ~+175 MiB: their turns).
  --slow:    chat stream at 8 KiB/s ended after 2 s and at 64 KiB/s after 38 s -> both still reading at 40 s.

Later, side by side, before and after each channel of the event bus also lets its oldest envelopes go past 32 MiB
held for readers behind, an event's WebSocket frame is shared by every client (referred to by each connection's
gathered writes, counted once against the budget, taken from the ring without copying the envelope), and short
turns add up to a trim once turns pause:
  --ws 1000 --seconds 40: peak 811.6 -> 204.2 MiB (control 203.6 -> 190.8), health 153 -> 171 ms, session
             create 86 -> 69 ms, +96.7 -> +96.6 MiB 30 s after (the control run: +165.9 -> +65.9 MiB).

Later, side by side, before and after a trim after a burst first replaces the runtime's worker threads (their
per-thread caches of freed chunks pinned a page each), idle database connections empty their page caches, the
listener forgets a connection as it ends, the WebAssembly compiler's per-thread contexts go with an engine of
their own and event ordinals allocate nothing per event:
  --ws 1000 --seconds 40: +94.7 -> +43.1 MiB 30 s after (the control run: +66.0 -> +48.0 MiB), peak 202.7 ->
             184.8 MiB, health 195 -> 171 ms, session create 92 -> 65 ms.

On a shared 8-core machine, Release build, defaults: first +409.8 MiB over the control, the HTTP/1.1 streams and
the never-read HTTP/2 connection never ended. With each answer's queue bound (2 MiB, then at most 1 s for room)
and the send-stall rule on every streamed answer, `--rounds 3`:
+22.7 / +32.1 / +33.4 MiB, the control itself peaking at 258-284 MiB. Sampling RSS each second put most of that
in the first second: every turn that started before the provider driver's first compile ended compiled it
again. With one compile per component, a client that takes nothing ended after 250 ms of the wait and an
HTTP/1.1 connection closed at its abort even mid-write:
-2.2 / +0.4 / -13.8 MiB (control peaks 231-241 MiB).
"""
import argparse
import base64
import resource
import selectors
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, Daemon, ModelService, PeakRss, write_openai_driver_data_dir  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """An HPACK literal field without indexing, with a new name (lengths below 127)."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_request(method, path, port, extra=()):
    block = literal(":method", method) + literal(":scheme", "http") + literal(":path", path)
    block += literal(":authority", f"127.0.0.1:{port}")
    for name, value in extra:
        block += literal(name, value)
    return block


def connect(port, small_receive_buffer):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sock.connect(("127.0.0.1", port))
    return sock


def daemon_side_open(daemon_port, client_port):
    """Whether the daemon still holds its end of the connection from `client_port` (an end it
    closed lingers as an orphan without an inode until the kernel gives up on it)."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if int(local.split(":")[1], 16) == daemon_port and int(remote.split(":")[1], 16) == client_port:
                return inode != "0"
    return False


class UnreadStreams:
    """The five unread streams; `ended` maps each name to the seconds from its opening to its end."""

    def __init__(self, port, chat_sessions):
        self.port = port
        self.ended = {}
        self.opened = time.monotonic()
        self.socks = {}
        events = (b"POST /velquine.v1.HostService/StreamEvents HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                  b"content-type: application/json\r\ncontent-length: 2\r\n\r\n{}")
        self._open("events over HTTP/1.1", events, True)
        chat = (f"GET /api/rpc/session/chat/stream?sessionId={chat_sessions[0]}&content=unread HTTP/1.1\r\n"
                "host: 127.0.0.1\r\n\r\n").encode()
        self._open("chat over HTTP/1.1", chat, True)
        wide = frame(4, 0, 0, struct.pack(">HI", 4, 0x7FFFFFFF)) + frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
        events_h2 = (frame(1, 4, 1, h2_request("POST", "/velquine.v1.HostService/StreamEvents", port,
                                               [("content-type", "application/json")])) + frame(0, 1, 1, b"{}"))
        self._open("events over HTTP/2, never read", PREFACE + wide + events_h2, True)
        chat_h2 = frame(1, 5, 1, h2_request("GET", f"/api/rpc/session/chat/stream?sessionId={chat_sessions[1]}"
                                            "&content=unread", port))
        self._open("chat over HTTP/2, never read", PREFACE + wide + chat_h2, True)
        self._open("events over HTTP/2, window shut", PREFACE + frame(4, 0, 0) + events_h2, False)
        self._stop = False
        self._reader = threading.Thread(target=self._read_shut, daemon=True)
        self._reader.start()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _open(self, name, request, small):
        sock = connect(self.port, small)
        sock.sendall(request)
        self.socks[name] = sock

    def _read_shut(self):
        """Reads the connection that reads, and notes RST_STREAM or GOAWAY (or its close)."""
        name = "events over HTTP/2, window shut"
        sock, pending = self.socks[name], b""
        sock.settimeout(0.2)
        while not self._stop and name not in self.ended:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.ended.setdefault(name, time.monotonic() - self.opened)
                return
            pending += chunk
            while len(pending) >= 9:
                length = int.from_bytes(pending[:3], "big")
                if len(pending) < 9 + length:
                    break
                if pending[3] in (3, 7):  # RST_STREAM, GOAWAY
                    self.ended.setdefault(name, time.monotonic() - self.opened)
                pending = pending[9 + length:]

    def _watch(self):
        while not self._stop:
            for name, sock in self.socks.items():
                if name in self.ended or "window shut" in name:
                    continue
                if not daemon_side_open(self.port, sock.getsockname()[1]):
                    self.ended[name] = time.monotonic() - self.opened
            time.sleep(0.2)

    def report(self):
        for name in self.socks:
            at = self.ended.get(name)
            print(f"  {name}: " + (f"ended after {at:.1f} s" if at is not None else "still open"))

    def close(self):
        self._stop = True
        self._reader.join()
        self._watcher.join()
        for sock in self.socks.values():
            sock.close()


def run(binary, args, with_unread):
    with tempfile.TemporaryDirectory(prefix="vq-unread-") as root:
        service = ModelService(deltas=args.deltas, delta_bytes=args.delta_bytes)
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url, binary)
        daemon = Daemon(binary, data, root)
        try:
            sessions = [daemon.call("/api/rpc/session/chat/create", {"title": f"s{i}"})["sessionId"]
                        for i in range(args.sessions + 2)]
            time.sleep(1)
            start = daemon.status()["VmRSS"]
            stop = threading.Event()
            turns = [0]

            def drive(session):
                n = 0
                while not stop.is_set():
                    url = f"{daemon.url}/api/rpc/session/chat/stream?sessionId={session}&content=turn{n}"
                    try:
                        with urllib.request.urlopen(url, timeout=120) as answer:
                            answer.read()
                    except urllib.error.HTTPError as e:
                        if e.code != 409:  # the last turn is still being put away
                            raise
                        time.sleep(0.02)
                        continue
                    n += 1
                    turns[0] += 1

            peak = PeakRss(daemon, 0.1)
            port = int(daemon.url.rsplit(":", 1)[1])
            if not with_unread:
                unread = None
            elif args.ws:
                unread = WebSockets(port, args.ws, daemon)
            else:
                unread = UnreadStreams(port, sessions[-2:])
            drivers = [threading.Thread(target=drive, args=(s,), daemon=True) for s in sessions[:args.sessions]]
            for d in drivers:
                d.start()
            time.sleep(args.seconds)
            stop.set()
            for d in drivers:
                d.join()
            end = daemon.status()["VmRSS"]
            top = peak.stop()
            label = ("with five unread streams" if not args.ws else f"with {args.ws} WebSockets") if with_unread else "control"
            print(f"{label}: {turns[0]} turns; RSS start {start / 1024:.1f} MiB, peak {top / 1024:.1f} MiB, "
                  f"end {end / 1024:.1f} MiB")
            if unread:
                unread.report()
                unread.close()
            if args.ws:
                time.sleep(args.settle)
                settled = daemon.status()["VmRSS"]
                print(f"  RSS {args.settle:.0f} s after: {settled / 1024:.1f} MiB ({(settled - start) / 1024:+.1f} MiB)")
            return top
        finally:
            daemon.stop()


WS_UPGRADE = ("GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
              "sec-websocket-key: " + base64.b64encode(b"0123456789abcdef").decode() +
              "\r\nsec-websocket-version: 13\r\n\r\n").encode()


def probe_ms(daemon, path, body):
    start = time.monotonic()
    try:
        daemon.call(path, body, timeout=30)
    except Exception:  # noqa: BLE001 - a failure shows as a long time
        pass
    return (time.monotonic() - start) * 1000.0


class WebSockets:
    """`count` event WebSockets: one alone is never read; of several, every other one is never read
    (a small receive buffer) and the rest are read as they come. Health and session create are
    timed every half second meanwhile."""

    def __init__(self, port, count, daemon):
        self.port, self.daemon = port, daemon
        self.opened = time.monotonic()
        self.unread, self.read = [], []
        for i in range(count):
            never = count == 1 or i % 2 == 0
            sock = connect(port, never)
            sock.sendall(WS_UPGRADE)
            (self.unread if never else self.read).append(sock)
        self.ended, self.held = {}, set()
        self.worst = {"health": 0.0, "session create": 0.0}
        self._stop = False
        self._threads = [threading.Thread(target=f, daemon=True) for f in (self._read, self._watch, self._probe)]
        for t in self._threads:
            t.start()

    def _read(self):
        sel = selectors.DefaultSelector()
        for sock in self.read:
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ)
        while not self._stop:
            for key, _ in sel.select(0.2):
                try:
                    if not key.fileobj.recv(1 << 20):
                        sel.unregister(key.fileobj)
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(key.fileobj)

    def _watch(self):
        while not self._stop and len(self.ended) < len(self.unread):
            open_ends = set()
            with open("/proc/net/tcp") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].split(":")[1], 16) == self.port and fields[9] != "0":
                        open_ends.add(int(fields[2].split(":")[1], 16))
            for sock in self.unread:
                client = sock.getsockname()[1]
                # A connection not yet accepted shows no process either: only one seen held counts.
                if client in open_ends:
                    self.held.add(client)
                elif client in self.held and client not in self.ended:
                    self.ended[client] = time.monotonic() - self.opened
            time.sleep(0.5)

    def _probe(self):
        while not self._stop:
            self.worst["health"] = max(self.worst["health"], probe_ms(self.daemon, "/api/health", None))
            made = probe_ms(self.daemon, "/api/rpc/session/chat/create", {"title": "probe"})
            self.worst["session create"] = max(self.worst["session create"], made)
            time.sleep(0.5)

    def report(self):
        times = sorted(self.ended.values())
        left = len(self.unread) - len(times)
        if times:
            print(f"  never-read sockets let go: {len(times)} of {len(self.unread)}, "
                  f"after {times[0]:.1f} to {times[-1]:.1f} s" + (f"; {left} still open" if left else ""))
        else:
            print(f"  never-read sockets let go: none of {len(self.unread)}")
        print("  longest answers meanwhile: " + ", ".join(f"{k} {v:.0f} ms" for k, v in self.worst.items()))

    def close(self):
        self._stop = True
        for t in self._threads:
            t.join()
        for sock in self.unread + self.read:
            sock.close()


def read_paced(sock, per_second, seconds, done, port):
    """Reads `sock` at about `per_second` bytes a second (a share every 250 ms) for at most
    `seconds`; returns (bytes, seconds until the daemon closed its end or None, whether `done`
    held). The daemon's end is looked at each second: a client this slow may take long to read
    what its buffers hold before the close."""
    got, start = bytearray(), time.monotonic()
    sock.setblocking(False)
    slot = start
    client, held = sock.getsockname()[1], False
    while time.monotonic() - start < seconds:
        if int((slot - start) * 4) % 4 == 0 and not done(got):
            # A connection not yet accepted shows no process either: only one seen held counts.
            if daemon_side_open(port, client):
                held = True
            elif held:
                return got, time.monotonic() - start, False
        share = per_second // 4
        while share > 0:
            try:
                chunk = sock.recv(min(share, 1 << 20))
            except BlockingIOError:
                break
            except OSError:
                chunk = b""
            if not chunk:
                return got, time.monotonic() - start, done(got)
            got += chunk
            share -= len(chunk)
        if done(got):
            return got, None, True
        slot += 0.25
        time.sleep(max(0.0, slot - time.monotonic()))
    return got, None, done(got)


def complete_envelope_with(answer, needle):
    """Whether a chunked Connect stream answer holds a whole envelope frame containing `needle`."""
    at, body = answer.find(b"\r\n\r\n") + 4, bytearray()
    while True:
        line_end = answer.find(b"\r\n", at)
        if line_end < 0:
            break
        size = int(answer[at:line_end] or b"0", 16)
        if size == 0 or line_end + 2 + size > len(answer):
            body += answer[line_end + 2:line_end + 2 + size]
            break
        body += answer[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2
    at = 0
    while at + 5 <= len(body):
        n = int.from_bytes(body[at + 1:at + 5], "big")
        if at + 5 + n > len(body):
            return False
        if needle in body[at + 5:at + 5 + n]:
            return True
        at += 5 + n
    return False


def run_slow(binary, args):
    deltas = args.deltas if args.deltas != 100 else 3000
    delta_bytes = args.delta_bytes if args.delta_bytes != 2000 else 1000
    seconds = args.seconds if args.seconds != 60 else 40
    results = {}

    def outcome(name, got, closed_at, done):
        if done:
            results[name] = f"got the end of its turn ({len(got) / 2**20:.1f} MiB)"
        elif closed_at is not None:
            results[name] = f"ended by the daemon after {closed_at:.1f} s ({len(got) / 2**20:.1f} MiB read)"
        else:
            results[name] = f"still reading after {seconds:.0f} s ({len(got) / 2**20:.1f} MiB read)"

    def with_daemon(phase):
        """Each phase on a daemon of its own, so that no turn of another is still streaming."""
        with tempfile.TemporaryDirectory(prefix="vq-slow-") as root:
            service = ModelService(deltas=deltas, delta_bytes=delta_bytes)
            data = os.path.join(root, "data")
            write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url, binary)
            daemon = Daemon(binary, data, root)
            try:
                phase(daemon, int(daemon.url.rsplit(":", 1)[1]))
            finally:
                daemon.stop()

    def drive_turn(daemon):
        session = daemon.call("/api/rpc/session/chat/create", {"title": "driver"})["sessionId"]
        with urllib.request.urlopen(f"{daemon.url}/api/rpc/session/chat/stream?sessionId={session}&content=go",
                                    timeout=300) as answer:
            answer.read()

    def chat_streams(daemon, port):
        def sse(rate):
            session = daemon.call("/api/rpc/session/chat/create", {"title": f"slow{rate}"})["sessionId"]
            sock = connect(port, False)
            sock.sendall(f"GET /api/rpc/session/chat/stream?sessionId={session}&content=go HTTP/1.1\r\n"
                         "host: 127.0.0.1\r\n\r\n".encode())
            got, closed_at, done = read_paced(sock, rate, seconds, lambda b: b.endswith(b"\r\n0\r\n\r\n"), port)
            outcome(f"chat stream at {rate // 1024} KiB/s", got, closed_at, done)
            sock.close()

        readers = [threading.Thread(target=sse, args=(rate,)) for rate in (8 << 10, 64 << 10, 256 << 10)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()

    def stream_events(daemon, port):
        sock = connect(port, False)
        sock.sendall(b"POST /velquine.v1.HostService/StreamEvents HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                     b"content-type: application/json\r\ncontent-length: 2\r\n\r\n{}")
        time.sleep(0.5)
        driver = threading.Thread(target=drive_turn, args=(daemon,))
        driver.start()
        got, closed_at, _ = read_paced(sock, 1 << 20, seconds, lambda b: False, port)
        outcome("StreamEvents at 1 MiB/s", got, closed_at, complete_envelope_with(bytes(got), b'"turn_completed"'))
        sock.close()
        driver.join()

    def h2_window(daemon, port):
        sock = connect(port, False)
        events = (frame(1, 4, 1, h2_request("POST", "/velquine.v1.HostService/StreamEvents", port,
                                            [("content-type", "application/json")])) + frame(0, 1, 1, b"{}"))
        sock.sendall(PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 16384)) + events)
        driver = threading.Thread(target=drive_turn, args=(daemon,))
        driver.start()
        start, pending, data, ungranted, ended = time.monotonic(), b"", 0, 0, None
        sock.settimeout(0.1)
        while time.monotonic() - start < seconds and ended is None:
            time.sleep(max(0.0, start + data / 65536 - time.monotonic()))
            try:
                chunk = sock.recv(3072)
            except socket.timeout:
                continue
            if not chunk:
                ended = f"closed after {time.monotonic() - start:.1f} s"
                break
            pending += chunk
            while len(pending) >= 9:
                length = int.from_bytes(pending[:3], "big")
                if len(pending) < 9 + length:
                    break
                kind, flags = pending[3], pending[4]
                if kind == 7:
                    ended = f"GOAWAY after {time.monotonic() - start:.1f} s"
                elif kind == 3:
                    ended = f"RST_STREAM after {time.monotonic() - start:.1f} s"
                elif kind == 4 and not flags & 1:
                    sock.sendall(frame(4, 1, 0))
                elif kind == 0:
                    data += length
                    ungranted += length
                pending = pending[9 + length:]
            if ungranted >= 3072:
                sock.sendall(frame(8, 0, 1, struct.pack(">I", ungranted)) + frame(8, 0, 0, struct.pack(">I", ungranted)))
                ungranted = 0
        results["HTTP/2, 16 KiB window at 64 KiB/s"] = (
            (ended or f"still reading after {seconds:.0f} s") + f" ({data / 2**20:.1f} MiB read)")
        sock.close()
        driver.join()

    for phase in (chat_streams, stream_events, h2_window):
        with_daemon(phase)
    for name, result in results.items():
        print(f"{name}: {result}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--deltas", type=int, default=100)
    parser.add_argument("--delta-bytes", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--ws", type=int, default=0)
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("--slow", action="store_true")
    parser.add_argument("binary")
    args = parser.parse_args()
    # Room for every socket, in this process and in the daemon it starts (the daemon's
    # connection cap is half its open-file limit).
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    if args.slow:
        run_slow(args.binary, args)
        return
    # The control run's own peak varies by tens of MiB with how many turns it gets through, so
    # several rounds (control and measured in turn) are compared by their medians.
    overs = []
    for _ in range(args.rounds):
        control = run(args.binary, args, False)
        measured = run(args.binary, args, True)
        overs.append((measured - control) / 1024)
        print(f"peak over the control run: {overs[-1]:+.1f} MiB")
    if len(overs) > 1:
        print(f"median over {len(overs)} rounds: {statistics.median(overs):+.1f} MiB")


if __name__ == "__main__":
    main()
