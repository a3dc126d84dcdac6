#!/usr/bin/env python3
"""Resident memory of a daemon before, during and after a burst of HTTP/2 connections that hold
answers unsent: CONNECTIONS connections each open STREAMS streams for TARGET with their receive
windows shut (SETTINGS_INITIAL_WINDOW_SIZE 0), read for HOLD seconds, and close. Prints the RSS
before the burst, its peak, and SETTLE seconds after the last connection closed. Run it against a
build without sanitizers.
  bench/http/h2_burst_memory.py [--connections 100] [--streams 100] [--target /api/openapi.json]
                                [--hold 5] [--settle 30] binary
One run (RelWithDebInfo, the defaults): before the memory freed after such bursts was given back, +198.2 MiB
30 s after the last connection closed; after, 22.3 -> 245.4 MiB peak -> 29.5 MiB (+7.2 MiB).
"""
import argparse
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon  # noqa: E402
from unread_streams import PREFACE, frame, h2_request  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--target", default="/api/openapi.json")
    parser.add_argument("--hold", type=float, default=5)
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("binary")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vq-h2burst-") as root:
        daemon = Daemon(args.binary, os.path.join(root, "data"), root)
        try:
            port = int(daemon.url.rsplit(":", 1)[1])
            time.sleep(1)
            before = daemon.status()["VmRSS"]
            burst = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0))
            for i in range(args.streams):
                burst += frame(1, 5, 2 * i + 1, h2_request("GET", args.target, port))
            socks = []
            for _ in range(args.connections):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(burst)
                socks.append(s)
            peak = before
            stop = threading.Event()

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
            stop.set()
            for r in readers:
                r.join()
            for s in socks:
                s.close()
            closed = time.monotonic()
            time.sleep(1)
            peak = max(peak, daemon.status()["VmRSS"])
            time.sleep(max(0.0, args.settle - (time.monotonic() - closed)))
            after = daemon.status()["VmRSS"]
            print(f"{args.connections} connections x {args.streams} streams of {args.target}, windows shut: "
                  f"RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
                  f"{args.settle:.0f} s after they closed {after / 1024:.1f} MiB ({(after - before) / 1024:+.1f} MiB)")
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
