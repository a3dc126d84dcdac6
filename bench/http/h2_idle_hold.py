#!/usr/bin/env python3
"""Connections that open HTTP/2 and then say nothing: CONNECTIONS sockets each send the preface and
an empty SETTINGS frame, read what the daemon sends and are never closed by the client, as a
client that holds connection slots would. /api/health is asked every 0.5 s meanwhile (HTTP/1.1).
Prints how many of the held connections were refused at once (503: past the connection cap),
how many the daemon closed and when, from when on /api/health answered 200 again, the daemon's
resident set, and the log lines about the cap.
One run (RelWithDebInfo, 1,100 connections, cap 1,024): before, the 1,024 held were closed from 60.1 s
(the 60 s idle rule), /api/health got 503 until 60.7 s and nothing was logged; after, they were closed from
10.0 s to 13.3 s, /api/health answered 200 from 11.5 s on, and the log said "http connection cap reached"
at the first refusal (refused=1) and a minute later with the rest (refused=91, health probes included).
The resident set 30 s after the last close is printed when the hold lasts that long. One run (`--hold 50`), before
and after a burst of connections hands its freed memory back once it ends: 21.0 -> 123.4 MB peak -> 123.4 MB 30 s
after the last close (+102.3 MB); after, 21.5 -> 124.5 MB peak -> 30.4 MB (+8.8 MB).
  bench/http/h2_idle_hold.py [--connections 1100] [--hold 70] binary"""
import argparse
import os
import resource
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import LoggedDaemon  # noqa: E402
from webhook_flood import H2_PREFACE, h2_frame, health_status  # noqa: E402


def hold(address, start, result):
    try:
        sock = socket.create_connection(address, timeout=300)
        sock.sendall(H2_PREFACE + h2_frame(4, 0, 0))
        got = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
        result.append(("503" if got.startswith(b"HTTP/1.1 503") else "closed", time.monotonic() - start))
        # Held open on this side, as the client never closes.
        result_socks.append(sock)
    except OSError:
        result.append(("failed", time.monotonic() - start))


result_socks = []


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--connections", type=int, default=1100)
    parser.add_argument("--hold", type=float, default=70.0)
    parser.add_argument("binary")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    with tempfile.TemporaryDirectory() as home:
        daemon = LoggedDaemon(args.binary, os.path.join(home, "data"), home)
        try:
            time.sleep(1.0)
            idle = daemon.status()["VmRSS"]
            url = urllib.parse.urlsplit(daemon.url)
            address = (url.hostname, url.port)
            start = time.monotonic()
            results = []
            threads = [threading.Thread(target=hold, args=(address, start, results), daemon=True)
                       for _ in range(args.connections)]
            for t in threads:
                t.start()
            probes, peak, rss = [], idle, []
            while time.monotonic() - start < args.hold:
                probes.append((time.monotonic() - start, health_status(address)))
                rss.append((time.monotonic() - start, daemon.status()["VmRSS"]))
                peak = max(peak, rss[-1][1])
                time.sleep(0.5)
            lines = [line for line in daemon.lines if "connection cap" in line]
        finally:
            daemon.proc.terminate()
            daemon.proc.wait()
    refused = sorted(t for kind, t in results if kind == "503")
    closed = sorted(t for kind, t in results if kind == "closed")
    bad = [t for t, status in probes if status != 200]
    good_after = next((t for t, status in probes if status == 200 and t > (bad[-1] if bad else 0)), None)
    print(f"{args.connections} idle HTTP/2 connections: refused 503 at once {len(refused)}, closed by the daemon "
          f"{len(closed)}" + (f" (from {closed[0]:.1f} s to {closed[-1]:.1f} s)" if closed else "") +
          f", still open after {args.hold:.0f} s {args.connections - len(results)}")
    print(f"/api/health: not 200 in {len(bad)} of {len(probes)} probes" +
          (f", last at {bad[-1]:.1f} s" if bad else "") +
          (f"; 200 from {good_after:.1f} s on" if good_after is not None else ""))
    print(f"RSS idle {idle / 1024:.1f} MB, peak {peak / 1024:.1f} MB")
    if closed:
        after = [kb for t, kb in rss if t >= closed[-1] + 30]
        if after:
            print(f"RSS 30 s after the last close {after[0] / 1024:.1f} MB ({(after[0] - idle) / 1024:+.1f} MB over idle)")
    print(f"log lines about the cap ({len(lines)}):")
    for line in lines[:5]:
        print("  " + line[:300])


if __name__ == "__main__":
    main()
