#!/usr/bin/env python3
"""Streamed answers nobody reads, of every kind, beside readers that read, on a daemon with an API token.
UNREAD never-read streams, in turn the Connect event stream over HTTP/1.1, the same over HTTP/2 (a connection of
its own, windows as large as allowed), the event WebSocket and the chat stream over HTTP/1.1 (each on a session of
its own, so each starts a turn), every one from a socket with a small receive buffer that is never read, and
opened again as soon as the daemon ends it (closes its end, resets the stream, closes the WebSocket) or refuses it
(503, REFUSED_STREAM, 1013). The never-read chat streams share four sessions, so that at most four of their
turns run at once (one asked for while its session's turn runs is answered 409 and opened again). Beside them
three readers run turns one after another on sessions of their own
through chat streams over HTTP/1.1 read as they come; each turn's reply is DELTAS text deltas of DELTA_BYTES bytes
(a scripted OpenAI-compatible model). Health and session create are timed every half second, from a process of
their own (until the figures of 2026-12-18 from a thread beside the clients, which could wait on the interpreter's
lock for hundreds of milliseconds). A control run does the same without the never-read streams. Prints, per run,
the daemon's RSS at the start and its peak, the readers' turns (and any that lacked a delta or its end, or was
cut), the longest health and session create, the daemon's CPU time, and how often never-read streams were opened,
ended and refused. Run it against a build without sanitizers.
  bench/http/mixed_unread_streams.py [--unread 100] [--seconds 40] [--deltas 3000] [--delta-bytes 1000]
                                     [--kinds h1,h2,ws,chat] [--readers 3] [--event-readers h1,h2,ws]
                                     [--slow 0] binary
--event-readers adds readers of every event, subscribed before anything runs and read as fast as events come
(StreamEvents over HTTP/1.1 and over HTTP/2, the event WebSocket; the control's too): each must get every delta
and the end of every turn of the readers' sessions (printed per reader, with how its stream ended). --slow adds
that many event subscribers (of the three event kinds in turn) that read 256 bytes every 0.5 s, opened again when
ended.
--kinds picks the never-read kinds (events over HTTP/1.1, over HTTP/2, the event WebSocket, chat); --readers sets
how many readers run turns (the control's too), so that a control can run as many turns at once as a measured run
whose never-read chat streams start turns of their own.

First figures, Release builds, `--seconds 30`, one run each on a shared 8-core machine busy with a test suite
(so the latencies are loose), before and after each streamed answer counts a 64 KiB share (refused when shares
fill half the budget) and a producer takes an event off the bus only with room for it in its client's queue:
  --unread 100: peak +924.8 MiB (control +213.5), health 2480 ms, session create 6317 ms
             -> +440.1 MiB (control +227.9), health 868 ms, session create 940 ms; no reader lost anything.
  --unread 300: +367.1 / +1329.3 MiB (two runs), health 3719 / 4475 ms, one reader's turn cut
             -> +1026.5 / +1194.2 MiB, health 8270 / 4800 ms, no reader lost anything.
The four never-read chat streams' own turns (3 MB replies, each ~70 MiB at its peak) are in those figures; the
targets (+256 MiB, 250 ms) are not met.
Then, main against the rule that ends the answers holding something whose clients took nothing for 1.25 s once
the budget is spent (Release, `--unread 100 --unread 300 --seconds 30`, one run each, back to back, shared CPUs):
  control:      +230.7 -> +242.7 MiB, health 33 -> 33 ms, session create 223 -> 239 ms
  --unread 100: +666.1 -> +637.2 MiB, health 2065 -> 1349 ms, session create 746 -> 791 ms, readers' turns 12 -> 13
  --unread 300: +1879.9 -> +527.2 MiB, health 5259 -> 4742 ms, session create 4895 -> 881 ms, turns 7 -> 15
No reader lost anything in any run; the targets are still not met.
Then, main against Connect event streams that share one frame of each event (each client built, held and wrote
its own copy before) and a turn's end that keeps fewer copies of its reply (Release, `--unread 100 --unread 300
--seconds 30`, back to back on six otherwise quiet CPUs):
  control:      +256.4 -> +203.4 MiB, health 40 -> 30 ms, session create 145 -> 163 ms
  --unread 100: +942.1 -> +401.0 MiB, health 450 -> 59 ms, session create 196 -> 147 ms
  --unread 300: +1315.3 -> +364.4 MiB, health 1206 -> 571 ms, session create 238 -> 155 ms
One kind at a time after the change (100 never-read streams of that kind): events over HTTP/1.1 +241.6 MiB
(before +760.2, health 5045 -> 69 ms), over HTTP/2 +213.5 (before +510.8, health 4978 -> 11 ms), the event
WebSocket +297.1 (before +304.1), chat +571.4 (before +439.0; the runs of this kind vary by 100 MiB or more
with how many turns end at once). No reader lost anything.
With stored texts bound without a copy as well (one run): control +217.3 MiB, health 42 ms, session create 111 ms;
--unread 100 +349.0 MiB, 173 ms, 202 ms; --unread 300 +336.1 MiB, 318 ms, 265 ms.
Then (health and session create now timed from a process of their own) main 8e8d15f7 against a turn's end and
draft writes that hold fewer copies of the reply, accept rounds that take every waiting connection and SQLite lock
waits that retry every millisecond (Release, `--unread 100 --unread 300 --seconds 30`, back to back, six CPUs):
  control:      +204.0 -> +193.3 MiB, health 7 -> 7 ms, session create 143 -> 85 ms
  --unread 100: +387.6 -> +333.6 MiB, health 188 -> 7 ms, session create 132 -> 106 ms
  --unread 300: +350.1 -> +357.5 MiB, health 245 -> 151 ms, session create 421 -> 124 ms
No reader lost anything. At the control's peak the largest live blocks are single mappings of 17 to 38 MB,
larger than anything one 3 MB turn makes: the readers' sessions hold some thirty such turns each by then.
Then main 424ae871 against a turn (and its compaction, history read, draft and end) that holds a long reply and a
long history fewer times (Release, `--unread 100 --unread 300 --seconds 30`, each binary twice, in turn, six CPUs):
  control:      +227.3 / +275.0 -> +134.6 / +106.3 MiB, health <= 8 ms, session create <= 225 ms
  --unread 100: +374.2 / +349.0 -> +291.5 / +290.9 MiB, health <= 167 ms, session create <= 204 ms
  --unread 300: +306.2 / +352.3 -> +306.0 / +332.7 MiB, health <= 165 ms, session create <= 194 ms
No reader lost anything. One kind at a time (a4bc2abe, 100 never-read streams of it, one run each): events over
HTTP/1.1 +232.5 MiB, over HTTP/2 +145.6, the event WebSocket +186.9, chat +314.3: the never-read chat streams
run four more turns at once, and each turn still peaks near 30 MB of heap (its end events carry the reply three
times, each reader's frame of them once more, the stored message and its metadata twice).
Then main 1183b8da against event-frame readers that share the bus's envelope instead of each copying it until
its frame is written, and a Connect frame that takes its payload's keys over (Release, one unread count per run,
`--seconds 30`, each binary three times in turn, eight CPUs, nothing else running):
  --unread 100: +305.9 / +308.5 / +268.5 -> +304.2 / +262.9 / +269.1 MiB
  --unread 300: +297.7 / +246.6 / +267.0 -> +262.3 / +264.8 / +240.5 MiB
Worst health 42-285 -> 164-371 ms, session create 115-241 -> 45-335 ms (other runs of the before binary that day
reached 301 and 346 ms; three more runs of each, in turn, stayed within 203 ms). No reader lost anything. The
same binary's peaks vary by up to 130 MiB from run to run (twelve runs of 1183b8da at 100: +216.6 to +348.9 MiB,
fourteen of the change: +251.9 to +337.3): they ride on which turns' large moments meet. malloc_info at one +267 MiB moment:
117 MiB in 28 blocks of a megabyte or more (replies, end events, a Connect frame of a turn's end at four times
its reply), 70 MB in use in small blocks (the bus's envelopes and frames of the last second or so of deltas,
which the never-read streams pin until they are ended) and 18 MiB free among them, 20 MiB more of the binary's
code paged in, 12 MiB of WebAssembly memory. Thread stacks at another such moment: a compaction over a 9 MB
history, a model request of that history being written for the provider driver, a WAL write.
Then against readers of event frames that take turns to write a frame (the others look again every 2 ms, a large
one is written on the blocking pool) instead of waiting on its lock, which held every runtime thread while a
turn's end was written (`--unread 100`, three runs each, in turn): worst health 472 / 258 / 226 -> 8 / 13 / 6 ms,
session create 245 / 222 / 190 -> 289 / 220 / 209 ms (then 169 / 202 in two more runs), readers' turns
35 / 39 / 43 -> 63 / 63 / 62; peak +260.4 / +271.1 / +286.1 -> +269.6 / +295.7 / +316.4 MiB (more turns run
at once: the readers finish theirs sooner). `--unread 300`, twice each: peak +278.6 / +266.6 -> +371.1 / +315.0 MiB,
health 217 / 275 -> 8 / 7 ms, session create 112 / 189 -> 184 / 204 ms, readers' turns 36 / 31 -> 52 / 55.
Then main 632feefc against an event WebSocket ended for taking nothing that is dropped once it takes nothing of the
frame ahead of its close for 250 ms instead of holding that frame for the close's 3 s (Release, `--seconds 30`,
each binary in turn): `--unread 100` +316.2 / +318.0 / +296.3 -> +364.8 / +324.5 / +353.0 MiB, `--unread 300`
+355.2 -> +370.8 MiB; the never-read streams were ended 592-624 -> 780-807 times in a 100 run: let go sooner, they
came back sooner and took fresh frames. Not kept. Where the rest goes (632feefc, two runs each): a control of
seven readers (`--readers 7`) peaks at +200.4 / +199.1 MiB, so the four turns the never-read chat streams keep
running cost some 75 MiB of the mixed run's peak; without the chat kind (`--kinds h1,h2,ws`, three readers) 100
never-read streams still reach +308.5 / +312.6 MiB and 300 reach +294.6 MiB (controls +124.2 / +123.2): the event
streams' own hold, mostly the Connect and WebSocket frames of turn ends that only never-read clients take and
keep for the second or more before they are ended. Readers lost nothing in any run; health <= 49 ms, session
create <= 310 ms (<= 236 ms in all but one run).
Then against event streams that frame an envelope over 2 MiB for a client only once its transport has reported
the client's progress within 250 ms (or it holds nothing), waiting up to a second holding the bus's envelope
(each binary in turn): `--kinds h1,h2,ws --unread 100` +261.3 / +265.0 / +274.1 -> +249.1 / +244.2 / +274.8 MiB,
`--unread 100` +318.1 / +337.9 -> +299.1 / +333.9, `--unread 300` +357.1 / +320.0 -> +319.4 / +371.9: within the
runs' spread, and turn_ends.py's StreamEvents reader, reading as fast as it could but 30 MB behind, was ended
before a turn's end (an HTTP/1.1 transport reports progress only while a write waits; taking pieces is the rest
of it). Not kept; nor was judging "never took anything" by reported progress alone (+212.0 / +269.6 against
+211.4 / +278.8). A run's peak moves by 70 MiB with the moments at which turns end; what the event streams add is
held on the bus for their readers (up to 64 MiB per channel for all readers) and in their frames, for as long as
a never-read client is judged, which a client that takes something each second must be allowed.
Then with event readers (`--event-readers h1,h2,ws`, the default since) on readers of the bus that stand by
their own clients' progress (past the bus's total, readers whose clients take nothing pay first), losses told
before any later envelope, and clients that keep up not held to a frame at a time by a spent budget (Release,
`--seconds 30`, one run each on a shared 8-core machine with other builds running; before: issue 105's figures on
86390a26, where both event readers got 0 of 3,000 deltas at 100, 300 and 500 never-read streams and at 250 slow +
250 never-read): every event reader (StreamEvents over HTTP/1.1 and HTTP/2, /ws) got every delta and every end
of the readers' turns in every run, none was cut; peaks over each run's control:
  --unread 100: +180.1 MiB (+334.7 against +154.6); --unread 300: +118.7; --unread 500: +130.2;
  --unread 250 --slow 250: +287.8, then +137.3 (readers' turns 4 and 3 against 29 and 27 in the controls);
  --unread 100 --slow 250: +387.3 (readers' turns 5 against 27); --unread 1000 --slow 1000: +230.9, most
  connections past the daemon's connection limit (chat readers answered 503 "too many open connections").
The slow subscribers (256 bytes every 0.5 s) take something within each second, so they are never ended and
each holds up to its bound; the chat readers' frames then wait for the budget those hold.
"""
import argparse
import base64
import http.client
import json
import multiprocessing
import os
import resource
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, Daemon, ModelService, PeakRss, write_openai_driver_data_dir  # noqa: E402
from unread_streams import PREFACE, frame, h2_request  # noqa: E402
from event_readers import EventReader, Trickle  # noqa: E402

