"""Write the wheel of an installed distribution, from the files pip installed for it.

CI builds vaxo once, with the install command of README.md in its first environment, and
installs the very same files into the environment of the oldest supported dependencies:

    python tools/wheel_of_installed.py vaxo dist/

The files are those that the distribution's RECORD lists, less what pip adds on installing
(compiled bytecode, INSTALLER, REQUESTED, direct_url.json) and less its scripts; a fresh
RECORD lists what the wheel holds. Prints the wheel's path.
"""
import base64
import csv
import hashlib
import io
import sys
import zipfile
from importlib import metadata
from pathlib import Path

# What pip writes into a distribution's metadata folder when it installs it.
_INSTALLER_FILES = {"INSTALLER", "REQUESTED", "direct_url.json", "RECORD"}


def _digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _wheel_name(distribution) -> str:
    tags = [line.split(":", 1)[1].strip() for line in distribution.read_text("WHEEL").splitlines()
            if line.startswith("Tag:")]
    if len(tags) != 1:
        raise SystemExit(f"expected one wheel tag, found {tags!r}")
    name = distribution.metadata["Name"].replace("-", "_")
    return f"{name}-{distribution.version}-{tags[0]}.whl"


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    distribution = metadata.distribution(argv[0])
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / _wheel_name(distribution)
    records = []
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for file in distribution.files:
            path = file.as_posix()
            if path.endswith(".pyc") or "__pycache__" in file.parts or path.startswith(".."):
                continue
            if file.parent.name.endswith(".dist-info") and file.name in _INSTALLER_FILES:
                continue
            data = file.locate().read_bytes()
            archive.writestr(path, data)
            records.append((path, _digest(data), str(len(data))))
        info = next(file.parent.as_posix() for file in distribution.files if file.parent.name.endswith(".dist-info"))
        records.append((f"{info}/RECORD", "", ""))
        listing = io.StringIO()
        csv.writer(listing, lineterminator="\n").writerows(records)
        archive.writestr(f"{info}/RECORD", listing.getvalue())
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
