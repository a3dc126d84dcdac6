"""Readers of every daemon event that read as fast as the events come, for the streams benches: the Connect
StreamEvents method over HTTP/1.1 and over HTTP/2 (windows as large as allowed, granted again as it reads) and the
event WebSocket (`/ws`). Each tallies, per session, the text deltas and turn ends it got (parsed as they come, the
bytes not kept), and notes how its stream ended (the last chunk or the end frame, cut, reset, a WebSocket close and
its code). Also subscribers that read a little now and then (`Trickle`): SIZE bytes every PERIOD seconds, opened
again when the daemon ends them.
"""
import multiprocessing
import queue
import re
import socket
import struct
import threading
import time

from unread_streams import PREFACE, frame, h2_request

SESSION = re.compile(rb'sessionId\\?":\\?"([^"\\]+)')
DELTA = re.compile(rb'"eventType":\\?"text_delta')
END = re.compile(rb'"eventType":\\?"turn_completed')
KINDS = ("h1", "h2", "ws")


def request_bytes(kind, port, token):
    if kind == "h1":
        return (b"POST /velquine.v1.HostService/StreamEvents HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                b"content-type: application/json\r\nx-auth-token: " + token.encode() +
                b"\r\ncontent-length: 2\r\n\r\n{}")
    if kind == "h2":
        wide = frame(4, 0, 0, struct.pack(">HI", 4, 0x7FFFFFFF)) + frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
        head = h2_request("POST", "/velquine.v1.HostService/StreamEvents", port,
                          [("content-type", "application/json"), ("x-auth-token", token)])
        return PREFACE + wide + frame(1, 4, 1, head) + frame(0, 1, 1, b"{}")
    return (f"GET /ws?token={token} HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
            "sec-websocket-key: MDEyMzQ1Njc4OWFiY2RlZg==\r\nsec-websocket-version: 13\r\n\r\n").encode()


