#!/usr/bin/env python3
"""Time from a turn's `send` to its model request reaching the model service, on an idle daemon:
the bundled OpenAI-compatible driver talks to a scripted service (20 text deltas per answer) that
notes when each request's body was read. Turns run one after another in one session, each once
the previous one is stored and the daemon is idle again; the first turn is shown on its own.
  bench/http/send_to_model.py [--turns N] [--pause SECONDS] binary [binary ...]"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon, ModelService, summary, write_openai_driver_data_dir  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def answered(daemon, session, count, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        history = daemon.call("/api/rpc/session/chat/history", {"sessionId": session})
        done = [m for m in history.get("messages", [])
                if m.get("role") == "assistant" and m.get("status") not in (None, "streaming")]
        if len(done) >= count:
            return
        time.sleep(0.01)
    raise RuntimeError("the turn did not end")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=30)
    parser.add_argument("--pause", type=float, default=0.2)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    for binary in args.binaries:
        with tempfile.TemporaryDirectory(prefix="vq-send-") as root:
            service = ModelService()
            data = os.path.join(root, "data")
            write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url)
            daemon = Daemon(binary, data, root)
            try:
                time.sleep(1.0)
                session = daemon.call("/api/rpc/session/chat/create", {"title": "send bench"})["sessionId"]
                to_model, send_calls = [], []
                for turn in range(args.turns):
                    time.sleep(args.pause)
                    start = time.monotonic()
                    daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": f"question {turn}"})
                    send_calls.append((time.monotonic() - start) * 1000.0)
                    service.wait_requests(turn + 1)
                    to_model.append((service.arrivals[turn] - start) * 1000.0)
                    answered(daemon, session, turn + 1)
            finally:
                daemon.stop()
            print(f"{binary}: {args.turns} turns, request {service.sizes[-1] / 1024:.0f} KB with "
                  f"{service.tools[-1]} tools")
            print(f"  first turn, send to model request: {to_model[0]:.2f} ms")
            print(f"  later turns, send to model request (ms): {summary(to_model[1:])}")
            print(f"  later turns, send call answered (ms):    {summary(send_calls[1:])}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
