#!/usr/bin/env python3
"""Idle memory of a daemon: resident set (and its anonymous part) and thread count a few seconds
after readiness on a fresh data directory, then again after one session was created and one
turn answered by a scripted OpenAI-compatible model, followed by the same idle wait. Prints the
thread names with their counts.
  bench/http/idle_memory.py [--settle SECONDS] binary [binary ...]"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon, ModelService, write_openai_driver_data_dir  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def show(label, daemon):
    s = daemon.status()
    print(f"  {label}: RSS {s['VmRSS'] / 1024:.1f} MB (anon {s['RssAnon'] / 1024:.1f} MB, "
          f"file {s['RssFile'] / 1024:.1f} MB), {s['Threads']} threads")
    names = ", ".join(f"{n}x{c}" if c > 1 else n for n, c in sorted(daemon.thread_names().items()))
    print(f"    threads: {names}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    for binary in args.binaries:
        print(f"{binary}:")
        with tempfile.TemporaryDirectory(prefix="vq-idle-") as root:
            service = ModelService()
            data = os.path.join(root, "data")
            write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url)
            daemon = Daemon(binary, data, root)
            try:
                time.sleep(args.settle)
                show("idle after start", daemon)
                session = daemon.call("/api/rpc/session/chat/create", {"title": "idle bench"})["sessionId"]
                daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "hi"})
                service.wait_requests(1)
                time.sleep(args.settle)
                show("idle after one turn", daemon)
            finally:
                daemon.stop()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