TOKEN = "mixed-unread-token"
KINDS = ("events over HTTP/1.1", "events over HTTP/2", "event WebSocket", "chat over HTTP/1.1")
SHORT_KINDS = ("h1", "h2", "ws", "chat")


def call(port, path, body, timeout=30):
    """A JSON call with the token; (milliseconds, parsed answer or None)."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"content-type": "application/json",
                                                                    "authorization": f"Bearer {TOKEN}"})
        answer = conn.getresponse()
        payload = answer.read()
        parsed = json.loads(payload) if answer.status == 200 and payload else None
    except Exception:  # noqa: BLE001 - a failure shows as a long time
        parsed = None
    finally:
        conn.close()
    return (time.monotonic() - start) * 1000.0, parsed


def probe(port, stop, worst):
    """Health and session create, timed every half second from a process of its own: timed from a
    thread of this one they would wait on the interpreter's lock behind the never-read clients."""
    found = {"health": 0.0, "session create": 0.0}
    while not stop.is_set():
        start_h = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/health")
            c.getresponse().read()
            c.close()
        except Exception:  # noqa: BLE001 - a failure shows as a long time
            pass
        found["health"] = max(found["health"], (time.monotonic() - start_h) * 1000.0)
        found["session create"] = max(found["session create"],
                                      call(port, "/api/rpc/session/chat/create", {"title": "p"})[0])
        stop.wait(0.5)
    worst.put(found)


