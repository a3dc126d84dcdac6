#!/usr/bin/env python3
"""What is alive at a heaptrack recording's highest heap, grouped by allocation stack.

heaptrack_print's "peak memory consumers" gives each stack's own highest use, which need not
coincide; this replays the recording to its global peak and lists what is held there.

    python3 bench/http/heaptrack_peak.py /tmp/ht.zst [top=15] [frames=8] [after=0]

`after` (seconds since the recording began) skips earlier peaks, such as the first compilation of a
driver extension before the turns measured.
"""
import collections
import subprocess
import sys

SKIPPED = ('std::', 'void std::', 'operator new', 'malloc', '__gnu_cxx',
           'nlohmann::json_abi_v3_11_2::basic_json<>::basic_json', 'nlohmann::json_abi_v3_11_2::detail')


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    after_ms = float(sys.argv[4]) * 1000 if len(sys.argv) > 4 else 0
    lines = subprocess.run(['zstd', '-dc', path], capture_output=True, text=True, errors='replace').stdout.split('\n')
    strings, ips, traces, infos = [None], [None], [None], []
    for line in lines:
        kind = line[:1]
        if kind == 's':
            strings.append(line.split(' ', 2)[2] if line.count(' ') >= 2 else '')
        elif kind == 'i':
            fields = line.split()
            ips.append(int(fields[3], 16) if len(fields) > 3 else 0)
        elif kind == 't':
            fields = line.split()
            traces.append((int(fields[1], 16), int(fields[2], 16)))
        elif kind == 'a':
            fields = line.split()
            infos.append((int(fields[1], 16), int(fields[2], 16)))
    held = peak = peak_at = 0
    now_ms = 0
    for n, line in enumerate(lines):
        if line[:1] == 'c':
            now_ms = int(line[2:], 16)
            continue
        if line[:1] == '+':
            held += infos[int(line[2:], 16)][0]
        elif line[:1] == '-':
            held -= infos[int(line[2:], 16)][0]
        else:
            continue
        if held > peak and now_ms >= after_ms:
            peak, peak_at = held, n
    live = collections.Counter()
    for line in lines[:peak_at + 1]:
        if line[:1] == '+':
            live[int(line[2:], 16)] += 1
        elif line[:1] == '-':
            live[int(line[2:], 16)] -= 1
    by_trace = collections.Counter()
    for info, count in live.items():
        if count:
            by_trace[infos[info][1]] += count * infos[info][0]

    def stack(trace):
        out = []
        while trace and len(out) < 40:
            ip, parent = traces[trace]
            out.append(strings[ips[ip]] if ips[ip] else '?')
            trace = parent
        return [f for f in out if not f.startswith(SKIPPED)][:frames]

    print(f'peak {peak / 1e6:.2f} MB')
    for trace, size in by_trace.most_common(top):
        print(f'{size / 1e6:7.2f}M  ' + '\n           <- '.join(f[:140] for f in stack(trace)))


if __name__ == '__main__':
    main()
