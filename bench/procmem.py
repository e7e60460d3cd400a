"""The resident memory of this process, as the benchmarks measure it."""


def status_kb(key):
    """A size line of /proc/self/status (``"VmRSS:"``, ``"VmHWM:"``) in kB;
    -1 where the line is absent."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def reset_peak():
    """Starts the peak resident size (VmHWM) again from the present size,
    where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
