#!/usr/bin/env python3
"""Resident memory of a daemon while clients post oversized bodies to the webhook route: CLIENTS
connections at once, each declaring and then sending BODY_MIB MiB to an unknown connector (no
token, as anyone on the internet could through a tunnel). Prints the daemon's resident set at
idle, its peak sampled every 5 ms while the posts run, and again SETTLE seconds after they
ended, with the statuses the clients got and how long each waited for its answer after its head
was sent. Run it against a build without sanitizers.
With --stall each client instead declares its body and sends a few bytes of it, then stops, as a
client that holds connection slots open would; /api/health is asked every 100 ms meanwhile. It
prints how long /api/health was refused (503: no connection slot left) and when the stalled
clients got their answers.
With --h2-trickle each of CLIENTS HTTP/2 connections opens STREAMS webhook streams declaring
256 KiB - 1, sends FIRST_BYTES of each body (as fast as the daemon grants window) and then one
byte more per stream every 5 s for DURATION seconds, never the last byte, a pace the body
time limits accept; it prints the resident set at idle, its peak and at the end, and how the
streams ended (refused, answered, still open).
  bench/http/webhook_flood.py [--clients 20] [--body-mib 15] [--chunked] [--stall] [--runs 3] [--settle 3] binary
One run (RelWithDebInfo, 10 connections x 100 streams, 120 s): before bodies of routes that need no
token had a budget of their own, RSS 21.2 -> 208.6 MB peak (162.7 MB at the end), no stream refused;
after, 21.1 -> 33.1 MB peak (25.5 MB at the end), 960 streams refused (REFUSED_STREAM), 4 taken per
connection.
  bench/http/webhook_flood.py --h2-trickle [--clients 10] [--streams 100] [--duration 120] [--first-bytes 262080] [--runs 1] binary"""
import argparse
import http.client
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon  # noqa: E402


def post(address, body_bytes, chunked, result):
    """One oversized post: the head, then the body written while the answer is read."""
    host, port = address
    sock = socket.create_connection((host, port), timeout=60)
    framing = "transfer-encoding: chunked" if chunked else f"content-length: {body_bytes}"
    head = (f"POST /api/v1/webhooks/conn_nobody HTTP/1.1\r\nhost: {host}:{port}\r\n"
            f"content-type: application/json\r\n{framing}\r\n\r\n").encode()
    piece = b"x" * (1 << 20)

    def write():
        try:
            sent = 0
            while sent < body_bytes:
                n = min(len(piece), body_bytes - sent)
                if chunked:
                    sock.sendall(f"{n:x}\r\n".encode() + piece[:n] + b"\r\n")
                else:
                    sock.sendall(piece[:n])
                sent += n
            if chunked:
                sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the daemon answered and closed before taking it all

    start = time.monotonic()
    sock.sendall(head)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    answer = b""
    try:
        while b"\r\n" not in answer:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    waited = (time.monotonic() - start) * 1000.0
    writer.join()
    sock.close()
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else 0
    result.append((status, waited))