class EventReader:
    """One event stream of `kind` read as fast as it comes, in a process of its own (readers sharing this one's
    interpreter lock fell behind under load and were ended as clients that do not keep up), which reports what it
    tallied every quarter second."""

    NAMES = {"h1": "StreamEvents over HTTP/1.1", "h2": "StreamEvents over HTTP/2", "ws": "event WebSocket"}

    def __init__(self, port, kind, token):
        self.kind, self.name = kind, self.NAMES[kind]
        self.deltas, self.ends = {}, {}
        self.how = None  # how the stream ended, None while open
        self.at = None
        self.bytes = 0
        self._stop = False
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(request_bytes(kind, port, token))
        context = multiprocessing.get_context("fork")
        self._reports, self._stopping = context.Queue(), context.Event()
        self._process = context.Process(target=self._child, daemon=True)
        self._process.start()
        self.sock.close()  # the child's now

    def _child(self):
        last = [0.0]

        def report(final=False):
            now = time.monotonic()
            if final or now - last[0] >= 0.25:
                last[0] = now
                self._reports.put((dict(self.deltas), dict(self.ends), self.how, self.bytes))

        self._report = report
        self._stop_event = self._stopping
        self.sock.settimeout(0.5)
        try:
            self._run()
        finally:
            report(True)

    def _collect(self):
        while True:
            try:
                self.deltas, self.ends, self.how, self.bytes = self._reports.get_nowait()
            except queue.Empty:
                return

    def connected(self):
        self._collect()
        return self.bytes > 0

    def _message(self, m):
        self._report()
        # Keys may come in any order (a Connect frame's are sorted, a turn's end has its reply ahead of them):
        # a delta's are near its start, and anything else is rare enough to be searched whole.
        delta = DELTA.search(m, 0, 4096)
        end = None if delta else END.search(m)
        if not delta and not end:
            return
        found = SESSION.search(m)
        if not found:
            return
        session = found.group(1).decode()
        target = self.deltas if delta else self.ends
        target[session] = target.get(session, 0) + 1

    def _ended(self, how):
        if self.how is None:
            self.how, self.at = how, time.monotonic()

    def _recv(self):
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return b""  # nothing for a while: look whether to stop
        except OSError as e:
            self._ended(f"cut ({e.__class__.__name__})")
            return None
        if not data:
            self._ended("closed without its end")
            return None
        self.bytes += len(data)
        self._report()
        return data

    def _run(self):
        buf = bytearray()
        # The head (HTTP/1.1 and the WebSocket); HTTP/2 frames follow the preface at once.
        if self.kind != "h2":
            while b"\r\n\r\n" not in buf:
                data = self._recv()
                if data is None or self._stop_event.is_set():
                    return
                buf += data
            del buf[:buf.index(b"\r\n\r\n") + 4]
        connect = bytearray()  # the Connect envelopes' bytes (HTTP/1.1 chunks, HTTP/2 DATA)
        granted = 0
        while not self._stop_event.is_set():
            if self.kind == "h1":
                while True:
                    line_end = buf.find(b"\r\n")
                    if line_end < 0:
                        break
                    size = int(bytes(buf[:line_end]).split(b";")[0], 16)
                    if size == 0:
                        self._ended("the last chunk")
                        return
                    if len(buf) < line_end + 2 + size + 2:
                        break
                    connect += buf[line_end + 2:line_end + 2 + size]
                    del buf[:line_end + 2 + size + 2]
            elif self.kind == "h2":
                while len(buf) >= 9:
                    n = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + n:
                        break
                    kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    payload = bytes(buf[9:9 + n])
                    del buf[:9 + n]
                    if kind == 0 and stream == 1:
                        connect += payload
                        granted += n
                        if granted >= 16 << 20:
                            self.sock.sendall(frame(8, 0, 0, struct.pack(">I", granted)) +
                                              frame(8, 0, 1, struct.pack(">I", granted)))
                            granted = 0
                        if flags & 1:
                            self._ended("its end frame")
                    elif kind == 3 and stream == 1:
                        self._ended(f"reset ({int.from_bytes(payload[:4], 'big')})")
                    elif kind == 7:
                        self._ended("GOAWAY")
                    elif kind == 4 and not flags & 1:
                        self.sock.sendall(frame(4, 1, 0))
                    elif kind == 6 and not flags & 1:
                        self.sock.sendall(frame(6, 1, 0, payload))
            else:
                while len(buf) >= 2:
                    op, n, head = buf[0] & 0x0F, buf[1] & 0x7F, 2
                    if n == 126:
                        if len(buf) < 4:
                            break
                        n, head = struct.unpack(">H", bytes(buf[2:4]))[0], 4
                    elif n == 127:
                        if len(buf) < 10:
                            break
                        n, head = struct.unpack(">Q", bytes(buf[2:10]))[0], 10
                    if len(buf) < head + n:
                        break
                    payload = bytes(buf[head:head + n])
                    del buf[:head + n]
                    if op == 1:
                        self._message(payload)
                    elif op == 8:
                        code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                        self._ended(f"closed with {code}")
                        return
            while len(connect) >= 5:
                n = int.from_bytes(connect[1:5], "big")
                if len(connect) < 5 + n:
                    break
                if connect[0] == 0:
                    self._message(bytes(connect[5:5 + n]))
                elif connect[0] & 2:
                    self._ended("the end frame")
                del connect[:5 + n]
            if self.how is not None and self.kind == "h2":
                return
            data = self._recv()
            if data is None:
                return
            buf += data

    def counts(self, session):
        self._collect()
        return self.deltas.get(session, 0), self.ends.get(session, 0)

    def ended(self):
        self._collect()
        return self.how

    def close(self):
        self._stopping.set()
        self._process.join(5)
        if self._process.is_alive():
            self._process.kill()
        self._collect()


class Trickle:
    """`count` event subscribers of the kinds in turn that read `size` bytes every `period` seconds, each opened
    again once the daemon ends it (its end of the connection closed or reset)."""

    def __init__(self, port, count, token, size=256, period=0.5, kinds=KINDS):
        self.port, self.token, self.size, self.period, self.kinds = port, token, size, period, kinds
        self.opened = self.ended = 0
        self.slots = [None] * count
        self._stop = False
        for i in range(count):
            self._open(i)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self, i):
        kind = self.kinds[i % len(self.kinds)]
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        try:
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(request_bytes(kind, self.port, self.token))
            sock.setblocking(False)
        except OSError:
            sock.close()
            self.slots[i] = None
            return
        self.slots[i] = sock
        self.opened += 1

    def _run(self):
        while not self._stop:
            for i, sock in enumerate(self.slots):
                if self._stop:
                    return
                if sock is None:
                    self._open(i)
                    continue
                try:
                    got = sock.recv(self.size)
                    gone = not got
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self.ended += 1
                    sock.close()
                    self._open(i)
            time.sleep(self.period)

    def close(self):
        self._stop = True
        self._thread.join()
        for sock in self.slots:
            if sock:
                sock.close()