def request_bytes(kind, port, session):
    if kind == "events over HTTP/1.1":
        return (b"POST /velquine.v1.HostService/StreamEvents HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                b"content-type: application/json\r\nx-auth-token: " + TOKEN.encode() +
                b"\r\ncontent-length: 2\r\n\r\n{}")
    if kind == "events over HTTP/2":
        wide = frame(4, 0, 0, struct.pack(">HI", 4, 0x7FFFFFFF)) + frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
        head = h2_request("POST", "/velquine.v1.HostService/StreamEvents", port,
                          [("content-type", "application/json"), ("x-auth-token", TOKEN)])
        return PREFACE + wide + frame(1, 4, 1, head) + frame(0, 1, 1, b"{}")
    if kind == "event WebSocket":
        return (f"GET /ws?token={TOKEN} HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                "sec-websocket-key: " + base64.b64encode(b"0123456789abcdef").decode() +
                "\r\nsec-websocket-version: 13\r\n\r\n").encode()
    return (f"GET /api/rpc/session/chat/stream?sessionId={session}&content=unread HTTP/1.1\r\nhost: 127.0.0.1\r\n"
            f"authorization: Bearer {TOKEN}\r\n\r\n").encode()


def refused(kind, peeked):
    """Whether what the daemon sent (peeked, never read) refuses the stream: "busy" for a chat stream whose
    session runs a turn."""
    if kind == "events over HTTP/2":
        at = 0
        while at + 9 <= len(peeked):
            length = int.from_bytes(peeked[at:at + 3], "big")
            if peeked[at + 3] == 3 and at + 13 <= len(peeked) and int.from_bytes(peeked[at + 9:at + 13], "big") == 7:
                return True
            at += 9 + length
        return False
    if kind == "event WebSocket":
        head_end = peeked.find(b"\r\n\r\n")
        first = peeked[head_end + 4:head_end + 8] if head_end >= 0 else b""
        return len(first) == 4 and first[0] == 0x88 and first[2:4] == b"\x03\xf5"  # closed at once with 1013
    if peeked.startswith(b"HTTP/1.1 409"):
        return "busy"
    return peeked.startswith(b"HTTP/1.1 503")


