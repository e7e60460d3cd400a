"""Package build: compiles libvantorix.so and the front end's compiled helpers
(libvantorix_front.so) with CMake and installs them beside the package.

``pip install ./python`` (from a source checkout, no network needed with
``--no-build-isolation``) configures the repository's CMake project in a
scratch folder, builds only the two shared libraries and copies them into the
wheel, so that the installed package needs neither the checkout nor
VANTORIX_LIBRARY.

Where the package folder holds prebuilt ``vantorix/libvantorix.so`` and
``vantorix/libvantorix_front.so`` and no library sources lie beside it (an
unpacked source archive, say), those files are bundled as they are. Set ``VANTORIX_CMAKE_ARGS`` to pass further options to the
CMake configure step, ``VANTORIX_BUILD_JOBS`` to limit the compile jobs.
"""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)  # the repository: CMakeLists.txt, src/, include/
LIBRARY = "libvantorix.so"
# CMake target and file of each library the package loads.
LIBRARIES = {"vantorix": LIBRARY, "vantorix_front": "libvantorix_front.so"}


def _has_sources(root: str) -> bool:
    return (os.path.isfile(os.path.join(root, "CMakeLists.txt"))
            and os.path.isdir(os.path.join(root, "src")))


def _run(cmd: list[str]) -> None:
    print("vantorix build:", " ".join(shlex.quote(c) for c in cmd), flush=True)
    try:
        subprocess.run(cmd, check=True)
    except FileNotFoundError:
        sys.exit(f"vantorix build: {cmd[0]} not found; the library needs cmake and a C++17"
                 " compiler with OpenMP (Debian: cmake g++)")
    except subprocess.CalledProcessError as e:
        sys.exit(f"vantorix build: {cmd[0]} failed with status {e.returncode}")


def build_library(dest_dir: str) -> list[str]:
    """Configure and build the shared libraries only; returns the installed copies' paths."""
    jobs = os.environ.get("VANTORIX_BUILD_JOBS") or str(os.cpu_count() or 1)
    extra = shlex.split(os.environ.get("VANTORIX_CMAKE_ARGS", ""))
    with tempfile.TemporaryDirectory(prefix="vantorix-cmake-") as tree:
        _run(["cmake", "-S", SOURCE, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
              "-DVANTORIX_TESTS=OFF", "-DVANTORIX_BENCH=OFF", *extra])
        _run(["cmake", "--build", tree, "--target", *LIBRARIES, "-j", jobs])
        os.makedirs(dest_dir, exist_ok=True)
        targets = []
        for name in LIBRARIES.values():
            built = os.path.join(tree, name)
            if not os.path.isfile(built):
                sys.exit(f"vantorix build: CMake finished but {built} is missing")
            targets.append(os.path.join(dest_dir, name))
            shutil.copy2(built, targets[-1])
    return targets


class BuildWithLibrary(build_py):
    """build_py that also puts freshly built libraries into the package."""

    def run(self):
        super().run()
        dest = os.path.join(self.build_lib, "vantorix")
        prebuilt = [os.path.join(HERE, "vantorix", name) for name in LIBRARIES.values()]
        if _has_sources(SOURCE):
            build_library(dest)
        elif all(os.path.isfile(p) for p in prebuilt):
            os.makedirs(dest, exist_ok=True)
            for p in prebuilt:
                shutil.copy2(p, os.path.join(dest, os.path.basename(p)))
        else:
            sys.exit(f"vantorix build: no library sources in {SOURCE} and no prebuilt"
                     f" {' and '.join('vantorix/' + n for n in LIBRARIES.values())} to bundle")


class BinaryDistribution(Distribution):
    """The wheel holds a compiled library: tag it for this platform, not 'any'."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=BinaryDistribution)
