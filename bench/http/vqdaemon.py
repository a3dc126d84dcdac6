"""Shared by the Python daemon benchmarks: starting a daemon binary on a loopback port over a data
directory, timing its readiness line, JSON calls, /proc readings and a scripted OpenAI-compatible
model service that notes when each request reached it."""
import contextlib
import http.client
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

READY = b"VELQUINE_DAEMON_READY http://"
DATA_DIR_LINE = b"velquine data dir: "


class Daemon:
    """A daemon started over `data_dir`; `ready_ms` is process start to the readiness line,
    `data_dir_ms` to the "velquine data dir:" line that the main task prints once the data
    directory is prepared (what comes before it is the process's own start)."""

    def __init__(self, binary, data_dir, home, extra_env=None, keep_alive=False):
        """With `keep_alive` every call goes over one kept connection, else each opens its own."""
        self.keep_alive = keep_alive
        self._connection = None
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1",
               "SPDLOG_LEVEL": "warn"}
        env.update(extra_env or {})
        start = time.monotonic()
        self.proc = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", "0", "--data-dir", data_dir],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        seen = b""
        self.data_dir_ms = None
        while READY not in seen or not seen.split(READY, 1)[1].count(b"\n"):
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("daemon ended before readiness: " + seen.decode(errors="replace"))
            seen += chunk
            if self.data_dir_ms is None and DATA_DIR_LINE in seen:
                self.data_dir_ms = (time.monotonic() - start) * 1000.0
        self.ready_ms = (time.monotonic() - start) * 1000.0
        self.url = "http://" + seen.split(READY, 1)[1].split(b"\n", 1)[0].decode().strip()
        # Keep reading the daemon's output so it never blocks on a full pipe.
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while os.read(self.proc.stdout.fileno(), 65536):
                pass
        except OSError:
            pass

    @property
    def pid(self):
        return self.proc.pid

    def call(self, path, body=None, timeout=30):
        data = json.dumps(body if body is not None else {}).encode()
        if self.keep_alive:
            # One connection for every call, as a desktop client keeps it.
            if self._connection is None:
                address = urllib.parse.urlsplit(self.url)
                self._connection = http.client.HTTPConnection(address.hostname, address.port, timeout=timeout)
            self._connection.request("POST", path, body=data, headers={"content-type": "application/json"})
            answer = self._connection.getresponse()
            payload = answer.read()
            if answer.status >= 400:
                raise RuntimeError(f"{path} answered {answer.status}: {payload[:200]!r}")
            return json.loads(payload or b"null")
        req = urllib.request.Request(self.url + path, data=data, headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return json.loads(answer.read() or b"null")

    def timed_call(self, path, body=None, timeout=30):
        """`call`, with the request's bytes made before the clock is read: the monotonic time just
        before they were handed to the socket (before the connection was opened, when each call
        opens its own), and the answer. The client library's own work does not count as the
        daemon's."""
        data = json.dumps(body if body is not None else {}).encode()
        address = urllib.parse.urlsplit(self.url)
        head = (f"POST {path} HTTP/1.1\r\nhost: {address.netloc}\r\ncontent-type: application/json\r\n"
                f"content-length: {len(data)}\r\n").encode()
        if self.keep_alive:
            if self._connection is None:
                self._connection = http.client.HTTPConnection(address.hostname, address.port, timeout=timeout)
            if self._connection.sock is None:
                self._connection.connect()
            sock, own = self._connection.sock, False
            request = head + b"\r\n" + data
            start = time.monotonic()
        else:
            request = head + b"connection: close\r\n\r\n" + data
            start = time.monotonic()
            sock, own = socket.create_connection((address.hostname, address.port), timeout=timeout), True
        try:
            sock.sendall(request)
            answer = http.client.HTTPResponse(sock)
            answer.begin()
            payload = answer.read()
        finally:
            if own:
                sock.close()
        if answer.status >= 400:
            raise RuntimeError(f"{path} answered {answer.status}: {payload[:200]!r}")
        return start, json.loads(payload or b"null")

    def status(self):
        """VmRSS (KiB), RssAnon (KiB) and Threads from /proc/<pid>/status."""
        out = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                    out[key] = int(value.split()[0])
        return out

    def cpu_ms(self):
        """User plus system CPU time the daemon used so far, in milliseconds."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")

    def cpu_ns(self):
        """CPU time the daemon's threads ran so far, in nanoseconds (the scheduler's own count,
        finer than the clock ticks of `cpu_ms`); threads that ended meanwhile are not counted."""
        total = 0
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        return total

    def thread_names(self):
        names = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            names[name] = names.get(name, 0) + 1
        return names

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class LoggedDaemon(Daemon):
    """Keeps the daemon's output lines (its log at info level) in `lines` instead of dropping them."""

    def _drain(self):
        self.lines = []
        buf = b""
        try:
            while True:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return
                buf += chunk
                *done, buf = buf.split(b"\n")
                self.lines += [line.decode(errors="replace") for line in done]
        except OSError:
            pass


