"""The floors of pyproject.toml and the constraints file that CI installs them from agree."""
import re
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def _floors():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    requirements = list(project["dependencies"])
    for extra in project["optional-dependencies"].values():
        requirements += extra
    floors = {}
    for requirement in requirements:
        match = re.fullmatch(r"([A-Za-z0-9_.-]+)(\[[A-Za-z0-9_,-]+\])?>=([0-9.]+)(,<[0-9.]+)?", requirement)
        assert match, f"{requirement!r} names no floor"
        floors[match[1].lower().replace("_", "-")] = match[3]
    return floors


def _pins():
    pins = {}
    for line in (ROOT / ".ci" / "floors.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, version = line.split("==")
            pins[name.strip().lower().replace("_", "-")] = version.strip()
    return pins


def test_the_constraints_pin_every_floor_and_nothing_else():
    floors, pins = _floors(), _pins()
    assert sorted(pins) == sorted(floors)
    for name, floor in floors.items():
        # A floor of "2.3" is pinned as its first release, "2.3.0".
        assert pins[name].split(".")[:len(floor.split("."))] == floor.split("."), name
        assert all(part == "0" for part in pins[name].split(".")[len(floor.split(".")):]), name