def stalled_post(address, body_bytes, result):
    """A post that sends its head and 9 bytes of its declared body, then nothing."""
    host, port = address
    start = time.monotonic()
    try:
        sock = socket.create_connection((host, port), timeout=300)
        sock.sendall((f"POST /api/v1/webhooks/conn_nobody HTTP/1.1\r\nhost: {host}:{port}\r\n"
                      f"content-type: application/json\r\ncontent-length: {body_bytes}\r\n\r\n").encode()
                     + b'{"text":"')
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        sock.close()
    except OSError:
        answer = b""
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else 0
    result.append((status, time.monotonic() - start))


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_literal(name, value):
    """A literal header field without indexing, its name new, lengths under 127."""
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class TrickleConnection:
    """One HTTP/2 connection whose webhook streams send their bodies one byte at a time. A reader
    thread acknowledges SETTINGS and PING and notes how each stream ended."""

    def __init__(self, address, streams, declared, first):
        self.sock = socket.create_connection(address, timeout=300)
        self.lock = threading.Lock()
        self.refused, self.answered, self.reset, self.goaway = set(), set(), set(), None
        self.ids = [2 * i + 1 for i in range(streams)]
        self.declared, self.first = declared, first
        # Flow control as the daemon grants it: what each stream, and the connection, may still send.
        self.window = {sid: 65535 for sid in self.ids}
        self.conn_window = 65535
        self.sent = {sid: 0 for sid in self.ids}
        out = H2_PREFACE + h2_frame(4, 0, 0)
        for sid in self.ids:
            block = (hpack_literal(":method", "POST") + hpack_literal(":scheme", "http") +
                     hpack_literal(":path", f"/api/v1/webhooks/conn_{sid}") + hpack_literal(":authority", "127.0.0.1") +
                     hpack_literal("content-type", "application/json") + hpack_literal("content-length", str(declared)))
            out += h2_frame(1, 4, sid, block)
        self.send(out)
        threading.Thread(target=self.read, daemon=True).start()

    def send(self, data):
        with self.lock:
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.goaway = self.goaway if self.goaway is not None else -1
                return
            buf += chunk
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload, buf = buf[9:9 + length], buf[9 + length:]
                if kind == 4 and not flags & 1:
                    for at in range(0, len(payload) - 5, 6):
                        if int.from_bytes(payload[at:at + 2], "big") == 4:
                            delta = int.from_bytes(payload[at + 2:at + 6], "big") - 65535
                            with self.lock:
                                for k in self.window:
                                    self.window[k] += delta
                    self.send(h2_frame(4, 1, 0))
                elif kind == 8:
                    with self.lock:
                        if sid == 0:
                            self.conn_window += int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                        elif sid in self.window:
                            self.window[sid] += int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                elif kind == 6 and not flags & 1:
                    self.send(h2_frame(6, 1, 0, payload))
                elif kind == 3:
                    (self.refused if int.from_bytes(payload[:4], "big") == 7 else self.reset).add(sid)
                elif kind == 1:
                    self.answered.add(sid)
                elif kind == 7:
                    self.goaway = int.from_bytes(payload[4:8], "big")

    def send_body(self, upto):
        """Body bytes on every stream still waiting for its body, up to `upto` in all (never the
        last byte) and as far as the windows allow."""
        out = b""
        with self.lock:
            for sid in self.ids:
                if sid in self.refused or sid in self.answered or sid in self.reset:
                    continue
                n = min(upto - self.sent[sid], self.declared - 1 - self.sent[sid], self.window[sid], self.conn_window,
                        16384)
                if n > 0:
                    self.window[sid] -= n
                    self.conn_window -= n
                    self.sent[sid] += n
                    out += h2_frame(0, 0, sid, b"x" * n)
        if out:
            self.send(out)


def run_h2_trickle(binary, clients, streams, duration, first):
    with tempfile.TemporaryDirectory() as home:
        daemon = Daemon(binary, os.path.join(home, "data"), home)
        try:
            time.sleep(1.0)
            idle = daemon.status()["VmRSS"]
            url = urllib.parse.urlsplit(daemon.url)
            address = (url.hostname, url.port)
            connections = [TrickleConnection(address, streams, 256 * 1024 - 1, first) for _ in range(clients)]
            peak = idle
            start = time.monotonic()
            next_byte = start + 5.0
            upto = first
            while time.monotonic() - start < duration:
                peak = max(peak, daemon.status()["VmRSS"])
                if time.monotonic() >= next_byte:
                    upto += 1
                    next_byte += 5.0
                for c in connections:
                    c.send_body(upto)
                time.sleep(0.05)
            end = daemon.status()["VmRSS"]
            health = health_status(address)
            tally = {"refused": sum(len(c.refused) for c in connections),
                     "answered": sum(len(c.answered) for c in connections),
                     "reset": sum(len(c.reset - c.refused) for c in connections),
                     "goaway": sorted(c.goaway for c in connections if c.goaway is not None)}
            for c in connections:
                c.sock.close()
        finally:
            daemon.proc.terminate()
            daemon.proc.wait()
    return idle, peak, end, tally, health


def health_status(address):
    try:
        connection = http.client.HTTPConnection(address[0], address[1], timeout=5)
        connection.request("GET", "/api/health")
        status = connection.getresponse().status
        connection.close()
        return status
    except OSError:
        return 0


