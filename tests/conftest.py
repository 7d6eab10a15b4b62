import os
import sys
from pathlib import Path

import pytest
from hypothesis import settings

# CI replays the same examples every run: a red build must mean a change, not a newly drawn input.
settings.register_profile("ci", derandomize=True, deadline=None)
if os.environ.get("CI"):
    settings.load_profile("ci")

# `tests` is a package so the oracle registry and panel generator import the same way from tests and bench/.
ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

# The shared synthetic market of the test session: small enough to build in a second or two.
DEMO_STORE_SIZE = {"n_stocks": 60, "start": "2017-01-01", "end": "2018-12-31", "seed": 7}


@pytest.fixture(scope="session")
def demo_store(tmp_path_factory):
    """Path of a small deterministic demo market store (60 stocks, 2017-2018), built once per session;
    vantix is pointed at it for the whole session."""
    import vantix
    from vantix.demo import build_demo_store

    path = build_demo_store(tmp_path_factory.mktemp("vantix") / "market.duckdb", **DEMO_STORE_SIZE)
    vantix.init(path)
    yield path
    vantix.init(None)


# A tiny market of CSV files as a user would write them (calendar, instruments, bars; the optional tables in
# its `optional/` subdirectory), shipped for the README.
OWN_MARKET = ROOT / "examples" / "own_market"


@pytest.fixture(scope="session")
def own_market_store(tmp_path_factory):
    """Path of a store holding only the required tables (calendar, instruments, bars) of examples/own_market;
    vantix is not pointed at it (call vantix.init(path), and vantix.init(demo_store) after)."""
    from vantix.importer import import_files

    path = tmp_path_factory.mktemp("own_market") / "market.duckdb"
    import_files(OWN_MARKET, path)
    return path
