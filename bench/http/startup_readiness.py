#!/usr/bin/env python3
"""Start-up readiness against the number of stored sessions: process start to the
"VELQUINE_DAEMON_READY" line, on a fresh (never started) data directory and on data directories
holding 0, 1,000 and 5,000 sessions (each with one finished turn: a user message and an answer
whose metadata holds the prompt size). Every run starts on its own copy of the data.
  bench/http/startup_readiness.py [--runs N] [--counts 0,1000,5000] binary [binary ...]"""
import argparse
import os
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon, summary  # noqa: E402


def make_template(binary, root, sessions):
    data = os.path.join(root, f"data-{sessions}")
    daemon = Daemon(binary, data, root)
    daemon.call("/api/rpc/session/chat/create", {"title": "seed"})
    daemon.stop()
    db = sqlite3.connect(os.path.join(data, "agents", "agt_default", "session.db"))
    base = 1700000000000
    with db:
        db.executemany(
            "INSERT INTO sessions (id, project_id, title, created_at_unix_ms, updated_at_unix_ms, archived) "
            "VALUES (?, NULL, ?, ?, ?, 0)",
            [(f"ses-bench-{i:06d}", f"bench {i}", base + i, base + i) for i in range(sessions)])
        db.executemany(
            "INSERT INTO turns (id, session_id, status, created_at_unix_ms, completed_at_unix_ms) "
            "VALUES (?, ?, 'completed', ?, ?)",
            [(f"turn-bench-{i:06d}", f"ses-bench-{i:06d}", base + i, base + i + 1) for i in range(sessions)])
        rows = []
        for i in range(sessions):
            rows.append((f"msg-bench-{i:06d}-u", f"ses-bench-{i:06d}", f"turn-bench-{i:06d}", "user",
                         f"question {i}", None, base + i, 1))
            rows.append((f"msg-bench-{i:06d}-a", f"ses-bench-{i:06d}", f"turn-bench-{i:06d}", "assistant",
                         f"answer {i}",
                         '{"modelId":"model-x","lastPromptTokens":%d,"providerName":"provider-y"}' % (1000 + i),
                         base + i + 1, 2))
        db.executemany(
            "INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.close()
    return data


def time_runs(binary, root, template, runs):
    times = []
    for i in range(runs):
        run = os.path.join(root, f"run-{i}")
        data = os.path.join(run, "data")
        os.makedirs(run)
        if template:
            shutil.copytree(template, data)
        daemon = Daemon(binary, data, run)
        times.append(daemon.ready_ms)
        daemon.stop()
        shutil.rmtree(run)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--counts", default="0,1000,5000")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",") if c]
    with tempfile.TemporaryDirectory(prefix="vq-readiness-") as root:
        templates = {n: make_template(args.binaries[0], root, n) for n in counts}
        for binary in args.binaries:
            print(f"{binary}: readiness in ms over {args.runs} runs")
            work = os.path.join(root, "work")
            print(f"  fresh data dir : {summary(time_runs(binary, work, None, args.runs))}")
            for n in counts:
                print(f"  {n:>6} sessions: {summary(time_runs(binary, work, templates[n], args.runs))}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