def run_stall(binary, clients, settle):
    with tempfile.TemporaryDirectory() as home:
        daemon = Daemon(binary, os.path.join(home, "data"), home)
        try:
            time.sleep(1.0)
            url = urllib.parse.urlsplit(daemon.url)
            address = (url.hostname, url.port)
            probes = []
            done = threading.Event()
            start = time.monotonic()

            def probe():
                while not done.is_set():
                    probes.append((time.monotonic() - start, health_status(address)))
                    time.sleep(0.1)

            prober = threading.Thread(target=probe, daemon=True)
            prober.start()
            results = []
            posts = [threading.Thread(target=stalled_post, args=(address, 100_000, results)) for _ in range(clients)]
            for t in posts:
                t.start()
            for t in posts:
                t.join()
            time.sleep(settle)
            done.set()
            prober.join()
        finally:
            daemon.proc.terminate()
            daemon.proc.wait()
    statuses = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    waits = sorted(w for _, w in results)
    refused = [t for t, status in probes if status != 200]
    return statuses, waits, refused


def run_once(binary, clients, body_mib, chunked, settle):
    with tempfile.TemporaryDirectory() as home:
        daemon = Daemon(binary, os.path.join(home, "data"), home)
        try:
            time.sleep(1.0)
            idle = daemon.status()["VmRSS"]
            address = urllib.parse.urlsplit(daemon.url)
            peak = [idle]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], daemon.status()["VmRSS"])
                    time.sleep(0.005)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            results = []
            posts = [threading.Thread(target=post, args=((address.hostname, address.port), body_mib << 20, chunked, results))
                     for _ in range(clients)]
            for t in posts:
                t.start()
            for t in posts:
                t.join()
            done.set()
            sampler.join()
            time.sleep(settle)
            after = daemon.status()["VmRSS"]
        finally:
            daemon.proc.terminate()
            daemon.proc.wait()
    statuses = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    waits = sorted(w for _, w in results)
    return idle, peak[0], after, statuses, waits


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--body-mib", type=int, default=15)
    parser.add_argument("--chunked", action="store_true")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("binary")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--h2-trickle", action="store_true")
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--duration", type=float, default=120.0)
    parser.add_argument("--first-bytes", type=int, default=256 * 1024 - 64)
    args = parser.parse_args()
    if args.h2_trickle:
        for run in range(args.runs):
            idle, peak, end, tally, health = run_h2_trickle(args.binary, args.clients, args.streams, args.duration,
                                                            args.first_bytes)
            print(f"run {run + 1}: {args.clients} connections x {args.streams} streams for {args.duration:.0f} s: "
                  f"RSS idle {idle / 1024:.1f} MB, peak {peak / 1024:.1f} MB (+{(peak - idle) / 1024:.1f}), "
                  f"at the end {end / 1024:.1f} MB; streams {tally}; /api/health {health}")
        return
    if args.stall:
        for run in range(args.runs):
            statuses, waits, refused = run_stall(args.binary, args.clients, args.settle)
            span = f"from {refused[0]:.1f} s to {refused[-1]:.1f} s ({len(refused)} probes)" if refused else "never"
            print(f"run {run + 1}: stalled clients' statuses {statuses}, answered after median "
                  f"{statistics.median(waits):.1f} s, last {waits[-1]:.1f} s; /api/health refused {span}")
        return
    rows = []
    for run in range(args.runs):
        idle, peak, after, statuses, waits = run_once(args.binary, args.clients, args.body_mib, args.chunked, args.settle)
        rows.append((idle, peak, after))
        print(f"run {run + 1}: RSS idle {idle / 1024:.1f} MB, peak during {peak / 1024:.1f} MB "
              f"(+{(peak - idle) / 1024:.1f}), after {after / 1024:.1f} MB (+{(after - idle) / 1024:.1f}); "
              f"statuses {statuses}; answer after head: median {statistics.median(waits):.1f} ms, "
              f"max {waits[-1]:.1f} ms")
    med = [statistics.median(r[i] for r in rows) / 1024 for i in range(3)]
    print(f"median: idle {med[0]:.1f} MB, peak {med[1]:.1f} MB (+{med[1] - med[0]:.1f}), "
          f"after {med[2]:.1f} MB (+{med[2] - med[0]:.1f})")


if __name__ == "__main__":
    main()
