import sys
from pathlib import Path

# `tests` is a package so the oracle registry and panel generator import the same way from tests and bench/.
ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
