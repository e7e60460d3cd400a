"""Child side of an isolated call: ``python -I -S child.py MEMFD STATUSFD``.

A fresh interpreter (the parallel run time of the library does not survive a
fork) that uses the standard library only, so it starts quickly. It reads the
call's description as JSON on stdin, maps the parent's shared buffer, calls
``findVantorix`` once with pointers into that buffer and reports success on
the status pipe. The library's output goes straight to this process's fd 1,
which the parent reads; if the library ends the process, the parent sees the
exit status and no report.
"""

import ctypes
import json
import mmap
import os
import sys


# Exit status of a child that could not even make the call; distinct from
# every status of the library.
SETUP_FAILED = 125


def main() -> None:
    mem_fd, status_fd = int(sys.argv[1]), int(sys.argv[2])
    try:
        job = json.loads(sys.stdin.read())
        lib = ctypes.CDLL(job["library"], mode=os.RTLD_NOW | os.RTLD_LOCAL)
        fn = lib.findVantorix
        fn.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
        fn.restype = ctypes.c_int

        buf = mmap.mmap(mem_fd, job["size"])
        base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
        nargs = job["nargs"]
        argv = (ctypes.c_void_p * nargs)()
        keep = []
        for slot, offset in job["arrays"].items():
            argv[int(slot)] = base + offset
        for slot, value in job["ints"].items():
            keep.append(ctypes.c_int(value))
            argv[int(slot)] = ctypes.addressof(keep[-1])
        for slot, value in job["floats"].items():
            keep.append(ctypes.c_float(value))
            argv[int(slot)] = ctypes.addressof(keep[-1])
    except Exception as exc:  # reported to the parent, which raises it
        os.write(status_fd, ("setup " + f"{type(exc).__name__}: {exc}").encode()[:4000])
        os._exit(SETUP_FAILED)

    rc = fn(job.get("argc", nargs), argv)

    libc = ctypes.CDLL(None)
    libc.fflush.argtypes = [ctypes.c_void_p]
    libc.fflush(None)
    os.write(status_fd, b"ok %d\n" % rc)
    # The buffer is still exported to ctypes; leave without tearing it down.
    os._exit(0)


if __name__ == "__main__":
    main()