class NeverRead:
    """`count` never-read streams of the four kinds in turn, each opened again once the daemon lets it go."""

    def __init__(self, port, count, sessions, kinds=KINDS):
        self.port, self.sessions, self.kinds = port, sessions, kinds
        self.opened = self.ended = self.refused = self.busy = 0
        self.slots = [None] * count
        self._stop = False
        for i in range(count):
            self._open(i)
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _open(self, i):
        kind = self.kinds[i % len(self.kinds)]
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        try:
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(request_bytes(kind, self.port, self.sessions[i % len(self.sessions)]))
        except OSError:
            sock.close()
            self.slots[i] = None
            return
        self.slots[i] = (kind, sock, time.monotonic())
        self.opened += 1

    def _watch(self):
        while not self._stop:
            with open("/proc/net/tcp") as f:
                next(f)
                held = {int(line.split()[2].split(":")[1], 16) for line in f
                        if int(line.split()[1].split(":")[1], 16) == self.port and line.split()[9] != "0"}
            for i, slot in enumerate(self.slots):
                if self._stop:
                    return
                if slot is None:
                    self._open(i)
                    continue
                kind, sock, since = slot
                try:
                    peeked = sock.recv(8192, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except (BlockingIOError, OSError):
                    peeked = b""
                gone = time.monotonic() - since > 1 and sock.getsockname()[1] not in held
                why = refused(kind, peeked)
                if why == "busy":
                    self.busy += 1
                elif why:
                    self.refused += 1
                elif gone:
                    self.ended += 1
                else:
                    continue
                sock.close()
                self._open(i)
            time.sleep(0.2)

    def close(self):
        self._stop = True
        self._thread.join()
        for slot in self.slots:
            if slot:
                slot[1].close()


def read_chat_turn(port, session, n, deltas):
    """One turn through a chat stream read as it comes: None when it got every delta and its end, else why not
    ("busy" when the session ran a turn: none was started)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request("GET", f"/api/rpc/session/chat/stream?sessionId={session}&content=turn{n}",
                     headers={"authorization": f"Bearer {TOKEN}"})
        answer = conn.getresponse()
        if answer.status == 409:
            return "busy"
        body = answer.read()
        if answer.status != 200:
            return f"status {answer.status}: {body[:120]!r}"
    except Exception as e:  # noqa: BLE001 - a cut stream shows here
        return f"cut: {type(e).__name__}"
    finally:
        conn.close()
    got = body.count(b"event: text_delta\n")
    if got != deltas:
        return f"{got} of {deltas} deltas"
    if b"event: turn_completed\n" not in body:
        return "no turn_completed"
    return None


def run(binary, args, unread):
    with tempfile.TemporaryDirectory(prefix="vq-mixed-") as root:
        service = ModelService(deltas=args.deltas, delta_bytes=args.delta_bytes)
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url, binary)
        daemon = Daemon(binary, data, root, extra_env={"VELQUINE_AUTH_TOKEN": TOKEN})
        try:
            port = int(daemon.url.rsplit(":", 1)[1])
            sessions = [call(port, "/api/rpc/session/chat/create", {"title": f"s{i}"})[1]["sessionId"]
                        for i in range(args.readers + 4)]
            time.sleep(1)
            start = daemon.status()["VmRSS"]
            stop = threading.Event()
            turns, faults = [0], []
            started = {s: 0 for s in sessions[:args.readers]}  # turns each reader's session ran
            spawned = multiprocessing.get_context("spawn")
            probe_stop, probe_worst = spawned.Event(), spawned.Queue()
            prober = spawned.Process(target=probe, args=(port, probe_stop, probe_worst), daemon=True)

            def read_turns(session):
                n = 0
                while not stop.is_set():
                    fault = read_chat_turn(port, session, n, args.deltas)
                    if fault == "busy":
                        time.sleep(0.05)
                        continue
                    if not (fault or "").startswith("status "):
                        started[session] += 1
                    if fault:
                        faults.append(f"{session[:8]} turn {n}: {fault}")
                    turns[0] += 1
                    n += 1

            peak = PeakRss(daemon, 0.1)
            cpu = daemon.cpu_ms()
            prober.start()
            threads = []
            # The event readers, subscribed before anything else runs: they must get every delta and end of the
            # readers' turns.
            readers = [EventReader(port, k, TOKEN) for k in args.event_readers.split(",") if k]
            for _ in range(100):
                if all(r.connected() for r in readers):
                    break
                time.sleep(0.05)
            kinds = tuple(KINDS[SHORT_KINDS.index(k)] for k in args.kinds.split(","))
            never = NeverRead(port, unread, sessions[args.readers:], kinds) if unread else None
            slow = Trickle(port, args.slow, TOKEN) if unread and args.slow else None
            threads += [threading.Thread(target=read_turns, args=(s,), daemon=True) for s in sessions[:args.readers]]
            for t in threads:
                t.start()
            time.sleep(args.seconds)
            stop.set()
            probe_stop.set()
            if never:
                never.close()
            if slow:
                slow.close()
            for t in threads:
                t.join()
            # What the event readers still lack may come after the chat streams ended.
            def missing(r):
                return any(r.counts(s) != (n * args.deltas, n) for s, n in started.items())
            deadline = time.monotonic() + 60
            while any(r.ended() is None and missing(r) for r in readers) and time.monotonic() < deadline:
                time.sleep(0.2)
            worst = probe_worst.get(timeout=60)
            prober.join()
            top = peak.stop()
            cpu = (daemon.cpu_ms() - cpu) / 1000.0
            label = f"{unread} never-read streams" if unread else "control"
            print(f"{label}: RSS start {start / 1024:.1f} MiB, peak {top / 1024:.1f} MiB "
                  f"({(top - start) / 1024:+.1f}); readers' turns {turns[0]}, faulty {len(faults)}; "
                  + ", ".join(f"{k} up to {v:.0f} ms" for k, v in worst.items()) + f"; daemon CPU {cpu:.1f} s")
            for fault in faults[:10]:
                print(f"  {fault}")
            for r in readers:
                r.close()
                got = [r.counts(s) for s in started]
                print(f"  {r.name}: {sum(d for d, _ in got)} of {sum(started.values()) * args.deltas} deltas, "
                      f"{sum(e for _, e in got)} of {sum(started.values())} ends"
                      + ("" if not missing(r) else " (MISSING some)")
                      + (f"; ended: {r.how}" if r.how else "; open to the end"))
            if never:
                print(f"  never-read streams opened {never.opened}, ended by the daemon {never.ended}, "
                      f"refused {never.refused}, chat streams answered 409 {never.busy}")
            if slow:
                print(f"  slow subscribers opened {slow.opened}, ended by the daemon {slow.ended}")
            return top - start
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unread", type=int, action="append")
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--deltas", type=int, default=3000)
    parser.add_argument("--delta-bytes", type=int, default=1000)
    parser.add_argument("--kinds", default=",".join(SHORT_KINDS), help="never-read kinds, of h1,h2,ws,chat")
    parser.add_argument("--readers", type=int, default=3)
    parser.add_argument("--event-readers", default="h1,h2,ws",
                        help="event readers that read as fast as events come, of h1,h2,ws (StreamEvents over "
                             "HTTP/1.1 and HTTP/2, the event WebSocket); empty for none")
    parser.add_argument("--slow", type=int, default=0,
                        help="event subscribers beside the never-read ones that read 256 bytes every 0.5 s")
    parser.add_argument("binary")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    run(args.binary, args, 0)
    for count in args.unread or [100]:
        run(args.binary, args, count)


if __name__ == "__main__":
    main()
