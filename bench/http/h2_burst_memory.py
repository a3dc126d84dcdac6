#!/usr/bin/env python3
"""Resident memory of a daemon before, during and after a burst of HTTP/2 connections that hold
answers unsent: CONNECTIONS connections each open STREAMS streams for TARGET with their receive
windows shut (SETTINGS_INITIAL_WINDOW_SIZE 0), read for HOLD seconds, and close. Prints the RSS
before the burst, its peak, and SETTLE seconds after the last connection closed. Run it against a
build without sanitizers.
With --token the daemon has an API token that the burst's connections do not send (the default target needs
none), and /api/health is asked with the token every 100 ms (a connection each) from just before the burst
until the hold ends; its worst and median answer times are printed, and each answer over 50 ms with when it
was asked, counted from the burst. The daemon's CPU time over the burst and the hold is printed too.
  bench/http/h2_burst_memory.py [--connections 100] [--streams 100] [--target /api/openapi.json]
                                [--hold 5] [--settle 30] [--token] binary
One run (RelWithDebInfo, the defaults): before the memory freed after such bursts was given back, +198.2 MiB
30 s after the last connection closed; after, 22.3 -> 245.4 MiB peak -> 29.5 MiB (+7.2 MiB).
Later, `--token`, Release builds side by side, two runs each in turn on a shared 8-core machine (load 6-13), before
and after the API document is shared by every answer instead of copied into each (its 28 KiB made 10,000 copies,
most of the burst's CPU spent copying and faulting in fresh heap pages):
  before: peak 243.1 / 244.7 MiB, health worst 50 / 355 ms (median 2), daemon CPU 665 / 774 ms
  after:  peak  43.8 /  43.8 MiB, health worst 91 / 116 ms (median 1), daemon CPU 354 / 322 ms
The slow health answer is the one asked as the burst arrives; the worst of a run varies with the machine's load.
"""
import argparse
import http.client
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon  # noqa: E402
from unread_streams import PREFACE, frame, h2_request  # noqa: E402

TOKEN = "h2-burst-token"


def health_ms(port):
    """One /api/health with the token over a connection of its own, in milliseconds (None if it failed)."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/api/health", headers={"authorization": f"Bearer {TOKEN}"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        if answer.status != 200:
            return None
    except OSError:
        return None
    return (time.monotonic() - start) * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--target", default="/api/openapi.json")
    parser.add_argument("--hold", type=float, default=5)
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("--token", action="store_true")
    parser.add_argument("binary")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vq-h2burst-") as root:
        env = {"VELQUINE_AUTH_TOKEN": TOKEN} if args.token else None
        daemon = Daemon(args.binary, os.path.join(root, "data"), root, extra_env=env)
        try:
            port = int(daemon.url.rsplit(":", 1)[1])
            time.sleep(1)
            before = daemon.status()["VmRSS"]
            burst = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0))
            for i in range(args.streams):
                burst += frame(1, 5, 2 * i + 1, h2_request("GET", args.target, port))
            stop = threading.Event()
            probes, slow = [], []

            def probe():
                while not stop.is_set():
                    asked = time.monotonic()
                    probes.append(health_ms(port))
                    if probes[-1] and probes[-1] > 50:
                        slow.append(f"{probes[-1]:.0f} ms at {asked - burst_at[0]:+.2f} s")
                    time.sleep(0.1)

            burst_at = [time.monotonic() + 0.3]
            prober = threading.Thread(target=probe, daemon=True)
            if args.token:
                prober.start()
                time.sleep(0.3)
            cpu_before = daemon.cpu_ns()
            socks = []
            for _ in range(args.connections):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(burst)
                socks.append(s)
            peak = before

            def drain(sock):
                sock.settimeout(0.2)
                while not stop.is_set():
                    try:
                        if not sock.recv(65536):
                            return
                    except socket.timeout:
                        continue
                    except OSError:
                        return

            readers = [threading.Thread(target=drain, args=(s,), daemon=True) for s in socks]
            for r in readers:
                r.start()
            deadline = time.monotonic() + args.hold
            while time.monotonic() < deadline:
                peak = max(peak, daemon.status()["VmRSS"])
                time.sleep(0.05)
            cpu = (daemon.cpu_ns() - cpu_before) / 1e6
            stop.set()
            for r in readers:
                r.join()
            if args.token:
                prober.join()
            for s in socks:
                s.close()
            closed = time.monotonic()
            time.sleep(1)
            peak = max(peak, daemon.status()["VmRSS"])
            time.sleep(max(0.0, args.settle - (time.monotonic() - closed)))
            after = daemon.status()["VmRSS"]
            print(f"{args.connections} connections x {args.streams} streams of {args.target}, windows shut: "
                  f"RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
                  f"{args.settle:.0f} s after they closed {after / 1024:.1f} MiB ({(after - before) / 1024:+.1f} MiB); "
                  f"daemon CPU during the hold {cpu:.0f} ms")
            if args.token:
                times = [t for t in probes if t is not None]
                print(f"  /api/health with the token: {len(probes)} asked, {len(probes) - len(times)} failed, "
                      f"worst {max(times, default=0):.0f} ms, median {statistics.median(times) if times else 0:.0f} ms"
                      + (f"; over 50 ms: {', '.join(slow)}" if slow else ""))
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
