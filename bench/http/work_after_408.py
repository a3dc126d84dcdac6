#!/usr/bin/env python3
"""How long a request's outbound work outlives its 408: POST /api/v1/extensions/bundles/preview of an
archive on a loopback server that sends one byte every 0.5 s, over HTTP/1.1 and over HTTP/2 (curl,
prior knowledge), one after the other on one daemon. The REST time-out answers 408 at 30 s; the
archive server notes when the daemon hangs up on it. Prints, per protocol, the status, when it came
and the seconds from the 408 to the hang-up ("still downloading" when none came within --wait s).
  bench/http/work_after_408.py [--wait 40] binary
Before a request's blocking transfers stopped with it (Release build): 408 at 30.2 s (HTTP/1.1) and 30.0 s
(HTTP/2), the download still going 40 s after each. After (a Debug build with sanitizers): 408 at 30.0 s and
30.2 s, the archive server hung up on 0.08 s and 0.00 s after it."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon  # noqa: E402


class TrickleServer:
    """Answers every request with a chunked body of one byte every 0.5 s for 10 minutes and
    records the monotonic time at which each connection's peer hung up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.hangups = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.recv(65536)  # the request head
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/gzip\r\ntransfer-encoding: chunked\r\n\r\n")
        conn.settimeout(0.5)
        for _ in range(1200):
            try:
                if conn.recv(1) == b"":  # the peer closed: a read sees it at once
                    break
            except socket.timeout:
                pass
            except OSError:
                break
            try:
                conn.sendall(b"1\r\nx\r\n")
            except OSError:
                break
        self.hangups.append(time.monotonic())
        conn.close()


def preview(url, archive, http2):
    version = "--http2-prior-knowledge" if http2 else "--http1.1"
    body = '{"source":"%s"}' % archive
    out = subprocess.run(["curl", "-s", version, "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                          "-H", "content-type: application/json", "--data", body,
                          url + "/api/v1/extensions/bundles/preview"], capture_output=True, text=True)
    return out.stdout.strip(), time.monotonic()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wait", type=float, default=40)
    ap.add_argument("binary")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as home:
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        registry = "http://127.0.0.1:%d/index.json" % dead.getsockname()[1]
        dead.close()
        daemon = Daemon(args.binary, os.path.join(home, "data"), home,
                        {"VELQUINE_EXTENSION_REGISTRY_URL": registry})
        try:
            for label, http2 in (("HTTP/1.1", False), ("HTTP/2", True)):
                server = TrickleServer()
                start = time.monotonic()
                status, answered = preview(daemon.url, "http://127.0.0.1:%d/a.tar.gz" % server.port, http2)
                deadline = answered + args.wait
                while not server.hangups and time.monotonic() < deadline:
                    time.sleep(0.05)
                after = "hung up %.2f s after it" % (server.hangups[0] - answered) if server.hangups else \
                    "still downloading %.0f s after it" % args.wait
                print("%-9s %s at %.1f s; the download %s" % (label, status, answered - start, after))
        finally:
            daemon.proc.terminate()
            daemon.proc.wait()


if __name__ == "__main__":
    main()
