"""Finding and loading libvantorix.so."""

from __future__ import annotations

import ctypes
import os
import threading

LIBRARY_NAME = "libvantorix.so"
ENV_VAR = "VANTORIX_LIBRARY"

# The package folder (this module sits one level below it).
_here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The library's run state is process-wide: one call at a time per process.
call_lock = threading.Lock()

_loaded: dict[str, ctypes.CDLL] = {}
_load_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """No libvantorix.so where the package looks for it."""


def package_places(name: str) -> list[tuple[str, str]]:
    """Where an installed package or a checkout keeps the library file
    ``name``: beside the package, then the source tree's build folder."""
    return [("beside the package", os.path.join(_here, name)),
            ("build tree", os.path.normpath(os.path.join(_here, "..", "..", "build", name)))]


def first_file(places: list[tuple[str, str]], error: type[OSError], what: str, hint: str) -> str:
    """The absolute path of the first of ``places`` that is a file; else
    ``error`` naming ``what`` was not found, every place looked in, and
    ``hint``."""
    for _, path in places:
        if os.path.isfile(path):
            return os.path.abspath(path)
    looked = "\n".join(f"  {desc}: {path}" for desc, path in places)
    raise error(f"cannot find {what}; looked in:\n{looked}\n{hint}")


def candidate_paths() -> list[tuple[str, str]]:
    """The places searched, in order, as (description, path) pairs."""
    places = []
    env = os.environ.get(ENV_VAR, "")
    if env:
        places.append((f"{ENV_VAR} setting", env))
    return places + package_places(LIBRARY_NAME)


def library_path() -> str:
    """Absolute path of the library that calls will use.

    Looks at the ``VANTORIX_LIBRARY`` environment setting first, then for
    ``libvantorix.so`` beside the package, then in the source tree's
    ``build/`` directory. A ``VANTORIX_LIBRARY`` that names no file is an
    error rather than a reason to fall back to another library.

    Raises:
        LibraryNotFoundError: listing every place that was searched.
    """
    places = candidate_paths()
    env = os.environ.get(ENV_VAR, "")
    if env:
        if os.path.isfile(env):
            return os.path.abspath(env)
        raise LibraryNotFoundError(
            f"{ENV_VAR} is set to {env!r}, which is not a file. Build the library "
            f"(./run build) or point {ENV_VAR} at libvantorix.so.")
    return first_file(places, LibraryNotFoundError, LIBRARY_NAME,
                      f"Build it with ./run build, or set {ENV_VAR} to its path.")


def load(path: str | None = None) -> ctypes.CDLL:
    """Load the library (once per path) and declare ``findVantorix``."""
    path = os.path.abspath(path) if path else library_path()
    with _load_lock:
        lib = _loaded.get(path)
        if lib is None:
            lib = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            fn = lib.findVantorix
            fn.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
            fn.restype = ctypes.c_int
            _loaded[path] = lib
    return lib


_libc = None


def flush_c_stdio() -> None:
    """Flush every C stdio stream (what the library printed but not flushed)."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None)
        _libc.fflush.argtypes = [ctypes.c_void_p]
        _libc.fflush.restype = ctypes.c_int
    _libc.fflush(None)
