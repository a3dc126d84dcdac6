#!/usr/bin/env python3
"""Start-up readiness against the number of stored sessions: process start to the
"VELQUINE_DAEMON_READY" line, on a fresh (never started) data directory and on data directories
holding 0, 1,000 and 5,000 sessions (each with one finished turn: a user message and an answer
whose metadata holds the prompt size). Every run starts on its own copy of the data; the
binaries take turns, case by case, so they share the machine's busy and quiet spells.
  bench/http/startup_readiness.py [--runs N] [--counts 0,1000,5000] binary [binary ...]"""
import argparse
import os
import shutil
import sqlite3
import statistics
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


def time_one(binary, root, template):
    run = os.path.join(root, "run")
    data = os.path.join(run, "data")
    os.makedirs(run)
    if template:
        shutil.copytree(template, data)
    daemon = Daemon(binary, data, run)
    ready = (daemon.ready_ms, daemon.data_dir_ms)
    daemon.stop()
    shutil.rmtree(run)
    return ready


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--counts", default="0,1000,5000")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",") if c]
    cases = [("fresh data dir", None)] + [(f"{n:>6} sessions", n) for n in counts]
    with tempfile.TemporaryDirectory(prefix="vq-readiness-") as root:
        made = {n: make_template(args.binaries[0], root, n) for n in counts}
        work = os.path.join(root, "work")
        # Each binary times data it has started on once already: a first start may bring the
        # stored files up to date (new indexes, for one), which is not what a start costs.
        templates = {}
        for i, binary in enumerate(args.binaries):
            for n, data in made.items():
                own = os.path.join(root, f"data-{n}-{i}")
                shutil.copytree(data, own)
                Daemon(binary, own, root).stop()
                templates[(binary, n)] = own
        times = {(b, name): [] for b in args.binaries for name, _ in cases}
        # Binaries and cases alternate within each round, so a busy spell of the machine
        # falls on all of them alike.
        for _ in range(args.runs):
            for name, n in cases:
                for binary in args.binaries:
                    times[(binary, name)].append(time_one(binary, work, templates.get((binary, n))))
        for binary in args.binaries:
            print(f"{binary}: readiness in ms over {args.runs} runs "
                  f"(and, after the bar, to the data-dir line: the process's own start)")
            for name, _ in cases:
                ready = [r for r, _ in times[(binary, name)]]
                data_dir = [d for _, d in times[(binary, name)] if d is not None]
                line = f"  {name:<15}: {summary(ready)}"
                if data_dir:
                    line += f"  | data dir median {statistics.median(data_dir):.2f}"
                print(line)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