class PeakRss:
    """Samples the daemon's VmRSS (KiB) every `interval` seconds until stop(), which returns the highest seen
    (the first sample is taken at once)."""

    def __init__(self, daemon, interval=0.02):
        self._daemon, self._interval, self._stop = daemon, interval, threading.Event()
        self.peak = daemon.status()["VmRSS"]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self._interval):
            try:
                self.peak = max(self.peak, self._daemon.status()["VmRSS"])
            except (OSError, KeyError):  # the daemon has gone
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def summary(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return f"median {statistics.median(values):.2f}  min {values[0]:.2f}  p90 {p90:.2f}"


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class ModelService:
    """An OpenAI-compatible streaming chat service on loopback. Every request is answered with
    `deltas` text pieces (each of `delta_bytes` bytes and distinct, when given, so nothing
    downstream can share one buffer); `arrivals` holds the monotonic time at which each
    request's body reached the service's socket (the kernel's receive time of its last bytes, so
    the service's own wake-up and reading do not count), `sizes` its body length; `connections`
    counts the connections it accepted."""

    def __init__(self, deltas=20, delta_bytes=None, hold=False, deltas_for=None):
        """With `hold` each request is answered only once `release` is called for it; with `deltas_for`
        each request is answered with `deltas_for(body)` deltas instead of `deltas`."""
        self.deltas = deltas
        self.deltas_for = deltas_for
        self.hold = hold
        self._released = threading.Semaphore(0)
        self.delta_bytes = delta_bytes
        self.arrivals = []
        self.sizes = []
        self.tools = []
        self.connections = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.arrived = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/v1"

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            self.connections += 1
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        received = [None]

        def recv():
            # The kernel's receive time (real-time clock) comes with the bytes.
            chunk, ancillary, _, _ = conn.recvmsg(65536, 64)
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                    seconds, nanoseconds = struct.unpack("qq", data[:16])
                    received[0] = seconds + nanoseconds / 1e9 - (time.time() - time.monotonic())
            return chunk
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = recv()
                    if not chunk:
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode(errors="replace").split("\r\n")
                headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
                length = int(headers.get("content-length", "0"))
                while len(buf) < length:
                    chunk = recv()
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                arrived = received[0] if received[0] is not None else time.monotonic()
                path = lines[0].split(" ")[1] if " " in lines[0] else ""
                if path.endswith("/models"):
                    payload = json.dumps({"object": "list", "data": [{"id": "fake-model", "object": "model"}]}).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                                 % len(payload) + payload)
                    continue
                with self.arrived:
                    self.arrivals.append(arrived)
                    self.sizes.append(length)
                    try:
                        self.tools.append(len(json.loads(body).get("tools", [])))
                    except ValueError:
                        self.tools.append(-1)
                    self.arrived.notify_all()
                if self.hold:
                    self._released.acquire()
                self._answer(conn, body)
        except OSError:
            pass
        finally:
            conn.close()

    def _answer(self, conn, body=b""):
        deltas = self.deltas_for(body) if self.deltas_for else self.deltas

        def event(delta, finish=None, usage=None):
            data = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "fake-model",
                    "choices": [] if usage else [{"index": 0, "delta": delta, "finish_reason": finish}]}
            if usage:
                data["usage"] = usage
            return ("data: " + json.dumps(data, separators=(",", ":")) + "\n\n").encode()

        def text(i):
            if self.delta_bytes is None:
                return f"word{i} "
            head = "%06d " % i
            return head + "x" * (self.delta_bytes - len(head) - 1) + "\n"
        parts = [event({"role": "assistant", "content": ""})]
        parts += [event({"content": text(i)}) for i in range(deltas)]
        parts.append(event({}, "stop"))
        parts.append(event(None, usage={"prompt_tokens": 10, "completion_tokens": deltas,
                                        "total_tokens": 10 + deltas}))
        parts.append(b"data: [DONE]\n\n")
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")
        for p in parts:
            conn.sendall(b"%x\r\n%s\r\n" % (len(p), p))
        conn.sendall(b"0\r\n\r\n")

    def release(self):
        """Lets the next held request be answered."""
        self._released.release()

    def wait_requests(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.arrived:
            while len(self.arrivals) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("the model service got no request")
                self.arrived.wait(left)


def write_openai_driver_data_dir(source_dir, data_dir, base_url, binary=None):
    """The bundled OpenAI-compatible driver installed and pointed at `base_url` as the text default:
    the one the build put beside `binary` when there is one, so that each binary of a comparison
    runs its own driver, else the source tree's."""
    import shutil
    bundled = os.path.join(source_dir, "plugins", "extensions", "@velquine.openai-compatible")
    if binary:
        beside = os.path.join(os.path.dirname(os.path.abspath(binary)), "extensions", "@velquine.openai-compatible")
        if os.path.isdir(beside):
            bundled = beside
    shutil.copytree(bundled, os.path.join(data_dir, "plugin", "files", "@velquine.openai-compatible"))
    providers = {"providers": [{"id": "local-llm", "name": "local-llm", "enabled": True,
                                "driverKey": "openai-compatible", "baseUrl": base_url,
                                "accounts": [{"id": "acc-1", "key": "sk-test", "enabled": True}]}]}
    os.makedirs(os.path.join(data_dir, "plugin", "datas", "@velquine.core"), exist_ok=True)
    with open(os.path.join(data_dir, "plugin", "datas", "@velquine.core", "config.json"), "w") as f:
        json.dump(providers, f)
    os.makedirs(os.path.join(data_dir, "core"), exist_ok=True)
    models = {"categories": {"text": {"defaultPrimary": {"providerInstanceId": "local-llm", "modelId": "fake-model",
                                                         "wireProtocol": "openai-compatible"}}}}
    with open(os.path.join(data_dir, "core", "models.json"), "w") as f:
        json.dump(models, f)


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@contextlib.contextmanager
def daemon_with_model(binary, prefix="vq-bench-"):
    """A daemon over a fresh data directory whose text model is the bundled OpenAI-compatible
    driver talking to a scripted ModelService; yields (daemon, service) and stops the daemon."""
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        service = ModelService()
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url)
        daemon = Daemon(binary, data, root)
        try:
            yield daemon, service
        finally:
            daemon.stop()
