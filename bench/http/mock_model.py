#!/usr/bin/env python3
"""The scripted OpenAI-compatible model of the benchmarks (vqdaemon.ModelService) as a process of
its own, for the shell benchmarks: every chat request is answered with DELTAS distinct text
deltas of DELTA_BYTES bytes each; GET .../models lists "fake-model". Prints "port N" once it
listens.
  bench/http/mock_model.py [deltas] [delta-bytes]
"""
import sys
import threading

from vqdaemon import ModelService

service = ModelService(deltas=int(sys.argv[1]) if len(sys.argv) > 1 else 1000,
                       delta_bytes=int(sys.argv[2]) if len(sys.argv) > 2 else 3072)
print("port", service.port, flush=True)
threading.Event().wait()
