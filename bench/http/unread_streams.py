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
from vqdaemon import SOURCE_DIR, Daemon, ModelService, write_openai_driver_data_dir  # noqa: E402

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
            peak = [start]
            stop = threading.Event()
            turns = [0]

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], daemon.status()["VmRSS"])
                    time.sleep(0.1)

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

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            unread = UnreadStreams(int(daemon.url.rsplit(":", 1)[1]), sessions[-2:]) if with_unread else None
            drivers = [threading.Thread(target=drive, args=(s,), daemon=True) for s in sessions[:args.sessions]]
            for d in drivers:
                d.start()
            time.sleep(args.seconds)
            stop.set()
            for d in drivers:
                d.join()
            end = daemon.status()["VmRSS"]
            sampler.join()
            label = "with five unread streams" if with_unread else "control"
            print(f"{label}: {turns[0]} turns; RSS start {start / 1024:.1f} MiB, peak {peak[0] / 1024:.1f} MiB, "
                  f"end {end / 1024:.1f} MiB")
            if unread:
                for name in unread.socks:
                    at = unread.ended.get(name)
                    print(f"  {name}: " + (f"ended after {at:.1f} s" if at is not None else "still open"))
                unread.close()
            return peak[0]
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--deltas", type=int, default=100)
    parser.add_argument("--delta-bytes", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("binary")
    args = parser.parse_args()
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
