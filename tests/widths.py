"""The kernels compiled once per vector width (plain, AVX2, AVX-512; the CPU's widest is picked once per
process, TESSEL_VECTOR_WIDTH caps it): a probe run in a fresh process at each width."""

from __future__ import annotations

import os
import subprocess
import sys

WIDTHS = ("plain", "avx2", "")  # "" leaves the CPU's widest


def outputs_at(width: str, probe: str) -> str:
    """What the Python code ``probe`` writes to stdout, run in a fresh process with the width capped at ``width``."""
    env = dict(os.environ, TESSEL_VECTOR_WIDTH=width)
    return subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True, env=env).stdout


def same_at_every_width(probe: str) -> bool:
    """Whether ``probe`` writes the same non-empty output at every width."""
    first, *rest = (outputs_at(width, probe) for width in WIDTHS)
    return bool(first) and all(other == first for other in rest)
