#!/usr/bin/env python3
"""What a file larger than its kind's bound costs the daemon's memory, each made sparse (no disk
used). Run it against a build without sanitizers.
  bench/http/whole_reads.py [--only task,proposals,manifest] binary

- task: a 1 GiB `task.json` in the tasks folder before the start: the peak resident set (VmHWM)
  once the daemon is ready and its usage analytics have read the task folders (a dashboard read
  waits for them), against the same start without the file.
- proposals: a 768 MiB `capability_proposals.json` in an agent's workspace: RSS before and at the
  peak (sampled every 5 ms) of a dashboard read, which gathers every proposal list.
- manifest: a bundle preview of a folder whose `manifest.json` is 2 GiB: RSS before and at the
  peak of the preview, and its answer.

One run, Debug + ASan build of the branch that bounds every whole read (no build without sanitizers
was at hand): task VmHWM 218.8 MiB with the file, 219.0 without it; proposals 13 ms, RSS +0.6 MiB;
manifest 18 ms, RSS +2.4 MiB, answered 400 "[INVALID_ARGUMENT] manifest.json is larger than 16 MiB".
Before it (Release, main 86390a26): a 900 MiB task.json +899 MiB within 6 s of readiness, a 768 MiB
list 2.98 s and +1,562 MB, a 2 GiB manifest +2 GB.
"""
import argparse
import json
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon, PeakRss  # noqa: E402

MIB = 1 << 20


def sparse_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def hwm_mib(daemon):
    with open(f"/proc/{daemon.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def overview(daemon):
    now = int(time.time() * 1000)
    return daemon.call("/velquine.v1.HostService/GetUsageOverview",
                       {"fromUnixMs": now - 3_600_000, "toUnixMs": now + 3_600_000}, timeout=120)


def started(binary, root):
    data = os.path.join(root, "data")
    os.makedirs(data, exist_ok=True)
    return Daemon(binary, data, root), data


def task(binary):
    figures = []
    for with_file in (False, True):
        with tempfile.TemporaryDirectory(prefix="vq-reads-") as root:
            data = os.path.join(root, "data")
            if with_file:
                sparse_file(os.path.join(data, "tasks", "task_huge", "task.json"), 1 << 30)
            daemon, _ = started(binary, root)
            try:
                overview(daemon)
                time.sleep(2)
                figures.append(hwm_mib(daemon))
            finally:
                daemon.stop()
    print(f"task: start with a 1 GiB sparse task.json: VmHWM {figures[1]:.1f} MiB, without it {figures[0]:.1f} MiB "
          f"(+{figures[1] - figures[0]:.1f})")


def proposals(binary):
    with tempfile.TemporaryDirectory(prefix="vq-reads-") as root:
        daemon, data = started(binary, root)
        try:
            overview(daemon)
            sparse_file(os.path.join(data, "agents", "agt_bench", "workspace", "memory", "capability_proposals.json"),
                        768 * MIB)
            time.sleep(1)
            before = daemon.status()["VmRSS"] / 1024.0
            peak = PeakRss(daemon, 0.005)
            start = time.monotonic()
            overview(daemon)
            ms = (time.monotonic() - start) * 1000.0
            top = peak.stop() / 1024.0
            print(f"proposals: dashboard read beside a 768 MiB sparse list: {ms:.0f} ms, "
                  f"RSS {before:.1f} -> peak {top:.1f} (+{top - before:.1f} MiB)")
        finally:
            daemon.stop()


def manifest(binary):
    with tempfile.TemporaryDirectory(prefix="vq-reads-") as root:
        daemon, _ = started(binary, root)
        try:
            folder = os.path.join(root, "bundle")
            sparse_file(os.path.join(folder, "manifest.json"), 2 << 30)
            time.sleep(1)
            before = daemon.status()["VmRSS"] / 1024.0
            peak = PeakRss(daemon, 0.005)
            start = time.monotonic()
            req = urllib.request.Request(daemon.url + "/api/v1/extensions/bundles/preview",
                                         data=json.dumps({"source": folder}).encode(),
                                         headers={"content-type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=300) as answer:
                    text = answer.read().decode(errors="replace")
            except urllib.error.HTTPError as e:
                text = f"{e.code} " + e.read().decode(errors="replace")
            ms = (time.monotonic() - start) * 1000.0
            top = peak.stop() / 1024.0
            print(f"manifest: preview of a folder with a 2 GiB sparse manifest.json: {ms:.0f} ms, "
                  f"RSS {before:.1f} -> peak {top:.1f} (+{top - before:.1f} MiB); answer {text[:160]}")
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="task,proposals,manifest")
    parser.add_argument("binary")
    args = parser.parse_args()
    which = args.only.split(",")
    if "task" in which:
        task(args.binary)
    if "proposals" in which:
        proposals(args.binary)
    if "manifest" in which:
        manifest(args.binary)


if __name__ == "__main__":
    main()
