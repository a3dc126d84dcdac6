#!/usr/bin/env python3
"""Time from a turn's `send` to its model request reaching the model service, on an idle daemon:
the bundled OpenAI-compatible driver talks to a scripted service (20 text deltas per answer) that
notes when each request's body was read. Turns run one after another in one session, each once
the previous one is stored and the daemon is idle again; the first turn is shown on its own.
With several binaries (or --rounds N) the binaries take turns, round after round, so a busy
machine weighs on each alike; the medians are over all rounds. The daemon's CPU time per turn
(its whole turn, history polls included) is printed beside the times: it does not depend on
how busy the machine is, nor do the connections the service saw (one per daemon when the
daemon keeps its connection to the service between turns). So does the daemon's CPU time from
`send` to its model request: the service holds each answer until that time is read, so it
counts only what the daemon did to start the turn, whatever else the machine ran meanwhile.
The clock starts when the request's bytes are handed to the socket (the client library's own
work before that is not the daemon's). Each binary runs the driver the
build put beside it (`extensions/` in its folder) when there is one, else the source tree's.
With --agent the session is an agent's (a persona and a few memories), so each turn also reads
the agent's profile and lists its memories. With --keep-alive every call goes over one kept
connection (as a desktop client keeps it), so a `send` costs no connection set-up; by default
each call opens its own.
  bench/http/send_to_model.py [--turns N] [--rounds N] [--pause SECONDS] [--agent] [--keep-alive] binary [binary ...]"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqdaemon import Daemon, ModelService, summary, write_openai_driver_data_dir  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def answered(daemon, session, count, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        history = daemon.call("/api/rpc/session/chat/history", {"sessionId": session})
        done = [m for m in history.get("messages", [])
                if m.get("role") == "assistant" and m.get("status") not in (None, "streaming")]
        if len(done) >= count:
            return
        time.sleep(0.01)
    raise RuntimeError("the turn did not end")


def agent_session(daemon):
    """A session of an agent with a persona and a few memories."""
    agent = {"id": "agt_bench", "likeness": "robot", "name": "测速", "model": "",
             "systemPrompt": "You answer benchmark questions briefly."}
    daemon.call("/api/agents/save", {"agent": agent})
    for n in range(5):
        daemon.call("/api/agents/memory/save",
                    {"agent_id": "agt_bench", "tier": "semantic", "content": f"benchmark memory {n}"})
    return daemon.call("/api/agents/session", {"agentId": "agt_bench"})["sessionId"]


def run_once(binary, turns, pause, agent=False, keep_alive=False):
    """The send-to-request times of the later turns, the first turn's, the send calls' times, the
    daemon's CPU milliseconds from send to request of the later turns, its CPU milliseconds per
    later turn, the last request's size and tool count, and the connections the service
    accepted."""
    with tempfile.TemporaryDirectory(prefix="vq-send-") as root:
        service = ModelService(hold=True)
        data = os.path.join(root, "data")
        write_openai_driver_data_dir(SOURCE_DIR, data, service.base_url, binary)
        daemon = Daemon(binary, data, root, keep_alive=keep_alive)
        try:
            time.sleep(1.0)
            if agent:
                session = agent_session(daemon)
            else:
                session = daemon.call("/api/rpc/session/chat/create", {"title": "send bench"})["sessionId"]
            to_model, send_calls, start_cpu = [], [], []
            cpu_after_first = None
            for turn in range(turns):
                time.sleep(pause)
                cpu_before = daemon.cpu_ns()
                start, _ = daemon.timed_call("/api/rpc/session/chat/send",
                                             {"sessionId": session, "content": f"question {turn}"})
                send_calls.append((time.monotonic() - start) * 1000.0)
                service.wait_requests(turn + 1)
                start_cpu.append((daemon.cpu_ns() - cpu_before) / 1e6)
                service.release()
                to_model.append((service.arrivals[turn] - start) * 1000.0)
                answered(daemon, session, turn + 1)
                if turn == 0:
                    cpu_after_first = daemon.cpu_ms()
            cpu_per_turn = (daemon.cpu_ms() - cpu_after_first) / max(1, turns - 1)
        finally:
            daemon.stop()
        return (to_model[1:], to_model[0], send_calls[1:], start_cpu[1:], cpu_per_turn, service.sizes[-1], service.tools[-1],
                service.connections)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--pause", type=float, default=0.2)
    parser.add_argument("--agent", action="store_true")
    parser.add_argument("--keep-alive", action="store_true")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    results = {b: {"later": [], "first": [], "send": [], "start_cpu": [], "cpu": [],
                           "connections": [], "size": 0, "tools": 0} for b in args.binaries}
    for _ in range(args.rounds):
        for binary in args.binaries:
            later, first, send, start_cpu, cpu, size, tools, connections = run_once(binary, args.turns, args.pause, args.agent, args.keep_alive)
            results[binary]["size"] = size
            results[binary]["tools"] = tools
            results[binary]["later"] += later
            results[binary]["first"].append(first)
            results[binary]["send"] += send
            results[binary]["start_cpu"] += start_cpu
            results[binary]["cpu"].append(cpu)
            results[binary]["connections"].append(connections)
    for binary, r in results.items():
        print(f"{binary}: {args.rounds} x {args.turns} turns, request {r['size'] / 1024:.0f} KB with {r['tools']} tools")
        print(f"  first turn, send to model request (ms):  {summary(r['first'])}")
        print(f"  later turns, send to model request (ms): {summary(r['later'])}")
        print(f"  later turns, send call answered (ms):    {summary(r['send'])}")
        print(f"  daemon CPU, send to model request (ms):  {summary(r['start_cpu'])}")
        print(f"  daemon CPU per later turn (ms):          {summary(r['cpu'])}")
        print(f"  connections to the service per run:      {max(r['connections'])} at most for {args.turns} requests")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
