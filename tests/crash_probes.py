"""Run snippets of hostile input in a child process, so a crash or a hang fails one test instead of the run.

One child runs the probes in order and reports each before starting the next; when it dies (a signal, an
abort) or stalls, the probe it was running is marked and a fresh child carries on with the rest. The child's
address space is capped, so a size that should have been refused fails to allocate instead of using the
machine's memory.
"""

from __future__ import annotations

import json
import os
import selectors
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ADDRESS_SPACE = 6 << 30  # bytes; the interpreter with numpy, pandas and the module maps about 0.7 GB

_CHILD = r"""
import json, resource, sys, traceback
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
probes = json.loads(sys.stdin.readline())
scope = {{}}
exec(compile(probes.pop(0)[1], "<prelude>", "exec"), scope)
for name, code in probes:
    print("START " + name, flush=True)
    try:
        exec(compile(code, "<" + name + ">", "exec"), dict(scope))
        outcome = "ok"
    except BaseException as exc:  # reported to the parent, which decides
        outcome = type(exc).__name__ + ": " + str(exc).splitlines()[0][:300] if str(exc) else type(exc).__name__
    print("END " + json.dumps(outcome), flush=True)
"""


def run_probes(prelude: str, probes: dict[str, str], timeout: float = 60.0) -> dict[str, str]:
    """{name: "ok" | "<ExceptionType>: <message>" | "crashed (...)" | "hung"} for each probe."""
    results: dict[str, str] = {}
    pending = list(probes.items())
    env = dict(os.environ, PYTHONPATH=str(ROOT) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    while pending:
        errors = tempfile.TemporaryFile(mode="w+")  # a file, not a pipe: a chatty child cannot block on it
        child = subprocess.Popen(
            [sys.executable, "-c", _CHILD.format(limit=ADDRESS_SPACE)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True, env=env, cwd=ROOT,
        )
        child.stdin.write(json.dumps([("prelude", prelude)] + pending) + "\n")
        child.stdin.close()
        # Lines are split here from raw reads: a buffered reader could hold a line that select() does not see.
        fd = child.stdout.fileno()
        sel = selectors.DefaultSelector()
        sel.register(fd, selectors.EVENT_READ)
        current, deadline, buffer, ended = None, time.monotonic() + timeout, b"", False
        while not ended:
            if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                child.kill()
                child.wait()
                if current is None:  # the prelude itself stalled
                    raise RuntimeError("probe child did not start")
                results[current] = "hung"
                break
            chunk = os.read(fd, 65536)
            ended = not chunk
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in (raw.decode() for raw in lines):
                if line.startswith("START "):
                    current, deadline = line[6:].strip(), time.monotonic() + timeout
                elif line.startswith("END "):
                    results[current] = json.loads(line[4:])
                    current = None
            if ended:
                code = child.wait()
                if current is not None:
                    errors.seek(0)
                    tail = errors.read().strip().splitlines()[-1:] or [""]
                    results[current] = "crashed (exit {}) {}".format(code, tail[0][:200])
                elif len(results) < len(probes):
                    errors.seek(0)
                    raise RuntimeError("probe child failed: " + errors.read()[-2000:])
        sel.close()
        child.stdout.close()
        errors.close()
        pending = [(name, code) for name, code in pending if name not in results]
    return results
