#!/usr/bin/env python3
"""Idle memory of a daemon: resident set (and its anonymous and file-backed parts) and thread count
a few seconds after readiness on a fresh data directory, then again after one session was created
and one turn answered by a scripted OpenAI-compatible model, followed by the same idle wait.
With several binaries and --runs N, the binaries are alternated run by run and the medians printed
last. Each run first drops the executable's cached pages (--warm keeps them). --detail prints the thread names and the resident set by mapping (executable, each shared
library, anonymous memory; with its private dirty part) after each run.
  bench/http/idle_memory.py [--settle SECONDS] [--runs N] [--detail] [--warm] binary [binary ...]"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import daemon_with_model  # noqa: E402
PHASES = ("idle after start", "idle after one turn")


def resident_by_mapping(pid):
    """KiB resident and KiB private dirty per mapped file name ("[anon]" for anonymous memory)."""
    rss, dirty, name = {}, {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(parts[1])
            elif parts[0] == "Private_Dirty:":
                dirty[name] = dirty.get(name, 0) + int(parts[1])
    return rss, dirty


def measure(label, daemon, detail):
    s = daemon.status()
    print(f"  {label}: RSS {s['VmRSS'] / 1024:.1f} MB (anon {s['RssAnon'] / 1024:.1f} MB, "
          f"file {s['RssFile'] / 1024:.1f} MB), {s['Threads']} threads")
    if detail:
        names = ", ".join(f"{n}x{c}" if c > 1 else n for n, c in sorted(daemon.thread_names().items()))
        print(f"    threads: {names}")
        rss, dirty = resident_by_mapping(daemon.pid)
        top = sorted(rss.items(), key=lambda kv: -kv[1])
        shown = ", ".join(f"{n} {v / 1024:.1f} ({dirty.get(n, 0) / 1024:.1f} dirty)" for n, v in top[:8])
        rest = sum(v for _, v in top[8:])
        print(f"    MB by mapping: {shown}, {len(top) - 8} others {rest / 1024:.1f}")
    return s


def evict_from_page_cache(path):
    """Drops the file's cached pages (those no process maps), so that every run reads the executable
    in alike: how a file came into the page cache (written by the linker, copied, read ahead) sets
    the size of its cached folios, and with them how much each fault maps into the process."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def run_once(binary, settle, detail, cold):
    if cold:
        evict_from_page_cache(binary)
    with daemon_with_model(binary, prefix="vq-idle-") as (daemon, service):
        time.sleep(settle)
        start = measure(PHASES[0], daemon, detail)
        session = daemon.call("/api/rpc/session/chat/create", {"title": "idle bench"})["sessionId"]
        daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "hi"})
        service.wait_requests(1)
        time.sleep(settle)
        turn = measure(PHASES[1], daemon, detail)
    return start, turn


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--detail", action="store_true")
    parser.add_argument("--warm", action="store_true", help="keep the executable's cached pages between runs")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    results = {b: ([], []) for b in args.binaries}
    for run in range(args.runs):
        for binary in args.binaries:
            print(f"{binary} (run {run + 1}):")
            start, turn = run_once(binary, args.settle, args.detail, not args.warm)
            results[binary][0].append(start)
            results[binary][1].append(turn)
            sys.stdout.flush()
    if args.runs > 1 or len(args.binaries) > 1:
        print(f"medians of {args.runs} run(s), MB:")
        for binary, phases in results.items():
            cells = []
            for label, samples in zip(PHASES, phases):
                med = {k: statistics.median(s[k] for s in samples) for k in ("VmRSS", "RssAnon", "RssFile", "Threads")}
                cells.append(f"{label}: RSS {med['VmRSS'] / 1024:.1f} (anon {med['RssAnon'] / 1024:.1f}, "
                             f"file {med['RssFile'] / 1024:.1f}), {med['Threads']:.0f} threads")
            print(f"  {binary}\n    " + "\n    ".join(cells))


if __name__ == "__main__":
    main()
