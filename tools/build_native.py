"""Build the compiled core in place, for working in a source tree.

Configures and builds ``vaxo._native`` with CMake under ``build/dev`` and
copies the module into ``vaxo/``, where ``pytest`` run from the tree root
finds it when vaxo itself is not installed. ``pip install .`` does not use
this script.
"""
import glob
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pybind11

ROOT = Path(__file__).resolve().parents[1]


def main() -> int:
    build = ROOT / "build" / "dev"
    build.mkdir(parents=True, exist_ok=True)
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
    ]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"] if not (build / "CMakeCache.txt").exists() else []
    subprocess.run(configure, check=True)
    jobs = str(os.cpu_count() or 2)
    subprocess.run(["cmake", "--build", str(build), "-j", jobs], check=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = glob.glob(str(build / f"_native{suffix}"))
    if not built:
        print("build produced no _native module", file=sys.stderr)
        return 1
    # Copied beside the target and renamed over it: a process that has the old module
    # loaded keeps its file intact.
    target = ROOT / "vaxo" / Path(built[0]).name
    staged = target.with_name(target.name + ".new")
    shutil.copy2(built[0], staged)
    os.replace(staged, target)
    print(f"copied {Path(built[0]).name} into vaxo/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
