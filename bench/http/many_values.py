#!/usr/bin/env python3
"""What a JSON text of many small values costs the daemon at the doors where such a text comes in
from outside, each at its own byte bound: `[0,0,0,…]`, two bytes a value. Run it against a
Release build (no sanitizers); RSS is sampled from /proc every 5 ms.
  bench/http/many_values.py [--only rpc,read,call,media,mcp] [--shape zeros|string] binary

- rpc: a 16 MiB body (the route bound) `{"title":"many","pad":[0,0,…]}` to
  /api/rpc/session/chat/create: the answer's status and time, RSS before, at the peak and 3 s after;
  then bodies just within the budget of values, of zeros and of empty objects (the dearest value).
- read: `file.read` (direct tool RPC) of an 8 MiB one-line workspace `many.json` of zeros.
- call: a model's `file.write` call whose arguments are 16 MiB of `{"path":…,"content":…,"pad":[0,…]}`;
  whether the file was written.
- media: a video service answering a turn's `video.generate` with 32 MiB (its bound) of
  `{"pad":[0,0,…]}`.
- mcp: an MCP server handing out its tool list in 20 pages, each one tool whose input schema holds
  400,000 zeros (0.76 MiB, within the one-message bound and the budget): RSS at the peak and 3 s
  after, what is kept.

One run each, Release, on a machine busy with other builds: before = main 86390a26, after = the
reader's budget of 500,000 values and keys per text with values built straight into the result
and a 56-byte node, and the MCP tool list bounded by 1 MiB over all its pages.
  rpc  16 MiB of zeros       before 200 (a session created) in 13.1 s, +1040.8 MiB peak
                             after  400 "the request body is not valid JSON", no session, 138 ms, +32.4 MiB
  rpc  500,000 values of 0   before +62.2 MiB   after +17.1 MiB   (accepted both times)
  rpc  500,000 values of {}  before +92.9 MiB   after +46.7 MiB   (accepted both times)
  read 8 MiB many.json       before JSON summary, 8.5 s, +520.2 MiB
                             after  read as text (no JSON), 1.6 s, +81.0 MiB (the text answer is 25 MB)
  call 16 MiB arguments      before written, +1044.2 MiB peak, +918.6 MiB held 3 s after
                             after  refused ("malformed JSON arguments: too many values …"), not written,
                                    +243.4 MiB peak, +64.8 MiB held
  media 32 MiB answer        before +2082.4 MiB   after +128.5 MiB
  mcp  20 pages of 400,000   before 20 tools kept, +499.1 MiB peak, +126.8 MiB held
                             after  "MCP_LOAD_FAILED: tools/list over 1 MiB in all its pages together"
                                    at the second page, +26.8 MiB peak, +3.8 MiB held
The same doors with one string of the same bytes (--shape string, after): read +48.0 MiB (JSON
summary), call +180.4 MiB (written), media +96.1 MiB: what is left at the call and media doors is
their handling of the bytes themselves (the model's answer through the driver, the media answer's
copies when it is no JSON), not the values.
"""
import argparse
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import SOURCE_DIR, Daemon, ModelService, PeakRss, write_openai_driver_data_dir  # noqa: E402
from outside_content import HugeVideoService, VideoCallingModel  # noqa: E402

MIB = 1 << 20
BUDGET = 500_000  # the reader's values per text


SHAPE = ["zeros"]


def zeros_object(head, size):
    """`head` + an array of zeros + "}" of exactly `size` bytes (`size` - len(head) even); with
    --shape string, one string of the same size instead (what the door's bytes cost alone)."""
    if SHAPE[0] == "string":
        return head + '"' + "x" * (size - len(head) - 3) + '"}'
    count = (size - len(head) - 2) // 2
    return head + "[" + ",".join("0" * count) + "]}"


