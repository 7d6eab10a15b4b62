"""Print the build-system requirements of pyproject.toml, one per line (for installs without isolation)."""

import tomllib
from pathlib import Path

pyproject = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
print("\n".join(pyproject["build-system"]["requires"]))
