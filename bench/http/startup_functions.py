#!/usr/bin/env python3
"""Writes the list of the daemon's own functions that run from process start to idle, then those that
run only in a first turn, which the build places in that order at the head of the executable's code
(cmake/startup_functions.txt lists their code sections, see CMakeLists.txt): scattered over 33 MB of code, the few functions
start-up runs kept page windows resident in most of it. Runs a Release daemon under callgrind
(valgrind) on a fresh data directory, waits for idle, answers one turn with the scripted model and
waits again. Stale names after code changes only cost memory, never correctness: regenerate now
and then from a Release build configured with -DVQ_STARTUP_ORDER=OFF (valgrind reads no symbols
from the section the ordered functions are gathered in).
  bench/http/startup_functions.py BINARY [OUTPUT]"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, daemon_with_model  # noqa: E402
SYMBOL = re.compile(r"[A-Za-z_.$][A-Za-z0-9_.$]*")
HEADER = """# The code sections of the daemon's functions that run from start to idle, then of those that run only in
# a first turn, placed in this order at the head of the executable's code by the Release link
# (CMakeLists.txt). Written by bench/http/startup_functions.py; names that no longer exist match nothing.
"""


def executed_functions(profile, binary):
    """Mangled names of the functions of `binary` in a callgrind profile."""
    names, current = set(), None
    with open(profile) as f:
        for line in f:
            if line.startswith("ob="):
                current = line[3:].strip()
            elif line.startswith("fn=") and current == binary:
                name = line[3:].strip().split("'", 1)[0]  # callgrind marks recursion levels with 'N
                # Symbol names only: not "0x…" addresses nor valgrind's "(below main)".
                if SYMBOL.fullmatch(name) and not name.startswith("0x"):
                    names.add(name)
    return names


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.realpath(sys.argv[1])
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(SOURCE_DIR, "cmake", "startup_functions.txt")
    with tempfile.TemporaryDirectory(prefix="vq-order-") as root:
        profile = os.path.join(root, "callgrind.out")
        wrapper = os.path.join(root, "daemon.sh")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={profile} --demangle=no '
                    f'--compress-strings=no --compress-pos=no --dump-line=no {binary} "$@"\n')
        os.chmod(wrapper, 0o755)
        with daemon_with_model(wrapper, prefix="vq-order-data-") as (daemon, service):
            time.sleep(5)
            # What ran until now (start-up and idle) goes to a profile part of its own.
            subprocess.run(["callgrind_control", "--dump=idle", str(daemon.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            session = daemon.call("/api/rpc/session/chat/create", {"title": "order"}, timeout=120)["sessionId"]
            daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "hi"}, timeout=120)
            service.wait_requests(1, timeout=120)
            time.sleep(5)
        parts = sorted(glob.glob(profile + ".*"), key=lambda p: int(p.rsplit(".", 1)[1].split("-")[0]))
        if not parts:
            sys.exit("callgrind wrote no profile part")
        idle = executed_functions(parts[0], binary)
        turn = set().union(*(executed_functions(p, binary) for p in parts[1:] + glob.glob(profile))) - idle
    if len(idle) < 500:
        sys.exit(f"only {len(idle)} functions found: is {binary} a Release build with its symbols?")
    aliases = symbol_aliases(binary)
    idle_sections = sections_of(idle, aliases)
    turn_sections = sections_of(turn, aliases) - idle_sections
    with open(output, "w") as f:
        f.write(HEADER + "".join(n + "\n" for n in sorted(idle_sections) + sorted(turn_sections)))
    print(f"{len(idle_sections)} start-up and {len(turn_sections)} turn sections written to {output}")


def symbol_aliases(binary):
    """Every name of each code address: a constructor or destructor is one function under two
    names (C1/C2, D1/D2) and callgrind reports one while its section is named after the other."""
    at, names_at = {}, {}
    out = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            at[parts[2]] = parts[0]
            names_at.setdefault(parts[0], set()).add(parts[2])
    return {name: names_at[address] for name, address in at.items()}


def sections_of(functions, aliases):
    """The input sections (-ffunction-sections) that hold `functions`: ".text.NAME", for the cold
    part GCC splits off ("NAME.cold") ".text.unlikely.NAME", for a static initialiser
    ".text.startup.NAME"."""
    sections = set()
    for function in functions:
        for name in aliases.get(function, {function}):
            if name.endswith(".cold"):
                sections.add(".text.unlikely." + name[: -len(".cold")])
            elif name.startswith("_GLOBAL__sub_I_"):  # a unit's static initialiser
                sections.add(".text.startup." + name)
            else:
                sections.add(".text." + name)
    return sections


if __name__ == "__main__":
    subprocess.run(["valgrind", "--version"], check=True, stdout=subprocess.DEVNULL)
    main()
