"""The README's Python examples run as written on the demo store: its ```python blocks, in order, in one
session (as a reader pasting them into one notebook would). A block whose first line starts with
"# not run" is shown only; keep that rare (e.g. a call that needs a notebook or a server)."""

from __future__ import annotations

import re
import webbrowser

import pytest

import vantix
from tests.conftest import ROOT

README = ROOT / "README.md"
NOT_RUN = "# not run"


def _blocks() -> list[tuple[int, str]]:
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1))
            for m in re.finditer(r"^```python[^\n]*\n(.*?)^```", text, re.M | re.S)]


BLOCKS = _blocks()


@pytest.fixture(scope="module")
def session(demo_store, tmp_path_factory):
    """One namespace for every block, and a scratch directory for the files they write."""
    return {"__name__": "__readme__"}, tmp_path_factory.mktemp("readme")


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"README.md:{line}" for line, _ in BLOCKS])
def test_readme_block_runs(session, demo_store, monkeypatch, line, code):
    if code.startswith(NOT_RUN):
        pytest.skip(code.splitlines()[0])
    namespace, scratch = session
    monkeypatch.chdir(scratch)
    opened = []
    # A report shown outside a notebook goes to the browser: record it instead of opening one.
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: opened.append(url) or True)
    monkeypatch.setattr("tempfile.tempdir", str(scratch))
    # Leading newlines keep the README's line numbers in tracebacks.
    compiled = compile("\n" * (line - 1) + code, str(README), "exec")
    try:
        exec(compiled, namespace)
    finally:
        vantix.init(demo_store)  # a block may point vantix elsewhere; the next one reads the demo store again