def post_raw(daemon, path, body, timeout=120):
    req = urllib.request.Request(daemon.url + path, data=body.encode(), headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def measured(daemon, label, fn):
    """Runs `fn` with RSS sampled: prints before, peak and 3 s after, with what `fn` says."""
    time.sleep(1)
    before = daemon.status()["VmRSS"] / 1024.0
    peak = PeakRss(daemon, 0.005)
    start = time.monotonic()
    said = fn()
    ms = (time.monotonic() - start) * 1000.0
    top = peak.stop() / 1024.0
    time.sleep(3)
    after = daemon.status()["VmRSS"] / 1024.0
    print(f"{label}: {said} in {ms:.0f} ms; RSS {before:.1f} -> peak {top:.1f} (+{top - before:.1f} MiB) "
          f"-> 3 s after {after:.1f} MiB", flush=True)


def workspace_of(daemon, data):
    daemon.call("/api/rpc/tool/execution/run",
                {"tool": "@velquine.core:file.write", "arguments": {"path": "bench-marker-6a2.txt", "content": "here"}})
    for root, _, files in os.walk(data):
        if "bench-marker-6a2.txt" in files:
            return root
    raise RuntimeError("the marker was not written")


def rpc(binary):
    head = '{"title":"many","pad":'
    bodies = [("16 MiB of zeros", zeros_object(head, 16 * MIB - 64)),
              # Just within the budget (the object, its two keys, the title and the array: 5 values).
              ("500,000 values of zeros", head + "[" + ",".join("0" * (BUDGET - 5)) + "]}"),
              ("500,000 values of {}", head + "[" + ",".join(["{}"] * (BUDGET - 5)) + "]}")]
    with tempfile.TemporaryDirectory(prefix="vq-many-") as root:
        data = os.path.join(root, "data")
        os.makedirs(data)
        daemon = Daemon(binary, data, root)
        try:
            for label, body in bodies:
                def send():
                    status, answer = post_raw(daemon, "/api/rpc/session/chat/create", body)
                    listed = daemon.call("/api/rpc/session/chat/list")
                    return f"{label} ({len(body) / MIB:.1f} MiB) answered {status} {answer[:70]!r}, " \
                           f"{len(listed)} sessions"
                measured(daemon, "rpc", send)
        finally:
            daemon.stop()


def read(binary):
    text = zeros_object('{"pad":', 8 * MIB)
    with tempfile.TemporaryDirectory(prefix="vq-many-") as root:
        data = os.path.join(root, "data")
        os.makedirs(data)
        daemon = Daemon(binary, data, root)
        try:
            with open(os.path.join(workspace_of(daemon, data), "many.json"), "w") as f:
                f.write(text)

            def run():
                out = daemon.call("/api/rpc/tool/execution/run",
                                  {"tool": "@velquine.core:file.read", "arguments": {"path": "many.json"}}, timeout=120)
                shown = json.dumps(out)
                return f"8 MiB file read: success={out.get('success')}, jsonSummary={'jsonSummary' in shown}, " \
                       f"{len(shown)} bytes answered"
            measured(daemon, "read", run)
        finally:
            daemon.stop()


class ManyValuesCallModel(ModelService):
    """Its second answer calls file.write with `size` bytes of arguments; every other one is text."""

    def __init__(self, size):
        super().__init__(deltas=3)
        self.size, self.answered = size, 0

    def _answer(self, conn, body=b""):
        self.answered += 1
        if self.answered != 2:  # the first turn warms the driver up
            return super()._answer(conn, body)
        arguments = zeros_object('{"path":"many.txt","content":"x","pad":', self.size)
        call = {"index": 0, "id": "call_m", "type": "function",
                "function": {"name": "_at_velquine_dot_core_colon_file_dot_write", "arguments": arguments}}
        out = b""
        for delta, finish in (({"role": "assistant", "content": None, "tool_calls": [call]}, None), ({}, "tool_calls")):
            data = {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
                    "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
            out += ("data: " + json.dumps(data) + "\n\n").encode()
        out += b"data: [DONE]\n\n"
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: %d\r\n\r\n"
                     % len(out) + out)


def call(binary):
    with tempfile.TemporaryDirectory(prefix="vq-many-") as root:
        model = ManyValuesCallModel(16 * MIB)
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, model.base_url, binary)
        daemon = Daemon(binary, data, root)
        try:
            session = daemon.call("/api/rpc/session/chat/create")["id"]
            daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "hello"})
            model.wait_requests(1)
            time.sleep(3)  # the first turn ends

            def turn():
                daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "write it"})
                model.wait_requests(3, timeout=180)  # the call's result goes back to the model
                written = any("many.txt" in files for _, _, files in os.walk(data))
                return f"16 MiB tool-call arguments: many.txt written={written}"
            measured(daemon, "call", turn)
        finally:
            daemon.stop()


class ManyValuesVideoService(HugeVideoService):
    """Answers with `size` bytes of `{"pad":[0,0,…]}`."""

    def _serve(self, conn):
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            rest += conn.recv(65536)
        text = zeros_object('{"pad":', self.size).encode()
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                         % len(text) + text)
            self.sent = len(text)
        except OSError:
            self.ended_at = time.monotonic()
        finally:
            conn.close()
            self.done.set()


def media(binary):
    with tempfile.TemporaryDirectory(prefix="vq-many-") as root:
        model = VideoCallingModel()
        video = ManyValuesVideoService(32 * MIB, 32 * MIB)
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, model.base_url, binary)
        providers_file = os.path.join(data, "plugin", "datas", "@velquine.core", "config.json")
        with open(providers_file) as f:
            providers = json.load(f)
        for p in providers["providers"]:
            if p.get("name") == "local-llm":
                p["protocols"] = ["openai-compatible"]
        providers["providers"].append({
            "name": "media-local", "enabled": True, "baseUrl": video.base_url, "protocols": ["openai-compatible"],
            "accounts": [{"id": "acc-m", "key": "sk-media", "enabled": True}],
            "modelObjects": [{"id": "vid-1", "category": "video", "protocol": "openai-compatible"}]})
        with open(providers_file, "w") as f:
            json.dump(providers, f)
        models_file = os.path.join(data, "core", "models.json")
        with open(models_file) as f:
            models = json.load(f)
        models["categories"]["video"] = {"defaultPrimary": {"providerInstanceId": "media-local", "modelId": "vid-1",
                                                            "wireProtocol": "openai-compatible"}}
        with open(models_file, "w") as f:
            json.dump(models, f)
        daemon = Daemon(binary, data, root)
        try:
            session = daemon.call("/api/rpc/session/chat/create")["id"]
            daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "hello"})
            model.wait_requests(1)
            time.sleep(3)  # the first turn ends

            def turn():
                daemon.call("/api/rpc/session/chat/send", {"sessionId": session, "content": "make a video"})
                if not video.done.wait(120):
                    return "the submission never ended"
                time.sleep(10)  # the answer is read
                return f"32 MiB answer sent ({video.sent / MIB:.1f} MiB)"
            measured(daemon, "media", turn)
        finally:
            daemon.stop()


MCP_SERVER = r'''
import json, sys
pages, values = int(sys.argv[1]), int(sys.argv[2])
pad = "[" + ",".join("0" * values) + "]"
for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if "id" not in msg:
        continue
    if msg.get("method") == "initialize":
        result = '{"protocolVersion":"2024-11-05","capabilities":{}}'
    elif msg.get("method") == "tools/list":
        at = int((msg.get("params") or {}).get("cursor") or 0)
        after = str(at + 1) if at + 1 < pages else ""
        result = '{"tools":[{"name":"t%d","inputSchema":{"type":"object","pad":%s}}],"nextCursor":"%s"}' % (at, pad, after)
    else:
        result = "{}"
    sys.stdout.write('{"jsonrpc":"2.0","id":%s,"result":%s}\n' % (json.dumps(msg["id"]), result))
    sys.stdout.flush()
'''


def mcp(binary, pages=20, values=400_000):
    with tempfile.TemporaryDirectory(prefix="vq-many-") as root:
        data = os.path.join(root, "data")
        os.makedirs(data)
        script = os.path.join(root, "many_mcp.py")
        with open(script, "w") as f:
            f.write(MCP_SERVER)
        daemon = Daemon(binary, data, root)
        try:
            daemon.call("/api/rpc/mcp/server/register",
                        {"name": "many", "command": sys.executable, "args": [script, str(pages), str(values)]})

            def load():
                status, answer = post_raw(daemon, "/velquine.v1.HostService/ListTools", "{}")
                listed = daemon.call("/api/rpc/mcp/server/list")
                server = (listed.get("servers") or [{}])[0]
                return f"{pages} pages of {values} values ({2 * values / MIB:.2f} MiB each): ListTools {status}, " \
                       f"{len(server.get('tools') or [])} tools, lastError {str(server.get('lastError'))[:80]!r}"
            measured(daemon, "mcp", load)
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="rpc,read,call,media,mcp")
    parser.add_argument("--shape", default="zeros", choices=["zeros", "string"])
    parser.add_argument("binary")
    args = parser.parse_args()
    SHAPE[0] = args.shape
    doors = {"rpc": rpc, "read": read, "call": call, "media": media, "mcp": mcp}
    for name in args.only.split(","):
        doors[name](args.binary)


if __name__ == "__main__":
    main()
